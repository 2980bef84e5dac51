// One vehicle's track: its update and validity rules, the plate choice, the
// evidence windows and position observations, the plate image and the
// finished vehicle.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "car/position_module.h"
#include "car/track.h"
#include "ensure.h"
#include "http/log_capture.h"
#include "support/test_env.h"
#include "tracking_test_support.h"

// A namespace of its own: the test program is a unity build.
namespace car::track_test {
namespace {

using test::error_of;
using test::observation_at;
using test::reading;
using test::vehicle;

const box kVehicle(100, 100, 300, 300);
const box kPlate(230, 170, 250, 230);

class TrackTest : public ::testing::Test {
protected:
    TrackTest() : position_module(test::position_section(dir), RoofPosition::FRONT_LEFT) {}

    std::shared_ptr<const TrackConfig> config(const YAML::Node& section = test::track_section()) {
        return std::make_shared<const TrackConfig>(section);
    }

    Track make(std::uint64_t itick = 0, infer_fn_t infer_fn = std::nullopt,
               std::shared_ptr<const TrackConfig> cfg = nullptr, const RawDetection& detection = vehicle(kVehicle),
               std::optional<GpsPosition> patrol = test::kStart) {
        return Track(observation_at(itick, detection, RoofPosition::FRONT_LEFT, patrol), RoofPosition::FRONT_LEFT,
                     boost::uuids::random_generator()(), std::move(infer_fn), cfg ? cfg : config());
    }

    // The next frame of the track: a vehicle observation and, when given, a reading.
    static void frame(Track& track, std::uint64_t itick, const std::optional<PlateDetection>& plate,
                      const RawDetection& detection = vehicle(kVehicle),
                      std::optional<GpsPosition> patrol = test::kStart, double quality = 1.0) {
        track.make_older();
        track.update_vehicle(observation_at(itick, detection, RoofPosition::FRONT_LEFT, patrol, quality));
        if (plate) track.update_plate(*plate);
    }

    // A track read as texts[i] with confidences[i] in frame i.
    Track read_as(const std::vector<std::string>& texts, const std::vector<float>& confidences) {
        Track track = make(0);
        track.update_plate(reading(kPlate, texts[0], confidences[0]));
        for (std::size_t i = 1; i < texts.size(); ++i)
            frame(track, i, reading(kPlate, texts[i], confidences[i]));
        return track;
    }

