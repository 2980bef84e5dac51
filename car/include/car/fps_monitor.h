#pragma once
// FPS monitor: the rate of confirmed ticks passing through the graph.
//
// The node body (graph workers, one call at a time) stamps each confirmed
// tick's arrival and attaches the latest rate as FpsMonitorData. A worker
// thread of its own, started by the constructor, recomputes the rate every
// "frequency_ms" as the number of arrivals within the last "period_ms" per
// second and reports it through on_fps. Replace on_fps with set_on_fps(),
// which does not overlap a running call of the previous callback.

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "car/ticker_base.h"
#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

struct FpsMonitorData {
    TickerData tick;
    double fps = 0;
};

class FpsMonitor {
public:
    // Section "fps_monitor": "period_ms" and "frequency_ms", both required and
    // greater than 0; a value of 0 or less is refused with "[FpsMonitor] ..."
    // naming the key, before the worker starts.
    explicit FpsMonitor(const YAML::Node& config);
    ~FpsMonitor();

    FpsMonitor(const FpsMonitor&) = delete;
    FpsMonitor& operator=(const FpsMonitor&) = delete;

    FpsMonitorData operator()(const TickerData& tick);

    // Installs the rate callback; waits for a call of the previous one that is
    // running on the worker.
    void set_on_fps(gauge_fn_t callback);

protected:
    void fps_recomputation_routine();

    Logger logger_;
    std::chrono::milliseconds period_;
    std::chrono::milliseconds frequency_;
    std::atomic<double> fps_{0.0};
    std::deque<std::chrono::steady_clock::time_point> ticks_;
    std::atomic<bool> terminate_{false};
    std::thread worker_;
    std::mutex mutex_;
    std::mutex on_fps_mutex_;  // separates replacing on_fps from calling it

public:
    // Called on the worker with each recomputed rate; does nothing by default.
    gauge_fn_t on_fps = [](double) {};
};

}  // namespace car
