#include "calibration/calibration_application.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <boost/program_options.hpp>
#include <fmt/format.h>
#include <oneapi/tbb/flow_graph.h>
#include <yaml-cpp/yaml.h>

#include "car/cam3d.h"
#include "car/cam3d_grabber.h"
#include "car/cam3d_replay.h"
#include "car/camera.h"
#include "car/camera_grabber_replay.h"
#include "car/camera_registry.h"
#include "car/camera_replay.h"
#include "car/configuration.h"
#include "car/replay_data_error.h"
#include "car/rgb_camera_grabber.h"
#include "car/switches.h"
#include "car/switches_replay.h"
#include "car/ticker.h"
#include "car/ticker_callbacks.h"
#include "car/ticker_replay.h"
#include "car/version.h"
#include "application_nodes.h"
#include "command_line.h"
#include "data_types.h"
#include "ensure.h"
#include "flow_graph.h"

namespace po = boost::program_options;

namespace car {

namespace {

// Ticks in flight: enough to keep the calibrator busy, few enough that the
// viewer shows a recent tick.
constexpr int CALIBRATION_TICKETS = 5;

po::options_description options_description(CalibrationOptions& o) {
    po::options_description desc("Allowed options");
    // clang-format off
    desc.add_options()
        ("help", "Produce help message.")
        ("version", po::bool_switch(&o.version), "Show program version.")
        ("replay", po::value<std::string>(), "Replay folder.")
        ("system-config", po::value<std::string>(&o.system_config)->default_value("system-config.yaml"),
         "System config file (different for individual vehicles).")
        ("position", po::value<std::string>(&o.position)->required(), "Position to be calibrated (FL or FR).")
        ("directory", po::value<std::string>(&o.directory)->default_value("calibration"),
         "Directory where to save the calibration files.")
        ("config", po::value<std::string>(&o.config)->default_value("config.yaml"), "Config file.")
        ("pylon-root", po::value<std::string>(&o.pylon_root)->default_value("/opt/pylon7"),
         "Pylon software suite directory.");
    // clang-format on
    return desc;
}

RoofPosition calibrated_position(const std::string& position) {
    if (position == "FL") return RoofPosition::FRONT_LEFT;
    if (position == "FR") return RoofPosition::FRONT_RIGHT;
    throw OptionError(option_error_message("--position", fmt::format("Position has to be FL or FR (is {}).", position)));
}

}  // namespace

CalibrationOptions parse_calibration_command_line(int argc, const char* const* argv) {
    CalibrationOptions options;
    const auto desc = options_description(options);
    const auto vm =
        parse_options_only(argc, argv, desc, "CalibrationApplication", "calibration", [](po::variables_map& stored) {
            // "help" and "version" need no other option: the required ones are
            // checked only when neither is given.
            if (stored.count("help") == 0 && !(stored.count("version") && stored["version"].as<bool>()))
                po::notify(stored);
        });
    options.help = vm.count("help") > 0;
    options.version = vm.count("version") && vm["version"].as<bool>();
    if (vm.count("replay")) options.replay = vm["replay"].as<std::string>();
    return options;
}

std::string calibration_help_text() {
    CalibrationOptions options;
    std::ostringstream out;
    out << options_description(options);
    return out.str();
}

CalibrationApplication::CalibrationApplication() : logger_("CalibrationApplication") {}

CalibrationApplication::~CalibrationApplication() = default;

int CalibrationApplication::run(int argc, char** argv) {
    // Start-up: an error in the command line, the configuration or the
    // construction of a module ends the run here, logged, with exit status 1.
    try {
        if (!set_up_calibration(argc, argv)) return 0;
    } catch (...) {
        report_start_up_failure(std::current_exception());
        return 1;
    }
    return run_calibration_graph();
}

bool CalibrationApplication::set_up_calibration(int argc, char** argv) {
    const auto options = parse_calibration_command_line(argc, argv);
    if (options.help || options.version) {
        if (options.help) std::cout << calibration_help_text() << "\n";
        if (options.version) std::cout << car_git_commit_sha() << "\n" << car_build_date() << "\n";
        Application::logger_.disable();
        logger_.disable();
        return false;
    }

    const YAML::Node system_config = load_system_configuration(options.system_config);
    YAML::Node config = load_general_configuration(options.config);

    // The per-vehicle camera rotation is the only per-vehicle value used here;
    // it is read from its own file and written into the general one, each
    // step named by its own file.
    const YAML::Node rotate = with_config_context(options.system_config, "camera", [&] {
        const YAML::Node value = system_config["camera"]["rotate"];
        (void)value.as<std::map<std::string, int>>();
        return YAML::Clone(value);
    });
    with_config_context(options.config, "camera", [&] { config["camera"]["rotate"] = rotate; });

    with_config_context(options.config, "logger", [&] { setup_logger(config["logger"], std::nullopt); });
    logging_set_up_ = true;
    logger_.hook_terminate_handler();

    const RoofPosition position = calibrated_position(options.position);
    const std::filesystem::path file_name = "calibration-" + options.position + ".json";
    const std::filesystem::path directory = options.directory;

    if (options.replay) {
        const std::filesystem::path dir = *options.replay;
        logger_.info("Running in replay mode with data in `{}`.", dir.string());
        check_replay_folder(dir);
        // A file of the recording that cannot be used names the recording
        // and the file; a setting of "replay" names its key.
        const auto construct_replay_sources = [&] {
            YAML::Node replay = config["replay"];
            meta_replay.emplace(replay["meta"], dir, "meta.json");
            replay["ticker"]["initial_tickets"] = CALIBRATION_TICKETS;
            ticker = std::make_unique<TickerReplay>(replay["ticker"], dir, "ticker.jsonl");
            switches = std::make_unique<SwitchesReplay>(replay["switches"], dir, "switches.jsonl");
            camera_grabber = std::make_unique<CameraGrabberReplay>(replay["camera"], position);
            // At most one frame per ticket, and the one being read.
            camera = std::make_unique<CameraReplay>(replay["camera"], dir, format("camera_{}.mkv", position),
                                                    CALIBRATION_TICKETS + 1);
            cam3d_grabber = std::make_unique<CameraGrabberReplay>(replay["cam3d"], position);
            cam3d = std::make_unique<Cam3dReplay>(replay["cam3d"], dir, format("cam3d_{}", position),
                                                  CALIBRATION_TICKETS + 1);
        };
        with_config_context(options.config, "replay", [&] { with_recording_context(dir, construct_replay_sources); });
    } else {
        logger_.info("Running production mode.");
        const auto ticker_callbacks = std::make_shared<TickerCallbacks>();
        with_config_context(options.config, "ticker", [&] {
            config["ticker"]["initial_tickets"] = CALIBRATION_TICKETS;
            ticker = std::make_unique<Ticker>(config["ticker"], ticker_callbacks);
        });
        with_config_context(options.config, "switches",
                            [&] { switches = std::make_unique<Switches>(config["switches"]); });
        // The registry lives only until both grabbers hold their cameras.
        std::optional<CameraRegistry> camera_registry;
        with_config_context(options.config, "camera_registry", [&] {
            with_option_context("--pylon-root",
                                [&] { camera_registry.emplace(config["camera_registry"], options.pylon_root); });
        });
        with_config_context(options.config, "camera", [&] {
            camera_grabber =
                std::make_unique<RgbCameraGrabber>(config["camera"], position, *camera_registry, ticker_callbacks);
            camera = std::make_unique<Camera>(config["camera"], position);
        });
        with_config_context(options.config, "cam3d", [&] {
            auto grabber =
                std::make_unique<Cam3dGrabber>(config["cam3d"], position, *camera_registry, ticker_callbacks);
            cam3d = std::make_unique<Cam3d>(config["cam3d"], grabber->gray2mm());
            cam3d_grabber = std::move(grabber);
        });
        camera_registry.reset();
    }

    with_config_context(options.config, "calibrator", [&] {
        calibrator.emplace(config["calibrator"]);
        calibrator->check_can_fit();
    });
    with_config_context(options.config, "calibrator_gui", [&] {
        // A termination request ends the viewer's key wait, so the graph drains
        // without a key press. The folder it saves into is the option's.
        with_option_context("--directory", [&] {
            calibrator_gui.emplace(config["calibrator_gui"], directory, file_name,
                                   [this] { return terminate_request_.load(); });
        });
    });

    build_graph();
    return true;
}

int CalibrationApplication::run_calibration_graph() {
    // A recording found damaged ends the run as its end would, with an error.
    try {
        run_graph();
    } catch (const ReplayDataError& e) {
        logger_.error("The replay ends here: the recording is damaged: {}", std::string(e.what()));
        return 2;
    }
    return 0;
}

void CalibrationApplication::build_graph() {
    using namespace tbb::flow;
    using CameraNode = Nodes::CameraNode;
    using Cam3dNode = Nodes::Cam3dNode;
    using CalibratorInput = std::tuple<TickerData, CameraData, Cam3dData>;
    using ViewerInput = std::tuple<CameraData, Cam3dData, CalibratorData>;

    // Ticket sink: fed by the limiters, connected last.
    auto ticker_base = graph.node<function_node<continue_msg, int, queueing>>(
        unlimited, [this](continue_msg msg) { return (*ticker)(msg); });
    nodes_ = std::make_unique<Nodes>();
    Nodes& nodes = *nodes_;
    nodes.ticker_node = graph.node<broadcast_node<TickerData>>();
    nodes.confirmed_ticker_node = graph.node<broadcast_node<TickerData>>();
    graph.make_confirmable_edge(*nodes.ticker_node, *nodes.confirmed_ticker_node);

    ENSURE(switches);
    nodes.switches_node = graph.node<function_node<TickerData, SwitchesData, lightweight>>(
        switches->concurrency(), std::ref(*switches), SENSOR_PRIORITY);
    make_edge(*nodes.ticker_node, *nodes.switches_node);

    ENSURE(camera_grabber);
    ENSURE(camera);
    ENSURE(cam3d_grabber);
    ENSURE(cam3d);
    auto camera_node = make_camera_node<CameraNode>(graph, nodes, *camera_grabber, *camera);
    auto cam3d_node = make_camera_node<Cam3dNode>(graph, nodes, *cam3d_grabber, *cam3d);

    // The confirmable edge does not keep the order of the ticks: the tick
    // edge is sequenced like the frames, so each tick meets its own frames.
    auto calibrator_join = graph.node<join_node<CalibratorInput, queueing>>();
    graph.make_seq_edge(*nodes.confirmed_ticker_node, input_port<0>(*calibrator_join), get_itick<TickerData>);
    graph.make_seq_edge(*camera_node, input_port<1>(*calibrator_join), get_tick_itick<CameraData>);
    graph.make_seq_edge(*cam3d_node, input_port<2>(*calibrator_join), get_tick_itick<Cam3dData>);

    ENSURE(calibrator);
    auto calibrator_node =
        graph.node<function_node<CalibratorInput, CalibratorData, queueing>>(unlimited, std::cref(*calibrator));
    make_edge(*calibrator_join, *calibrator_node);
    graph.register_as_limiter(*calibrator_node);

    auto viewer_join = graph.node<join_node<ViewerInput, queueing>>();
    graph.make_seq_edge(*camera_node, input_port<0>(*viewer_join), get_tick_itick<CameraData>);
    graph.make_seq_edge(*cam3d_node, input_port<1>(*viewer_join), get_tick_itick<Cam3dData>);
    graph.make_seq_edge(*calibrator_node, input_port<2>(*viewer_join), get_tick_itick<CalibratorData>);
    auto viewer_input = graph.node<broadcast_node<ViewerInput>>();
    make_edge(*viewer_join, *viewer_input);

    ENSURE(calibrator_gui);
    // Rejecting: a tick that arrives while the viewer waits for a key is not shown.
    auto viewer_node = graph.node<function_node<ViewerInput, bool, rejecting>>(1, std::ref(*calibrator_gui));
    make_edge(*viewer_input, *viewer_node);
    auto quit_node = graph.node<function_node<bool, bool, queueing>>(1, [this](bool quit) {
        if (quit) request_terminate();
        return quit;
    });
    make_edge(*viewer_node, *quit_node);

    graph.connect_limiters(*ticker_base);
}

}  // namespace car