    test::TempDir dir;
    PositionModule position_module;
};

TEST_F(TrackTest, ANewTrackTakesAPlateInItsFirstFrameButOnlyOnePerFrame) {
    Track track = make();
    EXPECT_TRUE(track.vehicle_was_updated());
    EXPECT_EQ(track.plate_not_updated_for(), 1);
    track.update_plate(reading(kPlate, "1A23456", 0.9f));
    EXPECT_EQ(track.plate_not_updated_for(), 0);
    const auto second = error_of([&] { track.update_plate(reading(kPlate, "1A23456", 0.9f)); });
    EXPECT_NE(second.find("`plate_not_updated_for_ > 0`"), std::string::npos) << second;
    const auto again = error_of([&] { track.update_vehicle(observation_at(0, vehicle(kVehicle))); });
    EXPECT_NE(again.find("`!vehicle_was_updated_`"), std::string::npos) << again;

    track.make_older();
    EXPECT_FALSE(track.vehicle_was_updated());
    EXPECT_EQ(track.plate_not_updated_for(), 1);
    track.make_older();
    EXPECT_EQ(track.plate_not_updated_for(), 2);
}

TEST_F(TrackTest, ValidityNeedsObservationsReadingsAndAPatrolCarPosition) {
    struct Case {
        int frames;
        int plates;
        bool position;
        std::string message;  // empty: valid
    };
    const std::vector<Case> cases{
        {2, 2, true, "Discarding track. Not enough vehicle detections: 2"},
        {3, 1, true, "Discarding track. Not enough plate detections: 1"},
        {3, 3, false, "Discarding track. No patrol car position"},
        {3, 2, true, ""},
    };
    for (const auto& c : cases) {
        const std::optional<GpsPosition> patrol = c.position ? std::optional(test::kStart) : std::nullopt;
        Track track = make(0, std::nullopt, nullptr, vehicle(kVehicle), patrol);
        track.update_plate(reading(kPlate, "1A23456", 0.9f));
        for (int i = 1; i < c.frames; ++i) {
            std::optional<PlateDetection> plate;
            if (i < c.plates) plate = reading(kPlate, "1A23456", 0.9f);
            frame(track, static_cast<std::uint64_t>(i), plate, vehicle(kVehicle), patrol);
        }
        const test::LogCapture log;
        EXPECT_EQ(track.is_valid(), c.message.empty()) << c.message;
        EXPECT_EQ(track.aggregate(position_module).has_value(), c.message.empty()) << c.message;
        if (!c.message.empty()) {
            const auto lines = log.at_level("debug");
            ASSERT_FALSE(lines.empty()) << c.message;
            EXPECT_EQ(lines.front()["message"], c.message);
        }
    }
}

TEST_F(TrackTest, FramesWithoutAPositionAddWindowsButNoObservations) {
    Track track = make(0, std::nullopt, nullptr, vehicle(kVehicle), std::nullopt);
    track.update_plate(reading(kPlate, "1A23456", 0.9f));
    frame(track, 3, reading(kPlate, "1A23456", 0.9f), vehicle(kVehicle), std::nullopt);
    EXPECT_EQ(track.best_detection_confidence(), 0.f);
    EXPECT_EQ(track.evidence_windows(), 2U);
    EXPECT_EQ(track.position_observations(), 0U);
}

TEST_F(TrackTest, ThePlateTextIsChosenByScoreEditDistanceAndCount) {
    struct Case {
        std::vector<std::string> texts;
        std::vector<float> confidences;
        std::string winner;
        float confidence;
    };
    const std::vector<Case> cases{
        // Scores 1.2 and 0.6 at edit distance 1: the higher score wins although read less often.
        {{"1A23458", "1A23456", "1A23458", "1A23456", "1A23458"}, {0.5f, 0.9f, 0.5f, 0.9f, 0.5f}, "1A23456", 0.9f},
        // Six characters: 2.4 / 16 = 0.15 against 0.6 at edit distance 2; the more frequent text wins.
        {{"ABC123", "ABC123", "ABD1234", "ABC123", "ABC123"}, {0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, "ABC123", 0.9f},
        // Readings at 0.3 or below score nothing but count.
        {{"1AB2345", "9XY2388", "9XY2388", "9XY2388"}, {0.5f, 0.3f, 0.2f, 0.3f}, "9XY2388", 0.3f},
        // The reported confidence is the highest stored reading of the winner.
        {{"5B12345", "5B12345", "5B12345"}, {0.6f, 0.95f, 0.7f}, "5B12345", 0.95f},
    };
    for (const auto& c : cases) {
        const Track track = read_as(c.texts, c.confidences);
        const auto vehicle = track.aggregate(position_module);
        ASSERT_TRUE(vehicle) << c.winner;
        EXPECT_EQ(vehicle->plate_detection.value, c.winner);
        EXPECT_FLOAT_EQ(vehicle->plate_detection.confidence, c.confidence) << c.winner;
    }
}

TEST_F(TrackTest, AFrameGoesOnceNoKeptReadingHasItsText) {
    // Read differently in every frame, as by a plate reader that guesses: the
    // track keeps the last 20 readings (the suite's setting) and the pictures
    // of their texts only, not one frame per frame it saw.
    const auto text = [](int i) { return "1A" + std::to_string(10000 + i); };
    VehicleFrameData first = observation_at(0, vehicle(kVehicle));
    const cv::Mat first_image = first.camera_window.current.image;
    Track track(std::move(first), RoofPosition::FRONT_LEFT, boost::uuids::random_generator()(), std::nullopt, config());
    track.update_plate(reading(kPlate, text(0), 0.9f));
    ASSERT_GT(first_image.u->refcount, 1);
    for (int i = 1; i < 60; ++i) frame(track, static_cast<std::uint64_t>(i), reading(kPlate, text(i), 0.9f));
    // Only this test holds the first frame now.
    EXPECT_EQ(first_image.u->refcount, 1);
    // The kept texts still have their pictures: the finished vehicle reads as one of them.
    const auto vehicle = track.aggregate(position_module);
    ASSERT_TRUE(vehicle);
    EXPECT_GE(vehicle->plate_detection.value, text(40));
}

TEST_F(TrackTest, ThePlateOfABestPictureKeepsItsBoxAndQuality) {
    Track track = make(0);
    track.update_plate(reading(box(230, 170, 250, 230), "1A23456", 0.8f, 0.3));
    frame(track, 1, reading(box(231, 171, 251, 231), "1A23456", 0.7f, 0.6));
    frame(track, 2, reading(box(232, 172, 252, 232), "1A23456", 0.9f, 0.4));
    const auto vehicle = track.aggregate(position_module);
    ASSERT_TRUE(vehicle);
    EXPECT_EQ(vehicle->plate_detection.bbox.left(), 171);
    EXPECT_DOUBLE_EQ(vehicle->plate_detection.quality, 0.6);
    EXPECT_FLOAT_EQ(vehicle->plate_detection.confidence, 0.9f);
}

TEST_F(TrackTest, TimeGapsAreStrict) {
    // Evidence windows need more than 200 ms, position observations more than 100 ms.
    Track track = make(0);
    track.update_plate(reading(kPlate, "1A23456", 0.9f));
    EXPECT_EQ(track.evidence_windows(), 1U);
    EXPECT_EQ(track.position_observations(), 1U);
    frame(track, 1, reading(kPlate, "1A23456", 0.9f));
    EXPECT_EQ(track.position_observations(), 1U);
    frame(track, 2, reading(kPlate, "1A23456", 0.9f));
    EXPECT_EQ(track.evidence_windows(), 1U);
    EXPECT_EQ(track.position_observations(), 2U);
    frame(track, 3, reading(kPlate, "1A23456", 0.9f));
    EXPECT_EQ(track.evidence_windows(), 2U);
    // Frames without a reading change neither.
    frame(track, 9, std::nullopt);
    EXPECT_EQ(track.evidence_windows(), 2U);
    EXPECT_EQ(track.position_observations(), 2U);
}

// The itick of every evidence image of a finished track.
std::vector<std::uint64_t> evidence_ticks(const TrackerData& vehicle) {
    std::vector<std::uint64_t> ticks;
    for (const auto& image : vehicle.evidence_images) ticks.push_back(image.camera_data.tick.itick);
    return ticks;
}

TEST_F(TrackTest, AFullWindowSetDropsTheLowestAndTheGapRestartsFromAnyNewWindow) {
    Track track = make(0);
    track.update_plate(reading(kPlate, "1A23456", 0.9f));
    frame(track, 3, reading(kPlate, "1A23456", 0.9f));
    frame(track, 6, reading(kPlate, "1A23456", 0.9f));
    // Less confident than all three: inserted and dropped at once.
    frame(track, 9, reading(kPlate, "1A23456", 0.9f), vehicle(kVehicle), test::kStart, 0.2);
    EXPECT_EQ(track.evidence_windows(), 3U);
    // Exactly the gap after that window: none taken.
    frame(track, 11, reading(kPlate, "1A23456", 0.95f));
    // After it: the new window replaces the lowest (the first of the equal ones).
    frame(track, 12, reading(kPlate, "1A23456", 0.92f));
    const auto vehicle = track.aggregate(position_module);
    ASSERT_TRUE(vehicle);
    // Windows of ticks 3, 6, 12 and the best frame 11, which no window holds;
    // the earliest brings its frame before, the latest its frame after.
    EXPECT_EQ(evidence_ticks(*vehicle), (std::vector<std::uint64_t>{1029, 3, 6, 11, 12, 1121}));
    EXPECT_DOUBLE_EQ(vehicle->evidence_images[0].quality, vehicle->evidence_images[1].quality * 0.5);
    for (const auto& image : vehicle->evidence_images) EXPECT_EQ(image.bbox.left(), kVehicle.left());
}

TEST_F(TrackTest, TheBestFrameIsAddedOnceWhenNoWindowHoldsIt) {
    {
        // Tick 1 is the best frame but falls inside the evidence gap.
        Track track = make(0);
        track.update_plate(reading(kPlate, "1A23456", 0.5f));
        frame(track, 1, reading(kPlate, "1A23456", 0.95f));
        frame(track, 2, std::nullopt);
        const auto vehicle = track.aggregate(position_module);
        ASSERT_TRUE(vehicle);
        EXPECT_EQ(evidence_ticks(*vehicle), (std::vector<std::uint64_t>{999, 0, 1, 1011}));
        EXPECT_EQ(vehicle->tick.itick, 1U);
    }
    {
        // The best frame has its own window: it is there once.
        Track track = make(0);
        track.update_plate(reading(kPlate, "1A23456", 0.95f));
        frame(track, 1, reading(kPlate, "1A23456", 0.5f));
        frame(track, 2, std::nullopt);
        const auto vehicle = track.aggregate(position_module);
        ASSERT_TRUE(vehicle);
        EXPECT_EQ(evidence_ticks(*vehicle), (std::vector<std::uint64_t>{999, 0, 1001}));
        EXPECT_EQ(vehicle->tick.itick, 0U);
    }
}

TEST_F(TrackTest, EqualConfidenceMovesTheBestFrameToTheNewerOne) {
    Track track = make(0);
    track.update_plate(reading(kPlate, "1A23456", 0.9f));
    frame(track, 5, reading(kPlate, "1A23456", 0.9f));
    frame(track, 6, std::nullopt);
    const auto vehicle = track.aggregate(position_module);
    ASSERT_TRUE(vehicle);
    EXPECT_EQ(vehicle->tick.itick, 5U);
    EXPECT_EQ(vehicle->fps_data.tick.itick, 5U);
    EXPECT_EQ(vehicle->patrol_segment_data.tick.itick, 5U);
}

TEST_F(TrackTest, TheVehicleTypeAndHeadingComeFromTheSummedTypes) {
    // Equal front and rear sums: rear probability 0.5 counts as rear.
    Track track = make(0, std::nullopt, nullptr, vehicle(kVehicle, DetectionType::car_front, 0.9f, 0.5f));
    // A plate (without width) in the middle of the box, away from the image edges.
    track.update_plate(reading(box(230, 200, 250, 200), "1A23456", 0.9f));
    frame(track, 1, reading(box(230, 200, 250, 200), "1A23456", 0.9f),
          vehicle(kVehicle, DetectionType::car_rear, 0.9f, 0.5f));
    frame(track, 2, std::nullopt, vehicle(kVehicle, DetectionType::car_front, 0.9f, 0.1f));
    frame(track, 3, std::nullopt, vehicle(kVehicle, DetectionType::car_rear, 0.9f, 0.1f));
    const auto vehicle = track.aggregate(position_module);
    ASSERT_TRUE(vehicle);
    // On equal sums the smaller type.
    EXPECT_EQ(vehicle->vehicle_detection.type, DetectionType::car_front);
    // Seen from the rear on the left: 315 degrees; the left camera looks at 270.
    EXPECT_NEAR(vehicle->camera_vehicle_angle_diff, 45.0, 1e-9);
    EXPECT_EQ(vehicle->parked_position.relative_heading_deg, 315);
}

TEST_F(TrackTest, AVehicleBoxWithoutWidthGivesNoPlatePosition) {
    Track track = make(0, std::nullopt, nullptr, vehicle(box(100, 200, 300, 200)));
    track.update_plate(reading(box(230, 200, 250, 200), "1A23456", 0.9f));
    EXPECT_EQ(track.orientation().x_min_ratio(), 1.0);
    EXPECT_EQ(track.orientation().x_max_ratio(), 0.0);
    EXPECT_EQ(track.orientation().get_orientation_deg(1.0), 0.0);
}

TEST_F(TrackTest, PlatesNearTheImageEdgeGiveNoPlatePosition) {
    // "orientation_padding" is 10: a plate whose left edge is at 10 is too close.
    Track track = make(0, std::nullopt, nullptr, vehicle(box(100, 0, 300, 200)));
    track.update_plate(reading(box(230, 10, 250, 60), "1A23456", 0.9f));
    EXPECT_EQ(track.orientation().x_min_ratio(), 1.0);
    frame(track, 1, reading(box(230, 11, 250, 61), "1A23456", 0.9f), vehicle(box(100, 0, 300, 200)));
    EXPECT_DOUBLE_EQ(track.orientation().x_min_ratio(), 11.0 / 200.0);
    EXPECT_DOUBLE_EQ(track.orientation().x_max_ratio(), 61.0 / 200.0);
}

TEST_F(TrackTest, TheVehicleImageIsAPaddedViewOfTheEnhancedFrame) {
    for (const bool from_plate : {false, true}) {
        YAML::Node section = test::track_section();
        section["vehicle_from_plate"] = from_plate;
        Track track = make(0, std::nullopt, config(section), vehicle(box(5, 600, 300, 638)));
        track.update_plate(reading(box(230, 610, 250, 630), "1A23456", 0.9f));
        frame(track, 1, reading(box(230, 610, 250, 630), "1A23456", 0.9f), vehicle(box(5, 600, 300, 638)));
        frame(track, 2, std::nullopt, vehicle(box(5, 600, 300, 638)));
        const auto vehicle = track.aggregate(position_module);
        ASSERT_TRUE(vehicle);
        // Padding 10, clipped at the top and at the configured width of 640.
        const cv::Size expected = from_plate ? cv::Size(40, 40) : cv::Size(50, 315);
        EXPECT_EQ(vehicle->vehicle_image.size(), expected) << from_plate;
        cv::Size whole;
        cv::Point offset;
        vehicle->vehicle_image.locateROI(whole, offset);
        EXPECT_EQ(whole, test::kFrameSize);
        EXPECT_EQ(offset, from_plate ? cv::Point(600, 220) : cv::Point(590, 0)) << from_plate;
    }
}

TEST(PlateContrast, EachPixelFollowsTheCurveAroundTheSplitBrightness) {
    // Two rows of ten; column 0 is left of the split range (width / 10).
    const std::vector<int> row = {0, 10, 20, 30, 40, 50, 60, 70, 80, 250};
    cv::Mat plate(2, 10, CV_8UC1);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 10; ++c) plate.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(row[c]);
    // Mean 61, 18 values, quantile 0.5: rank lround(61 * 9 / 255) = 2 of
    // 10, 10, 20, 20, ...: the split is 20.
    for (const double weight : {0.0, 1.0, 2.0}) {
        const cv::Mat out = plate_contrast(plate, weight, 0.5);
        ASSERT_EQ(out.size(), plate.size());
        ASSERT_EQ(out.type(), CV_8UC1);
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 10; ++c) {
                const double b = row[c];
                const double expected = std::min(255.0, std::round(b * std::pow(1.0 + (b - 20.0) / 255.0, weight)));
                EXPECT_EQ(out.at<std::uint8_t>(r, c), expected) << "weight " << weight << " value " << b;
            }
        }
    }
}

