#pragma once
// Helpers of the flow-graph tests: the parallelism levels every test runs at,
// ready-made ticks and a thread-safe collecting body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "car/ticker_base.h"
#include "flow_graph.h"

namespace car::test {

// Fixture base: the test body runs with at most GetParam() threads in the graph.
class AtParallelism : public ::testing::TestWithParam<int> {
protected:
    AtParallelism() : control_(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(GetParam())) {}

private:
    tbb::global_control control_;
};

inline auto parallelism_levels() {
    return ::testing::Values(1, 2, 4, 8);
}

inline std::string parallelism_name(const ::testing::TestParamInfo<int>& info) {
    return "threads_" + std::to_string(info.param);
}

#define CAR_AT_PARALLELISM_LEVELS(Suite) \
    INSTANTIATE_TEST_SUITE_P(Parallelism, Suite, ::car::test::parallelism_levels(), ::car::test::parallelism_name)

inline std::shared_future<bool> decided(bool value) {
    std::promise<bool> p;
    p.set_value(value);
    return p.get_future().share();
}

// A tick numbered itick whose emission time tells copies of one number apart.
inline TickerData make_tick(std::uint64_t itick, std::shared_future<bool> confirmed, int emitted_at_s = 0) {
    TickerData tick;
    tick.sys_time += std::chrono::seconds(emitted_at_s);
    tick.itick = itick;
    tick.confirmed = std::move(confirmed);
    return tick;
}

// Body that keeps every record it receives; given to nodes by std::ref.
template <typename T>
class Collector {
public:
    int operator()(const T& x) {
        std::lock_guard lock(mutex_);
        items_.push_back(x);
        return 0;
    }

    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> items_;
};

template <typename T>
std::vector<std::uint64_t> numbers_of(const std::vector<T>& records, std::function<std::uint64_t(const T&)> number) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(number(r));
    return out;
}

inline std::vector<std::uint64_t> iota_numbers(std::uint64_t n) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(i);
    return out;
}

// Waits on the graph until pred holds (the caller's thread also runs graph
// work, which a graph limited to one thread needs); false after 20 s.
inline bool wait_until(FlowGraph& graph, const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        graph.wait_for_all();
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace car::test
