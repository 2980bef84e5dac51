#include "car/camera_restarter.h"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "misc.h"

namespace car {

namespace {
// Highest rate of confirmed ticks a setting may name: a tick a millisecond.
constexpr int MAX_TICKS_PER_S = 1000;
}  // namespace

void to_json(nlohmann::json& j, const CameraRestarter::PersistentState& state) {
    j = nlohmann::json{{"last_camera_restart", to_iso(state.last_camera_restart)}};
}

void from_json(const nlohmann::json& j, CameraRestarter::PersistentState& state) {
    state.last_camera_restart = to_sys_time(j.at("last_camera_restart").get<std::string>());
}

CameraRestarter::CameraRestarter(const YAML::Node& config, const std::filesystem::path& state_dir,
                                 CameraRestarterClock clock)
    : logger_("CameraRestarter"),
      clock_(std::move(clock)),
      last_okay_fps_(clock_.steady_now()),
      too_low_fps_(int_setting_in_range("CameraRestarter", config, "too_low_fps", 0, MAX_TICKS_PER_S)),
      persistent_state_path_(state_dir / "camera_restarter_state.json") {
    load_persistent_state();
}

void CameraRestarter::load_persistent_state() {
    std::lock_guard lock(mutex_);
    if (!std::filesystem::exists(persistent_state_path_)) {
        logger_.info("Persistent state not found. Starting from scratch.");
        return;
    }
    logger_.info("Persistent state found.");
    try {
        persistent_state_ = json_from_file(persistent_state_path_).get<PersistentState>();
    } catch (const std::exception& e) {
        // A damaged file must not stop every later start: it only ever holds
        // the time of the last restart, and forgetting it costs one restart.
        logger_.error("Persistent state `{}` is unreadable, starting from scratch: {}",
                      persistent_state_path_.string(), e.what());
        persistent_state_ = PersistentState{};
    }
}

void CameraRestarter::dump_persistent_state() const {
    std::lock_guard lock(mutex_);
    const auto dir = persistent_state_path_.parent_path();
    const auto tmp = dir / "camera_restarter_state.tmp.json";
    // Runs on the FPS monitor's thread: a disk error must not end it. The
    // restart was asked for already; only its time is not kept for later runs,
    // and this run keeps it in memory.
    try {
        std::filesystem::create_directories(dir);
        replace_file(persistent_state_path_, nlohmann::json(persistent_state_).dump() + "\n", tmp);
    } catch (const std::exception& e) {
        logger_.error("Persistent state `{}` could not be written: {}", persistent_state_path_.string(), e.what());
    }
}

void CameraRestarter::maybe_restart_cameras(double fps) {
    const auto now = clock_.steady_now();
    if (fps >= static_cast<double>(too_low_fps_)) {
        last_okay_fps_ = now;
        return;
    }
    std::lock_guard lock(mutex_);
    const bool due = !cameras_were_already_restarted_ && last_okay_fps_ + low_fps_period <= now &&
                     persistent_state_.last_camera_restart + min_restart_interval < clock_.system_now();
    if (!due) return;
    logger_.info("Calling on_restart_cameras callback.");
    on_restart_cameras();
    cameras_were_already_restarted_ = true;
    persistent_state_.last_camera_restart = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.system_now());
    // A state that cannot be written costs at most the ten-minute block of a
    // later run: it is logged and the restarter goes on watching.
    dump_persistent_state();
}

}  // namespace car
