// The recording fixture generator: stamps that survive the recorders'
// codecs, a drive that stays in the fixture road network, a finished folder.
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>
#include <yaml-cpp/yaml.h>

#include "e2e_support.h"
#include "misc.h"
#include "recording_fixture/fixture_route.h"
#include "recording_fixture/frame_stamp.h"
#include "support/test_env.h"

namespace car::test {
namespace {

TEST(FrameStamp, ReadsBackTheNumberFromAreaAndDepthImages) {
    // Covers the ends of the range, a single low bit, and 4095, which is twelve one bits.
    for (const std::uint32_t n : {0U, 1U, 4095U, fixture::MAX_STAMP}) {
        cv::Mat area = fixture::area_frame(RoofPosition::FRONT_LEFT, 7, {640, 480});
        fixture::stamp(area, n);
        EXPECT_EQ(fixture::read_stamp(area), n);
        // A lossy image codec keeps the stamp readable.
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", area, jpeg, {cv::IMWRITE_JPEG_QUALITY, 40});
        EXPECT_EQ(fixture::read_stamp(cv::imdecode(jpeg, cv::IMREAD_COLOR)), n);

        // Depth stamps are checked here without a codec; their way through the video files is
        // covered by WritesAFinishedRecordingOfEveryStream.
        cv::Mat depth = fixture::depth_frame(3, {320, 240}, 0);
        fixture::stamp(depth, n);
        EXPECT_EQ(fixture::read_stamp(depth), n);
    }
    // An even grey image has to read as no stamp at all, not as number 0.
    EXPECT_EQ(fixture::read_stamp(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(128))), std::nullopt);
    // An image too small for the stamp is refused with an exception.
    cv::Mat small(20, 20, CV_8UC3);
    EXPECT_THROW(fixture::stamp(small, 1), std::invalid_argument);
}

TEST(FixtureRoute, StaysOnTheFixtureStreetsInAllowedDirections) {
    const double kPi = std::acos(-1.0);
    // Start of Vodickova eastbound, then the loop n2 → n3 → n2 → n4 → n2.
    const auto start = fixture::route_point(0.0);
    EXPECT_DOUBLE_EQ(start.position.longitude, 14.4200);
    EXPECT_NEAR(start.heading, kPi / 2, 1e-9);
    // Headings are in radians clockwise from north. 336 m is 143 m to n2, 143 m on to n3 and 50 m
    // of the way back, hence west.
    const auto westbound = fixture::route_point(143.0 + 143.0 + 50.0);
    EXPECT_NEAR(westbound.heading, -kPi / 2, 1e-9);
    // 479 m is 143 m to n2, 286 m to n3 and back, then 50 m towards n4, hence north on the
    // longitude of n2.
    const auto northbound = fixture::route_point(143.0 + 286.0 + 50.0);
    EXPECT_NEAR(northbound.heading, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(northbound.position.longitude, 14.4220);
    // Goes far enough to repeat the loop and holds each sampled point to the box around the
    // streets.
    for (double m = 0.0; m < 3000.0; m += 7.0) {
        const auto p = fixture::route_point(m).position;
        EXPECT_GE(p.longitude, 14.4200 - 1e-9);
        EXPECT_LE(p.longitude, 14.4240 + 1e-9);
        EXPECT_GE(p.latitude, 50.0800 - 1e-9);
        EXPECT_LE(p.latitude, 50.0820 + 1e-9);
    }
}

TEST(RecordingFixture, WritesAFinishedRecordingOfEveryStream) {
    TempDir dir;
    generate_recording(dir.path(), 12);
    const auto meta = json_from_file(dir / "meta.json");
    EXPECT_TRUE(meta.contains("terminated_at"));
    EXPECT_EQ(meta.at("version"), "0.14");
    const auto content = read_recording(dir.path());
    EXPECT_EQ(content.ticks.size(), 12U);
    EXPECT_EQ(content.frames.size(), 9U);  // three area videos, three per depth camera
    for (const auto& [video, stamps] : content.frames) {
        // Has to end the test on a wrong count, since back() on an empty list is undefined.
        ASSERT_EQ(stamps.size(), 12U) << video;
        EXPECT_EQ(stamps.back(), 11U) << video;
    }
    const auto last = nlohmann::json::parse(content.gps.back());
    // The twelfth reading lies 11 steps of 0.8 m from the start: 8.8 m at 71,420 m per degree is
    // about 0.000123 degrees of longitude.
    EXPECT_NEAR(last.at("position").at("longitude").get<double>(), 14.4200 + 11 * 0.8 / 71'420.0, 1e-9);
    for (const char* copy : {"calibration-FL.json", "calibration-FR.json", "offsets-FL.yaml", "offsets-FR.yaml"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / copy)) << copy;
    }
}

TEST(ExampleConfiguration, CalibrationAndOffsetFilesOfBothSidesAreReadable) {
    for (const char* side : {"FL", "FR"}) {
        const std::string dir = std::string(CAR_TEST_SOURCE_DIR) + "/config/";
        cv::FileStorage fs(dir + "calibration-" + side + ".json", cv::FileStorage::READ);
        ASSERT_TRUE(fs.isOpened()) << side;
        cv::Mat to_cam3d;
        cv::Mat to_camera;
        fs["camera_to_cam3d"] >> to_cam3d;
        fs["cam3d_to_camera"] >> to_camera;
        // A missing camera_to_cam3d leaves an empty matrix, which stops the test here before the
        // product is computed.
        ASSERT_EQ(to_cam3d.type(), CV_64FC1);
        // The two matrices have to be inverses of each other, so their product may differ from the
        // identity only by rounding.
        EXPECT_LT(cv::norm(to_cam3d * to_camera, cv::Mat::eye(3, 3, CV_64F)), 1e-12) << side;
        const auto offsets = YAML::LoadFile(dir + "offsets-" + side + ".yaml");
        for (const char* key : {"angle_offset_left", "angle_offset_right", "gps_offset_x", "gps_offset_y"}) {
            // The conversion throws for a missing key as well as for a value that is not a number.
            EXPECT_NO_THROW((void)offsets[key].as<double>()) << side << " " << key;
        }
    }
}

TEST(RecordingFixture, RefusesAnEmptyRecording) {
    fixture::FixtureOptions options;
    options.ticks = 0;
    EXPECT_THROW(fixture::write_recording(options), std::invalid_argument);
    // Valid again, so that the second exception can only come from the zero tick period.
    options.ticks = 1;
    options.tick_period = std::chrono::milliseconds(0);
    EXPECT_THROW(fixture::write_recording(options), std::invalid_argument);
}

}  // namespace
}  // namespace car::test
