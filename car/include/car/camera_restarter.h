#pragma once
// Camera restarter: a watchdog on the rate of confirmed ticks. When the rate
// stays below "too_low_fps" for 20 s without a single good report, it asks
// for a power cycle of the roof cameras (`on_restart_cameras`), at most once
// per run and never within 10 minutes of the previous request, including one
// made by an earlier run.
//
// Owns the state file "camera_restarter_state.json" in the state folder,
// {"last_camera_restart": "<ISO 8601 UTC with nanoseconds>"}. The file is
// written under "camera_restarter_state.tmp.json", synchronised and renamed,
// so that a crash never leaves a half-written state; the state folder is
// created when it does not exist yet, and a write that fails is logged at
// error (the restart was asked for all the same, and the restarter goes on
// with the state in memory). A state file that cannot be read or parsed at
// start is logged and treated as absent.
//
// `maybe_restart_cameras` is called on the FPS monitor's thread; the decision,
// the callback and the file write run under a recursive mutex. The clocks are
// injectable for tests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include <nlohmann/json_fwd.hpp>

#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// The clocks the restarter reads; the defaults are the real ones.
struct CameraRestarterClock {
    std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
    std::function<std::chrono::system_clock::time_point()> system_now = [] { return std::chrono::system_clock::now(); };
};

class CameraRestarter {
public:
    using sys_time_ns = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    struct PersistentState {
        // The clock's epoch: never blocks a restart.
        sys_time_ns last_camera_restart{};
    };

    static constexpr std::chrono::seconds low_fps_period{20};
    static constexpr std::chrono::minutes min_restart_interval{10};

    CameraRestarter(const YAML::Node& config, const std::filesystem::path& state_dir, CameraRestarterClock clock = {});
    CameraRestarter(const CameraRestarter&) = delete;
    CameraRestarter& operator=(const CameraRestarter&) = delete;

    // Takes the latest measured rate (frames per second); may call on_restart_cameras.
    void maybe_restart_cameras(double fps);

    void dump_persistent_state() const;
    void load_persistent_state();

    // The restart request; does nothing until the application sets it.
    std::function<void()> on_restart_cameras = [] {};

private:
    Logger logger_;
    CameraRestarterClock clock_;
    bool cameras_were_already_restarted_ = false;
    std::chrono::steady_clock::time_point last_okay_fps_;
    int too_low_fps_;
    mutable std::recursive_mutex mutex_;
    std::filesystem::path persistent_state_path_;
    PersistentState persistent_state_;
};

void to_json(nlohmann::json& j, const CameraRestarter::PersistentState& state);
// Requires "last_camera_restart" as a string; a text that does not parse as a
// time gives the epoch.
void from_json(const nlohmann::json& j, CameraRestarter::PersistentState& state);

}  // namespace car
