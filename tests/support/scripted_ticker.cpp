/*
 * Sends numbered ticks into a flow graph from a worker thread at a fixed period, marking some as
 * skipped by a counting rule. start launches the worker, which runs until the stop flag is raised,
 * by a caller or by the loop itself at its limit; stop then joins it. The flag and the counters
 * are atomic because the worker and other threads use them at once.
 */
#include "support/scripted_ticker.h"

#include <future>

#include <oneapi/tbb/flow_graph.h>

#include "ensure.h"

namespace car::test {

ScriptedTicker::ScriptedTicker(Script script) : script_(script) {}

ScriptedTicker::~ScriptedTicker() { stop(); }

void ScriptedTicker::start(tbb::flow::broadcast_node<TickerData>& ticker_node) {
    // Assigning to a std::thread that is still joinable would terminate the program.
    ENSURE(!worker_.joinable());
    worker_ = std::thread([this, &ticker_node] { loop_(ticker_node); });
}

void ScriptedTicker::request_stop() {
    stop_requested_.store(true);
    on_tickets_changed(0);
}

void ScriptedTicker::stop() {
    std::lock_guard lock(sensor_mutex_);
    stop_requested_.store(true);
    if (worker_.joinable()) worker_.join();
}

// Returns at once while no stop is requested; afterwards it joins, which can take until the
// worker's current sleep ends.
bool ScriptedTicker::is_stopped() {
    if (!stop_requested_.load()) return false;
    stop();
    return !worker_.joinable();
}

int ScriptedTicker::operator()(tbb::flow::continue_msg) {
    on_tickets_changed(static_cast<double>(++tickets_returned_));
    return 0;
}

void ScriptedTicker::loop_(tbb::flow::broadcast_node<TickerData>& ticker_node) {
    std::uint64_t raw = 0;
    std::uint64_t itick = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_requested_.load()) {
        if (script_.confirmed_limit && itick >= *script_.confirmed_limit) {
            // The script has run out, like a recording that ends.
            stop_requested_.store(true);
            break;
        }
        ++raw;
        // With skip_every 3, raw ticks 1 and 2 are confirmed as numbers 0 and 1, raw 3 is skipped
        // as number 2, and raw 4 is confirmed as number 2. Testing for 0 first avoids a modulo by
        // zero.
        const bool confirmed = script_.skip_every == 0 || raw % script_.skip_every != 0;
        // Decided before the tick goes out, so that the stand-in sensors can
        // drop a skipped tick at once, as the live ones do once it is decided.
        std::promise<bool> decision;
        decision.set_value(confirmed);
        TickerData tick;
        tick.sys_time = std::chrono::system_clock::now();
        tick.steady_time = std::chrono::steady_clock::now();
        tick.itick = itick;
        tick.confirmed = decision.get_future().share();
        ticker_node.try_put(tick);
        if (confirmed) {
            ++itick;
            ++confirmed_;
        } else {
            ++skipped_;
        }
        // Counted from the previous deadline, not from now, so time spent in try_put does not add
        // up to drift.
        next += script_.period;
        std::this_thread::sleep_until(next);
    }
    finished_.store(true);
}

}  // namespace car::test
