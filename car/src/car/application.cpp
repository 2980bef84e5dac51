#include "car/application.h"

#include <chrono>
#include <iostream>
#include <thread>

#include <yaml-cpp/yaml.h>

#include "car/cam3d.h"
#include "car/cam3d_grabber.h"
#include "car/cam3d_recorder.h"
#include "car/cam3d_replay.h"
#include "car/camera.h"
#include "car/camera_grabber_replay.h"
#include "car/camera_registry.h"
#include "car/camera_replay.h"
#include "car/camera_time_window.h"
#include "car/gps.h"
#include "car/gps_replay.h"
#include "car/multi_video_recorder.h"
#include "car/rgb_camera_grabber.h"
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

constexpr RoofPosition SIDES[] = {RoofPosition::FRONT_LEFT, RoofPosition::FRONT_RIGHT};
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

    // Processing modules go here, in this order: detection chain and
    // trackers, debug video, parking-sign module, evidence builders, export
    // and documentation chains, segment modules, submitters; then the stream
    // recorders (with "record") and the switch's camera-mode gauges below,
    // the unexpected-event writer and driver-display server, the camera
    // enhancers, and the control unit.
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

void Application::construct_sensors(RunConfiguration& run_config) {
    const auto& file = run_config.options.config;
    const YAML::Node& config = run_config.config;
    if (run_config.replay_dir) {
        const std::filesystem::path dir = *run_config.replay_dir;
        logger_.info("Running in replay mode with data in `{}`.", dir.string());
        with_config_context(file, "replay", [&] {
            const YAML::Node replay = config["replay"];
            meta_replay.emplace(replay["meta"], dir, "meta.json");
            gps = std::make_unique<GpsReplay>(replay["gps"], dir, "gps.jsonl");
            ticker = std::make_unique<TickerReplay>(replay["ticker"], dir, "ticker.jsonl");
            switches = std::make_unique<SwitchesReplay>(replay["switches"], dir, "switches.jsonl");
            const YAML::Node camera = replay["camera"];
            const auto camera_replay = [&](std::unique_ptr<CameraGrabberBase>& grabber, std::unique_ptr<CameraBase>& cam,
                                           RoofPosition position) {
                grabber = std::make_unique<CameraGrabberReplay>(camera, position);
                cam = std::make_unique<CameraReplay>(camera, dir, format("camera_{}.mkv", position));
            };
            camera_replay(camera_grabber_front_left, camera_front_left, RoofPosition::FRONT_LEFT);
            camera_replay(camera_grabber_front_center, camera_front_center, RoofPosition::FRONT_CENTER);
            camera_replay(camera_grabber_front_right, camera_front_right, RoofPosition::FRONT_RIGHT);
            const YAML::Node cam3d = replay["cam3d"];
            cam3d_grabber_left = std::make_unique<CameraGrabberReplay>(cam3d, RoofPosition::FRONT_LEFT);
            cam3d_left = std::make_unique<Cam3dReplay>(cam3d, dir, format("cam3d_{}", RoofPosition::FRONT_LEFT));
            cam3d_grabber_right = std::make_unique<CameraGrabberReplay>(cam3d, RoofPosition::FRONT_RIGHT);
            cam3d_right = std::make_unique<Cam3dReplay>(cam3d, dir, format("cam3d_{}", RoofPosition::FRONT_RIGHT));
        });
        // The recording's own calibration and offset copies.
        YAML::Node position = run_config.system_config["position"];
        position["calibration_file"] = (dir / "calibration-@SIDE@.json").string();
        position["offset_file"] = (dir / "offsets-@SIDE@.yaml").string();
    } else {
        logger_.info("Running production mode.");
        // Shared by the tick source and every live sensor (the receiver and
        // the grabbers register in it when they are built here).
        const auto ticker_callbacks = std::make_shared<TickerCallbacks>();
        with_config_context(file, "ticker", [&] { ticker = std::make_unique<Ticker>(config["ticker"], ticker_callbacks); });
        with_config_context(file, "switches", [&] { switches = std::make_unique<Switches>(config["switches"]); });
        with_config_context(file, "gps", [&] {
            std::optional<std::filesystem::path> gps_log_dir;
            if (run_config.dirs.gps_log) gps_log_dir = *run_config.dirs.gps_log;
            gps = std::make_unique<Gps>(config["gps"], gps_log_dir, ticker_callbacks,
                                        run_config.dirs.gps_raw_data.has_value());
        });
        // The registry lives only until the five grabbers hold their cameras.
        std::optional<CameraRegistry> camera_registry;
        with_config_context(file, "camera_registry", [&] {
            camera_registry.emplace(config["camera_registry"], run_config.options.pylon_root);
        });
        with_config_context(file, "camera", [&] {
            const YAML::Node camera = config["camera"];
            camera_grabber_front_left = std::make_unique<RgbCameraGrabber>(camera, RoofPosition::FRONT_LEFT,
                                                                           *camera_registry, ticker_callbacks);
            camera_grabber_front_center = std::make_unique<RgbCameraGrabber>(camera, RoofPosition::FRONT_CENTER,
                                                                             *camera_registry, ticker_callbacks);
            camera_grabber_front_right = std::make_unique<RgbCameraGrabber>(camera, RoofPosition::FRONT_RIGHT,
                                                                            *camera_registry, ticker_callbacks);
            camera_front_left = std::make_unique<Camera>(camera, RoofPosition::FRONT_LEFT);
            camera_front_center = std::make_unique<Camera>(camera, RoofPosition::FRONT_CENTER);
            camera_front_right = std::make_unique<Camera>(camera, RoofPosition::FRONT_RIGHT);
        });
        with_config_context(file, "cam3d", [&] {
            const YAML::Node cam3d = config["cam3d"];
            auto left = std::make_unique<Cam3dGrabber>(cam3d, RoofPosition::FRONT_LEFT, *camera_registry, ticker_callbacks);
            auto right =
                std::make_unique<Cam3dGrabber>(cam3d, RoofPosition::FRONT_RIGHT, *camera_registry, ticker_callbacks);
            cam3d_left = std::make_unique<Cam3d>(cam3d, left->gray2mm());
            cam3d_right = std::make_unique<Cam3d>(cam3d, right->gray2mm());
            cam3d_grabber_left = std::move(left);
            cam3d_grabber_right = std::move(right);
        });
        camera_registry.reset();
    }
}

