// The position module: the depth sampling range and median, the distance
// confidences, the cross-traffic cut of the speed estimate, the clustering
// threshold, a known displacement giving a known speed, the construction
// checks, and positions from the example calibration that land in the
// fixture street's parking areas (checked in PostGIS).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <pqxx/pqxx>
#include <yaml-cpp/yaml.h>

#include "car/position_module.h"
#include "ensure.h"
#include "http/log_capture.h"
#include "misc.h"
#include "support/test_env.h"
#include "tracking_test_support.h"

// A namespace of its own: the test program is a unity build.
namespace car::position_module_test {
namespace {

using namespace std::chrono_literals;

// Vehicle box of the 640 × 480 test camera; the depth camera sees it as
// rows and columns 10 to 30, and its distance crop is rows and columns 13 to 27.
const box kVehicle(100, 100, 300, 300);
const box kCrop(13, 13, 27, 27);
const box kCentredPlate(230, 170, 250, 230);

PositionInputData observation(const cv::Mat& range, std::optional<box> plate = kCentredPlate,
                              const box& vehicle = kVehicle) {
    const TickerData tick = test::tick_at(1);
    GpsData gps;
    gps.tick = tick;
    gps.position = test::kStart;
    gps.confidence = 0.9;
    return {gps, Cam3dData{RoofPosition::FRONT_LEFT, range, range.clone(), range.clone(), tick}, vehicle, plate, 0.8,
            tick};
}

// A depth image of zeros (no measurement) with the given values written
// row by row into the vehicle's distance crop.
cv::Mat range_with(const std::vector<std::uint16_t>& values) {
    cv::Mat range(test::kDepthSize, CV_16UC1, cv::Scalar(0));
    std::size_t i = 0;
    for (int r = kCrop.top(); r < kCrop.bottom() && i < values.size(); ++r)
        for (int c = kCrop.left(); c < kCrop.right() && i < values.size(); ++c)
            range.at<std::uint16_t>(r, c) = values[i++];
    return range;
}

class PositionModuleTest : public ::testing::Test {
protected:
    YAML::Node section() const {
        YAML::Node s = test::position_section(dir);
        s["average_car_distance_m"] = 7.5;
        return s;
    }
    test::TempDir dir;
};

TEST_F(PositionModuleTest, TheNearSideIsTheUpperMedianOfTheRangesStrictlyBetween1And15Metres) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> values;
        double distance_m;
        double confidence;
    };
    const std::vector<Case> cases = {
        {"four values, the upper middle one", {2000, 3000, 4000, 5000}, 4.0, 0.04},
        {"1000 and 15000 are no measurement", {1000, 15000, 2000, 3000, 4000}, 7.5, 0.0},
        {"1001 and 14999 are", {1001, 14999, 2000, 3000}, 3.0, 0.04},
        {"an odd count, the middle one", {9000, 2000, 6000, 3000, 5000}, 5.0, 0.05},
        {"beyond the full-confidence distance", {11000, 11000, 11000, 11000}, 11.0, 0.2},
        {"at the full-confidence distance", {10000, 10000, 10000, 10000}, 10.0, 0.04},
        {"beyond the speed-estimate distance", {12001, 12001, 12001, 12001}, 12.001, 0.0},
        {"at the speed-estimate distance", {12000, 12000, 12000, 12000}, 12.0, 0.2},
    };
    const PositionModule module(section(), RoofPosition::FRONT_LEFT);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A vehicle length of 0 leaves the near-side distance.
        const auto [distance, confidence] = module.car_to_car_distance(observation(range_with(c.values)), 0.0);
        EXPECT_NEAR(distance, c.distance_m, 1e-9);
        EXPECT_NEAR(confidence, c.confidence, 1e-9);
    }
}

TEST_F(PositionModuleTest, ManyPixelsGiveConfidenceOne) {
    YAML::Node s = section();
    s["stereo_non_zero_conf"] = 3;
    const PositionModule module(s, RoofPosition::FRONT_LEFT);
    const cv::Mat range(test::kDepthSize, CV_16UC1, cv::Scalar(4000));
    const auto [distance, confidence] = module.car_to_car_distance(observation(range), 0.0);
    EXPECT_DOUBLE_EQ(distance, 4.0);
    EXPECT_DOUBLE_EQ(confidence, 1.0);
}

