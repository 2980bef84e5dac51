// Life cycle of the application: configuration, the start-up order of the
// modules, the main loop and the termination request.
#include "car/application.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <yaml-cpp/yaml.h>

// The destructor needs every member type complete.
#include "application_nodes.h"
#include "car/cam3d_recorder.h"
#include "car/communication_parking.h"
#include "car/communication_route.h"
#include "car/communication_segment_skip.h"
#include "car/communication_status.h"
#include "car/communication_status_preprocessor.h"
#include "car/gps_raw_recorder.h"
#include "car/communication_sign_post.h"
#include "car/control_unit.h"
#include "car/data_collector.h"
#include "car/debug_video.h"
#include "car/detector.h"
#include "car/detector_preprocessor.h"
#include "car/documentation.h"
#include "car/documentation_debug.h"
#include "car/documentation_json_recorder.h"
#include "car/documentation_preprocessor.h"
#include "car/evidence_vehicle.h"
#include "car/evidence_sign_post.h"
#include "car/multi_video_recorder.h"
#include "car/navigation_api.h"
#include "car/photo_recorder.h"
#include "car/ocr.h"
#include "car/ocr_preprocessor.h"
#include "car/segment_module.h"
#include "car/segment_preprocessor.h"
#include "car/tessaro.h"
#include "car/tessaro_acceleration_recorder.h"
#include "car/tessaro_json_recorder.h"
#include "car/tessaro_preprocessor.h"
#include "car/tracker.h"
#include "car/tracker_merger.h"
#include "car/unexpected_event_writer.h"
#include "camera/genicam_exception.h"
#include "car/version.h"
#include "car/video_recorder.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace {
constexpr auto MAIN_LOOP_SLEEP = std::chrono::milliseconds{250};
}  // namespace

Application::Application() : logger_("Application"), graph_(std::make_unique<FlowGraph>()), graph(*graph_) {}

Application::~Application() {
    // The receiver's samples stop entering the graph before its modules go.
    if (gps) gps->on_acceleration_data = nullptr;
    logger_.info("Terminating.");
}

int Application::run(int argc, char** argv) {
    // Start-up: an error in the command line, the configuration or the
    // construction of a module ends the run here, logged, with exit status 1.
    std::optional<RunConfiguration> run_config;
    // Given to every module that runs a model while it is constructed;
    // released when run returns, after the graph is idle.
    std::optional<TpuRegistry> tpu_registry;
    try {
        run_config = configure(argc, argv);
        if (!run_config) return 0;
        start_up(*run_config, tpu_registry);
    } catch (...) {
        report_start_up_failure(std::current_exception());
        return 1;
    }

    // A fault while the graph runs keeps ending the process through the
    // terminate handler, after the recording's streams were closed in order.
    try {
        run_graph();
    } catch (...) {
        finish_recording(false);
        throw;
    }
    if (const auto error = finish_recording(true)) std::rethrow_exception(error);
    return 0;
}

void Application::start_up(RunConfiguration& run_config, std::optional<TpuRegistry>& tpu_registry) {
    // The ticket pool first: a pool the graph would exhaust is refused before
    // anything starts.
    check_ticket_pool(run_config);
    // Steps 1 to 4: RAM manager, initialisation database, exporter, start-up gauges.
    construct_services(run_config);

    // Steps 5 to 7: the skipped-segment submitter, whose threads start at
    // once, the route module (started at once) and the autostart wait.
    construct_segment_skip_submitter(run_config);
    construct_route_module(run_config);
    wait_for_autostart(run_config);

    // Sensors: the replay sources with a replay folder (then the replay
    // folder's calibration and offset files in "position"), otherwise the
    // live tick source, switch, receiver, camera registry, grabbers, cameras
    // and depth cameras; then the raw receiver recorder with
    // "log-gps-raw" and the copy of the per-vehicle "position" files into
    // "position" and "parking_sign_module".
    construct_sensors(run_config);
    construct_gps_raw_recorder(run_config);
    copy_position_files(run_config);

    // The tick source's ticket gauge and the receiver's metrics.
    if (ticker) connect_ticker_metrics();
    if (gps) connect_gps_metrics();

    construct_time_windows(run_config);
    with_config_context(run_config.options.config, "tpu_registry", [&] {
        tpu_registry.emplace(run_config.config["tpu_registry"], run_config.options.mock_tpu,
                             run_config.options.tpu_offset);
    });

    construct_detection(run_config, *tpu_registry);
    // Processing modules, in this order: trackers, debug video, parking-sign
    // module, evidence builders (vehicles, then sign posts); then the export
    // and documentation chains and the segment modules.
    construct_debug_video(run_config);
    construct_parking_sign_module(run_config, *tpu_registry);
    construct_evidence_builders(run_config);
    construct_signpost_evidence(run_config);
    construct_export_and_documentation(run_config);
    construct_segment_modules(run_config);
    // The submitters (parking, signpost, route and status); then the stream
    // recorders (with "record") and the switch's camera-mode gauges.
    construct_submitters(run_config);
    construct_signpost_submitter(run_config);
    construct_route_and_status_submitters(run_config);
    construct_stream_recorders(run_config);
    connect_switches_metrics();
    // The unexpected-event writer, then the driver-display server (which owns
    // the unexpected-event submitter) with its event callback connected to
    // the writer. Then the camera enhancers and the control unit with its
    // callbacks.
    construct_unexpected_event_writer(run_config);
    construct_navigation_api(run_config);
    construct_camera_enhancers(run_config, *tpu_registry);
    construct_control_unit(run_config);
    connect_control_unit_callbacks();

    construct_camera_restarter(run_config);
    construct_fps_monitor(run_config);

    construct_data_collector(run_config);

    build_graph();
}

