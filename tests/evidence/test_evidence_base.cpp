// The evidence builders' base: its settings, sample copies, caption cuts and
// boxes, and the parking texts.

#include <fstream>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "car/evidence_vehicle.h"
#include "ensure.h"
#include "evidence_test_support.h"
#include "http/log_capture.h"
#include "support/test_env.h"

namespace car::test::test_evidence_base {

using evidence::evidence_config;
using evidence::unreachable_database;

// Exercises the base through EvidenceVehicle. Each test has its own temporary folder, and the
// builders it makes share that folder.
class EvidenceBaseTest : public ::testing::Test {
protected:
    // The node is passed by value but still refers to the caller's settings, so a test can go on
    // changing `config` and build again from it.
    std::unique_ptr<EvidenceVehicle> builder(YAML::Node config) {
        return std::make_unique<EvidenceVehicle>(config, unreachable_database(), tmp_ / "evidence", tmp_ / "samples",
                                                 "/");
    }
    std::unique_ptr<EvidenceVehicle> builder() { return builder(evidence_config(tmp_.path())); }

    // A small text file holding its own name stands for an archive; copying a sample does not need
    // real archive content.
    std::filesystem::path archive(const std::string& name) {
        const auto path = tmp_ / name;
        std::ofstream(path) << name;
        return path;
    }

