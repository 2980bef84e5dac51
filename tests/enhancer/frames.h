/*
 * Builds ticks, and small enhanced frames that carry them, from a number and a time the caller
 * picks, so no clock is read.
 */
#pragma once
// Frames and ticks for the enhancer and time-window tests.

#include <chrono>
#include <cstdint>
#include <future>

#include <opencv2/core.hpp>

#include "car/camera_enhancer.h"
#include "car/ticker_base.h"

namespace car::test {

inline TickerData tick_at(std::uint64_t itick, std::chrono::milliseconds steady) {
    TickerData tick;
    tick.itick = itick;
    tick.steady_time = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>(steady);
    tick.sys_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(steady);
    // The value is set before the promise is destroyed, so waiters on the shared future get true
    // at once.
    std::promise<bool> confirmed;
    confirmed.set_value(true);
    tick.confirmed = confirmed.get_future().share();
    return tick;
}

inline CameraEnhancerData enhanced_frame(std::uint64_t itick, std::chrono::milliseconds steady) {
    CameraEnhancerData frame;
    frame.tick = tick_at(itick, steady);
    // Wraps at 256 to fit a byte: tick 257 gives grey 1.
    frame.image = cv::Mat(2, 2, CV_8UC3, cv::Scalar::all(static_cast<double>(itick % 256)));
    return frame;
}

}  // namespace car::test
