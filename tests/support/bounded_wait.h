#pragma once
// Waits of tests that end: a condition that never comes fails the test with
// a message naming what was awaited, instead of holding the test program
// until the test runner's own timeout kills it without a word.
//
// Each helper returns whether the wait succeeded; on a timeout it has already
// recorded a failure of the running test, and the caller goes on (or returns)
// as it would after any failed expectation.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

namespace car::test {

// Well below the test runner's default limit of 120 s per test, far above
// what any awaited step takes on a loaded machine of two cores.
inline constexpr std::chrono::seconds kTestWaitLimit{60};

// what: a text, or a callable giving one (called only on a timeout, under
// the lock, so that it can tell what the awaited state has reached).
template <typename What>
std::string awaited_text(const What& what) {
    if constexpr (std::is_invocable_v<const What&>) {
        return what();
    } else {
        return std::string(what);
    }
}

// Waits on cv under lock until done() holds.
template <typename Predicate, typename What>
bool bounded_wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Predicate done, const What& what,
                std::chrono::milliseconds limit = kTestWaitLimit) {
    if (cv.wait_for(lock, limit, done)) return true;
    ADD_FAILURE() << "Gave up after " << std::chrono::duration<double>(limit).count() << " s waiting for "
                  << awaited_text(what);
    return false;
}

// Waits until the future (std::future or std::shared_future) has its result.
template <typename Future>
bool wait_ready(const Future& future, const std::string& what, std::chrono::milliseconds limit = kTestWaitLimit) {
    if (future.wait_for(limit) == std::future_status::ready) return true;
    ADD_FAILURE() << "Gave up after " << std::chrono::duration<double>(limit).count() << " s waiting for " << what;
    return false;
}

// Polls done() every step until it holds.
inline bool poll_until(const std::function<bool()>& done, const std::string& what,
                       std::chrono::milliseconds limit = kTestWaitLimit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "Gave up after " << std::chrono::duration<double>(limit).count() << " s waiting for "
                          << what;
            return false;
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Runs step (a wait that has no limit of its own: a graph's wait for all its
// work, a join, a video pipeline that may hang) on a thread of its own and
// waits for it up to the limit; returns what step returns, or rethrows what
// it threw. A step still running then cannot be left behind safely (it goes
// on using the caller's objects, which are about to be destroyed), so the
// test program ends at once, saying what it waited for: the test fails with
// that message instead of hanging or running on into undefined behaviour.
template <typename Step>
std::invoke_result_t<std::decay_t<Step>&> run_bounded(Step&& step, const std::string& what,
                                                      std::chrono::milliseconds limit = kTestWaitLimit) {
    using Result = std::invoke_result_t<std::decay_t<Step>&>;
    std::packaged_task<Result()> task(std::forward<Step>(step));
    auto finished = task.get_future();
    std::thread runner(std::move(task));
    if (finished.wait_for(limit) != std::future_status::ready) {
        runner.detach();
        std::fprintf(stderr, "Gave up after %.0f s waiting for %s; the test program ends here.\n",
                     std::chrono::duration<double>(limit).count(), what.c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    runner.join();
    return finished.get();
}

}  // namespace car::test
