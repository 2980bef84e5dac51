// Construction of the application's modules, one step per group, in the
// order that Application::run calls them.
#include "car/application.h"
#include "car/config_value.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/cam3d.h"
#include "car/cam3d_grabber.h"
#include "car/cam3d_recorder.h"
#include "car/cam3d_replay.h"
#include "car/camera.h"
#include "car/camera_grabber_replay.h"
#include "car/camera_registry.h"
#include "car/camera_replay.h"
#include "car/communication_parking.h"
#include "car/communication_route.h"
#include "car/data_collector.h"
#include "car/debug_video.h"
#include "car/unexpected_event_writer.h"
#include "car/communication_segment_skip.h"
#include "car/communication_status.h"
#include "car/communication_status_preprocessor.h"
#include "car/control_unit.h"
#include "car/detector.h"
#include "car/detector_preprocessor.h"
#include "car/documentation.h"
#include "car/documentation_debug.h"
#include "car/documentation_json_recorder.h"
#include "car/documentation_preprocessor.h"
#include "car/evidence_vehicle.h"
#include "car/gps.h"
#include "car/gps_raw_recorder.h"
#include "car/gps_replay.h"
#include "car/multi_video_recorder.h"
#include "car/navigation_api.h"
#include "car/position_module.h"
#include "car/photo_recorder.h"
#include "car/ocr.h"
#include "car/ocr_preprocessor.h"
#include "car/route_module.h"
#include "car/rgb_camera_grabber.h"
#include "car/segment_module.h"
#include "car/segment_preprocessor.h"
#include "car/switches.h"
#include "car/tessaro.h"
#include "car/tessaro_acceleration_recorder.h"
#include "car/tessaro_json_recorder.h"
#include "car/tessaro_preprocessor.h"
#include "car/switches_replay.h"
#include "car/tracker.h"
#include "car/tracker_merger.h"
#include "car/ticker.h"
#include "car/ticker_callbacks.h"
#include "car/ticker_replay.h"
#include "car/video_recorder.h"
#include "car/version.h"
#include "data_types.h"
#include "database.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace {
// Builds the application's modules group by group, each from its section of the configuration, and
// stores them in members that the flow graph later refers to. Steps depend on one another through
// those members: the exporter comes first, the sensors fill `camera_frames_`, and later steps
// check their settings against these frame sizes. The position file names travel through the YAML
// tree, from the system configuration into the sections read by detection. Optional outputs leave
// their member empty when no folder is set. An unusable setting ends the start with an exception.
constexpr RoofPosition SIDES[] = {RoofPosition::FRONT_LEFT, RoofPosition::FRONT_RIGHT};
}  // namespace

// Must run before the other steps, since most of them ensure that the exporter exists and some
// keep files in the state folder created here.
void Application::construct_services(const RunConfiguration& run_config) {
    const auto& file = run_config.options.config;
    const YAML::Node& config = run_config.config;

    // The route module and the camera restarter keep their state files here.
    std::error_code error;
    // The overload with an error code does not throw, so the failure can be reported with the
    // folder's name. A folder that already exists is not an error.
    std::filesystem::create_directories(run_config.dirs.state, error);
    if (error) {
        throw std::runtime_error(fmt::format("[Application] Unable to create the state folder `{}`: {}.",
                                             run_config.dirs.state, error.message()));
    }

    with_config_context(file, "ram_manager", [&] { ram_manager.emplace(config["ram_manager"]); });

    // The initialisation pool is used for nothing else and closed again.
    const auto snapshot = with_config_context(file, "database", [&] {
        // The pool is local to the lambda, so its connections are given back before the modules
        // open their own; just the version information leaves the block.
        Database database(config["database"], "InitializationDatabase");
        database.create_functions();
        return database.database_version();
    });

    with_config_context(file, "prometheus", [&] { prometheus_exporter.emplace(config["prometheus"]); });
    ENSURE(prometheus_exporter);

    // Seconds are kept as a double, so the fraction of a second survives: 1500 ms after the epoch
    // would give 1.5.
    const auto started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    prometheus_exporter->set_gauge("car_started_seconds_since_epoch", started, {});
    // This gauge and the next one carry their information in the labels; the constant 1 just makes
    // the series exist.
    prometheus_exporter->set_gauge("database_snapshot_info", 1,
                                   {{"version", snapshot.version}, {"overrides_hash", snapshot.overrides_hash}});
    prometheus_exporter->set_gauge("git_info", 1, {{"sha", car_git_commit_sha()}, {"build_date", car_build_date()}});
}

// Must run before construct_route_module, which copies this shared pointer into the route module;
// run later, the route module would have been given a null pointer.
void Application::construct_segment_skip_submitter(const RunConfiguration& run_config) {
    with_config_context(run_config.options.config, "communication", [&] {
        communication_segment_skip = std::make_shared<CommunicationSegmentSkip>(run_config.config["communication"]);
    });
    ENSURE(prometheus_exporter);
    setup_communication_prometheus(*communication_segment_skip, *prometheus_exporter, "segment-skip");
}

// Comes after the route module, the sensors and the unexpected-event writer: the first and last
// are ensured here, and the frame check uses the sizes that construct_sensors stores.
void Application::construct_navigation_api(const RunConfiguration& run_config) {
    ENSURE(route_module);
    with_config_context(run_config.options.config, "navigation_api", [&] {
        navigation_api = std::make_unique<NavigationApi>(run_config.config["navigation_api"],
                                                         run_config.config["communication"],
                                                         run_config.dirs.resources, route_module);
        navigation_api->check_frames(camera_frames_);
    });
    // Its unexpected events go to the writer, which is declared before it
    // and so outlives it.
    ENSURE(unexpected_event_writer);
    // The writer is captured as a raw pointer, so it must not be replaced while the navigation API
    // can still report events.
    navigation_api->register_unexpected_event =
        [writer = unexpected_event_writer.get()](std::uint64_t itick, boost::uuids::uuid x_request_id,
                                                 std::optional<nlohmann::json> navigation_json,
                                                 std::optional<DriveData> drive_data, nlohmann::json event_type) {
            // The arguments arrive by value and belong to this call, so they are moved on instead
            // of copying the JSON documents a second time.
            writer->register_event(itick, x_request_id, std::move(navigation_json), std::move(drive_data),
                                   std::move(event_type));
        };
}