void Application::copy_position_files(RunConfiguration& run_config) {
    with_config_context(run_config.options.system_config, "position", [&] {
        const YAML::Node& position = run_config.system_config["position"];
        const auto offset_file = position["offset_file"].as<std::string>();
        const auto calibration_file = position["calibration_file"].as<std::string>();
        YAML::Node config = run_config.config;
        config["position"]["offset_file"] = offset_file;
        config["position"]["calibration_file"] = calibration_file;
        config["parking_sign_module"]["offset_file"] = offset_file;
        config["parking_sign_module"]["calibration_file"] = calibration_file;
    });
}

void Application::construct_time_windows(const RunConfiguration& run_config) {
    const auto& file = run_config.options.config;
    const YAML::Node& config = run_config.config;
    with_config_context(file, "camera_time_window", [&] {
        camera_time_window_front_left.emplace(config["camera_time_window"]);
        camera_time_window_front_right.emplace(config["camera_time_window"]);
    });
    with_config_context(file, "parking_sign_time_window", [&] {
        parking_sign_time_window_front_left.emplace(config["parking_sign_time_window"]);
        parking_sign_time_window_front_right.emplace(config["parking_sign_time_window"]);
    });
    with_config_context(file, "unexpected_event_time_window", [&] {
        unexpected_event_time_window_front_left.emplace(config["unexpected_event_time_window"]);
        unexpected_event_time_window_front_center.emplace(config["unexpected_event_time_window"]);
        unexpected_event_time_window_front_right.emplace(config["unexpected_event_time_window"]);
    });
}

