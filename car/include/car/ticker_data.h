#pragma once
// The tick record that paces the processing graph.
//
// A tick source emits one TickerData per step; every record of the graph
// carries the TickerData of its tick as its member `tick`. Confirmed ticks are
// numbered 0, 1, 2, ... without gaps; a skipped tick's number is used again by
// the next one. `confirmed` resolves once to the tick's decision and is shared
// by every copy. A value type; copies may travel to any thread.

#include <chrono>
#include <cstdint>
#include <future>

namespace car {

struct TickerData {
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> sys_time{};
    std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds> steady_time{};
    std::uint64_t itick = 0;
    std::shared_future<bool> confirmed;

    // The decision is not compared.
    friend bool operator==(const TickerData& a, const TickerData& b) {
        return a.sys_time == b.sys_time && a.steady_time == b.steady_time && a.itick == b.itick;
    }
};

}  // namespace car
