#pragma once
// Time windows of one area camera's frames around each tick.
//
// A time window receives the camera's enhanced frames in tick order, holds
// them until the frames of the configured span after a tick have arrived, and
// then emits for that tick one CameraTimeWindowData: the tick's own frame with
// frames sampled from the span before it and from the span after it. Its
// output lags its input by the "after" span; ticks still pending when the
// input ends are never emitted.
//
// The body of a serial multifunction graph node: one frame at a time, on a
// graph worker thread; its queue and frame map need no lock. The node refers
// to the application's object.

#include <chrono>
#include <map>
#include <queue>
#include <tuple>
#include <vector>

#include "car/camera_enhancer.h"
#include "car/ticker_base.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

struct CameraTimeWindowData {
    TickerData tick;
    CameraEnhancerData current;
    // Sampled frames of the span before and after the tick, oldest first,
    // each frame at most once.
    std::vector<CameraEnhancerData> before;
    std::vector<CameraEnhancerData> after;
};

class CameraTimeWindow {
public:
    using time_point = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

    // config: "duration_before_ms", "interval_before_ms", "duration_after_ms",
    // "interval_after_ms" (whole milliseconds). Throws the YAML library's
    // exception for a missing or mistyped key and std::invalid_argument
    // naming the key for an interval of zero or less, or a negative duration.
    explicit CameraTimeWindow(const YAML::Node& config);

    // Node body: takes one frame and puts zero or more windows, in tick
    // order, on the output port. Ports is the node's output-port tuple
    // (std::get<0> must take a CameraTimeWindowData through try_put).
    template <typename Ports>
    void operator()(const CameraEnhancerData& in, Ports& ports) {
        for (auto& window : push(in)) std::get<0>(ports).try_put(std::move(window));
    }

    // The same step without a graph: the windows that this frame releases.
    std::vector<CameraTimeWindowData> push(const CameraEnhancerData& in);

    // Frames currently held (for tests and diagnostics).
    std::size_t held_frames() const { return data_.size(); }

private:
    CameraTimeWindowData make_window(const TickerData& tick);

    Logger logger_;
    std::chrono::milliseconds duration_before_;
    std::chrono::milliseconds interval_before_;
    std::chrono::milliseconds duration_after_;
    std::chrono::milliseconds interval_after_;
    std::queue<TickerData> ticks_;
    std::map<time_point, CameraEnhancerData> data_;
};

}  // namespace car
