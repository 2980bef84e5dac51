#pragma once
// The tick record that paces the processing graph.
//
// The tick source emits one TickerData per step into the raw tick node before
// it knows whether the step will be confirmed; its `confirmed` resolves once,
// true (confirmed) or false (skipped), and every copy sees the same decision.
// Confirmed ticks are numbered 0, 1, 2, ... without gaps; a skipped tick's
// number is given again to the next tick. TickerData travels by value and may
// be read and waited on from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <future>

namespace car {

struct TickerData {
    // Wall-clock time at which the tick was emitted.
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> sys_time{};
    // Monotonic start of the tick: when the tick source had obtained its ticket.
    std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds> steady_time{};
    // Number of the tick.
    std::uint64_t itick = 0;
    // The decision; a default tick has none (waiting on it is an error).
    std::shared_future<bool> confirmed;

    // Ticks are equal when their times and numbers are; the decision is not compared.
    friend bool operator==(const TickerData& a, const TickerData& b) {
        return a.sys_time == b.sys_time && a.steady_time == b.steady_time && a.itick == b.itick;
    }
};

}  // namespace car
