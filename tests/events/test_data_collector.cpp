// The truck-image collector: which frames it saves per side, its memories of
// time and position per side, the image limit, and a failed write that is
// neither counted nor remembered.
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "../documentation/documentation_test_support.h"
#include "car/camera_enhancer.h"
#include "car/data_collector.h"
#include "car/detector.h"
#include "car/gps_base.h"
#include "cv_utils.h"
#include "misc.h"
#include "support/test_env.h"

namespace car::test::test_data_collector {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

YAML::Node collector_section(bool use, int max_images, int min_time_s, double min_distance_m) {
    YAML::Node section;
    section["use"] = use;
    section["max_images"] = max_images;
    section["min_time_s"] = min_time_s;
    section["min_distance_m"] = min_distance_m;
    return section;
}

DetectorData detections(RoofPosition side, std::vector<DetectionType> types) {
    DetectorData data;
    data.position = side;
    for (const auto type : types) data.detections.push_back(RawDetection{box(1, 1, 5, 5), 0.9f, 0.9f, type});
    return data;
}

// One tick at steady_ms with the given detections on each side, the car at
// latitude 50 + north_m / 111 km.
DataCollector::InputTuple truck_tick(std::int64_t steady_ms, std::vector<DetectionType> left,
                                     std::vector<DetectionType> right, std::optional<double> north_m = 0.0) {
    const TickerData tick = make_tick(1, steady_ms);
    auto left_frame = make_frame(tick, cv::Size(16, 12), cv::Scalar(10, 20, 30), cv::Scalar(200, 200, 200));
    auto right_frame = make_frame(tick, cv::Size(16, 12), cv::Scalar(30, 20, 10), cv::Scalar(200, 200, 200));
    left_frame.meta.camera_mode = CameraMode::NIGHT;
    left_frame.meta.position = RoofPosition::FRONT_LEFT;
    right_frame.meta.position = RoofPosition::FRONT_RIGHT;
    std::optional<GpsPosition> position;
    if (north_m) position = GpsPosition{14.42, 50.0 + *north_m / 111'000.0};
    return {left_frame, detections(RoofPosition::FRONT_LEFT, left), right_frame,
            detections(RoofPosition::FRONT_RIGHT, right), make_gps(tick, position, 5.0)};
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

using DT = DetectionType;

class DataCollectorTest : public testing::Test {
protected:
    TempDir temp;
    std::filesystem::path dir = temp / "data-collector" / "test-car";
};

TEST_F(DataCollectorTest, ConstructionCreatesTheFolderEvenWhenOff) {
    DataCollector collector(collector_section(false, 10, 5, 20.0), dir, "user");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    collector(truck_tick(0, {DT::truck_rear}, {DT::truck_rear}));
    EXPECT_EQ(collector.collected(), 0);
    EXPECT_TRUE(files_in(dir).empty());
}

TEST_F(DataCollectorTest, FirstTruckOfEachSideIsSavedAtOnceAsItsRawFrame) {
    DataCollector collector(collector_section(true, 10, 5, 20.0), dir, "user");
    const auto in = truck_tick(1000, {DT::car_front, DT::truck_front, DT::truck_rear}, {DT::truck_front});
    collector(in);
    EXPECT_EQ(collector.collected(), 2);
    const std::string time = to_iso_local_tz<std::chrono::milliseconds>(std::get<0>(in).tick.sys_time);
    EXPECT_THAT(files_in(dir), UnorderedElementsAre("user_FL_night_truck_rear_" + time + ".jpg",
                                                    "user_FR_day_truck_front_" + time + ".jpg"));
    const cv::Mat saved = cv_imread(dir / ("user_FL_night_truck_rear_" + time + ".jpg"));
    EXPECT_NEAR(cv_mean(saved)[0], 10.0, 3.0);  // the raw image, not the enhanced one
}

TEST_F(DataCollectorTest, SideMemoriesOfTimeAndDistance) {
    // Each row: a tick (ms, left, right, metres north) and the images written by then.
    struct Step {
        std::int64_t ms;
        std::vector<DT> left;
        std::vector<DT> right;
        double north_m;
        int collected;
    };
    const std::vector<Step> steps{
        {0, {DT::truck_rear}, {}, 0.0, 1},               // left saved; right has no truck
        {1000, {DT::truck_rear}, {DT::truck_rear}, 30.0, 2},  // left too soon; right judged against start
        {6000, {DT::truck_rear}, {DT::truck_rear}, 40.0, 3},  // left: 6 s and 40 m; right: only 10 m
        {12000, {DT::truck_rear}, {DT::truck_rear}, 40.0, 3}, // nobody moved
        {13000, {DT::car_rear}, {DT::truck_rear}, 60.0, 4},   // right: 12 s and 30 m; left no truck
        {14000, {DT::truck_rear}, {DT::truck_rear}, 65.0, 5}, // left: 8 s and 25 m since its last
    };
    DataCollector collector(collector_section(true, 100, 5, 20.0), dir, "user");
    for (const auto& step : steps) {
        collector(truck_tick(step.ms, step.left, step.right, step.north_m));
        EXPECT_EQ(collector.collected(), step.collected) << "at " << step.ms << " ms";
    }
}

TEST_F(DataCollectorTest, TimeGapMustBeStrictlyLonger) {
    DataCollector collector(collector_section(true, 100, 2, 1.0), dir, "user");
    collector(truck_tick(0, {DT::truck_front}, {}, 0.0));
    collector(truck_tick(2000, {DT::truck_front}, {}, 50.0));
    EXPECT_EQ(collector.collected(), 1);
    collector(truck_tick(2001, {DT::truck_front}, {}, 100.0));
    EXPECT_EQ(collector.collected(), 2);
}

TEST_F(DataCollectorTest, LimitIsCheckedOncePerTick) {
    DataCollector collector(collector_section(true, 3, 0, 1.0), dir, "user");
    collector(truck_tick(0, {DT::truck_rear}, {DT::truck_rear}, 0.0));
    EXPECT_EQ(collector.collected(), 2);
    // One below the limit: both sides still write.
    collector(truck_tick(2000, {DT::truck_rear}, {DT::truck_rear}, 100.0));
    EXPECT_EQ(collector.collected(), 4);
    collector(truck_tick(4000, {DT::truck_rear}, {DT::truck_rear}, 200.0));
    EXPECT_EQ(collector.collected(), 4);
    EXPECT_EQ(files_in(dir).size(), 4u);
}

TEST_F(DataCollectorTest, ReadingWithoutPositionBlocksBothSides) {
    DataCollector collector(collector_section(true, 10, 5, 20.0), dir, "user");
    collector(truck_tick(0, {DT::truck_rear}, {DT::truck_rear}, std::nullopt));
    EXPECT_EQ(collector.collected(), 0);
    EXPECT_TRUE(files_in(dir).empty());
}

TEST_F(DataCollectorTest, FailedWriteIsNeitherCountedNorRemembered) {
    DataCollector collector(collector_section(true, 10, 5, 20.0), dir, "user");
    std::filesystem::remove_all(dir);
    std::ofstream(dir) << "not a folder";
    collector(truck_tick(0, {DT::truck_rear}, {DT::truck_rear}, 0.0));
    EXPECT_EQ(collector.collected(), 0);

    // The folder is back: the next truck is saved at once, though it is
    // neither later nor farther than the failed one.
    std::filesystem::remove(dir);
    std::filesystem::create_directories(dir);
    collector(truck_tick(100, {DT::truck_rear}, {DT::truck_rear}, 0.0));
    EXPECT_EQ(collector.collected(), 2);
    EXPECT_EQ(files_in(dir).size(), 2u);
}

}  // namespace car::test::test_data_collector
