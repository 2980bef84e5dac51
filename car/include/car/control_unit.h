#pragma once
// Client of the roof control unit, and the body of the control unit's graph
// node.
//
// The unit, reached over HTTPS at the configured host and port, switches the
// IR-cut filters of the three area cameras and the IR lights of the front-left
// and front-right cameras, drives the beacon, reports the engine state, powers
// the roof down, takes heartbeats and power-cycles the cameras.
//
// Per tick the node gets the enhanced frames of the three area cameras and the
// drive state. At most once per "process_gap_s" of tick time (the first tick
// always) it
//   1. decides day or night from the sunrise and sunset table and hands the
//      mode to change_camera_mode_callback (every cycle, changed or not);
//   2. sets each camera's IR-cut filter (on by day) and the IR light of FL and
//      FR ("ir_light_level" by night, 0 by day); FC has no IR light;
//   3. turns the beacon on while the drive state is Driving, off otherwise;
//   4. runs the engine and shutdown-countdown step, the camera restart asked
//      for by call_cameras_restart(), and the heartbeat (control_unit_clients.h).
//
// Every request runs on a thread of its own. Each kind of request (one per
// camera position and camera process, and the beacon) has a slot that holds
// at most one request in flight, so a request that hangs until its time
// limit holds back only its own slot, never the graph or the other slots. A
// slot is due again at the tick time at which its request started, plus the
// request's duration, plus "next_attempt_after_success_s" or
// "next_attempt_after_fail_s": due times follow tick time, so a replay (with
// its recorded times) behaves as a live run. Only status 200 is success.
//
// The sunrise and sunset table ("sunrise_set_path" in the resources folder)
// has exactly 366 lines that count (more are ignored), line i for day i of a
// leap year in UTC: {"sunrise": "<ISO 8601>", "sunset": "<ISO 8601>"}, both
// with a numeric offset. Only the UTC day and the UTC minute of the day count.
// A table that cannot be read or used fails the construction with
// ConfigValueError "[ControlUnit] The key `sunrise_set_path`: <reason>".
//
// Threads: operator() runs on the node's (serial) graph worker; the callbacks
// are called there. call_cameras_restart() may be called from any thread.
// The destructor first stops the HTTPS client, so requests in flight end as
// cancelled (not logged), then joins every request thread.

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include <nlohmann/json_fwd.hpp>
#include <yaml-cpp/yaml.h>

#include "car/control_unit_clients.h"
#include "car/swappable_callback.h"
#include "data_types.h"
#include "logger.h"

namespace car {

struct CameraEnhancerData;
struct DriveData;
class ReusableSyncHttpSession;

struct SunRiseSet {
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> sunrise;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> sunset;
};

class ControlUnit {
public:
    struct ControlUnitParams {
        YAML::Node config;         // "control_unit" of the general configuration
        YAML::Node system_config;  // "control_unit" of the per-vehicle configuration
        std::filesystem::path resource_dir;
        bool is_replay = false;
    };

    enum class CameraProcess : int {
        IR_CUT_FILTER = 0,
        IR_LIGHT = 1,
        FOCUS = 2,     // has a slot, sends nothing
        APERTURE = 3,  // has a slot, sends nothing
        NUM_CLASSES = 4,
    };

    using Input = std::tuple<CameraEnhancerData, CameraEnhancerData, CameraEnhancerData, DriveData>;

    // Reads both sections (a missing or wrongly typed key raises the YAML
    // library's error) and the table; a table that cannot be opened, is
    // shorter than 366 lines, has a line that cannot be read or parsed, or
    // breaks a check raises an error naming the file and the line.
    explicit ControlUnit(const ControlUnitParams& pars, ControlUnitClock clock = {});
    ~ControlUnit();
    ControlUnit(const ControlUnit&) = delete;
    ControlUnit& operator=(const ControlUnit&) = delete;

    // The node body: the FL, FC and FR frames and the drive state of one tick
    // (ensure_error when their ticks differ). Returns 0.
    int operator()(const Input& input);

    // Asks for a camera power cycle at the next process cycle; several
    // requests before it give one restart. Any thread.
    void call_cameras_restart();

    // Requests of the slots and the service clients in flight now.
    std::size_t requests_in_flight() const;

    SwappableCallback<void(CameraMode)> change_camera_mode_callback;
    SwappableCallback<void(std::chrono::seconds)> change_shutdown_countdown_callback;

private:
    using steady_time = std::chrono::steady_clock::time_point;

    struct RequestProcess {
        std::atomic<steady_time> next_request_after{steady_time::min()};
        std::jthread process;
    };

    CameraMode decide_camera_mode_(const std::tm& now) const;
    void process_camera_(RoofPosition position, steady_time now);
    void process_engine_();
    void process_cameras_restart_();
    // Starts the request in the slot; the slot was due and idle.
    void async_raspberry_request_(std::string endpoint, nlohmann::json payload, RequestProcess& slot,
                                  steady_time tick_time);
    bool raspberry_request_(const std::string& endpoint, const nlohmann::json& payload);
    void read_sun_table_(const std::filesystem::path& path);

    Logger logger_{"ControlUnit"};
    ControlUnitClock clock_;
    const std::chrono::seconds process_gap_;
    steady_time last_update_ = steady_time::min();
    std::array<std::tm, 366> sunrise_{};
    std::array<std::tm, 366> sunset_{};
    const int day_mode_after_sunrise_min_;
    const int night_mode_before_sunset_min_;
    CameraMode camera_mode_ = CameraMode::NIGHT;
    std::shared_ptr<ReusableSyncHttpSession> http_session_;
    const bool is_replay_;
    int ir_light_level_;
    const std::chrono::seconds next_attempt_after_success_;
    const std::chrono::seconds next_attempt_after_fail_;
    std::map<std::pair<RoofPosition, CameraProcess>, RequestProcess> camera_requests_;
    RequestProcess beacon_request_;
    EngineClient engine_client_;
    ShutdownClient shutdown_client_;
    HeartbeatClient heartbeat_client_;
    CamerasClient cameras_client_;
    const std::chrono::minutes shutdown_countdown_;
    steady_time next_shutdown_log_time_ = steady_time::min();
    std::atomic<bool> cameras_restart_requested_{false};
};

}  // namespace car