void Application::report_start_up_failure(const std::exception_ptr& error) {
    std::string message = "<unknown>.";
    try {
        std::rethrow_exception(error);
    } catch (const GenICam::GenericException& e) {
        message = e.what();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    if (logging_set_up_) {
        logger_.critical("Unexpected event: {}", message);
    } else {
        // Nothing is logged before the logging set-up: the error goes to
        // standard error alone.
        std::cerr << message << std::endl;
        logger_.disable();
    }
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
    logging_set_up_ = true;
    logger_.hook_terminate_handler();
    return run_config;
}


void Application::request_terminate() {
    logger_.info("Requested termination from thread {}.", this_thread_id());
    {
        // The main thread may be installing the tick source right now.
        std::lock_guard lock(ticker_mutex_);
        if (ticker) ticker->request_stop();
    }
    terminate_request_.store(true);
}

void Application::install_ticker(std::unique_ptr<TickerBase> tick_source) {
    std::lock_guard lock(ticker_mutex_);
    ticker = std::move(tick_source);
}

std::exception_ptr Application::finish_recording(bool complete) noexcept {
    std::exception_ptr first;
    const auto close = [&](auto& recorder) {
        if (!recorder) return;
        try {
            recorder->close();
        } catch (...) {
            const auto error = std::current_exception();
            if (!first) first = error;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                logger_.error("A recording stream did not close: {}", std::string(e.what()));
            } catch (...) {
                logger_.error("A recording stream did not close.");
            }
        }
    };
    close(camera_front_left_recorder);
    close(camera_front_center_recorder);
    close(camera_front_right_recorder);
    close(cam3d_left_recorder);
    close(cam3d_right_recorder);
    close(gps_recorder);
    close(ticker_recorder);
    close(switches_recorder);
    if (meta_recorder) {
        if (complete && !first) {
            try {
                meta_recorder->finish();
            } catch (...) {
                first = std::current_exception();
            }
        } else {
            // Its streams are not all complete: replay must refuse it.
            meta_recorder->abandon();
            logger_.error("The recording keeps no end mark: it is incomplete.");
        }
    }
    return first;
}


int Application::run_graph() {
    ENSURE(ticker);
    ENSURE(nodes_ && nodes_->ticker_node);
    {
        const auto scoped_ticker = ticker->scoped(*nodes_->ticker_node);
        try {
            while (!terminate_request_.load() && !ticker->is_stopped()) {
                std::this_thread::sleep_for(MAIN_LOOP_SLEEP);
                graph.wait_for_all();
            }
        } catch (...) {
            // A fault in the graph: the tick source may be waiting for a
            // ticket that no limiter will give back any more; the stop
            // request gives it one, so that ending its scope can join it.
            ticker->request_stop();
            throw;
        }
    }
    graph.wait_for_all();
    release_last_due_vehicles();
    return 0;
}

void Application::release_last_due_vehicles() {
    // The confirmed ticks reach the merger up to a pool of tickets ahead of
    // the trackers: vehicles finished after the last tick got there wait for
    // a tick that will not come. That tick, once more, lets out those that
    // were due by it, and the graph runs again until they are handed on.
    if (!tracker_merger || !nodes_ || !nodes_->tracker_merger_out) return;
    const auto last = tracker_merger->latest_tick();
    if (!last) return;
    nodes_->tracker_merger_out->try_put(*last);
    graph.wait_for_all();
}


}  // namespace car
