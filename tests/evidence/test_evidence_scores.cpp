// The parked vehicle condensed from its track and its aggregated score.

#include <cmath>

#include <gtest/gtest.h>

#include "car/evidence_vehicle.h"
#include "ensure.h"
#include "evidence_test_support.h"
#include "http/log_capture.h"
#include "support/test_env.h"

namespace car::test::test_evidence_scores {

using evidence::evidence_config;
using evidence::unreachable_database;

// Checks the two steps that turn a tracked vehicle into a number: make_parked_vehicle condenses a
// track into one record of confidences, and aggregated_score multiplies those confidences, first
// putting weak ones through conf_scaling. The score function is fed hand-set confidences, then
// records condensed from a real track, so a bad ratio from the first step would show up as NaN in
// the second. The database given to the builder is unreachable, so condensing and type naming have
// to work without a lookup.
TEST(EvidenceScores, ConfidenceScalingFallsSteeplyBelowItsThreshold) {
    EXPECT_DOUBLE_EQ(conf_scaling(0.9, 0.5), 0.9);
    EXPECT_DOUBLE_EQ(conf_scaling(0.5, 0.5), 0.5);
    // Below the threshold t the value c becomes c^10 / t^9: 0.4^10 / 0.5^9 = 0.0001048576 /
    // 0.001953125 = 0.0536870912. At c = t this equals t, so the curve has no jump there.
    EXPECT_NEAR(conf_scaling(0.4, 0.5), 0.0536870912, 1e-12);
    EXPECT_NEAR(conf_scaling(0.6, 0.65), std::pow(0.6, 10) / std::pow(0.65, 9), 1e-15);
    EXPECT_NEAR(conf_scaling(0.6, 0.65), 0.2919, 1e-4);
    // A zero threshold would divide by zero in the scaled branch; a value at or above it comes
    // back unchanged.
    EXPECT_DOUBLE_EQ(conf_scaling(1.0, 0.0), 1.0);
}

struct ScoreCase {
    double detection;
    double position;
    double plate;
    double ratio;
    double expected;
};

// The rows start from 0.9 * 0.8 * 0.7 * 1.0 = 0.504, then push one factor at a time below its
// threshold: 0.65 for the plate, 0.5 for the detection, 0.05 for the position. The last row shows
// that a zero ratio wipes out the whole score.
TEST(EvidenceScores, AggregatedScoreTable) {
    const TrackerData track = evidence::vehicle(1);
    for (const ScoreCase& c : {ScoreCase{0.9, 0.8, 0.7, 1.0, 0.504},
                               ScoreCase{0.9, 0.8, 0.6, 1.0, 0.9 * 0.8 * std::pow(0.6, 10) / std::pow(0.65, 9)},
                               ScoreCase{0.4, 0.8, 0.7, 1.0, 0.0536870912 * 0.8 * 0.7},
                               ScoreCase{0.9, 0.04, 0.7, 1.0, 0.9 * std::pow(0.04, 10) / std::pow(0.05, 9) * 0.7},
                               ScoreCase{0.9, 0.8, 0.7, 0.0, 0.0}}) {
        VehicleDetectionData parked;
        parked.detection_confidence = c.detection;
        parked.position_confidences.final = c.position;
        parked.plate_confidence = c.plate;
        parked.plate_ratio_confidence = c.ratio;
        const AggregatedScore score = aggregated_score(track, parked);
        EXPECT_NEAR(score.score, c.expected, 1e-12) << c.detection << " " << c.position << " " << c.plate;
        EXPECT_EQ(score.version, 1);
        EXPECT_FALSE(std::isnan(score.score));
    }
}

TEST(EvidenceScores, DayAndNightScoreAlikeAndATrackWithoutImagesFails) {
    TrackerData track = evidence::vehicle(1);
    VehicleDetectionData parked;
    // Below the detection threshold of 0.5 on purpose, so the scaled branch runs and a threshold
    // that depended on the camera mode would change the result.
    parked.detection_confidence = 0.45;
    parked.position_confidences.final = 0.8;
    parked.plate_confidence = 0.9;
    parked.plate_ratio_confidence = 0.5;
    const double day = aggregated_score(track, parked).score;
    track.evidence_images.front().camera_data.meta.camera_mode = CameraMode::NIGHT;
    EXPECT_DOUBLE_EQ(aggregated_score(track, parked).score, day);
    track.evidence_images.clear();
    EXPECT_THROW(aggregated_score(track, parked), ensure_error);
}

TEST(EvidenceScores, ParkedVehicleIsCondensedFromTheTrack) {
    TempDir tmp;
    EvidenceVehicle evidence(evidence_config(tmp.path()), unreachable_database(), tmp / "ev", tmp / "s", "/");
    struct PlateCase {
        box plate;
        double ratio;
    };
    // The ratios fit the fourth number over the third: 60/30 = 2 gives 0.66 and 100/25 = 4 gives
    // 1.0. A zero third number still gives 1.0, a zero fourth gives 0.0, and 0/0 has to end as 0.0
    // instead of NaN.
    for (const PlateCase& c : {PlateCase{box(0, 0, 30, 60), 0.66}, PlateCase{box(0, 0, 25, 100), 1.0},
                               PlateCase{box(0, 0, 0, 50), 1.0}, PlateCase{box(0, 0, 30, 0), 0.0},
                               PlateCase{box(0, 0, 0, 0), 0.0}}) {
        TrackerData track = evidence::vehicle(2);
        track.plate_detection.bbox = c.plate;
        const VehicleDetectionData parked = evidence.make_parked_vehicle(track);
        EXPECT_NEAR(parked.plate_ratio_confidence, c.ratio, 1e-12) << c.plate.width() << "x" << c.plate.height();
        EXPECT_FALSE(std::isnan(aggregated_score(track, parked).score));
    }
    const TrackerData track = evidence::vehicle(2);
    const VehicleDetectionData parked = evidence.make_parked_vehicle(track);
    EXPECT_EQ(parked.id, track.id);
    EXPECT_EQ(parked.vehicle_type, "Car");
    // The track's confidence is a float; widened it is about 0.89999998, so an exact comparison
    // with the double 0.9 would fail.
    EXPECT_EQ(parked.detection_confidence, static_cast<double>(0.9f));
    EXPECT_EQ(parked.plate, "1AB2345");
    EXPECT_EQ(parked.best_detection_image_name, "CAR7_FL-P_20240506T070809123456789+0200.jpg");
    EXPECT_EQ(parked.front_center.longitude, 14.4211);
    EXPECT_EQ(parked.rear_center.longitude, 14.4209);
    EXPECT_EQ(parked.position_confidences.final, 0.8);
}

TEST(EvidenceScores, DetectionTypesAndTheirVehicleKind) {
    TempDir tmp;
    LogCapture logs;
    EvidenceVehicle evidence(evidence_config(tmp.path()), unreachable_database(), tmp / "ev", tmp / "s", "/");
    EXPECT_EQ(evidence.detection_type_to_str(DetectionType::car_front), "Car");
    EXPECT_EQ(evidence.detection_type_to_str(DetectionType::car_rear), "Car");
    EXPECT_EQ(evidence.detection_type_to_str(DetectionType::truck_front), "Truck");
    EXPECT_EQ(evidence.detection_type_to_str(DetectionType::truck_rear), "Truck");
    EXPECT_EQ(evidence.detection_type_to_str(DetectionType::motorbike), "Motorbike");
    // Checked before the plate case, so the single error counted below can come from that call
    // alone.
    EXPECT_TRUE(logs.at_level("error").empty());
    EXPECT_EQ(evidence.detection_type_to_str(DetectionType::plate), "Unknown");
    EXPECT_EQ(logs.at_level("error").size(), 1U);
}

}  // namespace car::test::test_evidence_scores
