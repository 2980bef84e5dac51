#include "car/application.h"

#include <chrono>
#include <iostream>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "car/switches.h"
#include "car/switches_replay.h"
#include "car/ticker.h"
#include "car/ticker_callbacks.h"
#include "car/ticker_replay.h"
#include "car/version.h"
#include "data_types.h"
#include "database.h"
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

    // Skipped-segment submitter, route module (started at once) and the
    // autostart wait go here, with the route and backend subsystems.

    // Sensors: the replay sources with a replay folder (then the replay
    // folder's calibration and offset files in "position"), otherwise the
    // live tick source, switch, receiver, camera registry, grabbers, cameras
    // and depth cameras; then the raw receiver recorder with
    // "log-gps-raw" and the copy of the per-vehicle "position" files into
    // "position" and "parking_sign_module".
    construct_sensors(*run_config);

    // The tick source's ticket gauge (with the receiver's metrics once it exists).
    if (ticker) connect_ticker_metrics();

    // Processing modules go here, in this order: time windows, TPU registry,
    // detection chain and trackers, debug video, parking-sign module, evidence
    // builders, export and documentation chains, segment modules, submitters,
    // then the stream recorders (with "record") and the switch's camera-mode
    // gauges below, then the unexpected-event writer, driver-display server,
    // camera enhancers and control unit.
    construct_stream_recorders(*run_config);
    connect_switches_metrics();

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

void Application::construct_services(const RunConfiguration& run_config) {
    const auto& file = run_config.options.config;
    const YAML::Node& config = run_config.config;

    with_config_context(file, "ram_manager", [&] { ram_manager.emplace(config["ram_manager"]); });

    // The initialisation pool is used for nothing else and closed again.
    const auto snapshot = with_config_context(file, "database", [&] {
        Database database(config["database"], "InitializationDatabase");
        database.create_functions();
        return database.database_version();
    });

    with_config_context(file, "prometheus", [&] { prometheus_exporter.emplace(config["prometheus"]); });
    ENSURE(prometheus_exporter);

    const auto started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    prometheus_exporter->set_gauge("car_started_seconds_since_epoch", started, {});
    prometheus_exporter->set_gauge("database_snapshot_info", 1,
                                   {{"version", snapshot.version}, {"overrides_hash", snapshot.overrides_hash}});
    prometheus_exporter->set_gauge("git_info", 1, {{"sha", car_git_commit_sha()}, {"build_date", car_build_date()}});
}

void Application::construct_sensors(const RunConfiguration& run_config) {
    const auto& file = run_config.options.config;
    const YAML::Node& config = run_config.config;
    if (run_config.replay_dir) {
        const std::filesystem::path dir = *run_config.replay_dir;
        logger_.info("Running in replay mode with data in `{}`.", dir.string());
        with_config_context(file, "replay", [&] {
            const YAML::Node replay = config["replay"];
            meta_replay.emplace(replay["meta"], dir, "meta.json");
            // The receiver's replay goes here, before the tick source.
            ticker = std::make_unique<TickerReplay>(replay["ticker"], dir, "ticker.jsonl");
            switches = std::make_unique<SwitchesReplay>(replay["switches"], dir, "switches.jsonl");
        });
        // The grabber, camera and depth-camera replays follow here.
    } else {
        logger_.info("Running production mode.");
        // Shared by the tick source and every live sensor (the receiver and
        // the grabbers register in it when they are built here).
        const auto ticker_callbacks = std::make_shared<TickerCallbacks>();
        with_config_context(file, "ticker", [&] { ticker = std::make_unique<Ticker>(config["ticker"], ticker_callbacks); });
        with_config_context(file, "switches", [&] { switches = std::make_unique<Switches>(config["switches"]); });
        // The receiver, camera registry, grabbers, cameras and depth cameras follow here.
    }
}

void Application::construct_stream_recorders(const RunConfiguration& run_config) {
    if (!run_config.dirs.recordings) return;
    const std::filesystem::path dir = *run_config.dirs.recordings;
    logger_.info("Recording into directory `{}`.", dir.string());
    const YAML::Node record = run_config.config["record"];
    // The area-camera, depth-camera and receiver recorders come first, with
    // their modules.
    ticker_recorder.emplace(record["ticker"], dir, "ticker.jsonl");
    switches_recorder.emplace(record["switches"], dir, "switches.jsonl");
    meta_recorder.emplace(record["meta"], dir, "meta.json");
    // The copies of the calibration and offset files follow here, with the
    // modules that read them.
}