TEST_F(PositionModuleTest, ABoxOutsideTheDepthViewFallsBackToTheAverageDistance) {
    test::LogCapture log;
    const PositionModule module(section(), RoofPosition::FRONT_LEFT);
    const cv::Mat range(test::kDepthSize, CV_16UC1, cv::Scalar(4000));
    // Columns 700 .. 900 map beyond the depth image's 64 columns.
    const auto [distance, confidence] =
        module.car_to_car_distance(observation(range, box(100, 700, 200, 760), box(100, 700, 300, 900)), 0.0);
    EXPECT_DOUBLE_EQ(distance, 7.5);
    EXPECT_DOUBLE_EQ(confidence, 0.0);
    bool logged = false;
    for (const auto& line : log.at_level("debug")) logged |= line["message"] == "Could not fit vehicle bbox to stereo fov.";
    EXPECT_TRUE(logged);
}

TEST_F(PositionModuleTest, ThePlatesPlaceInTheBoxAddsAQuarterToHalfTheVehicleLength) {
    const PositionModule module(section(), RoofPosition::FRONT_LEFT);
    const cv::Mat range(test::kDepthSize, CV_16UC1, cv::Scalar(4000));
    // The middle half of the vehicle box is columns 150 .. 250.
    struct Case {
        box plate;
        double distance_m;
    };
    for (const Case c : {Case{kCentredPlate, 4.0 + 2.0}, Case{box(230, 100, 250, 140), 4.0 + 1.0},
                         Case{box(230, 130, 250, 170), 4.0 + 1.0 + 1.0 * 20 / 40}}) {
        SCOPED_TRACE(c.plate.left());
        EXPECT_NEAR(module.car_to_car_distance(observation(range, c.plate), 4.0).first, c.distance_m, 1e-6);
    }
}

// A position `north` and `east` metres from the start, at tick itick.
PositionModule::SinglePosition position_at(double north, double east, std::uint64_t itick, double relative = 0.5,
                                           double final = 0.5) {
    const GpsPosition p = direct(direct(test::kStart, 0.0, north), 90.0, east);
    PositionModule::SinglePosition s;
    s.longitude = p.longitude;
    s.latitude = p.latitude;
    s.confidences = {relative, 1.0, final};
    s.tick = test::tick_at(itick);
    return s;
}

// The positions are placed with the spherical direct formula and measured
// with the ellipsoidal distance: speeds agree to within 0.5 %.
constexpr double kSpeedTolerance = 0.005;

TEST_F(PositionModuleTest, AKnownDisplacementGivesAKnownSpeed) {
    const PositionModule module(section(), RoofPosition::FRONT_LEFT);
    // Ticks are 100 ms apart: 3 m east and 4 m north in 1 s.
    EXPECT_NEAR(module.speed({position_at(0, 0, 10), position_at(4, 3, 20)}, 0, 0.0), 5.0, 5.0 * kSpeedTolerance);
    // Two steps of 5 m in 200 ms each, with a position of zero final
    // confidence between them that is left out: 25 m/s.
    EXPECT_NEAR(module.speed({position_at(0, 0, 1), position_at(50, 50, 2, 0.5, 0.0), position_at(4, 3, 3),
                              position_at(8, 6, 5)},
                             0, 0.0),
                25.0, 25.0 * kSpeedTolerance);
    // Velocities are averaged before their length is taken: opposite steps cancel.
    EXPECT_NEAR(module.speed({position_at(0, 0, 1), position_at(10, 0, 11), position_at(0, 0, 21)}, 0, 0.0), 0.0, 1e-6);
    // One position gives no speed.
    EXPECT_EQ(module.speed({position_at(0, 0, 1)}, 0, 0.0), 0.0);
    // Positions out of tick order break an invariant.
    EXPECT_THROW(module.speed({position_at(0, 0, 2), position_at(1, 0, 1)}, 0, 0.0), ensure_error);
}

