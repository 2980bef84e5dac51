#pragma once
// A scripted tick source for tests: emits a tick every `period` from a thread
// of its own, decides every `skip_every`-th raw tick as skipped (its number is
// given again to the next tick, as the live source does; the decision is made
// before the tick goes out, so a sensor stand-in that puts its record at once
// must drop a skipped tick itself, as a live sensor drops it once decided:
// otherwise two records of one number race in the graph) and, with a limit,
// stops by itself after that many confirmed ticks, as a replay that ends.
// It ignores tickets: a returned ticket is only counted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "car/ticker_base.h"

namespace car::test {

class ScriptedTicker : public TickerBase {
public:
    struct Script {
        std::chrono::milliseconds period{50};
        std::uint64_t skip_every = 0;  // 0: every tick is confirmed
        std::optional<std::uint64_t> confirmed_limit;
    };

    explicit ScriptedTicker(Script script);
    ~ScriptedTicker() override;

    void start(tbb::flow::broadcast_node<TickerData>& ticker_node) override;
    void request_stop() override;
    void stop() override;
    bool is_stopped() override;
    int operator()(tbb::flow::continue_msg) override;

    std::uint64_t confirmed_ticks() const { return confirmed_.load(); }
    std::uint64_t skipped_ticks() const { return skipped_.load(); }

private:
    void loop_(tbb::flow::broadcast_node<TickerData>& ticker_node);

    Script script_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> confirmed_{0};
    std::atomic<std::uint64_t> skipped_{0};
    std::atomic<std::uint64_t> tickets_returned_{0};
    std::thread worker_;
};

}  // namespace car::test
