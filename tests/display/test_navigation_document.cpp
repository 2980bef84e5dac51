// The navigation document: when it exists, the vehicle's position and
// heading, the drive and driver, each drive state, and the table of future
// segments.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "display/display_test_support.h"
#include "misc.h"

namespace car::test::navigation_document {

using namespace car::test::display;
using nlohmann::json;

class NavigationDocument : public DisplayTest {};

TEST_F(NavigationDocument, IsAbsentUntilAReadingAndADriveStateAreHeld) {
    EXPECT_EQ(get("/navigation").status, 204U);
    // A reading alone is not enough: the route still answers 204 with no drive state held, so a
    // client must take 204 as "no document yet" and not as an error.
    set_reading(reading(1, GpsPosition{14.42, 50.08}, 0.0, 0.5));
    EXPECT_EQ(get("/navigation").status, 204U);
    DriveData drive;
    drive.state = DriveDataState::NoScheduledDrive;
    // With the second of the two inputs held the document appears, even though NoScheduledDrive
    // brings no drive with it.
    set_drive_state(drive);
    EXPECT_EQ(get("/navigation").status, 200U);
}

TEST_F(NavigationDocument, ShowsThePositionHeadingAndTheAlwaysPresentKeys) {
    DriveData drive;
    drive.state = DriveDataState::NoScheduledDrive;
    // 0.25 and 12.5 are exact in binary, so these values survive the conversion from float to JSON
    // number and can be compared with EXPECT_EQ.
    drive.route_progress = 0.25f;
    set_drive_state(drive);
    // A reading without a position still counts as a reading, so the document is served and the
    // heading is shown.
    set_reading(reading(4, std::nullopt, -std::numbers::pi / 2, 0.0));
    api->set_fps(12.5);
    auto doc = get("/navigation").json();
    // The whole object is compared, so this also proves that latitude and longitude are left out,
    // not written as null or zero, when there is no position.
    EXPECT_EQ(doc["patrol_vehicle"]["position"], (json{{"confidence", 0.0}}));
    // The heading goes in as radians and comes out as degrees from 0 up to 360: -pi/2 is -90
    // degrees, and adding a full turn gives 270.
    EXPECT_DOUBLE_EQ(doc["patrol_vehicle"]["azimuth"].get<double>(), 270.0);
    EXPECT_EQ(doc["patrol_vehicle"]["id"], "car-7");
    EXPECT_EQ(doc["fps"], 12.5);
    EXPECT_EQ(doc["camera_mode"], "night");  // the configured mode before any frame
    EXPECT_EQ(doc["route_progress"], 0.25);
    EXPECT_EQ(doc["go_to_garage"], false);
    EXPECT_EQ(doc["route_module_state"], "NoScheduledDrive");
    EXPECT_EQ(doc["future_street_segments"], json::array());
    EXPECT_EQ(doc["future_technical_segments"], json::array());
    // The data timestamp is the time of the reading's tick, not of the request. The cast brings
    // the tick's time to the system clock's own duration before to_iso formats it.
    EXPECT_EQ(doc["data_timestamp"], to_iso(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                         tick(4).sys_time)));
    EXPECT_TRUE(doc.contains("request_timestamp"));
    // Optional parts are missing keys when nothing is held for them. A reader of the document has
    // to test for the key, because no null is written in its place.
    for (const char* key : {"drive_data", "driver", "scheduled_shift", "current_street_segment",
                            "current_technical_segments"}) {
        EXPECT_FALSE(doc.contains(key)) << key;
    }

    set_reading(reading(5, GpsPosition{14.42, 50.08}, std::numbers::pi / 2, 0.75));
    doc = get("/navigation").json();
    EXPECT_EQ(doc["patrol_vehicle"]["position"], (json{{"confidence", 0.75}, {"latitude", 50.08}, {"longitude", 14.42}}));
    EXPECT_DOUBLE_EQ(doc["patrol_vehicle"]["azimuth"].get<double>(), 90.0);
    // One confidence from the reading appears twice, beside the position and beside the azimuth.
    EXPECT_EQ(doc["patrol_vehicle"]["azimuth_confidence"], 0.75);

    // The camera mode follows the frames.
    (*api)(NavigationApi::CamerasInput{tick(5), area_frame(RoofPosition::FRONT_LEFT, {1, 1, 1}, 5, CameraMode::DAY),
                                       area_frame(RoofPosition::FRONT_CENTER, {1, 1, 1}, 5, CameraMode::DAY),
                                       area_frame(RoofPosition::FRONT_RIGHT, {1, 1, 1}, 5, CameraMode::DAY),
                                       depth_frame(RoofPosition::FRONT_LEFT, 900, 5),
                                       depth_frame(RoofPosition::FRONT_RIGHT, 900, 5)});
    EXPECT_EQ(get("/navigation").json()["camera_mode"], "day");
}