// Without a debug folder the member stays null, and code that uses it has to allow for that. Call
// it after construct_sensors, whose frame sizes are checked here.
void Application::construct_debug_video(const RunConfiguration& run_config) {
    if (!run_config.dirs.debug_video_dir) return;
    with_config_context(run_config.options.config, "debug_video", [&] {
        debug_video = std::make_unique<DebugVideo>(run_config.config["debug_video"], run_config.config["position"],
                                                   run_config.dirs.resources, *run_config.dirs.debug_video_dir);
        // The sizes to check are those of the videos as written, which the module derives from the
        // camera frames, so an unsuitable encoder setting is refused at the start and not at the
        // first frame.
        for (const auto& frames : debug_video->written_frames(camera_frames_))
            check_video_frame_size(run_config.config["debug_video"], frames);
    });
}

// Must precede construct_navigation_api, which ensures the writer and keeps a raw pointer to it.
void Application::construct_unexpected_event_writer(const RunConfiguration& run_config) {
    with_config_context(run_config.options.config, "unexpected_event_writer", [&] {
        unexpected_event_writer = std::make_unique<UnexpectedEventWriter>(run_config.config["unexpected_event_writer"],
                                                                          run_config.dirs.unexpected_events);
    });
}

// The graph's collector chain requires this object and refers to it without owning it, so it has
// to be built before the graph and stay in place while the graph runs.
void Application::construct_data_collector(const RunConfiguration& run_config) {
    with_config_context(run_config.options.config, "data_collector", [&] {
        data_collector = std::make_unique<DataCollector>(run_config.config["data_collector"],
                                                         run_config.dirs.data_collector, run_config.vehicle_id);
    });
}

// Needs the exporter and, for the progress along a route, the submitter made by
// construct_segment_skip_submitter. Leaves the module connected and started.
void Application::construct_route_module(const RunConfiguration& run_config) {
    const auto& file = run_config.options.config;
    const YAML::Node& config = run_config.config;
    // The route module shares the skipped-segment submitter (for the progress
    // along a route).
    std::optional<int> autostart_driver_id = run_config.options.autostart_driver_id;
    with_config_context(file, "route_module", [&] {
        // Two contexts are nested because the constructor takes both the file's sections and the
        // driver given on the command line, and either may be the value it refuses.
        with_option_context("--autostart-driver-id", [&] {
            route_module = std::make_shared<RouteModule>(config["route_module"], config["communication"],
                                                         config["database"], run_config.dirs.state,
                                                         autostart_driver_id, communication_segment_skip);
        });
    });
    ENSURE(prometheus_exporter);
    setup_route_module_prometheus(route_module, *prometheus_exporter);
    // Started last, once the callbacks are set; started earlier, its first state changes could
    // pass without reaching the gauges.
    route_module->start();
}

