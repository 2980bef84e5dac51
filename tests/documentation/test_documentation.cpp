// Documentation panoramas on synthetic frames: the three stripes by pixel
// colour, texts and icons per side, the icon's rotation table, the image's
// file name, the quality, and a panorama that cannot be made.
#include <atomic>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "car/documentation.h"
#include "documentation_test_support.h"
#include "../http/log_capture.h"
#include "support/test_env.h"

// A namespace of its own: the test program is a unity build.
namespace car::test::documentation {
namespace {

const cv::Size FRAME{640, 480};
// Panorama: 600 + 10 + 640 + 10 + 600 columns.
constexpr int W = 1860;
constexpr int H = 480;
const cv::Scalar LEFT{255, 0, 0};
const cv::Scalar CENTER{0, 255, 0};
const cv::Scalar RIGHT{0, 0, 255};
const cv::Scalar GREY{90, 90, 90};

DocumentationPreprocessorData record(const SegmentData& segment, std::optional<GpsPosition> position,
                                     cv::Scalar left = GREY, cv::Scalar center = GREY, cv::Scalar right = GREY) {
    const auto tick = make_tick(17, 1234);
    DocumentationPreprocessorData in;
    in.itick = 5;
    in.tick = tick;
    // The raw images are white: the panorama takes the enhanced ones.
    in.camera_left = make_frame(tick, FRAME, {255, 255, 255}, left, 0.9);
    in.camera_center = make_frame(tick, FRAME, {255, 255, 255}, center, 0.4);
    in.camera_right = make_frame(tick, FRAME, {255, 255, 255}, right, 0.7);
    in.gps = make_gps(tick, position, 8.0);
    in.segment = segment;
    in.segment.tick = tick;
    in.drive_data = make_drive(tick, 7, {DriveType::Documentation});
    in.record_dir = "/some/where";
    return in;
}

// Yellow text fill within the region.
int yellow_pixels(const cv::Mat& img, cv::Rect region) {
    region &= cv::Rect(0, 0, img.cols, img.rows);
    cv::Mat mask;
    cv::inRange(img(region), cv::Scalar(0, 200, 200), cv::Scalar(120, 255, 255), mask);
    return cv::countNonZero(mask);
}

// The region where a text drawn at (x, y) lies: above its baseline.
cv::Rect text_region(int x, int y) { return {x, y - 40, 170, 50}; }

// Pixels of the region that differ from the background colour.
int changed_pixels(const cv::Mat& img, cv::Rect region, cv::Scalar background) {
    cv::Mat mask;
    cv::inRange(img(region), background, background, mask);
    return region.area() - cv::countNonZero(mask);
}

class DocumentationPanorama : public testing::Test {
protected:
    Documentation documentation{documentation_section(FRAME), resources()};
};

TEST_F(DocumentationPanorama, JoinsTheCroppedSideImagesAndTheCentreWithBlackStripes) {
    auto in = record(make_segment({}, std::nullopt, std::nullopt, std::nullopt), std::nullopt, LEFT, CENTER, RIGHT);
    // The columns that the crop cuts off are white: none may show.
    cv::Mat left = in.camera_left.beautified_image.get();
    cv::Mat right = in.camera_right.beautified_image.get();
    left(cv::Rect(600, 0, 40, H)).setTo(cv::Scalar(255, 255, 255));
    right(cv::Rect(0, 0, 40, H)).setTo(cv::Scalar(255, 255, 255));
    const cv::Mat left_before = left.clone();

    const auto out = documentation(in);
    ASSERT_EQ(out.image.size(), cv::Size(W, H));
    ASSERT_EQ(out.image.type(), CV_8UC3);
    struct Stripe {
        int from, to;
        cv::Vec3b color;
    };
    for (const auto& [from, to, color] : {Stripe{0, 600, {255, 0, 0}}, Stripe{600, 610, {0, 0, 0}},
                                          Stripe{610, 1250, {0, 255, 0}}, Stripe{1250, 1260, {0, 0, 0}},
                                          Stripe{1260, 1860, {0, 0, 255}}}) {
        // Rows away from every text and icon.
        for (const int row : {200, 300}) {
            for (int col = from; col < to; ++col) {
                ASSERT_EQ(out.image.at<cv::Vec3b>(row, col), color) << "row " << row << " column " << col;
            }
        }
    }
    // The camera frames are untouched.
    EXPECT_EQ(image_difference(left, left_before), "");
    EXPECT_NE(out.image.data, left.data);
}

TEST_F(DocumentationPanorama, TimeAndPositionAlwaysStreetAndZonesOnlyWithAStreet) {
    const auto zone_left = make_zone("ts_a1_n", 101, 1, "P1");
    const auto zone_right = make_zone("ts_a1_s", 102, 2, "P2");
    struct Case {
        const char* name;
        SegmentData segment;
        bool street, left, right;
    };
    const Case cases[] = {
        {"nothing", make_segment({}, std::nullopt, std::nullopt, std::nullopt), false, false, false},
        // Zones without a street: no zone texts, no icons.
        {"zones without street", make_segment({}, std::nullopt, zone_left, zone_right), false, false, false},
        {"street only", make_segment({}, make_street(false), std::nullopt, std::nullopt), true, false, false},
        {"left zone", make_segment({}, make_street(false), zone_left, std::nullopt), true, true, false},
        {"right zone", make_segment({}, make_street(false), std::nullopt, zone_right), true, false, true},
        {"both zones", make_segment({}, make_street(true), zone_left, zone_right), true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = documentation(record(c.segment, GpsPosition{14.42, 50.08}));
        const auto& img = out.image;
        ASSERT_FALSE(img.empty());
        EXPECT_GT(yellow_pixels(img, text_region(W - 1050, H - 50)), 50);   // time
        EXPECT_GT(yellow_pixels(img, text_region(W - 1050, H - 100)), 50);  // position
        EXPECT_EQ(yellow_pixels(img, text_region(50, H - 50)) > 50, c.street);
        EXPECT_EQ(yellow_pixels(img, text_region(50, 80)) > 20, c.left);
        EXPECT_EQ(yellow_pixels(img, text_region(50, 130)) > 20, c.left);
        EXPECT_EQ(changed_pixels(img, {255, 50, 40, 40}, GREY) > 100, c.left);
        EXPECT_EQ(yellow_pixels(img, text_region(W - 240, 80)) > 20, c.right);
        EXPECT_EQ(yellow_pixels(img, text_region(W - 240, 130)) > 20, c.right);
        EXPECT_EQ(changed_pixels(img, {W - 335, 50, 40, 40}, GREY) > 100, c.right);
        EXPECT_EQ(out.streetname, c.street ? "Vodickova" : "null");
    }
}

TEST_F(DocumentationPanorama, PositionTextDiffersWithoutAPosition) {
    const auto segment = make_segment({}, std::nullopt, std::nullopt, std::nullopt);
    const auto with = documentation(record(segment, GpsPosition{14.42, 50.08})).image;
    const auto without = documentation(record(segment, std::nullopt)).image;
    // "GPS unavailable" is much shorter than the two coordinates.
    const cv::Rect position_line(W - 1050, H - 140, 1050, 50);
    EXPECT_LT(2 * yellow_pixels(without, position_line), yellow_pixels(with, position_line));
    // The time line is the same.
    const cv::Rect time_line(W - 1050, H - 88, 1050, 48);
    EXPECT_EQ(image_difference(with(time_line), without(time_line)), "");
}

TEST_F(DocumentationPanorama, RecordCarriesNamesQualityAndCopies) {
    std::atomic<int> produced{0};
    documentation.on_frame_produced = [&] { ++produced; };
    const auto in = record(make_segment({}, make_street(false), std::nullopt, std::nullopt), GpsPosition{14.42, 50.08});
    const auto out = documentation(in);
    EXPECT_EQ(produced.load(), 1);
    EXPECT_EQ(out.itick, 5U);
    EXPECT_EQ(out.tick.itick, 17U);
    // 0.9, 0.4 and 0.7: the lowest.
    EXPECT_DOUBLE_EQ(out.image_quality, 0.4);
    EXPECT_EQ(out.record_dir, "/some/where");
    // 2024-05-01T08:00:01.234Z is 10:00:01.234 in Prague: a folder per day,
    // hour and minute, a file per vehicle and instant.
    EXPECT_EQ(out.image_path, "20240501/10/00/test-car_20240501T100001234000000+0200.jpg");
    EXPECT_EQ(out.drive_data.reported_drive->drive_id, 7);
    ASSERT_TRUE(out.gps.position);
    EXPECT_TRUE(out.segment.street_segment);
}

TEST_F(DocumentationPanorama, FileNameFollowsTheLocalTimeAcrossMidnight) {
    auto in = record(make_segment({}, std::nullopt, std::nullopt, std::nullopt), std::nullopt);
    // 2024-12-31T23:59:59.5Z is 00:59:59.5 on 1 January in Prague (+01:00).
    in.tick.sys_time = std::chrono::system_clock::time_point(std::chrono::seconds(1735689599)) +
                       std::chrono::milliseconds(500);
    EXPECT_EQ(documentation(in).image_path, "20250101/00/59/test-car_20250101T005959500000000+0100.jpg");
}

TEST_F(DocumentationPanorama, FramesOfAnotherSizeGiveARecordWithoutImage) {
    LogCapture log;
    std::atomic<int> produced{0};
    documentation.on_frame_produced = [&] { ++produced; };
    auto in = record(make_segment({}, std::nullopt, std::nullopt, std::nullopt), std::nullopt);
    in.camera_left = make_frame(in.tick, cv::Size(320, 240), GREY, GREY);
    const auto out = documentation(in);
    EXPECT_TRUE(out.image.empty());
    EXPECT_EQ(out.itick, 5U);
    EXPECT_EQ(produced.load(), 0);
    const auto errors = log.at_level("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0]["message"].get<std::string>().find("Documentation panorama of tick `17` failed"),
              std::string::npos);
}

struct AngleCase {
    int parking_type;
    bool bidirectional;
    int left;
    int right;
};

TEST_F(DocumentationPanorama, IconAngleByParkingTypeSideAndDirection) {
    for (const auto& c : {AngleCase{1, false, 0, 0}, AngleCase{1, true, 180, 0}, AngleCase{2, false, 90, 270},
                          AngleCase{2, true, 90, 270}, AngleCase{3, false, 45, 315}, AngleCase{3, true, 135, 315}}) {
        EXPECT_EQ(documentation.compute_angle(false, c.parking_type, c.bidirectional), c.left)
            << c.parking_type << " " << c.bidirectional;
        EXPECT_EQ(documentation.compute_angle(true, c.parking_type, c.bidirectional), c.right)
            << c.parking_type << " " << c.bidirectional;
    }
}

TEST_F(DocumentationPanorama, UnknownParkingTypeLogsAndDrawsUnturned) {
    LogCapture log;
    for (const int type : {0, 4, -1}) {
        EXPECT_EQ(documentation.compute_angle(false, type, true), 0);
        EXPECT_EQ(documentation.compute_angle(true, type, false), 0);
    }
    const auto errors = log.at_level("error");
    ASSERT_EQ(errors.size(), 6U);
    EXPECT_EQ(errors[0]["message"], "Incorrect parking type: 0. Must be from [1, 2, 3]");
    EXPECT_EQ(errors[2]["message"], "Incorrect parking type: 4. Must be from [1, 2, 3]");
}

// The drawn icon's pixels on a grey canvas: their bounding box and the rows
// of the dark windows (the windscreen lies towards the car's front).
struct DrawnIcon {
    cv::Rect box;
    double windows_center_y = 0;
    double windows_center_x = 0;
    int unchanged = 0;
};

DrawnIcon draw(const Documentation& documentation, int angle) {
    cv::Mat canvas(100, 100, CV_8UC3, GREY);
    documentation.draw_car(canvas, angle, {30, 30});
    cv::Mat changed;
    cv::inRange(canvas, GREY, GREY, changed);
    cv::bitwise_not(changed, changed);
    std::vector<cv::Point> points;
    cv::findNonZero(changed, points);
    DrawnIcon icon;
    icon.box = cv::boundingRect(points);
    icon.unchanged = 100 * 100 - static_cast<int>(points.size());
    // The window colour of the example icon (60, 40, 20), with its blend.
    cv::Mat windows;
    cv::inRange(canvas, cv::Scalar(30, 20, 5), cv::Scalar(90, 60, 35), windows);
    const auto m = cv::moments(windows, true);
    icon.windows_center_x = m.m10 / m.m00;
    icon.windows_center_y = m.m01 / m.m00;
    return icon;
}

TEST_F(DocumentationPanorama, IconIsTurnedCounterClockwiseAndDrawnOnlyWhereOpaque) {
    const auto upright = draw(documentation, 0);
    const auto turned = draw(documentation, 90);
    const auto reversed = draw(documentation, 180);
    // The example icon is a car seen from above, longer than wide, nose up.
    EXPECT_GT(upright.box.height, upright.box.width + 10);
    EXPECT_GT(turned.box.width, turned.box.height + 10);
    EXPECT_NEAR(reversed.box.height, upright.box.height, 2);
    // Inside the 40 x 40 icon at (30, 30) only; transparent pixels keep the canvas.
    for (const auto& icon : {upright, turned, reversed}) {
        EXPECT_TRUE((icon.box & cv::Rect(30, 30, 40, 40)) == icon.box) << icon.box;
        EXPECT_GT(icon.unchanged, 100 * 100 - 40 * 40);
    }
    // The windscreen (the larger window) pulls the windows' centre to the
    // front: up unturned, left after a quarter turn counter-clockwise, down
    // after a half turn.
    const auto center = [](const cv::Rect& box) { return cv::Point2d(box.x + box.width / 2.0, box.y + box.height / 2.0); };
    EXPECT_LT(upright.windows_center_y, center(upright.box).y - 2);
    EXPECT_LT(turned.windows_center_x, center(turned.box).x - 2);
    EXPECT_NEAR(turned.windows_center_y, center(turned.box).y, 1.5);
    EXPECT_GT(reversed.windows_center_y, center(reversed.box).y + 2);
}

TEST_F(DocumentationPanorama, IconReachingPastTheEdgeIsDrawnInPart) {
    cv::Mat canvas(60, 60, CV_8UC3, GREY);
    documentation.draw_car(canvas, 0, {40, -10});
    EXPECT_GT(changed_pixels(canvas, {40, 0, 20, 30}, GREY), 50);
    EXPECT_EQ(changed_pixels(canvas, {0, 0, 40, 60}, GREY), 0);
}

TEST(Documentation, RefusesAnIconWithoutAlphaAndNamesMissingFiles) {
    TempDir dir;
    cv::imwrite((dir / "opaque.png").string(), cv::Mat(10, 10, CV_8UC3, cv::Scalar(1, 2, 3)));
    auto section = documentation_section(FRAME);
    section["car_icon_path"] = "opaque.png";
    EXPECT_EQ(error_of([&] { Documentation d(section, dir.path()); }),
              "[Documentation] The key `car_icon_path`: The car icon `" + (dir / "opaque.png").string() +
                  "` has no alpha channel.");
    section["car_icon_path"] = "missing.png";
    EXPECT_EQ(error_of([&] { Documentation d(section, dir.path()); }),
              "[Documentation] The key `car_icon_path`: Failed to read image `" + (dir / "missing.png").string() + "`.");
    auto no_font = documentation_section(FRAME);
    no_font["font_path"] = "no-such-font.ttf";
    EXPECT_EQ(error_of([&] { Documentation d(no_font, resources()); }),
              "[Documentation] The key `font_path`: Unable to load the font `" +
                  (resources() / "no-such-font.ttf").string() + "`.");
    auto missing_key = documentation_section(FRAME);
    missing_key.remove("font_outline_weight");
    EXPECT_NE(error_of([&] { Documentation d(missing_key, resources()); }).find("font_outline_weight"),
              std::string::npos);
}

}  // namespace
}  // namespace car::test::documentation
