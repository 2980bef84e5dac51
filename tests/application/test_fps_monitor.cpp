// The FPS monitor's rate of confirmed ticks.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "car/fps_monitor.h"

namespace car::test {
namespace {

// Feeds hand-made ticks to the monitor and checks the rate it computes over a sliding window of
// period_ms, renewed every frequency_ms in the background. Rates reach the tests through a
// callback, collected in Reports under a lock, or in the record returned for a tick. The tests
// wait in real time, so each pause must leave room for the next renewal.
YAML::Node fps_config(int period_ms, int frequency_ms) {
    YAML::Node config;
    config["period_ms"] = period_ms;
    config["frequency_ms"] = frequency_ms;
    return config;
}

class Reports {
public:
    void add(double fps) {
        std::lock_guard lock(mutex_);
        values_.push_back(fps);
    }
    std::vector<double> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> values_;
};

TickerData tick(std::uint64_t itick) {
    TickerData t;
    t.itick = itick;
    return t;
}

TEST(FpsMonitor, CountsArrivalsInsideThePeriodPerSecond) {
    Reports reports;
    FpsMonitor monitor(fps_config(500, 20));
    // reports is declared before the monitor and therefore destroyed after it, so the callback's
    // reference stays valid.
    monitor.set_on_fps([&](double fps) { reports.add(fps); });
    std::this_thread::sleep_for(std::chrono::milliseconds{60});
    for (const double fps : reports.values()) EXPECT_EQ(fps, 0.0);

    for (std::uint64_t i = 0; i < 20; ++i) monitor(tick(i));
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    // 20 arrivals inside a window of half a second.
    EXPECT_EQ(reports.values().back(), 40.0);

    // Once the arrivals have left the window the rate is 0 again.
    std::this_thread::sleep_for(std::chrono::milliseconds{600});
    EXPECT_EQ(reports.values().back(), 0.0);
}

TEST(FpsMonitor, RecordsCarryTheLastComputedRate) {
    FpsMonitor monitor(fps_config(1000, 300));
    const auto first = monitor(tick(0));
    const auto second = monitor(tick(1));
    EXPECT_EQ(first.tick.itick, 0U);
    EXPECT_EQ(second.tick.itick, 1U);
    EXPECT_EQ(first.fps, 0.0);
    EXPECT_EQ(second.fps, first.fps);
    std::this_thread::sleep_for(std::chrono::milliseconds{450});
    // The renewal at about 300 ms counted ticks 0 and 1 in a window of one second: 2 / 1.0 = 2.0.
    // Tick 2 is not included, as the next renewal is due at about 600 ms.
    EXPECT_EQ(monitor(tick(2)).fps, 2.0);
}

TEST(FpsMonitor, StopsWithoutWaitingForALongPause) {
    auto monitor = std::make_unique<FpsMonitor>(fps_config(1000, 60000));
    std::this_thread::sleep_for(std::chrono::milliseconds{50});
    const auto before = std::chrono::steady_clock::now();
    // Destroys the monitor in the middle of its 60-second pause, which must be cut short.
    monitor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds{5});
}

}  // namespace
}  // namespace car::test
