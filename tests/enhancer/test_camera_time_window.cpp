// Camera time windows: when a tick's window is released, which frames it
// samples before and after the tick, at the start and at the end of a run.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "car/camera_time_window.h"
#include "car/config_value.h"
#include "frames.h"

using namespace std::chrono_literals;

namespace car {
namespace {

// Takes signed values and checks nothing, so that zero and negative intervals reach the
// constructor under test.
YAML::Node window_section(long long before, long long interval_before, long long after, long long interval_after) {
    YAML::Node node;
    node["duration_before_ms"] = before;
    node["interval_before_ms"] = interval_before;
    node["duration_after_ms"] = after;
    node["interval_after_ms"] = interval_after;
    return node;
}

// Keeps order and duplicates, so one comparison covers which frames were picked, their order and
// that none is repeated.
std::vector<std::uint64_t> iticks(const std::vector<CameraEnhancerData>& frames) {
    std::vector<std::uint64_t> out;
    for (const auto& f : frames) out.push_back(f.tick.itick);
    return out;
}

// Feeds frames 0..n-1, spaced by step, and collects every released window.
std::vector<CameraTimeWindowData> feed(CameraTimeWindow& window, int n, std::chrono::milliseconds step) {
    std::vector<CameraTimeWindowData> out;
    for (int i = 0; i < n; ++i) {
        // Frame i is stamped 1000 ms + i × step. One push may release no window, one or several,
        // hence the inner loop; the returned vector lives until that loop ends, so its elements
        // can be moved out.
        for (auto& w : window.push(test::enhanced_frame(static_cast<std::uint64_t>(i), 1000ms + i * step))) {
            out.push_back(std::move(w));
        }
    }
    return out;
}

TEST(CameraTimeWindow, IntervalOfZeroOrLessIsRefusedNamingTheKey) {
    const std::vector<std::pair<YAML::Node, std::string>> cases = {
        {window_section(500, 0, 300, 100), "interval_before_ms"},
        {window_section(500, 100, 300, -5), "interval_after_ms"},
    };
    for (const auto& [config, key] : cases) {
        try {
            CameraTimeWindow window(config);
            ADD_FAILURE() << key << " accepted";
        } catch (const ConfigValueError& e) {
            // The key is matched together with its backticks and the class tag, so an error that
            // names the other interval does not pass.
            EXPECT_NE(std::string(e.what()).find("[CameraTimeWindow] `" + key + "`"), std::string::npos) << e.what();
        }
    }
    auto missing = window_section(500, 100, 300, 100);
    missing.remove("duration_after_ms");
    // The braces matter: with parentheses the statement would declare a new variable called
    // `missing` instead of building a window from the config.
    EXPECT_THROW(CameraTimeWindow{missing}, YAML::Exception);
}

// With an after span of 0, the tick's own frame already completes its window, so nothing is held
// back.
TEST(CameraTimeWindow, WithoutAfterSpanEachFrameIsReleasedAtOnce) {
    CameraTimeWindow window(window_section(0, 100, 0, 100));
    for (std::uint64_t i = 0; i < 3; ++i) {
        const auto out = window.push(test::enhanced_frame(i, 1000ms + i * 100ms));
        ASSERT_EQ(out.size(), 1U);
        EXPECT_EQ(out[0].tick.itick, i);
        EXPECT_EQ(out[0].current.tick.itick, i);
        EXPECT_TRUE(out[0].after.empty());
    }
}

TEST(CameraTimeWindow, WindowOfTickNIsReleasedByTheFrameOfTickNPlusThree) {
    CameraTimeWindow window(window_section(500, 100, 300, 100));
    // Tick 0 is at 1000 ms and its after span ends at 1300 ms; the frames at 1000, 1100 and 1200
    // ms do not reach that.
    for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(window.push(test::enhanced_frame(i, 1000ms + i * 100ms)).empty());
    const auto out = window.push(test::enhanced_frame(3, 1300ms));
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].tick.itick, 0U);
    EXPECT_EQ(iticks(out[0].after), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(CameraTimeWindow, StartOfRunHasFewBeforeFramesThenFiveOldestFirst) {
    CameraTimeWindow window(window_section(500, 100, 300, 100));
    const auto out = feed(window, 12, 100ms);
    ASSERT_EQ(out.size(), 9U);  // ticks 0..8; 9, 10, 11 wait for their after span
    // Every sample before the first frame picks the earliest held frame: the tick's own.
    EXPECT_EQ(iticks(out[0].before), (std::vector<std::uint64_t>{0}));
    // Tick 2 is at 1200 ms and samples 700 to 1100 ms. The first four samples give frame 0 and the
    // last gives frame 1; the tick's own frame is not among them.
    EXPECT_EQ(iticks(out[2].before), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(iticks(out[7].before), (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(iticks(out[7].after), (std::vector<std::uint64_t>{8, 9, 10}));
    // After tick 8 (t = 1800 ms) the frames older than 1300 ms are gone.
    EXPECT_EQ(window.held_frames(), 12U - 3U);
}

// The five frames end at 1400 ms. Tick 1 needs exactly that time, while tick 2 would need 1500 ms,
// so ticks 2 to 4 stay held: only a later frame releases a window.
TEST(CameraTimeWindow, EndOfRunLeavesTheLastTicksUnreleased) {
    CameraTimeWindow window(window_section(200, 100, 300, 100));
    const auto out = feed(window, 5, 100ms);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out.back().tick.itick, 1U);
    EXPECT_EQ(iticks(out.back().after), (std::vector<std::uint64_t>{2, 3, 4}));
}

TEST(CameraTimeWindow, FramePickedBySeveralSamplesIsListedOnce) {
    // Frames 250 ms apart, sampled every 100 ms.
    CameraTimeWindow window(window_section(500, 100, 500, 100));
    const auto out = feed(window, 6, 250ms);
    ASSERT_EQ(out.size(), 4U);
    const auto& w = out[2];  // tick 2 at 1500 ms
    // Taking the first frame at or after each sample, 1000 ms gives frame 0, 1100 and 1200 give 1,
    // and 1300 and 1400 give 2, which is the tick's own frame.
    EXPECT_EQ(iticks(w.before), (std::vector<std::uint64_t>{0, 1, 2}));
    // Likewise 1600 and 1700 ms give frame 3, and 1800 to 2000 ms give 4. The nearest frame to
    // 1600 ms would be 2, which must not appear here.
    EXPECT_EQ(iticks(w.after), (std::vector<std::uint64_t>{3, 4}));
}

TEST(CameraTimeWindow, GapReleasesSeveralWindowsInTickOrder) {
    CameraTimeWindow window(window_section(0, 100, 200, 100));
    // The frame at 1200 ms already releases tick 0, and that window is dropped here, so the later
    // list starts at tick 1.
    for (std::uint64_t i = 0; i < 3; ++i) (void)window.push(test::enhanced_frame(i, 1000ms + i * 100ms));
    // Ticks 1 and 2 wait for 1300 and 1400 ms. The jump to 5000 ms passes both at once, while tick
    // 3 itself needs a frame at 5200 ms or later.
    const auto out = window.push(test::enhanced_frame(3, 5000ms));
    std::vector<std::uint64_t> released;
    for (const auto& w : out) released.push_back(w.tick.itick);
    EXPECT_EQ(released, (std::vector<std::uint64_t>{1, 2}));  // tick 3 waits for its own after span
}

}  // namespace
}  // namespace car