TEST(PlateContrast, TheSplitRankIsHeldInsideAnAllWhitePlate) {
    // Mean 255 and quantile 1 reach one past the last value.
    const cv::Mat white(10, 40, CV_8UC1, cv::Scalar(255));
    const cv::Mat out = plate_contrast(white, 3.0, 1.0);
    EXPECT_EQ(cv::countNonZero(out != 255), 0);
    const cv::Mat dark(10, 40, CV_8UC1, cv::Scalar(0));
    EXPECT_EQ(cv::countNonZero(plate_contrast(dark, 2.0, 0.0)), 0);
}

// A corner model that answers with the given values and records its input shape.
infer_fn_t corner_model(std::vector<float> corners, std::vector<std::int64_t>* input_shape = nullptr) {
    return [corners, input_shape](nuvex::tensor_dict_t inputs) {
        if (input_shape) *input_shape = inputs.at("serving_default_input_1:0").shape();
        nuvex::tensor_dict_t outputs;
        outputs.emplace("StatefulPartitionedCall:0",
                        nuvex::tensor(corners, {1, static_cast<std::int64_t>(corners.size())}));
        return outputs;
    };
}

TEST_F(TrackTest, ThePlateImageIsStraightenedToThePlateSizeOfTheVehicleType) {
    std::vector<std::int64_t> shape;
    for (const auto type : {DetectionType::car_rear, DetectionType::motorbike}) {
        Track track = make(0, corner_model({0.f, 0.f, 1.f, 0.f, 1.f, 1.f, 0.f, 1.f}, &shape), nullptr,
                           vehicle(kVehicle, type));
        track.update_plate(reading(kPlate, "1A23456", 0.9f));
        frame(track, 1, reading(kPlate, "1A23456", 0.9f), vehicle(kVehicle, type));
        frame(track, 2, std::nullopt, vehicle(kVehicle, type));
        const auto vehicle = track.aggregate(position_module);
        ASSERT_TRUE(vehicle);
        EXPECT_EQ(vehicle->plate_image.type(), CV_8UC1);
        EXPECT_EQ(vehicle->plate_image.size(), type == DetectionType::motorbike ? cv::Size(20, 16) : cv::Size(40, 10));
        EXPECT_EQ(shape, (std::vector<std::int64_t>{1, 100, 160, 1}));
    }
}

