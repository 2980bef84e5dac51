// The raw GNSS/INS recorder: which readings it writes and what a line holds.

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/gps_raw_recorder.h"
#include "support/test_env.h"

namespace car {
namespace {

using test::TempDir;

// Checks which readings the recorder writes, by passing it readings with made-up steady times and
// counting the lines in its file, and what one line holds, by calling `gps_raw_line` directly. The
// gap set here is in milliseconds and is measured on the steady clock, while the timestamp in a
// line comes from the tick's system time.
YAML::Node raw_section(long min_gap_ms) {
    YAML::Node node;
    node["min_gap_ms"] = min_gap_ms;
    node["filename"] = "gps_raw.jsonl";
    return node;
}

// The system time is the same for each reading and equals 2025-03-01 06:30:00 UTC, the timestamp
// expected below. `raw` must be set, as a line cannot be built without it.
GpsData raw_reading(std::chrono::milliseconds steady) {
    GpsData d;
    d.steady_time = std::chrono::steady_clock::time_point(steady);
    d.tick.sys_time = std::chrono::system_clock::time_point(std::chrono::seconds(1740810600));
    d.raw = GpsRawData{};
    return d;
}

TEST(GpsRawRecorder, WritesTheFirstReadingAndThenOnePerGap) {
    TempDir dir;
    {
        GpsRawRecorder recorder(raw_section(1000), dir / "raw", "car-7");
        // Readings 400 ms apart from the clock's epoch on: 0, 1.2 s, 2.4 s are
        // written, and a reading exactly one gap after the last one is too.
        for (int i = 0; i < 7; ++i) {
            // The result is 0 for written and skipped readings alike, so only the line count tells
            // them apart.
            EXPECT_EQ(recorder.record(raw_reading(std::chrono::milliseconds(400 * i)), "", {"Driving", {}}), 0);
        }
        // 3400 - 2400 is exactly 1000, so this fourth line appears only if the gap test includes
        // equality.
        recorder.record(raw_reading(std::chrono::milliseconds(3400)), "", {"Driving", {}});
    }
    // Read after the block has destroyed the recorder, so no line can still be waiting in it.
    const auto lines = test::read_lines(dir / "raw" / "gps_raw.jsonl");
    EXPECT_EQ(lines.size(), 4U);
}

TEST(GpsRawRecorder, LineCarriesTickSegmentAndDrive) {
    const auto reading = raw_reading(std::chrono::milliseconds(5));
    const auto with_drive = gps_raw_line(reading, "car-7", "ss-12", {"Driving", std::make_pair("r-1", "3")});
    std::vector<std::string> keys;
    for (const auto& item : with_drive.items()) keys.push_back(item.key());
    // Compares count and order too, so a key added to the line must be added here at its
    // alphabetical place.
    EXPECT_THAT(keys, testing::ElementsAre("baro", "car_id", "drive_state", "gpsPos", "gpsRtkRel", "gpsSat", "gpsVel",
                                           "inl2NedSigma", "ins1", "mag", "pImu", "requested_route_id",
                                           "requested_route_version", "street_segment_id", "timestamp"));
    EXPECT_EQ(with_drive["timestamp"], "2025-03-01T06:30:00.000000000+00:00");
    EXPECT_EQ(with_drive["street_segment_id"], "ss-12");
    EXPECT_EQ(with_drive["requested_route_version"], "3");

    // Without a route both route keys are left out, whereas an empty segment id stays as an empty
    // string.
    const auto without = gps_raw_line(reading, "car-7", "", {"Fetched", {}});
    EXPECT_EQ(without["street_segment_id"], "");
    EXPECT_FALSE(without.contains("requested_route_id"));
    EXPECT_FALSE(without.contains("requested_route_version"));

    GpsData no_raw = reading;
    no_raw.raw.reset();
    EXPECT_THROW(gps_raw_line(no_raw, "car-7", "", {"Fetched", {}}), std::bad_optional_access);
}

}  // namespace
}  // namespace car
