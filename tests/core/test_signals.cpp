#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include "support/child_process.h"
#include "terminate_signal_handler.h"

namespace {

using namespace std::chrono_literals;

// Signals are sent to this test's own process (CTest runs each test case in a
// process of its own). Any SIGINT or SIGTERM left pending by a test is taken
// away before and after it, so that it cannot reach the next handler.
class TerminateSignalHandlerTest : public testing::Test {
protected:
    void SetUp() override { drain_pending(); }
    void TearDown() override { drain_pending(); }

    static void drain_pending() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigset_t blocked;
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        if (!sigismember(&blocked, SIGINT) || !sigismember(&blocked, SIGTERM)) return;  // none can be pending
        const timespec none{0, 0};
        while (sigtimedwait(&set, nullptr, &none) >= 0) {
        }
    }

    template <typename Predicate>
    static bool wait_for(Predicate done, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(TerminateSignalHandlerTest, BlocksBothSignalsInTheCallingThread) {
    car::TerminateSignalHandler handler;
    sigset_t blocked;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_TRUE(sigismember(&blocked, SIGINT));
    EXPECT_TRUE(sigismember(&blocked, SIGTERM));
}

TEST_F(TerminateSignalHandlerTest, WithoutSignalTheDestructorReturnsWithinAboutOneSecond) {
    std::atomic<int> runs{0};
    auto handler = std::make_unique<car::TerminateSignalHandler>();
    handler->handler([&runs] { ++runs; });
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    handler.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(TerminateSignalHandlerTest, SignalRunsOnlyTheLatestCallback) {
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    car::TerminateSignalHandler handler;
    handler.handler([&first] { ++first; });
    handler.handler([&second] { ++second; });
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(wait_for([&] { return second.load() == 1; }));
    EXPECT_EQ(first.load(), 0);
}

TEST_F(TerminateSignalHandlerTest, SignalAfterReplacementByNoOpDoesNothing) {
    std::atomic<int> runs{0};
    car::TerminateSignalHandler handler;
    handler.handler([&runs] { ++runs; });
    handler.handler([] {});
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(TerminateSignalHandlerTest, ReplacementWaitsForTheRunningCallback) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::atomic<int> replacement_runs{0};

    car::TerminateSignalHandler handler;
    handler.handler([&] {
        entered = true;
        released.wait();
        finished = true;
    });
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(wait_for([&] { return entered.load(); }));

    auto replaced = std::async(std::launch::async, [&] {
        handler.handler([&] { ++replacement_runs; });
        return finished.load();
    });
    EXPECT_EQ(replaced.wait_for(300ms), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(replaced.get());  // the old callback had returned before the replacement did

    // The signal thread has ended: a further signal stays pending and runs nothing.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(replacement_runs.load(), 0);
}

// A separate program receives the signals from this process, as the car does
// from the system: the first runs the callback once; one sent right behind it
// and one sent after the callback ran are ignored, and none ends the program.
class TerminateSignalHandlerChild : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(TerminateSignalHandlerChild, RunsTheCallbackOnceForSeveralSignals) {
    const auto [first, second] = GetParam();
    car::test::ChildProcess child({CAR_SIGNAL_CHILD});
    ASSERT_EQ(child.read_line(30s), "ready");
    ASSERT_EQ(kill(child.pid(), first), 0);
    ASSERT_EQ(kill(child.pid(), second), 0);
    ASSERT_EQ(child.read_line(10s), "callback");
    ASSERT_EQ(kill(child.pid(), second), 0);
    // More than one wait slice, for a wrong second run to show up.
    std::this_thread::sleep_for(1200ms);

    const auto result = child.finish();
    ASSERT_TRUE(WIFEXITED(result.status)) << result.err;
    EXPECT_EQ(WEXITSTATUS(result.status), 0);
    EXPECT_EQ(result.out, "count=1\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminateSignalHandlerChild,
                         testing::Values(std::pair{SIGTERM, SIGTERM}, std::pair{SIGINT, SIGTERM},
                                         std::pair{SIGINT, SIGINT}),
                         [](const testing::TestParamInfo<std::pair<int, int>>& info) {
                             const auto name = [](int sig) { return sig == SIGINT ? std::string("Int") : "Term"; };
                             return name(info.param.first) + "Then" + name(info.param.second);
                         });

}  // namespace
