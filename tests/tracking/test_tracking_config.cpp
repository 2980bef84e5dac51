// The tracking records and the settings of a side's tracks and tracker.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "car/tpu_registry.h"
#include "car/track.h"
#include "car/tracker.h"
#include "support/test_env.h"
#include "tracking_test_support.h"

// A namespace of its own: the test program is a unity build.
namespace car::tracking_config_test {
namespace {

using test::error_of;
using test::TempDir;

// The expected values repeat those of test::track_section(), so a value changed there has to be
// changed here too.
TEST(TrackConfig, ReadsEveryKeyOfTheSection) {
    const TrackConfig cfg(test::track_section());
    EXPECT_EQ(cfg.min_detections, 3);
    EXPECT_EQ(cfg.min_plates, 2U);
    EXPECT_EQ(cfg.max_number_of_plates_to_store, 20);
    EXPECT_DOUBLE_EQ(cfg.min_plate_confidence, 0.5);
    EXPECT_EQ(cfg.evidence_time_gap_ms, std::chrono::milliseconds(200));
    EXPECT_EQ(cfg.position_time_gap_ms, std::chrono::milliseconds(100));
    // cv::Size takes the width first: car_width 40 and car_height 10 give 40 × 10, and swapped
    // keys would fail here.
    EXPECT_EQ(cfg.plate_config.car_size, cv::Size(40, 10));
    EXPECT_EQ(cfg.plate_config.motorbike_size, cv::Size(20, 16));
    // Map equality compares the keys as well as the lengths, so a vehicle type missing from the
    // configuration or added to it fails the test.
    const std::map<DetectionVehicleType, double> lengths{
        {DetectionVehicleType::motorbike, 2.0}, {DetectionVehicleType::car, 4.5}, {DetectionVehicleType::truck, 10.0}};
    EXPECT_EQ(cfg.average_vehicle_length, lengths);
}

TEST(TrackConfig, EveryKeyIsMandatoryAndNamedWhenMissing) {
    std::vector<std::string> keys;
    for (const auto& entry : test::track_section()) keys.push_back(entry.first.as<std::string>());
    // Guards the loop below, which takes its keys from the section itself: a key lost from the
    // section would otherwise go untested unnoticed. The nested plate map counts as one key.
    ASSERT_EQ(keys.size(), 21U);
    // "min_plate_confidence" is read although nothing uses it.
    for (const auto& key : keys) {
        // Parsed afresh for each key. Copies of a YAML::Node share their data, so removals from a
        // shared section would pile up and a later error could name an earlier key.
        YAML::Node section = test::track_section();
        section.remove(key);
        // The braces matter: TrackConfig(section); would declare a variable named section instead
        // of constructing from it.
        const auto error = error_of([&] { TrackConfig{section}; });
        EXPECT_NE(error.find(key), std::string::npos) << key << ": " << error;
    }
    for (const std::string key : {"car_width", "car_height", "motorbike_width", "motorbike_height", "ratio", "weight",
                                  "quantile"}) {
        YAML::Node section = test::track_section();
        // The subscript yields a node that refers to the section's own data, so the removal shows
        // in the section passed on.
        section["plate"].remove(key);
        const auto error = error_of([&] { TrackConfig{section}; });
        EXPECT_NE(error.find(key), std::string::npos) << key << ": " << error;
    }
}

TEST(TrackConfig, SettingsThatLeaveNothingToComputeAreRefusedNamingTheKey) {
    struct Case {
        std::string key;
        bool in_plate;
        double value;
        std::string message;
    };
    const std::vector<Case> cases{
        // A finished track would hand the position module no observation.
        {"max_position_observations", false, 0, "[Track] \"max_position_observations\" must be at least 1, got 0."},
        {"ratio", true, 0, "[Track] \"ratio\" must be above 0, got 0."},
        {"car_width", true, 0, "[Track] \"car_width\" must be at least 1, got 0."},
        {"motorbike_height", true, -2, "[Track] \"motorbike_height\" must be at least 1, got -2."},
    };
    for (const auto& c : cases) {
        // The flag picks the map to write to: ratio goes into the nested plate map,
        // max_position_observations into the section itself. Either way the node shares the
        // section's data, so the assignment reaches it.
        YAML::Node section = test::track_section();
        (c.in_plate ? section["plate"] : section)[c.key] = c.value;
        EXPECT_EQ(error_of([&] { TrackConfig{section}; }), c.message) << c.key;
    }
}

TEST(TrackerConfig, EveryKeyIsMandatory) {
    TempDir dir;
    const YAML::Node position = test::position_section(dir);
    const TpuRegistry registry(YAML::Load("{inference_timeout_ms: 1000, max_units_used: 3}"), true, 0);
    // The baseline: complete sections construct a tracker, so an error in the loops below comes
    // from the removed key.
    EXPECT_EQ(error_of([&] { Tracker(test::tracker_section(), position, dir.path(), RoofPosition::FRONT_LEFT, registry); }),
              "no error");
    for (const std::string key : {"max_noupdate_gap_ms", "moving_speed_m_s", "track", "min_iou", "model_path"}) {
        YAML::Node section = test::tracker_section();
        section.remove(key);
        const auto error =
            error_of([&] { Tracker(section, position, dir.path(), RoofPosition::FRONT_LEFT, registry); });
        // Here some error is enough, whereas the min_iou loop below also wants the key named in
        // it.
        EXPECT_NE(error, "no error") << key;
    }
    for (const std::string key : {"car", "truck", "motorbike"}) {
        YAML::Node section = test::tracker_section();
        section["min_iou"].remove(key);
        const auto error =
            error_of([&] { Tracker(section, position, dir.path(), RoofPosition::FRONT_LEFT, registry); });
        EXPECT_NE(error.find(key), std::string::npos) << key << ": " << error;
    }
}

TEST(TrackingRecords, CopiesShareTheImagePixels) {
    TrackerData vehicle;
    vehicle.vehicle_image = cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(1));
    vehicle.plate_image = cv::Mat(2, 8, CV_8UC1, cv::Scalar::all(2));
    vehicle.evidence_images.push_back({test::frame_at(test::tick_at(1), RoofPosition::FRONT_LEFT), 0.5, box(1, 2, 3, 4)});
    const TrackerData copy = vehicle;
    EXPECT_EQ(copy.vehicle_image.data, vehicle.vehicle_image.data);
    EXPECT_EQ(copy.plate_image.data, vehicle.plate_image.data);
    const EvidenceImage image_copy = vehicle.evidence_images[0];
    EXPECT_EQ(image_copy.camera_data.image.data, vehicle.evidence_images[0].camera_data.image.data);
    // setTo writes into the existing buffer without reallocating, so the 2 the copy was made with
    // reads 7 through the copy as well.
    vehicle.plate_image.setTo(cv::Scalar::all(7));
    EXPECT_EQ(copy.plate_image.at<std::uint8_t>(1, 5), 7);
}

}  // namespace
}  // namespace car::tracking_config_test
