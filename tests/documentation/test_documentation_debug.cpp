// The documentation debug overlay: its texts by segment record, drawn on a
// private copy so that the panorama the recorders store stays untouched.
#include <chrono>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "car/documentation_debug.h"
#include "documentation_test_support.h"
#include "support/test_env.h"

// A namespace of its own: the test program is a unity build.
namespace car::test::documentation_debug {
namespace {

// Tall enough that the street lines and the zone lines stay apart.
const cv::Size FRAME{1000, 1200};
constexpr int W = 2 * (1000 - 40) + 2 * 10 + 1000;
constexpr int H = 1200;
const cv::Scalar GREY{90, 90, 90};

DocumentationData panorama(const SegmentData& segment) {
    const auto tick = make_tick(17, 1234);
    DocumentationData data;
    data.itick = 5;
    data.image = cv::Mat(H, W, CV_8UC3, GREY);
    data.streetname = "Vodickova";
    data.record_dir = "/some/where";
    data.image_path = "a.jpg";
    data.image_quality = 0.4;
    data.tick = tick;
    data.gps = make_gps(tick, GpsPosition{14.42, 50.08}, 8.0);
    data.segment = segment;
    data.drive_data = make_drive(tick, 7, {DriveType::Documentation});
    return data;
}

int yellow_pixels(const cv::Mat& img, cv::Rect region) {
    region &= cv::Rect(0, 0, img.cols, img.rows);
    cv::Mat mask;
    cv::inRange(img(region), cv::Scalar(0, 200, 200), cv::Scalar(120, 255, 255), mask);
    return cv::countNonZero(mask);
}

// Whether a text line drawn at (x, y) is there.
bool line_at(const cv::Mat& img, int x, int y) { return yellow_pixels(img, {x, y - 30, 300, 36}) > 30; }

class DebugOverlay : public testing::Test {
protected:
    DocumentationDebug overlay{documentation_section(FRAME), resources()};
};

TEST_F(DebugOverlay, TextsBySegmentRecordAndCountersAlways) {
    const auto zone = make_zone("ts_a1_n", 101, 1, "P1");
    struct Case {
        const char* name;
        SegmentData segment;
        bool street, left, right;
    };
    const Case cases[] = {
        // Zones without a street: only the two counters.
        {"zones without street", make_segment({}, std::nullopt, zone, zone), false, false, false},
        {"street only", make_segment({}, make_street(true), std::nullopt, std::nullopt), true, false, false},
        {"street and left zone", make_segment({}, make_street(true), zone, std::nullopt), true, true, false},
        {"street and right zone", make_segment({}, make_street(true), std::nullopt, zone), true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = overlay(panorama(c.segment));
        for (const int y : {H - 350, H - 300, H - 250, H - 200, H - 150}) EXPECT_EQ(line_at(out.image, 50, y), c.street) << y;
        EXPECT_EQ(line_at(out.image, 50, 180), c.left);
        EXPECT_EQ(line_at(out.image, 50, 230), c.left);
        EXPECT_EQ(line_at(out.image, W - 1240, 180), c.right);
        EXPECT_EQ(line_at(out.image, W - 1240, 230), c.right);
        EXPECT_TRUE(line_at(out.image, W - 1050, H - 200));
        EXPECT_TRUE(line_at(out.image, W - 1050, H - 150));
    }
}

TEST_F(DebugOverlay, LeavesTheSourcePanoramaUntouched) {
    auto street = make_street(true);
    street.duration = std::chrono::milliseconds(12'340);
    street.covered_m = 56.78;
    street.covered_ratio = 0.4;
    const auto in = panorama(make_segment({}, street, make_zone("l", 1, 1, "P1"), make_zone("r", 2, 2, "P2")));
    const cv::Mat before = in.image.clone();
    const auto out = overlay(in);
    EXPECT_EQ(image_difference(in.image, before), "");
    EXPECT_NE(out.image.data, in.image.data);
    EXPECT_NE(image_difference(out.image, before), "");
    // Everything else is handed on as it came.
    EXPECT_EQ(out.itick, in.itick);
    EXPECT_EQ(out.image_path, in.image_path);
    EXPECT_EQ(out.record_dir, in.record_dir);
    EXPECT_EQ(out.tick.itick, in.tick.itick);
}

TEST_F(DebugOverlay, RecordWithoutPanoramaPassesUnchanged) {
    auto in = panorama(make_segment({}, make_street(true), std::nullopt, std::nullopt));
    in.image = cv::Mat();
    EXPECT_TRUE(overlay(in).image.empty());
}

}  // namespace
}  // namespace car::test::documentation_debug
