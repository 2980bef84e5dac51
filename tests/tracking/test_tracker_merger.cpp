// The tracker merger: the release delay and the released-plate window at
// their boundaries, how long released plates are kept, similar and different
// plates, the replacement rule (confidence 0 included) and the prediction
// file, byte for byte.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "car/tracker_merger.h"
#include "http/log_capture.h"
#include "support/test_env.h"
#include "tracking_test_support.h"

// A namespace of its own: the test program is a unity build.
namespace car::tracker_merger_test {
namespace {

using namespace std::chrono_literals;

// Steady times in nanoseconds from a fixed origin.
const steady_time_ns kOrigin(std::chrono::seconds(5000));

TickerData tick_at_time(std::chrono::nanoseconds since_origin, std::uint64_t itick = 1) {
    TickerData tick = test::tick_at(itick);
    tick.steady_time = kOrigin + since_origin;
    return tick;
}

TrackerData vehicle_at(std::chrono::nanoseconds since_origin, const std::string& plate, float confidence,
                       RoofPosition side = RoofPosition::FRONT_LEFT) {
    static boost::uuids::random_generator ids;
    TrackerData vehicle;
    vehicle.id = ids();
    vehicle.tick = tick_at_time(since_origin);
    vehicle.plate_detection.value = plate;
    vehicle.plate_detection.confidence = confidence;
    EvidenceImage image;
    image.camera_data.meta.position = side;
    vehicle.evidence_images.push_back(image);
    return vehicle;
}

YAML::Node merger_section(int window_s = 10, int delay_s = 30, int max_edit_distance = 1) {
    YAML::Node section;
    section["window_size_s"] = window_s;
    section["report_delay_s"] = delay_s;
    section["max_edit_distance"] = max_edit_distance;
    section["create_benchmark_file"] = false;
    section["benchmark_filepath"] = "/nonexistent/prediction.csv";
    return section;
}

// A merger with its released plates and merge count recorded.
struct MergerRun {
    explicit MergerRun(const YAML::Node& section = merger_section()) : merger(section) {
        merger.on_track_merged = [this] { ++merged; };
    }
    std::vector<std::string> release_at(std::chrono::nanoseconds since_origin) {
        std::vector<std::string> plates;
        merger.release(tick_at_time(since_origin),
                       [&](const TrackerData& vehicle) { plates.push_back(vehicle.plate_detection.value); });
        return plates;
    }
    TrackerMerger merger;
    int merged = 0;
};

using Plates = std::vector<std::string>;

TEST(TrackerMerger, AVehicleBeforeTheFirstConfirmedTickIsDropped) {
    test::LogCapture log;
    MergerRun run;
    run.merger(vehicle_at(0s, "1AB2345", 0.9f));
    EXPECT_EQ(run.merger.pending(), 0U);
    const auto warnings = log.at_level("warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0]["message"], "Discarding track. Uninitialized clock.");
    run.release_at(0s);
    run.merger(vehicle_at(0s, "1AB2345", 0.9f));
    EXPECT_EQ(run.merger.pending(), 1U);
}

TEST(TrackerMerger, AVehicleIsReleasedByTheFirstTickAtLeastTheDelayAfterItsOwn) {
    MergerRun run;
    run.release_at(0s);
    run.merger(vehicle_at(1s, "1AB2345", 0.9f));
    EXPECT_EQ(run.release_at(31s - 1ns), Plates{});
    EXPECT_EQ(run.merged, 0);
    EXPECT_EQ(run.release_at(31s), Plates{"1AB2345"});
    EXPECT_EQ(run.merged, 1);
    EXPECT_EQ(run.merger.pending(), 0U);
    EXPECT_EQ(run.release_at(40s), Plates{});
}

TEST(TrackerMerger, PendingVehiclesAreReleasedInArrivalOrderAndTheLaterOnesWait) {
    MergerRun run;
    run.release_at(0s);
    run.merger(vehicle_at(5s, "5XY0001", 0.9f));
    run.merger(vehicle_at(2s, "1AB2345", 0.9f));
    run.merger(vehicle_at(20s, "9ZZ9999", 0.9f));
    EXPECT_EQ(run.release_at(35s), (Plates{"5XY0001", "1AB2345"}));
    EXPECT_EQ(run.merger.pending(), 1U);
    EXPECT_EQ(run.release_at(50s), Plates{"9ZZ9999"});
}

TEST(TrackerMerger, AReleasedSimilarPlateDropsVehiclesWithinTheWindowOnBothSides) {
    struct Case {
        std::chrono::nanoseconds newcomer;  // the newcomer's tick; the plate was released for a tick at 100 s
        bool dropped;
    };
    for (const Case c : {Case{110s, true}, Case{110s + 1ns, false}, Case{90s, true}, Case{90s - 1ns, false},
                         Case{100s, true}}) {
        SCOPED_TRACE(c.newcomer.count());
        MergerRun run;
        run.release_at(0s);
        run.merger(vehicle_at(100s, "1AB2345", 0.9f));
        ASSERT_EQ(run.release_at(130s), Plates{"1AB2345"});
        run.merger(vehicle_at(c.newcomer, "1AB2346", 0.9f));
        EXPECT_EQ(run.merger.pending(), c.dropped ? 0U : 1U);
    }
}

TEST(TrackerMerger, ReleasedPlatesAreKeptOnlyWhileAVehicleStillDueCanFallWithinTheirWindow) {
    // Released for a tick at 100 s; delay 30 s, window 10 s: a vehicle due at
    // 140 s has a tick of 110 s at the most, within the window of 100 s.
    struct Case {
        std::chrono::nanoseconds later_tick;
        std::size_t kept;
    };
    for (const Case c : {Case{140s, 1U}, Case{140s + 1ns, 0U}, Case{8h, 0U}}) {
        SCOPED_TRACE(c.later_tick.count());
        MergerRun run;
        run.release_at(0s);
        run.merger(vehicle_at(100s, "1AB2345", 0.9f));
        ASSERT_EQ(run.release_at(130s), Plates{"1AB2345"});
        run.release_at(c.later_tick);
        EXPECT_EQ(run.merger.reported(), c.kept);
        if (c.kept == 0U) continue;
        // The plate kept still drops a similar vehicle that arrives due.
        run.merger(vehicle_at(c.later_tick - 30s, "1AB2346", 0.9f));
        EXPECT_EQ(run.merger.pending(), 0U);
    }
}

TEST(TrackerMerger, AReleasedPlateIsKeptWhileATrackStillActiveCanMatchIt) {
    // Delay 30 s, window 10 s. The patrol car waits beside a parked vehicle:
    // its plate is released for a tick at 100 s while a second track of it,
    // read best at 105 s, stays active on the right long after.
    MergerRun run;
    const auto report = [&](RoofPosition side, std::chrono::nanoseconds earliest, std::uint64_t emitted) {
        run.merger.vehicles_to_come(side, kOrigin + earliest, emitted);
    };
    run.release_at(0s);
    run.merger(vehicle_at(100s, "1AB2345", 0.9f, RoofPosition::FRONT_RIGHT));
    report(RoofPosition::FRONT_LEFT, 130s, 0);
    report(RoofPosition::FRONT_RIGHT, 105s, 1);
    ASSERT_EQ(run.release_at(130s), Plates{"1AB2345"});
    report(RoofPosition::FRONT_LEFT, 180s, 0);
    report(RoofPosition::FRONT_RIGHT, 105s, 1);
    EXPECT_EQ(run.release_at(180s), Plates{});
    EXPECT_EQ(run.merger.reported(), 1U);

    // The track ends: nothing is active on the right any more, but its
    // vehicle is still on its way to the merger.
    report(RoofPosition::FRONT_RIGHT, 181s, 2);
    run.release_at(181s);
    EXPECT_EQ(run.merger.reported(), 1U);
    // 75 s after its best frame and 50 s after the first release, it finds the plate.
    run.merger(vehicle_at(105s, "1AB2346", 0.9f, RoofPosition::FRONT_RIGHT));
    EXPECT_EQ(run.merger.pending(), 0U);

    // Nothing active and nothing on its way: the plate goes with the release clock.
    report(RoofPosition::FRONT_LEFT, 182s, 0);
    report(RoofPosition::FRONT_RIGHT, 182s, 2);
    run.release_at(182s);
    EXPECT_EQ(run.merger.reported(), 0U);
}

TEST(TrackerMerger, SimilarPendingPlatesKeepTheMostConfidentReading) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, float>> arrivals;
        Plates released;
    };
    const std::vector<Case> cases = {
        {"equal confidence keeps the first", {{"1AB2345", 0.8f}, {"1AB2346", 0.8f}}, {"1AB2345"}},
        {"a lower newcomer is dropped", {{"1AB2345", 0.8f}, {"1AB2346", 0.5f}}, {"1AB2345"}},
        {"a more confident newcomer replaces", {{"1AB2345", 0.5f}, {"1AB2346", 0.8f}}, {"1AB2346"}},
        {"it replaces every less confident similar one",
         {{"1AB2345", 0.5f}, {"5XY0001", 0.9f}, {"1AB2366", 0.6f}, {"1AB2365", 0.8f}},
         {"5XY0001", "1AB2365"}},
        {"two edits apart both stay", {{"1AB2345", 0.8f}, {"1AB2366", 0.9f}}, {"1AB2345", "1AB2366"}},
        // Nothing similar pending: a reading of confidence 0 is still kept.
        {"a first reading of confidence 0 is kept", {{"1AB2345", 0.0f}}, {"1AB2345"}},
        {"a confidence 0 newcomer beside a different plate", {{"5XY0001", 0.9f}, {"1AB2345", 0.0f}},
         {"5XY0001", "1AB2345"}},
        // A similar plate of confidence 0 pending: a more confident one replaces it.
        {"a confident newcomer replaces a similar confidence 0", {{"1AB2345", 0.0f}, {"1AB2346", 0.4f}}, {"1AB2346"}},
        {"two confidence 0 readings keep the first", {{"1AB2345", 0.0f}, {"1AB2346", 0.0f}}, {"1AB2345"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MergerRun run;
        run.release_at(0s);
        for (const auto& [plate, confidence] : c.arrivals) run.merger(vehicle_at(1s, plate, confidence));
        EXPECT_EQ(run.release_at(60s), c.released);
        EXPECT_EQ(run.merged, static_cast<int>(c.released.size()));
    }
}

TEST(TrackerMerger, WritesOneLinePerReleasedVehicleOnItsSide) {
    test::TempDir dir;
    YAML::Node section = merger_section(10, 0, 1);
    section["create_benchmark_file"] = true;
    section["benchmark_filepath"] = (dir / "prediction.csv").string();
    {
        std::ofstream(dir / "prediction.csv") << "left over\n";
        MergerRun run(section);
        run.release_at(0s);
        TrackerData right = vehicle_at(1s, "1AB2345", 0.875f, RoofPosition::FRONT_RIGHT);
        right.parked_position.relative_heading_deg = 93;
        right.parked_position.speed_m_s = 0.1234567;
        run.merger(right);
        TrackerData left = vehicle_at(1s, "5XY0001", 0.3f, RoofPosition::FRONT_LEFT);
        left.parked_position.relative_heading_deg = 0;
        left.parked_position.speed_m_s = 2.5;
        run.merger(left);
        TrackerData center = vehicle_at(1s, "9ZZ9999", 0.5f, RoofPosition::FRONT_CENTER);
        run.merger(center);
        EXPECT_EQ(run.release_at(1s), (Plates{"1AB2345", "5XY0001", "9ZZ9999"}));
    }
    std::ifstream in(dir / "prediction.csv", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "right_plate,right_heading,right_confidence,right_speed,left_plate,left_heading,left_confidence,"
              "left_speed\n"
              "1AB2345,93,0.875,0.123457,,,,\n"
              ",,,,5XY0001,0,0.3,2.5\n");
}

TEST(TrackerMerger, APredictionFileThatCannotBeOpenedFailsConstruction) {
    YAML::Node section = merger_section();
    section["create_benchmark_file"] = true;
    try {
        TrackerMerger merger(section);
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open `/nonexistent/prediction.csv`.");
    }
}

TEST(TrackerMerger, EveryKeyIsMandatory) {
    for (const char* key :
         {"window_size_s", "report_delay_s", "max_edit_distance", "create_benchmark_file", "benchmark_filepath"}) {
        SCOPED_TRACE(key);
        YAML::Node section = merger_section();
        section.remove(key);
        EXPECT_THROW(TrackerMerger{section}, YAML::Exception);
    }
}

}  // namespace
}  // namespace car::tracker_merger_test