TEST_F(PositionModuleTest, AMovingPatrolCarGetsNoSpeedForAVehicleStandingAcrossIt) {
    const PositionModule module(section(), RoofPosition::FRONT_LEFT);
    const std::vector<PositionModule::SinglePosition> moved = {position_at(0, 0, 10), position_at(4, 3, 20)};
    struct Case {
        int heading;
        double patrol_speed;
        bool estimated;
    };
    // "patrol_is_moving_speed_m_s" is 2.
    for (const Case c : {Case{45, 5.0, true}, Case{46, 5.0, false}, Case{90, 5.0, false}, Case{134, 5.0, false},
                         Case{135, 5.0, true}, Case{225, 5.0, true}, Case{226, 5.0, false}, Case{314, 5.0, false},
                         Case{315, 5.0, true}, Case{90, 2.0, true}, Case{90, 2.001, false}, Case{0, 5.0, true}}) {
        SCOPED_TRACE(testing::Message() << c.heading << " at " << c.patrol_speed);
        EXPECT_NEAR(module.speed(moved, c.heading, c.patrol_speed), c.estimated ? 5.0 : 0.0, 5.0 * kSpeedTolerance);
    }
}

TEST_F(PositionModuleTest, PositionsWithinTheClusteringDistanceFormOneCluster) {
    const PositionModule module(section(), RoofPosition::FRONT_LEFT);  // "clustering_distance" 3 m
    const auto sizes = [&](const std::vector<PositionModule::SinglePosition>& positions) {
        const auto cluster = module.compute_largest_cluster(positions);
        std::vector<std::uint64_t> ticks;
        for (const auto& p : cluster.positions_in_largest_cluster) ticks.push_back(p.tick.itick);
        return std::pair(ticks, cluster.positions_outside_largest_cluster_cnt);
    };
    using Ticks = std::vector<std::uint64_t>;
    // A chain of steps of 2.99 m links all.
    EXPECT_EQ(sizes({position_at(0, 0, 1), position_at(2.99, 0, 2), position_at(5.98, 0, 3)}), std::pair(Ticks{1, 2, 3}, 0));
    // A step of 3.01 m separates; the larger group wins.
    EXPECT_EQ(sizes({position_at(0, 0, 1), position_at(3.01, 0, 2), position_at(5.5, 0, 3)}), std::pair(Ticks{2, 3}, 1));
    // Equal groups: the one holding the earliest kept position.
    EXPECT_EQ(sizes({position_at(20, 0, 1), position_at(0, 0, 2), position_at(0, 1, 3), position_at(20, 1, 4)}),
              std::pair(Ticks{1, 4}, 2));
    EXPECT_EQ(sizes({position_at(20, 0, 1, 0.0), position_at(0, 0, 2), position_at(0, 1, 3), position_at(20, 1, 4)}),
              std::pair(Ticks{2, 3}, 1));
    // Without a relative confidence every position is in, none outside.
    EXPECT_EQ(sizes({position_at(0, 0, 1, 0.0), position_at(50, 0, 2, 0.0)}), std::pair(Ticks{1, 2}, 0));
}

TEST_F(PositionModuleTest, TheFinalConfidenceFallsWithSpeedAndScatter) {
    const PositionModule module(section(), RoofPosition::FRONT_LEFT);
    const cv::Mat range(test::kDepthSize, CV_16UC1, cv::Scalar(4000));
    // One observation: no speed, its own final confidence.
    PositionInputData one = observation(range);
    const auto single = module.single_position(one, 0, 4.0);
    const ParkedPositionData alone = module({one}, 0, 0.0, 4.0);
    EXPECT_EQ(alone.speed_m_s, 0.0);
    EXPECT_DOUBLE_EQ(alone.confidences.final, single.confidences.final);
    EXPECT_DOUBLE_EQ(single.confidences.final, 1.0 * 0.9 * 0.8);

    // Two observations 1 s apart, the patrol car (and so the vehicle seen at
    // the same range) 20 m further north: 20 m/s, the
    // "max_speed_scale_conf_m_s", gives final confidence 0.
    PositionInputData later = observation(range);
    later.tick = test::tick_at(11);
    later.patrol_car.position = direct(test::kStart, 0.0, 20.0);
    YAML::Node s = section();
    s["clustering_distance"] = 100.0;
    const PositionModule wide(s, RoofPosition::FRONT_LEFT);
    const ParkedPositionData moving = wide({one, later}, 0, 0.0, 4.0);
    EXPECT_NEAR(moving.speed_m_s, 20.0, 20.0 * kSpeedTolerance);
    EXPECT_NEAR(moving.confidences.final, 0.0, 1e-6);

    // Two clusters of one: the kept one is scattered, (1 / 2)² of its final.
    const ParkedPositionData scattered = module({one, later}, 0, 0.0, 4.0);
    EXPECT_NEAR(scattered.confidences.final, single.confidences.final / 4.0, 1e-9);
    EXPECT_THROW(module({}, 0, 0.0, 4.0), ensure_error);
}

