/*
 * Stores camera frames by tick time and, once enough later frames have arrived, emits for each
 * tick a window of frames sampled before and after it. `push` queues the tick and stores its
 * frame, `make_window` picks the samples, and `push` then evicts frames that no later window can
 * reach. Ticks must arrive in ascending time, because the back of the queue is taken as the
 * newest.
 */
#include "car/camera_time_window.h"
#include "car/config_value.h"

#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "ensure.h"

namespace car {

namespace {

// A window reaches at most MAX_SETTING_MS to either side of its tick.
std::chrono::milliseconds read_ms(const YAML::Node& config, const std::string& key) {
    return ms_setting("CameraTimeWindow", config, key, 0);
}

// A sampling step of zero or less would never leave the sampling loop.
std::chrono::milliseconds read_interval_ms(const YAML::Node& config, const std::string& key) {
    const auto value = std::chrono::milliseconds(config[key].as<long long>());
    if (value.count() <= 0) {
        throw ConfigValueError(
            fmt::format("[CameraTimeWindow] `{}` must be greater than 0, got `{}`.", key, value.count()));
    }
    return read_ms(config, key);
}

}  // namespace

CameraTimeWindow::CameraTimeWindow(const YAML::Node& config)
    : logger_("CameraTimeWindow"),
      duration_before_(read_ms(config, "duration_before_ms")),
      interval_before_(read_interval_ms(config, "interval_before_ms")),
      duration_after_(read_ms(config, "duration_after_ms")),
      interval_after_(read_interval_ms(config, "interval_after_ms")) {}

CameraTimeWindowData CameraTimeWindow::make_window(const TickerData& tick) {
    const time_point t = tick.steady_time;
    const auto current_camera_data = data_.find(t);
    ENSURE(current_camera_data != data_.end());

    // Takes the first frame at or after the wanted time. The map is keyed by frame time, so two
    // steps that land on the same frame keep it once.
    const auto sample = [this](std::map<time_point, CameraEnhancerData>& taken, time_point s) {
        const auto camera_data = data_.lower_bound(s);
        ENSURE(camera_data != data_.end());
        taken.emplace(camera_data->first, camera_data->second);
    };

    std::map<time_point, CameraEnhancerData> before;
    // With a tick at 1000 ms, a duration of 300 and an interval of 100, the samples are wanted at
    // 900, 800 and 700.
    for (time_point s = t - interval_before_; s >= t - duration_before_; s -= interval_before_) sample(before, s);
    std::map<time_point, CameraEnhancerData> after;
    for (time_point s = t + interval_after_; s <= t + duration_after_; s += interval_after_) sample(after, s);

    CameraTimeWindowData window{tick, current_camera_data->second, {}, {}};
    window.before.reserve(before.size());
    // The maps hold copies, so moving out of them leaves `data_` intact for later windows.
    for (auto& [time, frame] : before) window.before.push_back(std::move(frame));
    window.after.reserve(after.size());
    for (auto& [time, frame] : after) window.after.push_back(std::move(frame));
    return window;
}

std::vector<CameraTimeWindowData> CameraTimeWindow::push(const CameraEnhancerData& in) {
    ticks_.push(in.tick);
    data_.emplace(in.tick.steady_time, in);

    std::vector<CameraTimeWindowData> windows;
    const time_point newest = ticks_.back().steady_time;
    // With a `duration_after_` of 200 ms, the tick at 1000 waits until a tick at 1200 or later
    // arrives. One push can therefore release no window or several.
    while (!ticks_.empty() && ticks_.front().steady_time + duration_after_ <= newest) {
        const TickerData tick = ticks_.front();
        windows.push_back(make_window(tick));
        const time_point t = tick.steady_time;
        while (!data_.empty() && data_.begin()->first + duration_before_ < t) data_.erase(data_.begin());
        ticks_.pop();
    }
    return windows;
}

}  // namespace car
