// Life cycle of the application: configuration, the start-up order of the
// modules, the main loop and the termination request.
#include "car/application.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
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
#include "car/replay_data_error.h"
#include "car/ocr.h"
#include "car/ocr_preprocessor.h"
#include "car/segment_module.h"
#include "car/segment_preprocessor.h"
#include "car/tessaro.h"
#include "car/tessaro_acceleration_recorder.h"
#include "car/tessaro_json_recorder.h"
#include "car/tessaro_preprocessor.h"
#include "car/ticker_replay.h"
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
        // A recording begun before the failure holds no tick: no end mark.
        if (meta_recorder) meta_recorder->abandon();
        return 1;
    }

    // A recording found damaged while it is replayed ends the run as its end
    // would; a recording stream that could not be written or closed leaves
    // the recording unfinished. Both are logged and end the run with exit
    // status 2. Any
    // other fault while the graph runs keeps ending the process through the
    // terminate handler, after the recording's streams were closed in order.
    bool damaged_replay = false;
    try {
        run_graph();
    } catch (const ReplayDataError& e) {
        logger_.error("The replay of `{}` ends here: the recording is damaged: {}",
                      run_config->replay_dir.value_or(std::string()), std::string(e.what()));
        damaged_replay = true;
    } catch (...) {
        finish_recording(false);
        throw;
    }
    // The graph stops at the damage with ticks still in flight: the streams
    // of a recording made meanwhile end at different ticks, and it stays
    // unfinished.
    if (finish_recording(!damaged_replay) || (damaged_replay && meta_recorder)) {
        logger_.error("The run ends with an unfinished recording.");
        return 2;
    }
    return damaged_replay ? 2 : 0;
}

void Application::start_up(RunConfiguration& run_config, std::optional<TpuRegistry>& tpu_registry) {
    // The ticket pool first: a pool the graph would exhaust is refused before
    // anything starts.
    check_ticket_pool(run_config);
    // The data folder is this car's (configure locked it): what an earlier
    // run left is removed before anything else is written there.
    remove_leftovers(run_config);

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
        with_option_context("--tpu-offset", [&] {
            tpu_registry.emplace(run_config.config["tpu_registry"], run_config.options.mock_tpu,
                                 run_config.options.tpu_offset);
        });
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

LockFile::LockFile(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    const auto path = folder / "car.lock";
    // Not inherited by the archiver and other children.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::runtime_error(fmt::format("[Application] Unable to open the lock file `{}`: {}.", path.string(),
                                             std::strerror(errno)));
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int flock_error = errno;
        std::string holder = "process id unknown";
        if (flock_error == EWOULDBLOCK) {
            char text[32] = {};
            const auto n = ::pread(fd_, text, sizeof(text) - 1, 0);
            char* end = nullptr;
            const long pid = n > 0 ? std::strtol(text, &end, 10) : 0;
            if (pid > 0 && end != text) holder = fmt::format("process {}", pid);
        }
        ::close(fd_);
        fd_ = -1;
        if (flock_error != EWOULDBLOCK) {
            throw std::runtime_error(
                fmt::format("[Application] Unable to lock `{}`: {}.", path.string(), std::strerror(flock_error)));
        }
        throw std::runtime_error(fmt::format(
            "[Application] The data folder `{}` is in use by another car ({}): one car per data folder.",
            folder.string(), holder));
    }
}

void LockFile::write_holder() const {
    const auto pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] const auto written = ::pwrite(fd_, pid.data(), pid.size(), 0);
    }
}