TEST_F(TrackTest, WithoutAModelThePlateImageIsTheGreyCrop) {
    Track track = make(0);
    track.update_plate(reading(kPlate, "1A23456", 0.9f));
    frame(track, 1, reading(kPlate, "1A23456", 0.9f));
    frame(track, 2, std::nullopt);
    const auto vehicle = track.aggregate(position_module);
    ASSERT_TRUE(vehicle);
    EXPECT_EQ(vehicle->plate_image.type(), CV_8UC1);
    // The plate box padded by 4 (68 × 28), widened to the ratio 4.
    EXPECT_EQ(vehicle->plate_image.size(), cv::Size(112, 28));
}

TEST_F(TrackTest, CornerOutputsOfTheWrongSizeOrNotFiniteAreRefused) {
    struct Case {
        std::vector<float> corners;
        std::string message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases{
        {{0.f, 0.f, 1.f, 0.f, 1.f, 1.f}, "[Track] The plate-corner model gave 6 corner values instead of 8."},
        {{0.f, 0.f, 1.f, 0.f, 1.f, 1.f, 0.f, 1.f, 0.f, 0.f},
         "[Track] The plate-corner model gave 10 corner values instead of 8."},
        {{0.f, 0.f, nan, 0.f, 1.f, 1.f, 0.f, 1.f},
         "[Track] The plate-corner model gave corners that are not finite: [0, 0, nan, 0, 1, 1, 0, 1]."},
    };
    for (const auto& c : cases) {
        Track track = make(0, corner_model(c.corners));
        track.update_plate(reading(kPlate, "1A23456", 0.9f));
        frame(track, 1, reading(kPlate, "1A23456", 0.9f));
        frame(track, 2, std::nullopt);
        EXPECT_EQ(error_of([&] { track.aggregate(position_module); }), c.message);
    }
}

TEST_F(TrackTest, TheParkedPositionIsAskedWithTheTracksObservations) {
    Track track = make(0);
    track.update_plate(reading(kPlate, "1A23456", 0.9f));
    frame(track, 2, reading(kPlate, "1A23456", 0.9f));
    frame(track, 4, reading(kPlate, "1A23456", 0.9f));
    const auto vehicle = track.aggregate(position_module);
    ASSERT_TRUE(vehicle);
    // 5 m to the near side, plus half of 4.5 m for a plate in the middle half;
    // to the left of a car heading north (the box's middle at 200 of 640).
    const double bearing = -120.0 + 60.0 * 200.0 / 640.0;
    const GpsPosition expected = direct(test::kStart, bearing, 5.0 + 4.5 / 2.0);
    EXPECT_NEAR(distance(vehicle->parked_position.center, expected), 0.0, 1e-6);
    EXPECT_DOUBLE_EQ(vehicle->parked_position.speed_m_s, 0.0);
    EXPECT_TRUE(vehicle->patrol_position.position);
}

}  // namespace
}  // namespace car::track_test
