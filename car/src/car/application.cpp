// Life cycle of the application: configuration, the start-up order of the
// modules, the main loop and the termination request.
#include "car/application.h"

#include <chrono>
#include <iostream>
#include <thread>

#include <yaml-cpp/yaml.h>

// The destructor needs every member type complete.
#include "car/cam3d_recorder.h"
#include "car/detector.h"
#include "car/detector_preprocessor.h"
#include "car/multi_video_recorder.h"
#include "car/ocr.h"
#include "car/ocr_preprocessor.h"
#include "car/segment_module.h"
#include "car/segment_preprocessor.h"
#include "car/tracker.h"
#include "car/tracker_merger.h"
#include "car/version.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace {
constexpr auto MAIN_LOOP_SLEEP = std::chrono::milliseconds{250};
}  // namespace

Application::Application() : logger_("Application") {}

Application::~Application() { logger_.info("Terminating."); }

int Application::run(int argc, char** argv) {
    auto run_config = configure(argc, argv);
    if (!run_config) return 0;

    // Steps 1 to 4: RAM manager, initialisation database, exporter, start-up gauges.
    construct_services(*run_config);

    // Steps 5 to 7: the skipped-segment submitter (with the backend
    // subsystem), the route module (started at once) and the autostart wait.
    construct_route_module(*run_config);
    wait_for_autostart(*run_config);

    // Sensors: the replay sources with a replay folder (then the replay
    // folder's calibration and offset files in "position"), otherwise the
    // live tick source, switch, receiver, camera registry, grabbers, cameras
    // and depth cameras; then the raw receiver recorder with
    // "log-gps-raw" and the copy of the per-vehicle "position" files into
    // "position" and "parking_sign_module".
    construct_sensors(*run_config);
    copy_position_files(*run_config);

    // The tick source's ticket gauge (with the receiver's metrics once it exists).
    if (ticker) connect_ticker_metrics();

    construct_time_windows(*run_config);
    // Given to every module that runs a model while it is constructed;
    // released when run returns, after the graph is idle.
    std::optional<TpuRegistry> tpu_registry;
    with_config_context(run_config->options.config, "tpu_registry", [&] {
        tpu_registry.emplace(run_config->config["tpu_registry"], run_config->options.mock_tpu,
                             run_config->options.tpu_offset);
    });

    construct_detection(*run_config, *tpu_registry);
    // Processing modules go here, in this order: trackers, debug video,
    // parking-sign module, evidence builders, export and documentation
    // chains; then the segment modules.
    construct_segment_modules(*run_config);
    // The submitters go here; then the stream recorders (with "record"), the
    // switch's camera-mode gauges, the unexpected-event writer and
    // driver-display server (between them), the camera enhancers, and the
    // control unit.
    construct_stream_recorders(*run_config);
    connect_switches_metrics();
    construct_camera_enhancers(*run_config, *tpu_registry);

    construct_camera_restarter(*run_config);
    construct_fps_monitor(*run_config);

    // The truck-image collector goes here.

    build_graph();
    run_graph();
    return 0;
}

std::optional<RunConfiguration> Application::configure(int argc, char** argv) {
    const auto options = parse_command_line(argc, argv);
    if (options.help) {
        std::cout << help_text() << "\n";
        logger_.disable();
        return std::nullopt;
    }
    if (options.version) {
        std::cout << car_git_commit_sha() << "\n" << car_build_date() << "\n";
        logger_.disable();
        return std::nullopt;
    }
    auto run_config = load_configuration(options);
    const YAML::Node& config = run_config.config;
    with_config_context(options.config, "logger", [&] { setup_logger(config["logger"], run_config.dirs.log); });
    logger_.hook_terminate_handler();
    return run_config;
}


void Application::request_terminate() {
    logger_.info("Requested termination from thread {}.", this_thread_id());
    if (ticker) ticker->request_stop();
    terminate_request_.store(true);
}


int Application::run_graph() {
    ENSURE(ticker);
    ENSURE(ticker_node);
    {
        const auto scoped_ticker = ticker->scoped(*ticker_node);
        while (!terminate_request_.load() && !ticker->is_stopped()) {
            std::this_thread::sleep_for(MAIN_LOOP_SLEEP);
            graph.wait_for_all();
        }
    }
    graph.wait_for_all();
    return 0;
}


}  // namespace car