LockFile::~LockFile() {
    if (fd_ >= 0) ::close(fd_);
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

namespace {

// The assembly folders of the evidence builders and of the event writer.
std::vector<std::filesystem::path> assembly_folders(const RunConfiguration& run_config) {
    std::vector<std::filesystem::path> folders;
    const YAML::Node& config = run_config.config;
    for (const char* section : {"evidence", "unexpected_event_writer"}) {
        with_config_context(run_config.options.config, section,
                            [&] { folders.emplace_back(config[section]["tmp_path"].as<std::string>()); });
    }
    return folders;
}

// A folder named by a request id, alone or after a time stamp and "_".
bool is_assembly_folder_name(const std::string& name) {
    // The id is the last 36 characters: 8-4-4-4-12 lower-case hexadecimal
    // digits; anything before it ends in "_".
    constexpr std::size_t id_size = 36;
    if (name.size() < id_size) return false;
    const std::size_t start = name.size() - id_size;
    if (start == 1 || (start > 1 && name[start - 1] != '_')) return false;
    for (std::size_t i = 0; i < id_size; ++i) {
        const char c = name[start + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A file that the car writes under a temporary name before its rename.
bool is_temporary_file_name(const std::string& name) {
    for (const std::string ending : {".7z~", ".json~", ".jpg~", ".png~"}) {
        if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void Application::lock_data_folder(const RunConfiguration& run_config) {
    namespace fs = std::filesystem;
    std::vector<std::pair<const char*, fs::path>> folders{{"state", run_config.dirs.state},
                                                          {"log", run_config.dirs.log}};
    // A section that cannot be read yet is refused, logged, at the start of
    // start_up(); no module writes into its folder before that.
    const YAML::Node& config = run_config.config;
    for (const char* section : {"evidence", "unexpected_event_writer"}) {
        const YAML::Node node = config[section];
        if (!node.IsMap()) continue;
        const YAML::Node tmp_path = node["tmp_path"];
        std::string folder;
        if (tmp_path.IsScalar() && YAML::convert<std::string>::decode(tmp_path, folder)) {
            folders.emplace_back("assembly", folder);
        }
    }
    // A lock belongs to its open file: a second lock of one folder by this
    // process would fail as if another car held it. Folders are compared
    // once they exist, by their canonical path.
    std::vector<fs::path> locked;
    for (const auto& [kind, folder] : folders) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) {
            throw std::runtime_error(fmt::format("[Application] Unable to create the {} folder `{}`: {}.", kind,
                                                 folder.string(), error.message()));
        }
        auto canonical = fs::weakly_canonical(folder, error);
        if (error) canonical = folder.lexically_normal();
        if (std::find(locked.begin(), locked.end(), canonical) != locked.end()) continue;
        data_folder_locks_.emplace_back(folder);
        locked.push_back(std::move(canonical));
    }
    // Only once every lock is held: a car refused at a later folder has
    // written no earlier folder's lock file.
    for (const auto& lock : data_folder_locks_) lock.write_holder();
}

void Application::remove_leftovers(const RunConfiguration& run_config) {
    namespace fs = std::filesystem;
    // Collected first, removed after: a folder is not changed while it is read.
    const auto remove = [&](const fs::path& folder, const std::vector<fs::path>& leftovers) {
        std::size_t count = 0;
        for (const auto& leftover : leftovers) {
            std::error_code error;
            fs::remove_all(leftover, error);
            if (error) {
                logger_.error("Cannot remove the leftover `{}`: {}", leftover.string(), error.message());
            } else {
                ++count;
            }
        }
        if (count > 0) logger_.info("Leftovers of an earlier run removed from `{}`: {}.", folder.string(), count);
    };
    for (const auto& folder : assembly_folders(run_config)) {
        std::vector<fs::path> leftovers;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code ignored;
            if (it->is_directory(ignored) && !it->is_symlink(ignored) &&
                is_assembly_folder_name(it->path().filename().string())) {
                leftovers.push_back(it->path());
            }
        }
        remove(folder, leftovers);
    }
    // The per-run folders of this vehicle.
    const YAML::Node& paths = run_config.system_config["paths"];
    for (const char* key : {"vehicle_evidence", "vehicle_evidence_samples", "signpost_evidence",
                            "signpost_evidence_samples", "unexpected_events", "tessaro", "documentation",
                            "data_collector"}) {
        const auto folder = with_config_context(run_config.options.system_config, "paths", [&] {
            return fs::path(filename_pattern(paths[key].as<std::string>() + "/@ID@", run_config.vehicle_id,
                                             run_config.start_time))
                .lexically_normal();
        });
        std::vector<fs::path> leftovers;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::error_code ignored;
            if (it->is_regular_file(ignored) && !it->is_symlink(ignored) &&
                is_temporary_file_name(it->path().filename().string())) {
                leftovers.push_back(it->path());
            }
        }
        remove(folder, leftovers);
    }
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
    // One car per data folder: nothing is written before the lock is held,
    // not even the first line of the log (whose set-up repairs and rotates
    // the files it finds).
    lock_data_folder(run_config);
    with_config_context(options.config, "logger", [&] { setup_logger(config["logger"], run_config.dirs.log); });
    logging_set_up_ = true;
    logger_.hook_terminate_handler();
    check_sections_are_maps(options.system_config, run_config.system_config);
    check_sections_are_maps(options.config, run_config.config);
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
    std::vector<std::exception_ptr> close_errors;
    try {
        // A recording stopped by a failed write has its failure reported
        // already: its streams are closed quietly.
        const bool stopped = recording_guard_.stopped();
        std::vector<std::function<void()>> closes;
        const auto close = [&](auto& recorder) {
            if (!recorder) return;
            closes.emplace_back([this, stopped, stream = &*recorder] {
                if (stopped) {
                    recording_guard_.close_stopped(*stream);
                } else {
                    stream->close();
                }
            });
        };
        close(camera_front_left_recorder);
        close(camera_front_center_recorder);
        close(camera_front_right_recorder);
        close(cam3d_left_recorder);
        close(cam3d_right_recorder);
        close(gps_recorder);
        close(ticker_recorder);
        close(switches_recorder);
        close_errors = run_side_by_side(closes);
    } catch (...) {
        close_errors.push_back(std::current_exception());
    }
    // The end of the recording is logged once, whatever number of its
    // streams failed.
    std::exception_ptr first;
    try {
        first = combined_error(close_errors);
    } catch (...) {
        first = std::current_exception();
    }
    if (first) logger_.error("The recording's streams did not all close: {}", error_message(first));
    if (!first) first = recording_guard_.failure();
    if (meta_recorder) {
        if (complete && !first) {
            try {
                meta_recorder->finish();
            } catch (...) {
                first = std::current_exception();
                logger_.error("The recording's end mark was not written: {}", error_message(first));
            }
        } else {
            // Its streams are not all complete, or do not end at the same
            // tick: replay must refuse it.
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
    // A damaged tick file stopped the replay as its end would: the run ends
    // with its error once the graph has drained.
    if (const auto* replay = dynamic_cast<const TickerReplay*>(ticker.get()); replay && replay->damage()) {
        std::rethrow_exception(replay->damage());
    }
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
