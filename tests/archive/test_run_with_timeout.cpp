// run_with_timeout: results and exceptions pass through; a late call costs
// the caller only the limit.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "misc.h"
#include "support/bounded_wait.h"

using namespace std::chrono_literals;

namespace {

struct CallError : std::logic_error {
    using std::logic_error::logic_error;
};

TEST(RunWithTimeout, ReturnsTheResultOfACallInTime) {
    auto owned = std::make_unique<int>(41);
    const int result = car::run_with_timeout(
        "unused", 5s, [](std::unique_ptr<int> value, int add) { return *value + add; }, std::move(owned), 1);
    EXPECT_EQ(result, 42);

    int calls = 0;
    car::run_with_timeout("unused", 5s, [&calls] { ++calls; });
    EXPECT_EQ(calls, 1);
}

TEST(RunWithTimeout, PassesTheCallsExceptionUnchanged) {
    try {
        car::run_with_timeout("unused", 5s, []() -> int { throw CallError("camera gone"); });
        FAIL() << "no exception";
    } catch (const CallError& e) {
        EXPECT_STREQ(e.what(), "camera gone");
    }
}

TEST(RunWithTimeout, RaisesTheMessageWhenTheCallOutlastsTheLimit) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    try {
        car::run_with_timeout(
            "Ticket wait timed out (itick=7).", 50ms,
            [finished] {
                std::this_thread::sleep_for(500ms);
                finished->store(true);
                return std::string("dropped");
            });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Ticket wait timed out (itick=7).");
    }
    EXPECT_FALSE(finished->load());
    // The detached call runs to its end on its own.
    car::test::poll_until([&] { return finished->load(); }, "the detached call to run to its end");
}

}  // namespace