TEST_F(PositionModuleTest, FrontAndBackLieHalfALengthAlongAndAgainstTheHeading) {
    const PositionModule module(section(), RoofPosition::FRONT_LEFT);
    const cv::Mat range(test::kDepthSize, CV_16UC1, cv::Scalar(4000));
    PositionInputData input = observation(range);
    const ParkedPositionData parked = module({input}, 270, 0.0, 4.0);  // patrol car heads north
    EXPECT_EQ(parked.relative_heading_deg, 270);
    const GpsPosition west = direct(parked.center, 270.0, 2.0);
    const GpsPosition east = direct(parked.center, 90.0, 2.0);
    EXPECT_LT(distance(parked.front, west), 1e-6);
    EXPECT_LT(distance(parked.back, east), 1e-6);
}

TEST_F(PositionModuleTest, AnEmptyDepthImageOrAMissingPlateOrPositionIsRefused) {
    const PositionModule module(section(), RoofPosition::FRONT_LEFT);
    const cv::Mat range(test::kDepthSize, CV_16UC1, cv::Scalar(4000));
    EXPECT_EQ(test::error_of([&] { module.single_position(observation(cv::Mat()), 0, 4.0); }),
              "Cannot compute car position. Depth image is empty");
    EXPECT_THROW(module.single_position(observation(range, std::nullopt), 0, 4.0), ensure_error);
    PositionInputData no_position = observation(range);
    no_position.patrol_car.position.reset();
    EXPECT_THROW(module.single_position(no_position, 0, 4.0), ensure_error);
    // A range image smaller than the configured depth size.
    EXPECT_THROW(module.single_position(observation(cv::Mat(10, 10, CV_16UC1, cv::Scalar(4000))), 0, 4.0),
                 std::runtime_error);
}

// A replayed reading may carry a heading, position or confidence that is
// not a number (a null in the recording): such an observation is left out of
// its vehicle with a warning, and the vehicle is located from the others.
TEST_F(PositionModuleTest, ObservationsWithAPatrolCarReadingThatIsNotFiniteAreLeftOut) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const PositionModule module(section(), RoofPosition::FRONT_LEFT);
    const cv::Mat range(test::kDepthSize, CV_16UC1, cv::Scalar(4000));
    PositionInputData good = observation(range);
    good.tick = test::tick_at(11);
    const ParkedPositionData expected = module({good}, 90, 0.0, 4.0);
    const boost::uuids::uuid track_id = boost::uuids::string_generator()("0f8fad5b-d9cb-469f-a165-70867728950e");

    struct Case {
        const char* name;
        void (*spoil)(GpsData&);
        const char* what;
    };
    const std::vector<Case> cases = {
        {"heading not a number", [](GpsData& g) { g.heading = nan; }, "heading"},
        {"heading infinite", [](GpsData& g) { g.heading = inf; }, "heading"},
        {"longitude not a number", [](GpsData& g) { g.position->longitude = nan; }, "position"},
        {"latitude infinite", [](GpsData& g) { g.position->latitude = -inf; }, "position"},
        {"confidence not a number", [](GpsData& g) { g.confidence = nan; }, "confidence"},
        {"confidence infinite", [](GpsData& g) { g.confidence = inf; }, "confidence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // The spoilt observation comes first in tick order, where it would
        // otherwise win every tie.
        PositionInputData bad = observation(range);
        c.spoil(bad.patrol_car);
        const ParkedPositionData parked = module({bad, good}, 90, 0.0, 4.0, track_id);
        EXPECT_EQ(parked.center.longitude, expected.center.longitude);
        EXPECT_EQ(parked.center.latitude, expected.center.latitude);
        EXPECT_EQ(parked.front.longitude, expected.front.longitude);
        EXPECT_EQ(parked.back.latitude, expected.back.latitude);
        EXPECT_EQ(parked.speed_m_s, 0.0);
        EXPECT_DOUBLE_EQ(parked.confidences.final, expected.confidences.final);
        EXPECT_DOUBLE_EQ(parked.confidences.absolute, expected.confidences.absolute);
        const auto warnings = log.at_level("warning");
        ASSERT_EQ(warnings.size(), 1U);
        EXPECT_EQ(warnings[0]["module"], "PositionModule");
        EXPECT_EQ(warnings[0]["request_id"], boost::uuids::to_string(track_id));
        const std::string message = warnings[0]["message"];
        EXPECT_NE(message.find(c.what), std::string::npos) << message;

        // Nothing left to locate the vehicle from: an error of that vehicle
        // alone, not a broken invariant.
        try {
            module({bad}, 90, 0.0, 4.0);
            ADD_FAILURE() << "a vehicle without a usable observation was located";
        } catch (const ensure_error& e) {
            ADD_FAILURE() << "broken invariant: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("No observation"), std::string::npos) << e.what();
        }
    }
}

