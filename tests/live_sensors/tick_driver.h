#pragma once
// A hand-driven tick source for the sensor tests: it runs the per-tick
// rendezvous the way the live tick source does (reset, emit, wait for every
// sensor, decide), so that a test can hand one sensor its ticks and decide
// them itself. Confirmed ticks are numbered without gaps.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "car/ticker_base.h"
#include "car/ticker_callbacks.h"

namespace car::test {

class TickDriver {
public:
    explicit TickDriver(std::shared_ptr<TickerCallbacks> callbacks) : callbacks_(std::move(callbacks)) {}

    struct Step {
        TickerData tick;
        bool confirmed = false;
        TickerCallbacks::WaitForAllStatus status;
    };

    // Emits the next tick through emit, waits up to timeout for the sensors
    // and decides it: true unless a sensor refused or timed out, or skip is set.
    Step step(const std::function<void(const TickerData&)>& emit,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(3000), bool skip = false) {
        callbacks_->reset();
        std::promise<bool> decision;
        Step s;
        s.tick.sys_time = std::chrono::system_clock::now();
        s.tick.steady_time = std::chrono::steady_clock::now();
        s.tick.itick = itick_;
        s.tick.confirmed = decision.get_future().share();
        emit(s.tick);
        s.status = callbacks_->wait_for_all(timeout);
        s.confirmed = !skip && s.status.failed_sensors.empty() && s.status.timeout_sensors.empty();
        decision.set_value(s.confirmed);
        if (s.confirmed) ++itick_;
        return s;
    }

private:
    std::shared_ptr<TickerCallbacks> callbacks_;
    std::uint64_t itick_ = 0;
};

}  // namespace car::test
