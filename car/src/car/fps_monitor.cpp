/*
 * Counts the ticks passing through and turns them into a rate over a sliding window. The calling
 * side only records arrival times; a worker thread drops those that are too old, recomputes the
 * rate, hands it to the callback and pauses. The tick times are shared under one mutex and the
 * callback under another, while the rate is atomic.
 */
#include "car/fps_monitor.h"
#include "car/config_value.h"

#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace car {

namespace {

std::chrono::milliseconds positive_ms(const YAML::Node& config, const char* key) {
    const auto value = config[key].as<std::int32_t>();
    // A period of zero would divide by zero, a frequency of zero would spin.
    if (value <= 0) {
        throw ConfigValueError(fmt::format("[FpsMonitor] The key `{}` must be greater than 0 (got {}).", key, value));
    }
    return std::chrono::milliseconds{value};
}

}  // namespace

FpsMonitor::FpsMonitor(const YAML::Node& config)
    : logger_("FpsMonitor"), period_(positive_ms(config, "period_ms")), frequency_(positive_ms(config, "frequency_ms")) {
    worker_ = std::thread([this] { fps_recomputation_routine(); });
}

FpsMonitor::~FpsMonitor() {
    terminate_.store(true);
    if (worker_.joinable()) worker_.join();
}

// The rate attached to the tick is the worker's last result, so this tick is not counted in it
// yet.
FpsMonitorData FpsMonitor::operator()(const TickerData& tick) {
    std::lock_guard lock(mutex_);
    ticks_.push_back(std::chrono::steady_clock::now());
    return FpsMonitorData{tick, fps_.load()};
}

void FpsMonitor::set_on_fps(gauge_fn_t callback) {
    std::lock_guard lock(on_fps_mutex_);
    on_fps = std::move(callback);
}

void FpsMonitor::fps_recomputation_routine() {
    const double period_s = std::chrono::duration<double>(period_).count();
    while (!terminate_.load()) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            while (!ticks_.empty() && now - ticks_.front() > period_) ticks_.pop_front();
            // With a period of 2000 ms, 30 remaining ticks give 30 / 2.0 = 15.
            fps_.store(static_cast<double>(ticks_.size()) / period_s);
        }
        {
            // The lock is held during the call, so the callback must not call set_on_fps itself:
            // that would deadlock.
            std::lock_guard lock(on_fps_mutex_);
            on_fps(fps_.load());
        }
        // Sleep in short slices so that destruction does not wait a whole long pause.
        const auto wake = std::chrono::steady_clock::now() + frequency_;
        while (!terminate_.load()) {
            const auto left = wake - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds{50}));
        }
    }
    logger_.info("Fps recomputation routine finished");
}

}  // namespace car