TEST_F(NavigationDocument, FollowsEachDriveState) {
    set_reading(reading(1, GpsPosition{14.42, 50.08}, 0.0, 0.9));
    // The drive covers positions 1 up to but not including 5, so the segments at positions 0 and 5
    // must not show up in a list.
    const auto drive = drive_over({100, 200, 300, 400, 500, 600}, 1, 5);
    struct Case {
        DriveDataState state;
        std::optional<std::int32_t> current_idx;
        bool with_drive;
        std::vector<std::string> future;  // street segment ids
        std::optional<std::string> current;
    };
    // With no current index the list starts at the drive's first position, 1, and stops after
    // three entries though ss_4 is still ahead. At index 2 it starts one further on and ends
    // before 5, which leaves ss_3 and ss_4. At index 4 nothing is left.
    const Case cases[] = {
        {DriveDataState::NoScheduledDrive, std::nullopt, false, {}, std::nullopt},
        {DriveDataState::Fetched, std::nullopt, true, {"ss_1", "ss_2", "ss_3"}, std::nullopt},
        {DriveDataState::Driving, std::nullopt, true, {"ss_1", "ss_2", "ss_3"}, std::nullopt},
        {DriveDataState::Driving, 2, true, {"ss_3", "ss_4"}, "ss_2"},
        {DriveDataState::Paused, 4, true, {}, "ss_4"},
        {DriveDataState::Finished, 4, true, {}, std::nullopt},
        {DriveDataState::Maintenance, std::nullopt, true, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.state) + (c.current_idx ? " at " + std::to_string(*c.current_idx) : ""));
        DriveData data;
        data.state = c.state;
        // The state before maintenance is Fetched, which by itself would list three segments. The
        // empty list expected for this row shows that the document goes by the present state.
        if (c.state == DriveDataState::Maintenance) data.state_before_maintenance = DriveDataState::Fetched;
        if (c.with_drive) data.scheduled_drive = drive;
        // The Finished row still holds index 4, yet its current segment must be absent: the state
        // decides, not the presence of an index.
        data.current_idx = c.current_idx;
        // Driver and shift are set in every row, including the one without a drive, because they
        // are shown whatever the state is.
        data.driver = Driver{7, "Jana", true};
        data.scheduled_shift = json{{"id", 3}};
        set_drive_state(data);
        const auto doc = get("/navigation").json();
        EXPECT_EQ(doc["route_module_state"], to_string(c.state));
        std::vector<std::string> future;
        for (const auto& s : doc["future_street_segments"]) future.push_back(s["street_segment_id"]);
        EXPECT_EQ(future, c.future);
        // This has to be an ASSERT: the loop below indexes a const JSON array, and nlohmann's
        // operator[] does not check the range there.
        ASSERT_EQ(doc["future_technical_segments"].size(), c.future.size());
        for (std::size_t i = 0; i < c.future.size(); ++i) {
            // Entry i is matched with the route's technical segment at the same distance ahead of
            // the car. At index 2 the first entry is position 3; without an index it is position
            // 1, where the drive starts.
            EXPECT_EQ(doc["future_technical_segments"][i], json((*drive->route_data->technical_segments)[i + (c.current_idx ? *c.current_idx + 1 : 1)]));
        }
        EXPECT_EQ(doc.contains("current_street_segment"), c.current.has_value());
        EXPECT_EQ(doc.contains("current_technical_segments"), c.current.has_value());
        if (c.current) {
            EXPECT_EQ(doc["current_street_segment"]["street_segment_id"], *c.current);
        }
        EXPECT_EQ(doc.contains("drive_data"), c.with_drive);
        if (c.with_drive) {
            EXPECT_EQ(doc["drive_data"]["route_id"], "r1:7");
            EXPECT_EQ(doc["drive_data"]["drive_id"], 42);
            EXPECT_EQ(doc["drive_data"]["start_after"],
                      to_iso(std::chrono::time_point_cast<std::chrono::system_clock::duration>(drive->start_after)));
        }
        EXPECT_EQ(doc["driver"], (json{{"id", 7}, {"name", "Jana"}, {"active", true}}));
        EXPECT_EQ(doc["scheduled_shift"], (json{{"id", 3}}));
    }
}

TEST_F(NavigationDocument, FutureSegmentsReachBothTheCountAndTheLength) {
    struct Case {
        int count;
        double length_m;
        std::vector<double> lengths;  // from position 0; the car is at position 0
        // The end is exclusive: with an end of 3 and the car at 0, the last segment that can be
        // listed is at position 2.
        std::int64_t end_idx;
        std::size_t expected;
    };
    // The list grows until it has reached the count and the length together. In the first row
    // three segments give only 300 m, so the 300 m one is added and four make 600 m. In the
    // second, two already give 800 m, but a third is needed for the count. In the last, one
    // segment meets the count, and 100, 200, 300 m passes 250 m at the third.
    const Case cases[] = {
        {3, 500.0, {10, 100, 100, 100, 300, 50, 70}, 7, 4},  // 600 m
        {3, 500.0, {10, 400, 400, 400, 400}, 5, 3},          // 1200 m
        {3, 500.0, {10, 100, 100}, 3, 2},                    // cut at the end of the drive
        {3, 500.0, {10, 100, 100, 100}, 1, 0},               // at end_idx - 1
        {0, 0.0, {10, 100, 100}, 3, 0},                      // both thresholds reached at once
        {1, 250.0, {10, 100, 100, 100}, 4, 3},               // the length alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " / " + std::to_string(c.length_m) + " m, " +
                     std::to_string(c.lengths.size()) + " segments");
        // Both thresholds are configuration values, so every row starts with a restart, and the
        // reading and drive state are given after it.
        restart([&](YAML::Node& section) {
            section["num_future_street_segments"] = c.count;
            section["min_future_street_segment_lenght_m"] = c.length_m;
        });
        set_reading(reading(1, GpsPosition{14.42, 50.08}, 0.0, 0.9));
        DriveData data;
        data.state = DriveDataState::Driving;
        data.scheduled_drive = drive_over(c.lengths, 0, c.end_idx);
        data.current_idx = 0;
        set_drive_state(data);
        const auto doc = get("/navigation").json();
        EXPECT_EQ(doc["future_street_segments"].size(), c.expected);
        EXPECT_EQ(doc["future_technical_segments"].size(), c.expected);
        // The car's own segment is reported apart from the future ones, so it is there even in the
        // rows where the list is empty.
        EXPECT_EQ(doc["current_street_segment"]["street_segment_id"], "ss_0");
    }
}

}  // namespace car::test::navigation_document
