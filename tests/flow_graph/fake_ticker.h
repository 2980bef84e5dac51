#pragma once
// A tick source for the flow-graph tests. Its thread takes a ticket, emits a
// tick into the raw tick node, then decides it with the test's rule; a skipped
// tick gives its ticket back at once and leaves its number to the next tick,
// a confirmed tick's ticket comes back through operator()(continue_msg).
// Stops after a given number of confirmed ticks or on request_stop().

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "car/ticker_base.h"
#include "flow_graph.h"

namespace car::test {

class FakeTicker {
public:
    // decide(attempt) says whether emission number `attempt` is confirmed;
    // finished() (optional) counts the confirmed ticks that every limiter has finished.
    FakeTicker(std::size_t tickets, std::size_t confirmed_ticks, std::function<bool(std::size_t)> decide,
               std::function<std::size_t()> finished = {})
        : tickets_(tickets), confirmed_goal_(confirmed_ticks), decide_(std::move(decide)),
          finished_(std::move(finished)) {}

    ~FakeTicker() { stop(); }

    void start(tbb::flow::broadcast_node<TickerData>& ticker_node) {
        thread_ = std::thread([this, &ticker_node] { run(ticker_node); });
    }

    void request_stop() {
        std::lock_guard lock(mutex_);
        stop_ = true;
        cv_.notify_all();
    }

    void stop() {
        request_stop();
        if (thread_.joinable()) thread_.join();
    }

    // Body of the ticket node: one ticket back into the pool.
    int operator()(tbb::flow::continue_msg) {
        std::lock_guard lock(mutex_);
        ++tickets_;
        cv_.notify_all();
        return 0;
    }

    bool done() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // True while the thread waits for a ticket that has not come back.
    bool waiting_for_ticket() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    std::size_t confirmed() const {
        std::lock_guard lock(mutex_);
        return confirmed_;
    }
    std::size_t tickets() const {
        std::lock_guard lock(mutex_);
        return tickets_;
    }
    // Largest number of confirmed ticks emitted but not finished by every limiter.
    std::size_t max_in_flight() const {
        std::lock_guard lock(mutex_);
        return max_in_flight_;
    }

private:
    void run(tbb::flow::broadcast_node<TickerData>& ticker_node) {
        std::uint64_t itick = 0;
        for (std::size_t attempt = 0;; ++attempt) {
            {
                std::unique_lock lock(mutex_);
                if (confirmed_ == confirmed_goal_) break;
                waiting_ = tickets_ == 0;
                cv_.wait(lock, [this] { return tickets_ > 0 || stop_; });
                waiting_ = false;
                if (stop_) break;
                --tickets_;
            }
            const bool ok = decide_(attempt);
            std::promise<bool> promise;
            TickerData tick;
            tick.sys_time = std::chrono::system_clock::now();
            tick.steady_time = std::chrono::steady_clock::now();
            tick.itick = itick;
            tick.confirmed = promise.get_future().share();
            if (ok) {
                std::lock_guard lock(mutex_);
                ++confirmed_;
                if (finished_) max_in_flight_ = std::max(max_in_flight_, confirmed_ - finished_());
            }
            ticker_node.try_put(tick);
            promise.set_value(ok);  // decided only after the put, as the live source does
            if (ok) {
                ++itick;
            } else {
                std::lock_guard lock(mutex_);
                ++tickets_;
            }
        }
        std::lock_guard lock(mutex_);
        done_ = true;
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t tickets_;
    std::size_t confirmed_goal_;
    std::function<bool(std::size_t)> decide_;
    std::function<std::size_t()> finished_;
    std::size_t confirmed_ = 0;
    std::size_t max_in_flight_ = 0;
    bool waiting_ = false;
    bool stop_ = false;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace car::test