void Application::construct_stream_recorders(const RunConfiguration& run_config) {
    if (!run_config.dirs.recordings) return;
    const std::filesystem::path dir = *run_config.dirs.recordings;
    logger_.info("Recording into directory `{}`.", dir.string());
    const YAML::Node record = run_config.config["record"];
    camera_front_left_recorder =
        std::make_unique<MultiVideoRecorder<CameraData>>(record["camera"], dir, format("camera_{}.mkv", RoofPosition::FRONT_LEFT));
    camera_front_center_recorder = std::make_unique<MultiVideoRecorder<CameraData>>(
        record["camera"], dir, format("camera_{}.mkv", RoofPosition::FRONT_CENTER));
    camera_front_right_recorder = std::make_unique<MultiVideoRecorder<CameraData>>(
        record["camera"], dir, format("camera_{}.mkv", RoofPosition::FRONT_RIGHT));
    cam3d_left_recorder = std::make_unique<Cam3dRecorder>(record["cam3d"], dir, format("cam3d_{}", RoofPosition::FRONT_LEFT));
    cam3d_right_recorder =
        std::make_unique<Cam3dRecorder>(record["cam3d"], dir, format("cam3d_{}", RoofPosition::FRONT_RIGHT));
    gps_recorder.emplace(record["gps"], dir, "gps.jsonl");
    ticker_recorder.emplace(record["ticker"], dir, "ticker.jsonl");
    switches_recorder.emplace(record["switches"], dir, "switches.jsonl");
    meta_recorder.emplace(record["meta"], dir, "meta.json");
    // The recording keeps the calibration and offsets it was made with.
    with_config_context(run_config.options.system_config, "position", [&] {
        const YAML::Node position = run_config.system_config["position"];
        for (const auto side : SIDES) {
            std::filesystem::copy_file(pattern(position["offset_file"].as<std::string>(), side),
                                       dir / format("offsets-{}.yaml", side),
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(pattern(position["calibration_file"].as<std::string>(), side),
                                       dir / format("calibration-{}.json", side),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    });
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

void Application::construct_camera_enhancers(const RunConfiguration& run_config, const TpuRegistry& tpu_registry) {
    ENSURE(prometheus_exporter);
    // The quality callback of one camera, with its position's text.
    const auto quality_callback = [pe = &*prometheus_exporter](RoofPosition position) -> CameraEnhancer::QualityFn {
        return [pe, p = format("{}", position)](double camera_quality, double blur_conf, double dark_conf,
                                                 double ircut_conf) {
            pe->set_gauge("camera_quality", camera_quality, {{"camera_quality", p}});
            pe->set_gauge("blur_conf", blur_conf, {{"position", p}});
            pe->set_gauge("dark_conf", dark_conf, {{"position", p}});
            pe->set_gauge("ircut_conf", ircut_conf, {{"position", p}});
        };
    };
    const std::filesystem::path resources = run_config.dirs.resources;
    with_config_context(run_config.options.config, "camera_enhancer", [&] {
        const YAML::Node& section = run_config.config["camera_enhancer"];
        const auto make = [&](std::optional<CameraEnhancer>& enhancer, RoofPosition position) {
            enhancer.emplace(section, resources, tpu_registry, position);
            enhancer->on_quality = quality_callback(position);
        };
        make(camera_enhancer_front_left, RoofPosition::FRONT_LEFT);
        make(camera_enhancer_front_center, RoofPosition::FRONT_CENTER);
        make(camera_enhancer_front_right, RoofPosition::FRONT_RIGHT);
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

    ENSURE(camera_grabber_front_left);
    ENSURE(camera_front_left);
    auto camera_front_left_node =
        make_camera_node<function_node<CameraGrabberData, CameraData, queueing>>(*camera_grabber_front_left, *camera_front_left);
    ENSURE(camera_grabber_front_center);
    ENSURE(camera_front_center);
    auto camera_front_center_node = make_camera_node<function_node<CameraGrabberData, CameraData, queueing>>(
        *camera_grabber_front_center, *camera_front_center);
    ENSURE(camera_grabber_front_right);
    ENSURE(camera_front_right);
    auto camera_front_right_node = make_camera_node<function_node<CameraGrabberData, CameraData, queueing>>(
        *camera_grabber_front_right, *camera_front_right);
    ENSURE(cam3d_grabber_left);
    ENSURE(cam3d_left);
    auto cam3d_left_node =
        make_camera_node<function_node<CameraGrabberData, Cam3dData, queueing>>(*cam3d_grabber_left, *cam3d_left);
    ENSURE(cam3d_grabber_right);
    ENSURE(cam3d_right);
    auto cam3d_right_node =
        make_camera_node<function_node<CameraGrabberData, Cam3dData, queueing>>(*cam3d_grabber_right, *cam3d_right);

    ENSURE(camera_enhancer_front_left);
    ENSURE(camera_front_left);
    auto camera_enhancer_front_left_node =
        make_camera_enhancer_node(*camera_enhancer_front_left, *camera_front_left_node);
    ENSURE(camera_enhancer_front_center);
    ENSURE(camera_front_center);
    auto camera_enhancer_front_center_node =
        make_camera_enhancer_node(*camera_enhancer_front_center, *camera_front_center_node);
    ENSURE(camera_enhancer_front_right);
    ENSURE(camera_front_right);
    auto camera_enhancer_front_right_node =
        make_camera_enhancer_node(*camera_enhancer_front_right, *camera_front_right_node);

    // The trackers' time windows; the other five come with the chains that use them.
    ENSURE(camera_time_window_front_left);
    ENSURE(camera_enhancer_front_left);
    auto camera_time_window_front_left_node =
        make_time_window_node(*camera_time_window_front_left, *camera_enhancer_front_left_node);
    ENSURE(camera_time_window_front_right);
    ENSURE(camera_enhancer_front_right);
    auto camera_time_window_front_right_node =
        make_time_window_node(*camera_time_window_front_right, *camera_enhancer_front_right_node);

    ENSURE(gps);
    auto gps_node = graph.node<async_node<TickerData, GpsData, lightweight>>(1, std::ref(*gps), SENSOR_PRIORITY);
    make_edge(*ticker_node, *gps_node);

    // Then the
    // processing chains (segments and drive state, raw receiver recorder,
    // export, documentation, detection and tracking, parking signs, control
    // unit, data collector, merger, evidence and submitters, route and status
    // records, unexpected events, driver display) and the debug video, each
    // chain followed by its limiter registrations.

    // Stream recorders, each registered as a limiter at once.
    if (camera_front_left_recorder) {
        const auto recorder_node = [&](auto& recorder, auto& source, auto key) {
            using Record = typename std::decay_t<decltype(*source)>::output_type;
            ENSURE(recorder);
            auto node = graph.node<function_node<Record, int, queueing>>(1, std::ref(*recorder));
            graph.make_seq_edge(*source, *node, key);
            graph.register_as_limiter(*node);
        };
        recorder_node(camera_front_left_recorder, camera_front_left_node, get_tick_itick<CameraData>);
        recorder_node(camera_front_center_recorder, camera_front_center_node, get_tick_itick<CameraData>);
        recorder_node(camera_front_right_recorder, camera_front_right_node, get_tick_itick<CameraData>);
        recorder_node(cam3d_left_recorder, cam3d_left_node, get_tick_itick<Cam3dData>);
        recorder_node(cam3d_right_recorder, cam3d_right_node, get_tick_itick<Cam3dData>);
        recorder_node(gps_recorder, gps_node, get_tick_itick<GpsData>);
    }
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

template <typename CameraNode, typename Camera>
std::shared_ptr<CameraNode> Application::make_camera_node(CameraGrabberBase& camera_grabber, Camera& camera) {
    using namespace tbb::flow;
    ENSURE(ticker_node);
    ENSURE(switches_node);
    auto join = graph.node<join_node<CameraGrabberBase::InputType, queueing>>();
    make_edge(*ticker_node, input_port<0>(*join));
    make_edge(*switches_node, input_port<1>(*join));
    auto grabber_node = graph.node<async_node<CameraGrabberBase::InputType, CameraGrabberData, lightweight>>(
        1, std::ref(camera_grabber), SENSOR_PRIORITY);
    make_edge(*join, *grabber_node);
    auto camera_node = graph.node<CameraNode>(camera.concurrency(), std::ref(camera));  // 0: unlimited
    if (camera.concurrency() > 1) {
        make_edge(output_port<0>(*grabber_node), *camera_node);
    } else {
        graph.make_seq_edge(*grabber_node, *camera_node, get_tick_itick<CameraGrabberData>);
    }
    return camera_node;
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

std::shared_ptr<Application::CameraEnhancerNode> Application::make_camera_enhancer_node(
    CameraEnhancer& camera_enhancer,
    tbb::flow::function_node<CameraGrabberData, CameraData, tbb::flow::queueing>& camera_node) {
    using namespace tbb::flow;
    ENSURE(confirmed_switches_node);
    auto join = graph.node<join_node<std::tuple<CameraData, SwitchesData>, queueing>>();
    graph.make_seq_edge(camera_node, input_port<0>(*join), get_tick_itick<CameraData>);
    graph.make_seq_edge(*confirmed_switches_node, input_port<1>(*join), get_tick_itick<SwitchesData>);
    // The node runs a copy taken now: later changes to the member do not reach it.
    auto enhancer_node = graph.node<CameraEnhancerNode>(unlimited, CameraEnhancer(camera_enhancer));
    make_edge(*join, *enhancer_node);
    return enhancer_node;
}

std::shared_ptr<Application::TimeWindowNode> Application::make_time_window_node(CameraTimeWindow& time_window,
                                                                                 CameraEnhancerNode& enhancer_node) {
    auto node = graph.node<TimeWindowNode>(1, std::ref(time_window));
    graph.make_seq_edge(enhancer_node, *node, get_tick_itick<CameraEnhancerData>);
    return node;
}

}  // namespace car