void Application::connect_switches_metrics() {
    ENSURE(switches);
    ENSURE(prometheus_exporter);
    switches->on_switches = [pe = &*prometheus_exporter](const SwitchesData& s) {
        pe->set_gauge("is_camera_mode_day", s.camera_mode == CameraMode::DAY ? 1 : 0, {});
        pe->set_gauge("is_camera_mode_night", s.camera_mode == CameraMode::NIGHT ? 1 : 0, {});
    };
}

void Application::connect_ticker_metrics() {
    ENSURE(ticker);
    ENSURE(prometheus_exporter);
    ticker->on_tickets_changed = [pe = &*prometheus_exporter](double num_tickets) {
        pe->set_gauge("ticker_tickets_total", num_tickets, {});
    };
}

void Application::construct_camera_restarter(const RunConfiguration& run_config) {
    const YAML::Node& config = run_config.config;
    with_config_context(run_config.options.config, "camera_restarter",
                        [&] { camera_restarter.emplace(config["camera_restarter"], run_config.dirs.state); });
    // on_restart_cameras goes to the control unit client's camera-restart
    // request once that client exists.
}

void Application::construct_fps_monitor(const RunConfiguration& run_config) {
    const YAML::Node& config = run_config.config;
    with_config_context(run_config.options.config, "fps_monitor", [&] { fps_monitor.emplace(config["fps_monitor"]); });
    ENSURE(prometheus_exporter);
    fps_monitor->set_on_fps([pe = &*prometheus_exporter, restarter = camera_restarter ? &*camera_restarter : nullptr](
                                double fps) {
        pe->set_gauge("fps", fps, {});
        // The driver-display server's set_fps follows here once it exists.
        if (restarter) restarter->maybe_restart_cameras(fps);
    });
}

void Application::request_terminate() {
    logger_.info("Requested termination from thread {}.", this_thread_id());
    if (ticker) ticker->request_stop();
    terminate_request_.store(true);
}

void Application::build_graph() {
    using namespace tbb::flow;

    // Ticket sink: no input edge until the limiters are connected, last.
    auto ticker_base_node = graph.node<function_node<continue_msg, int, queueing>>(
        unlimited, [this](continue_msg msg) { return (*ticker)(msg); });

    ticker_node = graph.node<broadcast_node<TickerData>>();
    confirmed_ticker_node = graph.node<broadcast_node<TickerData>>();
    graph.make_confirmable_edge(*ticker_node, *confirmed_ticker_node);

    ENSURE(fps_monitor);
    auto fps_monitor_node =
        graph.node<function_node<TickerData, FpsMonitorData, lightweight>>(1, std::ref(*fps_monitor));
    make_edge(*confirmed_ticker_node, *fps_monitor_node);

    ENSURE(ram_manager);
    auto ram_manager_node =
        graph.node<function_node<TickerData, int, queueing>>(ram_manager->concurrency(), std::ref(*ram_manager));
    graph.make_confirmable_edge(*ticker_node, *ram_manager_node);

    ENSURE(switches);
    switches_node = graph.node<function_node<TickerData, SwitchesData, lightweight>>(
        switches->concurrency(), std::ref(*switches), SENSOR_PRIORITY);
    make_edge(*ticker_node, *switches_node);
    confirmed_switches_node = graph.node<broadcast_node<SwitchesData>>();
    graph.make_confirmable_edge(*switches_node, *confirmed_switches_node,
                                [](const SwitchesData& s) { return s.tick.confirmed; });

    // The camera and depth-camera pipelines, the enhancers, the tracker time
    // windows and the receiver node go here with the sensors; then the
    // processing chains (segments and drive state, raw receiver recorder,
    // export, documentation, detection and tracking, parking signs, control
    // unit, data collector, merger, evidence and submitters, route and status
    // records, unexpected events, driver display) and the debug video, each
    // chain followed by its limiter registrations.

    // Stream recorders, each registered as a limiter at once: the area-camera,
    // depth-camera and receiver recorders come first, with their modules.
    if (ticker_recorder || switches_recorder) {
        ENSURE(ticker_recorder);
        auto ticker_recorder_node =
            graph.node<function_node<TickerData, int, queueing>>(1, std::ref(*ticker_recorder));
        graph.make_seq_edge(*confirmed_ticker_node, *ticker_recorder_node, get_itick<TickerData>);
        graph.register_as_limiter(*ticker_recorder_node);

        ENSURE(switches_recorder);
        auto switches_recorder_node =
            graph.node<function_node<SwitchesData, int, queueing>>(1, std::ref(*switches_recorder));
        graph.make_seq_edge(*confirmed_switches_node, *switches_recorder_node, get_tick_itick<SwitchesData>);
        graph.register_as_limiter(*switches_recorder_node);
    }

    graph.connect_limiters(*ticker_base_node);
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
