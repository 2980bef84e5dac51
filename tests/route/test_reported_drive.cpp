// Route module: the drive that the records of a tick belong to.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/geometry/io/wkt/read.hpp>
#include <gtest/gtest.h>

#include "car/gps_base.h"
#include "car/route_module.h"
#include "route_test_support.h"

namespace car::test::route_reported_drive_test {

using namespace std::chrono_literals;

// The held drive's district is the sample district (14.41..14.43 E,
// 50.07..50.09 N); the finished drive's lies east of it (14.44..14.46 E).
const GpsPosition kInHeld{14.42, 50.08};
// Longitude 14.45 lies between 14.44 and 14.46 and beyond the held district's edge at 14.43, so
// the position is in the finished drive's district alone.
const GpsPosition kInFinished{14.45, 50.08};
// East of both districts, since 14.50 is beyond 14.46.
const GpsPosition kNowhere{14.50, 50.08};
// About 20 m east of the held drive's district.
const GpsPosition kNearHeld{14.43 + 20.0 / (111320.0 * 0.64181), 50.08};

// Drive 41 is an open drive like the held one, with its district replaced by the eastern
// rectangle. The ring repeats its first point at the end to close it.
ScheduledDriveData finished_drive() {
    auto drive = open_drive(41);
    multi_polygon_t district;
    boost::geometry::read_wkt("MULTIPOLYGON(((14.44 50.07,14.44 50.09,14.46 50.09,14.46 50.07,14.44 50.07)))", district);
    drive.route_data->boundaries = std::make_shared<const multi_polygon_t>(std::move(district));
    return drive;
}

// Takes the drive by value and clears the district pointer, so the route has no district at all.
// This differs from a district that is present but has no polygons, which the last test covers.
ScheduledDriveData without_district(ScheduledDriveData drive) {
    drive.route_data->boundaries.reset();
    return drive;
}

class RouteReportedDrive : public RouteModuleTest {};

// The table fixes an order of precedence. Without a position, and in FetchingDrivers or
// Maintenance, no drive is reported. Otherwise the held drive comes first if it has no district or
// the position is within its district plus the margin. Failing that, the finished drive is
// reported if the position is in its district and less than 60 s have passed since its finish. If
// neither fits, the result is empty.
TEST_F(RouteReportedDrive, SelectionTable) {
    // The finish has no fraction of a second. It passes through the state file before the module
    // compares tick times with it, and the rows at 59999 ms and 60 s lie only 1 ms apart.
    const sys_time_ns finished_at = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    struct Case {
        const char* what;
        DriveDataState state;
        bool held;                  // the held drive 42 (sample district)
        // Matters only in rows where held is true.
        bool held_without_district;
        bool finished;              // the finished drive 41 (eastern district)
        std::optional<GpsPosition> position;
        // May be negative: a tick 5 s before the finish still counts for the finished drive.
        std::chrono::milliseconds after_finish;  // tick time minus the finish
        double margin_m;
        std::optional<std::int64_t> reported;
    };
    // Two pairs of rows mark the limits. At 59.999 s after the finish drive 41 is still reported,
    // at 60 s no longer. A position 20 m outside the held district belongs to drive 42 with a
    // margin of 25 m but not with one of 15 m. A held drive without a district wins even inside
    // the finished drive's district.
    const std::vector<Case> cases = {
        {"no position while driving", DriveDataState::Driving, true, false, true, std::nullopt, 10s, 25, std::nullopt},
        {"no position in fetched", DriveDataState::Fetched, true, false, true, std::nullopt, 10s, 25, std::nullopt},
        {"fetching drivers", DriveDataState::FetchingDrivers, false, false, true, kInFinished, 10s, 25, std::nullopt},
        {"maintenance", DriveDataState::Maintenance, true, false, true, kInHeld, 10s, 25, std::nullopt},
        {"fetched, inside", DriveDataState::Fetched, true, false, false, kInHeld, 10s, 25, 42},
        {"fetched, outside, nothing finished", DriveDataState::Fetched, true, false, false, kNowhere, 10s, 25,
         std::nullopt},
        {"driving, inside", DriveDataState::Driving, true, false, true, kInHeld, 10s, 25, 42},
        {"driving, in the finished one 10 s after", DriveDataState::Driving, true, false, true, kInFinished, 10s, 25,
         41},
        {"driving, in the finished one 59.999 s after", DriveDataState::Driving, true, false, true, kInFinished,
         59999ms, 25, 41},
        {"driving, in the finished one 60 s after", DriveDataState::Driving, true, false, true, kInFinished, 60s, 25,
         std::nullopt},
        {"driving, in the finished one before its end", DriveDataState::Driving, true, false, true, kInFinished, -5s,
         25, 41},
        {"paused, outside both", DriveDataState::Paused, true, false, true, kNowhere, 10s, 25, std::nullopt},
        {"finished, inside", DriveDataState::Finished, true, false, true, kInHeld, 10s, 25, 42},
        {"no drive held, finished one shortly after", DriveDataState::NoScheduledDrive, false, false, true,
         kInFinished, 1s, 25, 41},
        {"fetching, finished one long after", DriveDataState::Fetching, false, false, true, kInFinished, 600s, 25,
         std::nullopt},
        {"held without district, far away", DriveDataState::Driving, true, true, true, kNowhere, 10s, 25, 42},
        {"held without district, in the finished one", DriveDataState::Driving, true, true, true, kInFinished, 10s,
         25, 42},
        {"fetched without district", DriveDataState::Fetched, true, true, false, kNowhere, 10s, 25, 42},
        {"20 m outside, margin 25", DriveDataState::Driving, true, false, false, kNearHeld, 10s, 25, 42},
        {"20 m outside, margin 15", DriveDataState::Driving, true, false, false, kNearHeld, 10s, 15, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ScheduledDriveData> held;
        if (c.held) held = c.held_without_district ? without_district(open_drive(42)) : open_drive(42);
        // Maintenance is laid over a Fetched fixture, which gives the remembered state that goes
        // with it.
        auto fixture = drive_state(c.state == DriveDataState::Maintenance ? DriveDataState::Fetched : c.state, held,
                                   JANA);
        if (c.state == DriveDataState::Maintenance) {
            fixture.state = DriveDataState::Maintenance;
            fixture.state_before_maintenance = DriveDataState::Fetched;
        }
        if (c.finished) {
            fixture.finished_drive = std::make_shared<const ScheduledDriveData>(finished_drive());
            fixture.drive_finished_at = finished_at;
        }
        // The module gets its drives from this file, because make_module is called below with a
        // configuration that carries the margin of the row instead of with the fixture.
        write_state_file(state_dir(), fixture);
        auto config = this->config();
        config.route["district_polygon_margin_m"] = c.margin_m;
        auto module = make_module(config);

        GpsData reading;
        reading.position = c.position;
        // The age of the finish is taken from the tick and not from the clock, so the 600 s row
        // needs no waiting.
        reading.tick.sys_time = finished_at + c.after_finish;
        const auto reported = module->select_reported_drive(reading);
        if (c.reported) {
            ASSERT_TRUE(reported);
            EXPECT_EQ(reported->drive_id, *c.reported);
        } else {
            // The streamed drive_id is evaluated only if the expectation fails, and then reported
            // does hold a drive.
            EXPECT_FALSE(reported) << reported->drive_id;
        }
    }
}

// A district the backend sent empty claims every position, like a route
// without one, instead of failing the tick.
TEST_F(RouteReportedDrive, EmptyDistrictCountsAsNone) {
    auto module = make_module(drive_state(DriveDataState::Driving, open_drive(42), JANA));
    {
        auto drive = open_drive(42);
        // The pointer is set but the district has no polygons, so a check for a null pointer alone
        // would not recognise it as absent.
        drive.route_data->boundaries = std::make_shared<const multi_polygon_t>();
        // Covers only the exchange of the drive and is released at the closing brace, before
        // select_reported_drive runs.
        const auto l = module->lock();
        module->drive_data().scheduled_drive = std::make_shared<const ScheduledDriveData>(std::move(drive));
    }
    GpsData reading;
    // Outside the sample district as well, so drive 42 can be reported only if the empty district
    // is treated as no district.
    reading.position = kNowhere;
    reading.tick.sys_time = std::chrono::system_clock::now();
    const auto reported = module->select_reported_drive(reading);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->drive_id, 42);
}

}  // namespace car::test::route_reported_drive_test
