#pragma once
// The tick record that paces the processing graph.
//
// The tick source emits one TickerData per step into the raw tick node before
// it knows whether the step will be confirmed; its `confirmed` resolves once,
// true (confirmed) or false (skipped), and every copy sees the same decision.
// Confirmed ticks are numbered 0, 1, 2, ... without gaps; a skipped tick's
// number is given again to the next tick. TickerData travels by value and may
// be read and waited on from any number of threads at once.
//
// JSON form of a tick: {"confirmed": bool, "itick": n, "steady_time": seconds
// since the steady clock's epoch, "sys_time": UTC ISO text with nanoseconds}.
// Writing (JSON, text, fmt) waits until the tick is decided; reading needs all
// four keys (the JSON library's error otherwise) and gives a tick whose
// decision is already made. The text form is the JSON form indented by 2.
//
// TickerBase is the tick source (live or replay): it emits ticks into the raw
// tick node from a thread of its own while it holds a ticket; the limiter
// aggregate gives tickets back through operator()(continue_msg). The main
// loop runs inside a ScopedTicker, which starts the source and stops it at the
// end of its scope. request_stop() may be called from any thread.

#include <chrono>
#include <cstdint>
#include <future>
#include <iosfwd>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include "car/swappable_callback.h"

namespace tbb::detail::d1 {
class continue_msg;
template <typename T>
class broadcast_node;
}  // namespace tbb::detail::d1

namespace tbb::flow {
inline namespace v1 {
using detail::d1::broadcast_node;
using detail::d1::continue_msg;
}  // namespace v1
}  // namespace tbb::flow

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

void to_json(nlohmann::json& j, const TickerData& tick);
void from_json(const nlohmann::json& j, TickerData& tick);
std::ostream& operator<<(std::ostream& os, const TickerData& tick);

class TickerBase;

// Starts a tick source on construction and stops it on destruction.
class ScopedTicker {
public:
    ScopedTicker(TickerBase& ticker, tbb::flow::broadcast_node<TickerData>& ticker_node);
    ~ScopedTicker();
    ScopedTicker(const ScopedTicker&) = delete;
    ScopedTicker& operator=(const ScopedTicker&) = delete;

private:
    TickerBase* ticker_;
};

class TickerBase {
public:
    TickerBase() = default;
    TickerBase(const TickerBase&) = delete;
    TickerBase& operator=(const TickerBase&) = delete;

    // A ScopedTicker over this tick source and ticker_node.
    virtual ScopedTicker scoped(tbb::flow::broadcast_node<TickerData>& ticker_node);
    // Starts the tick thread, which emits into ticker_node; ensure_error when
    // it was already started.
    virtual void start(tbb::flow::broadcast_node<TickerData>& ticker_node) = 0;
    // Asks the tick thread to end without waiting for it; adds one ticket, so
    // that a thread waiting for a ticket wakes up.
    virtual void request_stop() = 0;
    // Asks the tick thread to end and joins it.
    virtual void stop() = 0;
    // True once a stop was asked (or the source ran out) and the thread ended.
    virtual bool is_stopped() = 0;
    // Gives one ticket back; returns 0.
    virtual int operator()(tbb::flow::continue_msg) = 0;
    virtual ~TickerBase() = default;

protected:
    std::mutex sensor_mutex_;

public:
    // Called with the number of free tickets after every change of the pool,
    // from several threads; does nothing until the application connects it.
    SwappableCallback<void(double)> on_tickets_changed;
};

}  // namespace car

template <>
struct fmt::formatter<car::TickerData> : fmt::formatter<fmt::string_view> {
    fmt::format_context::iterator format(const car::TickerData& tick, fmt::format_context& ctx) const;
};