// Gives an automatically started drive time to be fetched, and returns at once without that
// option. It reports no outcome: the wait ends the same way whether the state changed, the time
// ran out or termination was requested, so the caller goes on with whatever state the module has.
void Application::wait_for_autostart(const RunConfiguration& run_config) {
    if (!run_config.options.autostart_driver_id) return;
    ENSURE(route_module);
    // The steady clock is used because the system clock may be set while waiting, which would
    // stretch or cut the limit.
    const auto begin = std::chrono::steady_clock::now();
    // The first pause lets the module reach Fetching; without it, a module still in an earlier
    // state would end the loop below before it began.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Looks once a second and leaves on any state other than Fetching. The limit counts from
    // `begin`, so it includes the first 3 seconds: the looks come at about 3, 4, 5 seconds and the
    // loop gives up just after 20.
    while (route_module->state() == DriveDataState::Fetching && !terminate_request_.load()) {
        if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(20)) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

namespace {
// Ticks that may be in the sensors' and decoders' hands besides those the
// segment decision and the trackers hold.
constexpr std::int64_t TICKETS_BEING_DECODED = 4;

// Most tickets a pool may hold: each ticket in flight may hold one tick's
// frames of every camera, and every stream's frame pool is sized by them.
constexpr std::int64_t MAX_TICKETS = 100'000;

// Frames a stream holds at once: at most one per ticket of the tick source's
// section, and the one being read or converted.
std::size_t stream_frames_in_flight(const YAML::Node& ticker) {
    // Clamps before the cast, because a negative number turned into size_t would become huge. With
    // 30 tickets the result is 31, with -5 it is 1. A key that is absent or not a number throws.
    return static_cast<std::size_t>(std::max<std::int64_t>(ticker["initial_tickets"].as<std::int64_t>(), 0)) + 1;
}

// The ticks of a recording: the lines of its tick file that hold anything;
// nothing when the file cannot be opened (its reader names the fault).
std::optional<std::uint64_t> recorded_ticks(const std::filesystem::path& tick_file) {
    // An unopened file gives no value instead of 0; a count of 0 would make each positive
    // `skip_tick` look too large and hide the real fault.
    std::ifstream in(tick_file);
    if (!in.is_open()) return std::nullopt;
    std::uint64_t ticks = 0;
    for (std::string line; std::getline(in, line);) {
        // Lines of spaces, tabs or a carriage return do not count, so a blank last line or Windows
        // line ends leave the number right: three records and one blank line give 3.
        if (line.find_first_not_of(" \t\r") != std::string::npos) ++ticks;
    }
    return ticks;
}

// Refuses a "skip_tick" of the replay sources beyond the recording's ticks:
// the source would fail at its first read as if the recording were damaged.
void check_skip_ticks(const YAML::Node& replay, const std::filesystem::path& tick_file) {
    // The file is read at most once, and not at all unless some source has a positive `skip_tick`,
    // since a long recording takes time to count.
    bool counted = false;
    std::optional<std::uint64_t> ticks;
    for (const char* source : {"ticker", "switches", "gps", "camera", "cam3d"}) {
        const YAML::Node skip = replay[source]["skip_tick"];
        // A missing or negative value is refused by the source's own reader.
        if (!skip.IsScalar()) continue;
        std::int64_t value = 0;
        // Text that is not an integer is passed over here, and so is 0, which skips nothing and
        // fits any recording.
        if (!YAML::convert<std::int64_t>::decode(skip, value) || value <= 0) continue;
        if (!counted) {
            ticks = recorded_ticks(tick_file);
            counted = true;
        }
        // A tick file that cannot be opened is the recording's fault, named
        // by its reader.
        if (!ticks) return;
        // Skipping exactly as many ticks as the recording has is accepted: with 100 ticks, 100
        // passes and 101 is refused. The cast is sound because values up to 0 were passed over
        // above.
        if (static_cast<std::uint64_t>(value) <= *ticks) continue;
        throw ConfigValueError(fmt::format(
            "[Replay] The key `{}/skip_tick` ({}) is beyond the recording's {} ticks (`{}`).", source, value,
            *ticks, tick_file.string()));
    }
}
}  // namespace

// Computes the fewest tickets that the configured waiting times call for and compares the pool
// with it. With ticks of 100 ms, a decision timeout of 2000 ms and a window of 1050 ms, the
// decision may hold 21 ticks, the window 11 and decoding 4, so 36 tickets pass and 35 are refused.
// Changes nothing; it either returns or throws.
void Application::check_ticket_pool(const RunConfiguration& run_config) const {
    const auto& file = run_config.options.config;
    const YAML::Node& config = run_config.config;
    // The lower bound of 1 keeps the divisions below from dividing by zero. The tick length comes
    // from the live `ticker` section in a replay too, though the ticket count does not.
    const auto tick_ms = with_config_context(file, "ticker", [&] {
        return setting_in_range<std::int64_t>("Ticker", config["ticker"], "duration_ms", 1, MAX_SETTING_MS);
    });
    const auto decision_ms = with_config_context(file, "segment_module", [&] {
        return setting_in_range<std::int64_t>("SegmentModule", config["segment_module"], "decision_timeout_ms", 1,
                                              std::numeric_limits<int>::max());
    });
    // A window of 0 ms is allowed and adds no ticks.
    const auto window_ms = with_config_context(file, "camera_time_window", [&] {
        return setting_in_range<std::int64_t>("CameraTimeWindow", config["camera_time_window"], "duration_after_ms", 0,
                                              MAX_SETTING_MS);
    });
    // The section and key names follow the mode, so the messages point at the setting that is
    // really in use: `replay` with `ticker/initial_tickets`, or `ticker` with `initial_tickets`.
    const bool replay = run_config.replay_dir.has_value();
    const std::string section = replay ? "replay" : "ticker";
    const std::string key = replay ? "ticker/initial_tickets" : "initial_tickets";
    const auto tickets = with_config_context(file, section, [&] {
        const YAML::Node pool = replay ? config["replay"]["ticker"] : config["ticker"];
        return pool["initial_tickets"].as<std::int64_t>();
    });
    // Rounds down and adds one, so a timeout that ends exactly on a tick still counts that tick:
    // 2000 / 100 + 1 and 2050 / 100 + 1 both give 21.
    const auto decision_ticks = decision_ms / tick_ms + 1;
    // Rounds up, because a window that reaches partly into a tick has to wait for that tick: with
    // 100 ms ticks, 1000 ms gives 10 and 1050 ms gives 11.
    const auto window_ticks = (window_ms + tick_ms - 1) / tick_ms;
    const auto least = decision_ticks + window_ticks + TICKETS_BEING_DECODED;
    // The upper limit is tested first and bounds memory, since the frame pools grow with the
    // number of tickets.
    if (tickets > MAX_TICKETS)
        throw std::runtime_error(fmt::format(
            "[Application] Configuration file `{}`, section `{}`: the key `{}` ({}) must be at most {}: each ticket in "
            "flight may hold one tick's frames of every camera.",
            file, section, key, tickets, MAX_TICKETS));
    if (tickets >= least) return;
    // Spells out each term of the sum, so the user can see which of the three settings to change.
    // If the formula above changes, this text must change with it.
    throw ConfigurationError(fmt::format(
        "[Application] Configuration file `{}`, section `{}`: the key `{}` ({}) must be at least {}: the segment "
        "decision may hold `segment_module` → `decision_timeout_ms` ({}) / `ticker` → `duration_ms` ({}) + 1 = {} "
        "ticks, the trackers' window `camera_time_window` → `duration_after_ms` ({}) {} more and {} more are being "
        "decoded.",
        file, section, key, tickets, least, decision_ms, tick_ms, decision_ticks, window_ms, window_ticks,
        TICKETS_BEING_DECODED));
}

// Creates the tick source, switches, receiver, cameras and depth cameras, either from a recording
// or live, behind the same base pointers, so later steps need not know the mode. Both branches
// fill all five entries of `camera_frames_`. The configuration is taken as non-const because a
// replay redirects the position files, which is why copy_position_files has to run afterwards.
void Application::construct_sensors(RunConfiguration& run_config) {
    const auto& file = run_config.options.config;
    const YAML::Node& config = run_config.config;
    if (run_config.replay_dir) {
        const std::filesystem::path dir = *run_config.replay_dir;
        logger_.info("Running in replay mode with data in `{}`.", dir.string());
        // Looks at the folder as a whole before any single reader opens a file in it.
        check_replay_folder(dir);
        // A file of the recording that cannot be used names the recording
        // and the file; a setting of "replay" names its key.
        const auto construct_replay_sources = [&] {
            const YAML::Node replay = config["replay"];
            meta_replay.emplace(replay["meta"], dir, "meta.json");
            // Runs before the replay sources are built, so that a `skip_tick` that is too large is
            // reported as a setting and not as a damaged file.
            check_skip_ticks(replay, dir / "ticker.jsonl");
            gps = std::make_unique<GpsReplay>(replay["gps"], dir, "gps.jsonl");
            install_ticker(std::make_unique<TickerReplay>(replay["ticker"], dir, "ticker.jsonl"));
            switches = std::make_unique<SwitchesReplay>(replay["switches"], dir, "switches.jsonl");
            // One number serves all five replayed streams; it comes from the replay's own ticket
            // count, not from the live `ticker` section.
            const auto replay_frames_in_flight = stream_frames_in_flight(replay["ticker"]);
            const YAML::Node camera = replay["camera"];
            // Each camera's frames are those of its recorded videos.
            const auto camera_replay = [&](std::unique_ptr<CameraGrabberBase>& grabber, std::unique_ptr<CameraBase>& cam,
                                           FrameSize& frames, RoofPosition position) {
                grabber = std::make_unique<CameraGrabberReplay>(camera, position);
                // The file name has to match the one construct_stream_recorders gives its camera
                // videos, or a recording made by this program could not be replayed.
                auto replay_camera = std::make_unique<CameraReplay>(camera, dir, format("camera_{}.mkv", position),
                                                                    replay_frames_in_flight);
                // Read while the object is still held by its concrete type, before the move below
                // hands it to the base pointer. The configured width and height play no part in a
                // replay.
                frames = replay_camera->frame_size();
                frames.camera = format("{}", position);
                cam = std::move(replay_camera);
            };
            camera_replay(camera_grabber_front_left, camera_front_left, camera_frames_.front_left,
                          RoofPosition::FRONT_LEFT);
            camera_replay(camera_grabber_front_center, camera_front_center, camera_frames_.front_center,
                          RoofPosition::FRONT_CENTER);
            camera_replay(camera_grabber_front_right, camera_front_right, camera_frames_.front_right,
                          RoofPosition::FRONT_RIGHT);
            const YAML::Node cam3d = replay["cam3d"];
            // Same scheme as for the colour cameras, but with the depth classes and the depth
            // recorder's name, which has no file extension here.
            const auto cam3d_replay = [&](std::unique_ptr<CameraGrabberBase>& grabber, std::unique_ptr<Cam3dBase>& cam,
                                          FrameSize& frames, RoofPosition position) {
                grabber = std::make_unique<CameraGrabberReplay>(cam3d, position);
                auto replay_camera = std::make_unique<Cam3dReplay>(cam3d, dir, format("cam3d_{}", position),
                                                                   replay_frames_in_flight);
                frames = replay_camera->frame_size();
                // The prefix tells the depth camera from the colour camera at the same position in
                // messages about frame sizes.
                frames.camera = format("depth {}", position);
                cam = std::move(replay_camera);
            };
            cam3d_replay(cam3d_grabber_left, cam3d_left, camera_frames_.depth_left, RoofPosition::FRONT_LEFT);
            cam3d_replay(cam3d_grabber_right, cam3d_right, camera_frames_.depth_right, RoofPosition::FRONT_RIGHT);
        };
        with_config_context(file, "replay", [&] { with_recording_context(dir, construct_replay_sources); });
        // The recording's own calibration and offset copies.
        YAML::Node position = run_config.system_config["position"];
        // A YAML node is a handle, so these two assignments change the system configuration itself
        // and not a copy. `@SIDE@` stands for the side's name, which gives the names that
        // construct_stream_recorders writes. The files meant for the vehicle are thus not used for
        // replayed data.
        position["calibration_file"] = (dir / "calibration-@SIDE@.json").string();
        position["offset_file"] = (dir / "offsets-@SIDE@.yaml").string();
    } else {
        logger_.info("Running production mode.");
        // Shared by the tick source and every live sensor (the receiver and
        // the grabbers register in it when they are built here).
        const auto ticker_callbacks = std::make_shared<TickerCallbacks>();
        // Declared outside the lambda because the value is read in the `ticker` context but needed
        // further down, when the camera and depth converters are built.
        std::size_t live_frames_in_flight = 0;
        with_config_context(file, "ticker", [&] {
            // The tick source receives the callback list while it is still empty; the sensors
            // built below are given the same shared list, so it has to be one object for all of
            // them.
            install_ticker(std::make_unique<Ticker>(config["ticker"], ticker_callbacks));
            live_frames_in_flight = stream_frames_in_flight(config["ticker"]);
        });
        with_config_context(file, "switches", [&] { switches = std::make_unique<Switches>(config["switches"]); });
        // The per-vehicle key first, so that its refusal names its own file.
        with_config_context(run_config.options.system_config, "gps",
                            [&] { (void)gps_antenna_offset(run_config.system_config["gps"]); });
        with_config_context(file, "gps", [&] {
            std::optional<std::filesystem::path> gps_log_dir;
            if (run_config.dirs.gps_log) gps_log_dir = *run_config.dirs.gps_log;
            // The last argument tells the receiver whether raw data is wanted. It tests the same
            // folder as construct_gps_raw_recorder, so both are switched on or off together.
            gps = std::make_unique<Gps>(config["gps"], gps_log_dir, ticker_callbacks,
                                        run_config.dirs.gps_raw_data.has_value());
        });
        // The registry lives only until the five grabbers hold their cameras.
        std::optional<CameraRegistry> camera_registry;
        // The registry is built within its own two contexts, for its section and for the
        // command-line path, and then lent by reference to the grabbers of the two blocks below.
        with_config_context(file, "camera_registry", [&] {
            with_option_context("--pylon-root",
                                [&] { camera_registry.emplace(config["camera_registry"], run_config.options.pylon_root); });
        });
        with_config_context(file, "camera", [&] {
            const YAML::Node camera = config["camera"];
            // Grabber and converter of one camera are separate objects: the grabber takes the
            // device from the registry, while the converter gets just the settings, its position
            // and the number of frames it may have in flight.
            camera_grabber_front_left = std::make_unique<RgbCameraGrabber>(camera, RoofPosition::FRONT_LEFT,
                                                                           *camera_registry, ticker_callbacks);
            camera_grabber_front_center = std::make_unique<RgbCameraGrabber>(camera, RoofPosition::FRONT_CENTER,
                                                                             *camera_registry, ticker_callbacks);
            camera_grabber_front_right = std::make_unique<RgbCameraGrabber>(camera, RoofPosition::FRONT_RIGHT,
                                                                            *camera_registry, ticker_callbacks);
            camera_front_left = std::make_unique<Camera>(camera, RoofPosition::FRONT_LEFT, live_frames_in_flight);
            camera_front_center = std::make_unique<Camera>(camera, RoofPosition::FRONT_CENTER, live_frames_in_flight);
            camera_front_right = std::make_unique<Camera>(camera, RoofPosition::FRONT_RIGHT, live_frames_in_flight);
            // Every frame must have this size (after its camera's rotation).
            for (auto [frames, position] : {std::pair{&camera_frames_.front_left, RoofPosition::FRONT_LEFT},
                                            std::pair{&camera_frames_.front_center, RoofPosition::FRONT_CENTER},
                                            std::pair{&camera_frames_.front_right, RoofPosition::FRONT_RIGHT}})
                *frames = FrameSize{camera["width"].as<int>(), camera["height"].as<int>(), format("{}", position),
                                    "set by `camera` → `width`, `height`"};
        });
        with_config_context(file, "cam3d", [&] {
            const YAML::Node cam3d = config["cam3d"];
            // Kept in local variables of the concrete type because the converters below need
            // `gray2mm()`. The grabbers therefore have to exist first, and they move to the base
            // pointers once the value has been read.
            auto left = std::make_unique<Cam3dGrabber>(cam3d, RoofPosition::FRONT_LEFT, *camera_registry, ticker_callbacks);
            auto right =
                std::make_unique<Cam3dGrabber>(cam3d, RoofPosition::FRONT_RIGHT, *camera_registry, ticker_callbacks);
            // The scale from grey value to millimetres is taken from the grabber of the same side,
            // so left and right must not be mixed up here.
            cam3d_left = std::make_unique<Cam3d>(cam3d, left->gray2mm(), live_frames_in_flight);
            cam3d_right = std::make_unique<Cam3d>(cam3d, right->gray2mm(), live_frames_in_flight);
            cam3d_grabber_left = std::move(left);
            cam3d_grabber_right = std::move(right);
            for (auto [frames, position] : {std::pair{&camera_frames_.depth_left, RoofPosition::FRONT_LEFT},
                                            std::pair{&camera_frames_.depth_right, RoofPosition::FRONT_RIGHT}})
                *frames = FrameSize{cam3d["width"].as<int>(), cam3d["height"].as<int>(), format("depth {}", position),
                                    "set by `cam3d` → `width`, `height`"};
        });
        camera_registry.reset();
    }
}

// Without a raw-data folder the recorder stays null; the live receiver was then also built with
// its raw-data flag off.
void Application::construct_gps_raw_recorder(const RunConfiguration& run_config) {
    if (!run_config.dirs.gps_raw_data) return;
    with_config_context(run_config.options.config, "gps_raw_recorder", [&] {
        gps_raw_recorder = std::make_unique<GpsRawRecorder>(run_config.config["gps_raw_recorder"],
                                                            *run_config.dirs.gps_raw_data, run_config.vehicle_id);
    });
}

// Each submitter is connected to the exporter right after it is built, which also publishes its
// empty queue. The type label keeps the route, status, parking and segment-skip submitters apart
// under shared metric names.
void Application::construct_route_and_status_submitters(const RunConfiguration& run_config) {
    const auto& file = run_config.options.config;
    const YAML::Node& config = run_config.config;
    ENSURE(prometheus_exporter);
    with_config_context(file, "communication", [&] {
        communication_route = std::make_unique<CommunicationRoute>(config["communication"], config["database"]);
    });
    setup_communication_prometheus(*communication_route, *prometheus_exporter, "route");
    with_config_context(file, "communication", [&] {
        // A single preprocessor is built because the three input nodes of the status chain, for
        // the reading, the segment and the drive state, all refer to this one object.
        communication_status_preprocessor =
            std::make_unique<CommunicationStatusPreprocessor>(config["communication"]);
        communication_status = std::make_unique<CommunicationStatus>(config["communication"]);
    });
    setup_communication_prometheus(*communication_status, *prometheus_exporter, "status");
}

// Carries the two per-vehicle file names into the sections that the position code and the
// parking-sign module read. Has to run after construct_sensors, which may redirect the names to a
// recording, and before construct_detection, which hands the `position` section to the trackers.
void Application::copy_position_files(RunConfiguration& run_config) {
    with_config_context(run_config.options.system_config, "position", [&] {
        const YAML::Node& position = run_config.system_config["position"];
        // Both names are read before anything is written, so a missing key throws and leaves the
        // configuration as it was.
        const auto offset_file = position["offset_file"].as<std::string>();
        const auto calibration_file = position["calibration_file"].as<std::string>();
        // Copies the handle, not the tree: the assignments below are seen by everyone who later
        // reads `run_config.config`, even though this variable ends with the lambda.
        YAML::Node config = run_config.config;
        config["position"]["offset_file"] = offset_file;
        config["position"]["calibration_file"] = calibration_file;
        config["parking_sign_module"]["offset_file"] = offset_file;
        config["parking_sign_module"]["calibration_file"] = calibration_file;
    });
}

// Each window follows the frames of one camera and so needs an object of its own; the cameras of a
// group share their settings. The parking-sign group has no front-centre window, while the
// unexpected-event group covers all three cameras.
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

// Builds the chain from detection over plate reading to tracking for both sides. It relies on
// earlier steps for the frame sizes, the exporter and the position file names. Each section is
// checked against the real frames here, so that a crop or calibration that does not fit stops the
// start instead of a drive.
void Application::construct_detection(const RunConfiguration& run_config, const TpuRegistry& tpu_registry) {
    const auto& file = run_config.options.config;
    const YAML::Node& config = run_config.config;
    const std::filesystem::path resources = run_config.dirs.resources;
    with_config_context(file, "detector", [&] {
        const YAML::Node& section = config["detector"];
        // The one preprocessor serves both sides, so its settings are checked against both frames
        // below, while each detector is checked against its own side.
        detector_preprocessor = std::make_unique<DetectorPreprocessor>(section);
        detector_left = std::make_unique<Detector>(section, resources, RoofPosition::FRONT_LEFT, tpu_registry);
        detector_right = std::make_unique<Detector>(section, resources, RoofPosition::FRONT_RIGHT, tpu_registry);
        // After the section's own checks ("y_offset" below "camera_height").
        detector_preprocessor->check_frames(camera_frames_.front_left);
        detector_preprocessor->check_frames(camera_frames_.front_right);
        detector_left->check_frames(camera_frames_.front_left);
        detector_right->check_frames(camera_frames_.front_right);
    });
    with_config_context(file, "ocr_preprocessor", [&] {
        ocr_preprocessor = std::make_unique<OcrPreprocessor>(config["ocr_preprocessor"], resources, tpu_registry);
    });
    with_config_context(file, "ocr", [&] {
        const YAML::Node& section = config["ocr"];
        ocr_left = std::make_unique<Ocr>(section, resources, RoofPosition::FRONT_LEFT, tpu_registry);
        // Connected as soon as the reader exists, each side with its own position label.
        connect_plate_reading_metrics(*ocr_left, RoofPosition::FRONT_LEFT);
        ocr_right = std::make_unique<Ocr>(section, resources, RoofPosition::FRONT_RIGHT, tpu_registry);
        connect_plate_reading_metrics(*ocr_right, RoofPosition::FRONT_RIGHT);
    });
    ENSURE(prometheus_exporter);
    // The trackers read "position" as well: its refusals name that section,
    // or in a replay the recording whose calibration or offset file it is.
    with_config_context(file, "position", [&] {
        const auto check_sides = [&] {
            // These two modules exist just for the check and are gone when the lambda ends; the
            // trackers are given the same section again. Colour and depth frames are both
            // compared, because each side uses a colour and a depth camera.
            const PositionModule left(config["position"], RoofPosition::FRONT_LEFT);
            left.check_frames(camera_frames_.front_left);
            left.check_depth_frames(camera_frames_.depth_left);
            const PositionModule right(config["position"], RoofPosition::FRONT_RIGHT);
            right.check_frames(camera_frames_.front_right);
            right.check_depth_frames(camera_frames_.depth_right);
        };
        if (run_config.replay_dir) {
            with_recording_context(*run_config.replay_dir, check_sides);
        } else {
            check_sides();
        }
    });
    with_config_context(file, "tracker", [&] {
        const YAML::Node& section = config["tracker"];
        const YAML::Node& position = config["position"];
        // The tracker gets two sections, its own and `position`. The latter has already passed the
        // check above, so a failure in this block most likely concerns `tracker` itself.
        tracker_left = std::make_unique<Tracker>(section, position, resources, RoofPosition::FRONT_LEFT, tpu_registry);
        tracker_left->check_frames(camera_frames_.front_left);
        setup_tracker_prometheus(*tracker_left, *prometheus_exporter, RoofPosition::FRONT_LEFT);
        tracker_right =
            std::make_unique<Tracker>(section, position, resources, RoofPosition::FRONT_RIGHT, tpu_registry);
        tracker_right->check_frames(camera_frames_.front_right);
        setup_tracker_prometheus(*tracker_right, *prometheus_exporter, RoofPosition::FRONT_RIGHT);
    });
    with_config_context(file, "tracker_merger", [&] {
        tracker_merger = std::make_unique<TrackerMerger>(config["tracker_merger"]);
        // Merged tracks have no position label, since one merger serves the whole application.
        tracker_merger->on_track_merged = [pe = &*prometheus_exporter] {
            pe->increase_counter("tracker_merger_produced_tracks", {});
        };
    });
}

// One builder handles the evidence of both sides, hence two frame checks against the same object.
// It needs the frame sizes from construct_sensors and the exporter.
void Application::construct_evidence_builders(const RunConfiguration& run_config) {
    const YAML::Node& config = run_config.config;
    ENSURE(prometheus_exporter);
    with_config_context(run_config.options.config, "evidence", [&] {
        evidence_vehicle = std::make_unique<EvidenceVehicle>(config["evidence"], config["database"],
                                                             run_config.dirs.vehicle_evidence,
                                                             run_config.dirs.vehicle_evidence_samples,
                                                             run_config.dirs.resources);
        evidence_vehicle->check_frames(camera_frames_.front_left);
        evidence_vehicle->check_frames(camera_frames_.front_right);
        evidence_vehicle->on_new_evidence_package = [pe = &*prometheus_exporter] {
            pe->increase_counter("evidence_vehicle_packages", {});
        };
    });
}

// The parking submitter shares the `communication` section with the other submitters and differs
// in its metrics by the type label `parking`.
void Application::construct_submitters(const RunConfiguration& run_config) {
    ENSURE(prometheus_exporter);
    with_config_context(run_config.options.config, "communication", [&] {
        communication_parking = std::make_unique<CommunicationParking>(run_config.config["communication"]);
    });
    setup_communication_prometheus(*communication_parking, *prometheus_exporter, "parking");
}

// Builds two photo chains alike: a preprocessor, the module that makes the image, a photo recorder
// and a metadata recorder. The debug video of the documentation comes last because it is optional.
void Application::construct_export_and_documentation(const RunConfiguration& run_config) {
    const YAML::Node& config = run_config.config;
    const auto& file = run_config.options.config;
    with_config_context(file, "tessaro_preprocessor", [&] {
        tessaro_preprocessor = std::make_unique<TessaroPreprocessor>(config["tessaro_preprocessor"], run_config.dirs.tessaro);
    });
    with_config_context(file, "tessaro", [&] { tessaro = std::make_unique<Tessaro>(config["tessaro"]); });
    with_config_context(file, "tessaro_recorder", [&] {
        tessaro_recorder = std::make_unique<PhotoRecorder<TessaroData>>(config["tessaro_recorder"]);
    });
    with_config_context(file, "tessaro_json_recorder", [&] {
        tessaro_json_recorder = std::make_unique<TessaroJsonRecorder>(config["tessaro_json_recorder"], "metadata.jsonl");
        // Takes its settings from the same section as the metadata recorder but writes a file of
        // its own, so a change in that section affects both.
        tessaro_acceleration_recorder =
            std::make_unique<TessaroAccelerationRecorder>(config["tessaro_json_recorder"], "acceleration.jsonl");
    });

    const std::filesystem::path resources = run_config.dirs.resources;
    with_config_context(file, "documentation_preprocessor", [&] {
        documentation_preprocessor = std::make_unique<DocumentationPreprocessor>(config["documentation_preprocessor"],
                                                                                 run_config.dirs.documentation);
    });
    with_config_context(file, "documentation", [&] {
        documentation = std::make_unique<Documentation>(config["documentation"], resources);
        // All three front cameras are checked together, because the documentation combines their
        // frames into one panorama.
        documentation->check_frames(camera_frames_.front_left, camera_frames_.front_center, camera_frames_.front_right);
    });
    with_config_context(file, "documentation_recorder", [&] {
        documentation_recorder = std::make_unique<PhotoRecorder<DocumentationData>>(config["documentation_recorder"]);
    });
    with_config_context(file, "documentation_json_recorder", [&] {
        documentation_json_recorder =
            std::make_unique<DocumentationJsonRecorder>(config["documentation_json_recorder"], "documentation.geojson");
    });
    // Can run only after the documentation module exists, which the function ensures.
    connect_documentation_metrics();
    // Leaves early when no debug folder is set, so both debug members stay null. A module that is
    // always needed has to be built above this line.
    if (!run_config.dirs.documentation_debug_dir) return;
    with_config_context(file, "documentation", [&] {
        // Reads the same section as the documentation module itself, so the debug drawing follows
        // the settings the real one uses.
        documentation_debug = std::make_unique<DocumentationDebug>(config["documentation"], resources);
    });
    with_config_context(file, "documentation_debug_recorder", [&] {
        // It writes the panoramas as they are made.
        if (camera_frames_.front_center.known())
            check_video_frame_size(config["documentation_debug_recorder"],
                                   documentation->panorama_frames(camera_frames_.front_center));
        documentation_debug_recorder = std::make_unique<VideoRecorder<DocumentationData>>(
            config["documentation_debug_recorder"], *run_config.dirs.documentation_debug_dir, "documentation.mkv");
    });
}

// Preprocessor and decision module are set by one section; just the preprocessor is also given the
// database.
void Application::construct_segment_modules(const RunConfiguration& run_config) {
    const YAML::Node& config = run_config.config;
    with_config_context(run_config.options.config, "segment_module", [&] {
        segment_preprocessor = std::make_unique<SegmentPreprocessor>(config["segment_module"], config["database"]);
        segment_module = std::make_unique<SegmentModule>(config["segment_module"]);
    });
}

// Records the streams under the names that construct_sensors opens in a replay, so the two
// functions must be changed together. Without a recordings folder the recorders stay empty. Needs
// the frame sizes of all five cameras.
void Application::construct_stream_recorders(const RunConfiguration& run_config) {
    if (!run_config.dirs.recordings) return;
    const std::filesystem::path dir = *run_config.dirs.recordings;
    logger_.info("Recording into directory `{}`.", dir.string());
    with_config_context(run_config.options.config, "record", [&] {
        const YAML::Node& config = run_config.config;
        const YAML::Node record = config["record"];
        // The sizes are checked before the first recorder is built, so a refused size leaves no
        // half-started set of recorders behind.
        for (const FrameSize* frames : {&camera_frames_.front_left, &camera_frames_.front_center,
                                        &camera_frames_.front_right})
            check_video_frame_size(record["camera"], *frames);
        for (const FrameSize* frames : {&camera_frames_.depth_left, &camera_frames_.depth_right})
            check_video_frame_size(record["cam3d"], *frames);
        camera_front_left_recorder = std::make_unique<MultiVideoRecorder<CameraData>>(
            record["camera"], dir, format("camera_{}.mkv", RoofPosition::FRONT_LEFT));
        camera_front_center_recorder = std::make_unique<MultiVideoRecorder<CameraData>>(
            record["camera"], dir, format("camera_{}.mkv", RoofPosition::FRONT_CENTER));
        camera_front_right_recorder = std::make_unique<MultiVideoRecorder<CameraData>>(
            record["camera"], dir, format("camera_{}.mkv", RoofPosition::FRONT_RIGHT));
        cam3d_left_recorder =
            std::make_unique<Cam3dRecorder>(record["cam3d"], dir, format("cam3d_{}", RoofPosition::FRONT_LEFT));
        cam3d_right_recorder =
            std::make_unique<Cam3dRecorder>(record["cam3d"], dir, format("cam3d_{}", RoofPosition::FRONT_RIGHT));
        // These four write text files next to the videos; `ticker.jsonl` is also the file whose
        // lines check_skip_ticks counts in a replay.
        gps_recorder.emplace(record["gps"], dir, "gps.jsonl");
        ticker_recorder.emplace(record["ticker"], dir, "ticker.jsonl");
        switches_recorder.emplace(record["switches"], dir, "switches.jsonl");
        meta_recorder.emplace(record["meta"], dir, "meta.json");
    });
    // The recording keeps the calibration and offsets it was made with.
    with_config_context(run_config.options.system_config, "position", [&] {
        const YAML::Node position = run_config.system_config["position"];
        // Offsets and calibration exist for the two sides only; there are none for the
        // front-centre camera.
        for (const auto side : SIDES) {
            // `pattern` turns the configured name into the file of this side, and the copy gets
            // the name the replay looks for. An older copy in the folder is replaced; a source
            // that is missing throws and stops the start.
            std::filesystem::copy_file(pattern(position["offset_file"].as<std::string>(), side),
                                       dir / format("offsets-{}.yaml", side),
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::copy_file(pattern(position["calibration_file"].as<std::string>(), side),
                                       dir / format("calibration-{}.json", side),
                                       std::filesystem::copy_options::overwrite_existing);
        }
    });
}


// Has to run after construct_control_unit, which carries out the restart, and before
// construct_fps_monitor, which takes a pointer to the restarter when it is called.
void Application::construct_camera_restarter(const RunConfiguration& run_config) {
    const YAML::Node& config = run_config.config;
    with_config_context(run_config.options.config, "camera_restarter",
                        [&] { camera_restarter.emplace(config["camera_restarter"], run_config.dirs.state); });
    ENSURE(control_unit);
    // Holds the control unit by raw pointer, so the unit must not be replaced or destroyed while
    // the restarter can still be called.
    camera_restarter->on_restart_cameras = [unit = control_unit.get()] { unit->call_cameras_restart(); };
}

void Application::construct_control_unit(const RunConfiguration& run_config) {
    const YAML::Node& config = run_config.config;
    const YAML::Node& system_config = run_config.system_config;
    // The per-vehicle key first, so that its absence names its own file.
    with_config_context(run_config.options.system_config, "control_unit",
                        [&] { (void)system_config["control_unit"]["ir_light_level"].as<int>(); });
    with_config_context(run_config.options.config, "control_unit", [&] {
        // The last field tells the unit whether this is a replay, and the first two are its
        // general and its per-vehicle settings.
        control_unit = std::make_unique<ControlUnit>(ControlUnit::ControlUnitParams{
            config["control_unit"], system_config["control_unit"], run_config.dirs.resources,
            run_config.replay_dir.has_value()});
    });
}

// Call it after construct_navigation_api and after any construct_camera_restarter: whether the two
// exist is decided here, once.
void Application::construct_fps_monitor(const RunConfiguration& run_config) {
    const YAML::Node& config = run_config.config;
    with_config_context(run_config.options.config, "fps_monitor", [&] { fps_monitor.emplace(config["fps_monitor"]); });
    ENSURE(prometheus_exporter);
    // Both pointers are captured by value at this moment. A display or restarter created later
    // would stay null in this callback and get no rates, and one that is replaced would leave a
    // dangling pointer.
    fps_monitor->set_on_fps([pe = &*prometheus_exporter, display = navigation_api.get(),
                             restarter = camera_restarter ? &*camera_restarter : nullptr](double fps) {
        pe->set_gauge("fps", fps, {});
        if (display) display->set_fps(fps);
        // The restarter is handed each measured rate and decides by itself whether to act; the
        // path then leads through its callback to the control unit.
        if (restarter) restarter->maybe_restart_cameras(fps);
    });
}

// Builds one enhancer for each front camera from the same section. Needs the exporter and the
// frame sizes that construct_sensors stored.
void Application::construct_camera_enhancers(const RunConfiguration& run_config, const TpuRegistry& tpu_registry) {
    ENSURE(prometheus_exporter);
    // The quality callback of one camera, with its position's text.
    const auto quality_callback = [pe = &*prometheus_exporter](RoofPosition position) -> CameraEnhancer::QualityFn {
        // The outer lambda runs once per camera and fixes the position's text; the inner one is
        // what the enhancer keeps, with a copy of that text and a pointer to the exporter.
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
        // Keeps the order for the three cameras: build, check against that camera's frames, then
        // set the callback. An enhancer whose frames are refused throws before it is connected.
        const auto make = [&](std::optional<CameraEnhancer>& enhancer, RoofPosition position, const FrameSize& frames) {
            enhancer.emplace(section, resources, tpu_registry, position);
            enhancer->check_frames(frames);
            enhancer->on_quality = quality_callback(position);
        };
        make(camera_enhancer_front_left, RoofPosition::FRONT_LEFT, camera_frames_.front_left);
        make(camera_enhancer_front_center, RoofPosition::FRONT_CENTER, camera_frames_.front_center);
        make(camera_enhancer_front_right, RoofPosition::FRONT_RIGHT, camera_frames_.front_right);
    });
}

}  // namespace car
