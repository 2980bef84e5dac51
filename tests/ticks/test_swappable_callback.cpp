// Hooks replaced by one thread while others call them.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "car/swappable_callback.h"

namespace car::test {
namespace {

// Until a function is assigned, and again after an empty one is, a call has no effect. Calling an
// empty std::function directly would throw std::bad_function_call.
TEST(SwappableCallback, DoesNothingUntilAssignedAndAfterAnEmptyFunction) {
    SwappableCallback<void(double)> hook;
    hook(1.0);  // nothing installed: no effect, no crash
    double seen = 0;
    hook = [&](double v) { seen = v; };
    hook(2.5);
    EXPECT_EQ(seen, 2.5);
    hook = std::function<void(double)>();
    hook(7.0);
    EXPECT_EQ(seen, 2.5);
}

TEST(SwappableCallback, CanBeReplacedWhileOtherThreadsCallIt) {
    SwappableCallback<void(int)> hook;
    std::atomic<long> sum{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            while (!done) hook(1);
        });
    }
    // The loop ends at i = 1999, an odd number, so the doubling function is the one left installed
    // and hook(1) below adds 2.
    for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0) {
            hook = [&sum](int v) { sum += v; };
        } else {
            hook = [&sum](int v) { sum += 2 * v; };
        }
    }
    // The callers must be joined before `before` is read, otherwise their calls would still change
    // the sum.
    done = true;
    for (auto& c : callers) c.join();
    const long before = sum.load();
    hook(1);
    EXPECT_EQ(sum.load(), before + 2);  // the last function installed
}

}  // namespace
}  // namespace car::test
