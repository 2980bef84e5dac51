// run_with_timeout: results and exceptions pass through; a late call costs
// the caller only the limit; calls in turn share one kept thread, so that
// what libraries keep per thread (OpenCV's parallel loops) does not pile up.

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "misc.h"
#include "support/bounded_wait.h"

using namespace std::chrono_literals;

namespace {

struct CallError : std::logic_error {
    using std::logic_error::logic_error;
};

// Bytes the allocator has handed out and not yet got back.
std::size_t bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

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

TEST(RunWithTimeout, CallsInTurnRunOnOneKeptThread) {
    thread_local int calls_on_this_thread = 0;
    int last = 0;
    for (int i = 0; i < 5; ++i) last = car::run_with_timeout("unused", 5s, [] { return ++calls_on_this_thread; });
    EXPECT_EQ(last, 5);
}

TEST(RunWithTimeout, OpenCvParallelLoopsInTheCallsDoNotGrowTheHeap) {
    // OpenCV keeps about 0.8 KB for every thread that ran one of its parallel
    // loops, until the process ends.
    const int threads_before = cv::getNumThreads();
    cv::setNumThreads(4);
    const cv::Mat colour(48, 64, CV_8UC3, cv::Scalar(10, 200, 30));
    const auto grey_call = [&colour] {
        car::run_with_timeout("unused", 5s, [&colour] {
            cv::Mat grey;
            cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        });
    };
    for (int i = 0; i < 10; ++i) grey_call();
    const std::size_t before = bytes_in_use();
    constexpr int calls = 400;
    for (int i = 0; i < calls; ++i) grey_call();
    const std::size_t after = bytes_in_use();
    cv::setNumThreads(threads_before);
    EXPECT_LT(after, before + calls * 100) << "grew by " << (after > before ? after - before : 0) << " bytes";
}

}  // namespace