TEST_F(PositionModuleTest, SettingsThatLeaveNothingToComputeAreRefusedNamingTheKey) {
    struct Case {
        const char* key;
        YAML::Node value;
    };
    for (const auto& c : {Case{"max_distance_for_speed_estimate_m_", YAML::Node(9.99)},
                          Case{"min_range_pixels", YAML::Node(0)}, Case{"stereo_non_zero_conf", YAML::Node(0)},
                          Case{"camera_width", YAML::Node(0)}, Case{"max_speed_scale_conf_m_s", YAML::Node(0.0)}}) {
        SCOPED_TRACE(c.key);
        YAML::Node s = section();
        s[c.key] = c.value;
        const std::string error = test::error_of([&] { PositionModule(s, RoofPosition::FRONT_LEFT); });
        EXPECT_NE(error.find(std::string("\"") + c.key + "\""), std::string::npos) << error;
    }
    EXPECT_THROW(PositionModule(section(), RoofPosition::FRONT_CENTER), ensure_error);
    for (const char* key : {"clustering_distance", "calibration_file", "offset_file", "cam3d_height"}) {
        SCOPED_TRACE(key);
        YAML::Node s = section();
        s.remove(key);
        EXPECT_THROW(PositionModule(s, RoofPosition::FRONT_LEFT), YAML::Exception);
    }
}

TEST_F(PositionModuleTest, ACalibrationFileWithoutBothMatricesIsRefusedNamingTheKey) {
    struct Case {
        const char* name;
        cv::Mat camera_to_cam3d;
        cv::Mat cam3d_to_camera;
    };
    const std::vector<Case> cases = {
        {"without the inverse", test::scale_matrix(0.1), cv::Mat()},
        {"without the forward matrix", cv::Mat(), test::scale_matrix(10.0)},
        {"a 2x3 matrix", cv::Mat::eye(2, 3, CV_64F), test::scale_matrix(10.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_calibration(dir / "broken-FL.json", c.camera_to_cam3d, c.cam3d_to_camera);
        YAML::Node s = section();
        s["calibration_file"] = (dir / "broken-@SIDE@.json").string();
        const std::string error = test::error_of([&] { PositionModule(s, RoofPosition::FRONT_LEFT); });
        EXPECT_NE(error.find("\"calibration_file\""), std::string::npos) << error;
    }
    // A damaged shape is refused before a matrix of it is made: OpenCV reads
    // a shape that is not a number as 2^31 - 1 rows (48 GiB of doubles).
    const std::string good = R"({"type_id": "opencv-matrix", "rows": 3, "cols": 3, "dt": "d",
                                "data": [1, 0, 0, 0, 1, 0, 0, 0, 1]})";
    for (const std::string shape : {R"("rows": [], "cols": 3)", R"("rows": 3, "cols": "3")",
                                    R"("rows": 2147483647, "cols": 3)", R"("cols": 3)"}) {
        SCOPED_TRACE(shape);
        std::ofstream(dir / "broken-FL.json")
            << R"({"camera_to_cam3d": )" << good << R"(, "cam3d_to_camera": {"type_id": "opencv-matrix", )" << shape
            << R"(, "dt": "d", "data": [1, 0, 0, 0, 1, 0, 0, 0, 1]}})";
        YAML::Node s = section();
        s["calibration_file"] = (dir / "broken-@SIDE@.json").string();
        const std::string error = test::error_of([&] { PositionModule(s, RoofPosition::FRONT_LEFT); });
        EXPECT_NE(error.find("\"calibration_file\""), std::string::npos) << error;
    }
    YAML::Node missing = section();
    missing["calibration_file"] = (dir / "missing-@SIDE@.json").string();
    EXPECT_NE(test::error_of([&] { PositionModule(missing, RoofPosition::FRONT_LEFT); }).find("\"calibration_file\""),
              std::string::npos);
    YAML::Node no_offsets = section();
    std::ofstream(dir / "partial-FR.yaml") << "angle_offset_left: 60.0\nangle_offset_right: 120.0\ngps_offset_x: 0.0\n";
    no_offsets["offset_file"] = (dir / "partial-@SIDE@.yaml").string();
    EXPECT_NE(test::error_of([&] { PositionModule(no_offsets, RoofPosition::FRONT_RIGHT); }).find("partial-FR.yaml"),
              std::string::npos);
}