    TempDir tmp_;
};

TEST_F(EvidenceBaseTest, SampleIntervalKeepsTheFirstAndEveryNthArchive) {
    for (const int interval : {1, 3}) {
        auto config = evidence_config(tmp_.path());
        config["sample_interval"] = interval;
        // Clears the copies of the previous interval, which would otherwise show up in the listing
        // below.
        std::filesystem::remove_all(tmp_ / "samples");
        // A new builder starts its count again, so archive 0 is the first one for each interval.
        auto evidence = builder(config);
        std::set<std::string> expected;
        for (int i = 0; i < 7; ++i) {
            const std::string name = "a" + std::to_string(interval) + "-" + std::to_string(i) + ".7z";
            evidence->maybe_keep_sample(archive(name));
            // Interval 3 keeps archives 0, 3 and 6 of the seven; interval 1 keeps them all.
            if (i % interval == 0) expected.insert(name);
        }
        EXPECT_EQ(evidence::file_names(tmp_ / "samples"), expected) << "interval " << interval;
    }
}

TEST_F(EvidenceBaseTest, SampleCopyNeverOverwritesAFileOfTheSameName) {
    auto evidence = builder();
    std::filesystem::create_directories(tmp_ / "samples");
    // The interval is 1, so the very first archive is due for copying and meets this file. The
    // copy must throw and leave the older content in place.
    std::ofstream(tmp_ / "samples" / "p.7z") << "older";
    EXPECT_THROW(evidence->maybe_keep_sample(archive("p.7z")), std::filesystem::filesystem_error);
    EXPECT_EQ(read_file(tmp_ / "samples" / "p.7z"), "older");
}

TEST_F(EvidenceBaseTest, SettingsThatCannotWorkAreRefusedAtConstruction) {
    // Every case starts from new settings, so that only the key under test is wrong and the error
    // can come from nothing else.
    auto config = evidence_config(tmp_.path());
    config["sample_interval"] = 0;
    EXPECT_EQ(error_of([&] { builder(config); }), "[EvidenceBase] The key `sample_interval` must be at least 1 (got 0).");
    config = evidence_config(tmp_.path());
    config["plate_min_width"] = 0;
    EXPECT_EQ(error_of([&] { builder(config); }),
              "[EvidenceVehicle] The key `plate_min_width` must be at least 1 (got 0).");
    config = evidence_config(tmp_.path());
    // The key has no default: leaving it out is an error, not an empty text.
    config.remove("null_value");
    EXPECT_THROW(builder(config), YAML::Exception);
    config = evidence_config(tmp_.path());
    // A text that cannot be read as a number fails in the YAML conversion, before any range check.
    config["alpha"] = "dark";
    EXPECT_THROW(builder(config), YAML::Exception);
    config = evidence_config(tmp_.path());
    config["font_path"] = (tmp_ / "no-such-font.ttf").string();
    EXPECT_EQ(error_of([&] { builder(config); }),
              "[EvidenceBase] The key `font_path`: Unable to load the font `" + (tmp_ / "no-such-font.ttf").string() +
                  "`.");
}

TEST_F(EvidenceBaseTest, BackgroundBoxBlendsWithAlphaAndIsClippedToTheImage) {
    struct Case {
        double alpha;
        cv::Rect rect;
        cv::Rect inside;  // the part of rect inside the 100 × 50 image
        int expected;     // the value of a pixel of 200 inside the box
    };
    // A covered pixel becomes 200 × (1 - alpha): 200 for alpha 0, 100 for 0.5 and 0 for 1. The
    // fourth box spans x -5..295 and y 40..70, of which x 0..100 and y 40..50 lie in the image.
    // The last lies wholly outside and must change nothing without throwing.
    for (const Case& c : {Case{0.0, {10, 10, 20, 20}, {10, 10, 20, 20}, 200}, Case{1.0, {10, 10, 20, 20}, {10, 10, 20, 20}, 0},
                          Case{0.5, {10, 10, 20, 20}, {10, 10, 20, 20}, 100},
                          Case{0.5, {-5, 40, 300, 30}, {0, 40, 100, 10}, 100},
                          Case{0.5, {200, 200, 10, 10}, {}, 200}}) {
        auto config = evidence_config(tmp_.path());
        config["alpha"] = c.alpha;
        auto evidence = builder(config);
        cv::Mat img(50, 100, CV_8UC3, cv::Scalar(200, 200, 200));
        EXPECT_NO_THROW(evidence->draw_bg_rect(img, c.rect));
        for (int y = 0; y < img.rows; ++y) {
            for (int x = 0; x < img.cols; ++x) {
                // cv::Rect::contains leaves out the right and bottom edges: for {10, 10, 20, 20}
                // pixel 29 is inside and pixel 30 is not. An empty rect contains no pixel.
                const int want = c.inside.contains({x, y}) ? c.expected : 200;
                // ASSERT stops at the first wrong pixel instead of reporting up to 5000 of them.
                ASSERT_EQ(img.at<cv::Vec3b>(y, x)[1], want) << "alpha " << c.alpha << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(EvidenceBaseTest, TextOriginOutsideTheImageIsMovedInside) {
    auto evidence = builder();
    cv::Mat img(40, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    // Below the last row: drawn at the bottom edge instead of nowhere.
    evidence->draw_text(img, "GPS 50.080000N", {5, 400}, 20, {255, 255, 255, 0});
    // countNonZero accepts one channel only, so the image is viewed as a single-channel one three
    // times as wide.
    EXPECT_GT(cv::countNonZero(img.reshape(1)), 0);
    cv::Mat left(40, 200, CV_8UC3, cv::Scalar(0, 0, 0));
    evidence->draw_text(left, "GPS", {-500, 30}, 20, {255, 255, 255, 0});
    EXPECT_GT(cv::countNonZero(left.reshape(1)), 0);
}

TEST_F(EvidenceBaseTest, CaptionCutAndBoxWidth) {
    auto config = evidence_config(tmp_.path());
    config["crop_top"] = 100;
    config["crop_bottom"] = 50;
    auto evidence = builder(config);
    const cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat cut = evidence->crop_for_caption(frame);
    // 1080 - 100 - 50 = 930 rows; the width is untouched.
    EXPECT_EQ(cut.rows, 930);
    EXPECT_EQ(cut.cols, 1920);
    EXPECT_EQ(cut.data, frame.ptr(100));  // a view, not a copy
    EXPECT_EQ(evidence->caption_box_width(1920), 1900);
    try {
        // 100 rows are used up by the top cut alone, so the first check refuses the image.
        evidence->crop_for_caption(cv::Mat(100, 10, CV_8UC3));
        FAIL() << "an image of crop_top rows was cut";
    } catch (const ensure_error& e) {
        EXPECT_NE(std::string(e.what()).find("`image.rows > crop_top_`"), std::string::npos) << e.what();
    }
    try {
        // 150 rows pass the first check, but the top cut leaves 50, which is not more than
        // crop_bottom. The second check therefore sees the rows that remain, not the original
        // height.
        evidence->crop_for_caption(cv::Mat(150, 10, CV_8UC3));
        FAIL() << "an image of crop_top + crop_bottom rows was cut";
    } catch (const ensure_error& e) {
        EXPECT_NE(std::string(e.what()).find("`image.rows > crop_bottom_`"), std::string::npos) << e.what();
    }

    config["crop_top"] = 0;
    config["crop_bottom"] = 0;
    config["rect_length"] = 640;
    auto uncut = builder(config);
    // Without cuts a single row is enough, as 1 > 0 holds for both checks.
    EXPECT_EQ(uncut->crop_for_caption(cv::Mat(1, 10, CV_8UC3)).rows, 1);
    EXPECT_EQ(uncut->caption_box_width(1920), 640);
}

TEST_F(EvidenceBaseTest, ParkingSideAndParkingTypeTexts) {
    // Created before the calls below, so that the errors they log are captured.
    LogCapture logs;
    auto evidence = builder();
    EXPECT_EQ(evidence->camera_position_to_str(RoofPosition::FRONT_LEFT), "Left");
    EXPECT_EQ(evidence->camera_position_to_str(RoofPosition::FRONT_RIGHT), "Right");
    // An evidence photo needs a side of the car. The centre has none and the rear cameras are not
    // accepted, so these throw rather than fall back to a text.
    for (const auto position : {RoofPosition::FRONT_CENTER, RoofPosition::REAR_LEFT, RoofPosition::REAR_RIGHT}) {
        EXPECT_EQ(error_of([&] { evidence->camera_position_to_str(position); }),
                  "Incorrect camera position. Must be front_left or front_right.");
    }
    // Types 0 and 4 are out of range: unlike a wrong camera position they do not throw, but give
    // "Longitudinal" and log an error. The map runs in key order, so the error for 0 is logged
    // before the one for 4.
    const std::map<int, std::string> texts{{0, "Longitudinal"}, {1, "Longitudinal"}, {2, "Perpendicular"},
                                           {3, "Diagonal"},     {4, "Longitudinal"}};
    for (const auto& [type, text] : texts) EXPECT_EQ(evidence->parking_type_to_str(type), text) << type;
    std::vector<std::string> errors;
    for (const auto& line : logs.at_level("error")) errors.push_back(line.value("message", ""));
    EXPECT_EQ(errors, (std::vector<std::string>{"Incorrect parking type: 0. Must be from [1, 2, 3]",
                                                "Incorrect parking type: 4. Must be from [1, 2, 3]"}));
    // The position is given longitude first, but the caption prints latitude first, each with six
    // decimals, then "patrol_car_id".
    EXPECT_EQ(evidence->gps_caption({14.42, 50.08}), "GPS 50.080000N 14.420000E, CAR7");
}

}  // namespace car::test::test_evidence_base