// The example files of the repository, on the example camera sizes: a patrol
// car driving east along the fixture street "Vodickova" (ss_a1) sees vehicles
// in its parking areas: north of the line on the left, south on the right.
TEST(PositionModuleOnTheFixtureStreet, PositionsFromTheExampleCalibrationLandInTheParkingAreas) {
    YAML::Node s = YAML::Load(R"(
average_car_distance_m: 4.0
min_confidence: 0.2
max_distance_m: 10.0
max_distance_for_speed_estimate_m_: 12.0
patrol_is_moving_speed_m_s: 2.0
max_speed_scale_conf_m_s: 20.0
min_range_pixels: 100
stereo_non_zero_conf: 1000
bbox_dilution: 5
front_rear_threshold: 0.5
clustering_distance: 1.5
camera_width: 1920
cam3d_width: 640
cam3d_height: 480
)");
    s["calibration_file"] = std::string(CAR_TEST_SOURCE_DIR) + "/config/calibration-@SIDE@.json";
    s["offset_file"] = std::string(CAR_TEST_SOURCE_DIR) + "/config/offsets-@SIDE@.yaml";

    pqxx::connection connection(test::database_url());
    struct Case {
        RoofPosition side;
        std::uint16_t range_mm;
        const char* parking_area;
    };
    // A car 4.5 m long with its plate in the middle of its box: the centre is
    // the near side plus half the length, 3.75 to 8.25 m from the line.
    for (const Case c : {Case{RoofPosition::FRONT_LEFT, 1500, "ts_a1_n"}, Case{RoofPosition::FRONT_LEFT, 6000, "ts_a1_n"},
                         Case{RoofPosition::FRONT_RIGHT, 1500, "ts_a1_s"}, Case{RoofPosition::FRONT_RIGHT, 3000, "ts_a1_s"}}) {
        SCOPED_TRACE(testing::Message() << c.side << " at " << c.range_mm);
        const PositionModule module(s, c.side);
        const TickerData tick = test::tick_at(1);
        GpsData gps;
        gps.tick = tick;
        gps.position = GpsPosition{14.421, 50.08};
        gps.heading = M_PI / 2;  // east
        gps.confidence = 0.9;
        const cv::Mat range(480, 640, CV_16UC1, cv::Scalar(c.range_mm));
        // A vehicle in the middle of the frame.
        const PositionInputData input{gps, Cam3dData{c.side, range, range, range, tick}, box(400, 760, 800, 1160),
                                      box(650, 900, 700, 1020), 1.0, tick};
        const ParkedPositionData parked = module({input}, 90, 0.0, 4.5);

        pqxx::work tx(connection);
        const pqxx::result result = tx.exec_params(
            "SELECT t.technical_segment_id, ST_Distance(s.geom::geography, p.g::geography) "
            "FROM (SELECT ST_SetSRID(ST_MakePoint($1::float8, $2::float8), 4326) AS g) p "
            "JOIN \"Road Net\".street_segments s ON s.street_segment_id = 'ss_a1' "
            "LEFT JOIN \"Road Net\".technical_segments t ON ST_Contains(t.geom, p.g)",
            parked.center.longitude, parked.center.latitude);
        ASSERT_EQ(result.size(), 1U);
        const auto row = result[0];
        EXPECT_EQ(row[0].is_null() ? std::string("none") : row[0].as<std::string>(), c.parking_area);
        // Within 5 cm of the distance from the line that the depth gives.
        EXPECT_NEAR(row[1].as<double>(), c.range_mm / 1000.0 + 4.5 / 2, 0.05);
    }
}

}  // namespace
}  // namespace car::position_module_test
