// The sunrise and sunset table of the control unit client, and its day and
// night decision.

#include <fstream>

#include <gtest/gtest.h>

#include "control_unit_test_support.h"
#include "support/control_unit_peer.h"

namespace car::test {
namespace {

// The table is read while the unit is constructed, so building one and dropping it at once is
// enough. The result is the exception's message, or "no error" if construction succeeds.
std::string construction_error(const UnitSetup& setup) {
    return error_of([&] { ControlUnit unit(setup.params()); });
}

// Relative to the resources folder of each UnitSetup; the tests join the two to reach the file.
const std::filesystem::path TABLE = "sun/table.jsonl";
// A table that cannot be used is refused with the key that names it.
const std::string REFUSED = "[ControlUnit] The key `sunrise_set_path`: ";

TEST(SunTable, NeedsExactly366LinesAndIgnoresTheRest) {
    struct Case {
        std::size_t lines;
        std::string trailer;  // appended after the last line
        std::string error;
        bool last_line_break = true;  // false: the file ends right after the last line's text
    };
    // Lines past the 366th are not even parsed, so 400 lines followed by text that is no JSON
    // still pass. Blank lines do not stand in for a missing day: 365 lines and two empty ones fail
    // like 365 alone.
    const std::vector<Case> cases{
        {366, "", "no error"},
        {366, "", "no error", false},
        {366, "\n\n   \n", "no error"},
        {367, "", "no error"},
        {400, "not a table line\n", "no error"},
        {365, "", REFUSED + "Reading after the end of sun rise/set."},
        {365, "", REFUSED + "Reading after the end of sun rise/set.", false},
        {365, "\n\n", REFUSED + "Reading after the end of sun rise/set."},
        {0, "", REFUSED + "Reading after the end of sun rise/set."},
    };
    for (const auto& c : cases) {
        UnitSetup setup(closed_port());
        const auto table = setup.resources / TABLE;
        write_sun_table(table, c.lines);
        // Cuts the final byte, the line break, so the last line ends at the end of the file. It
        // must still count as a full line: 366 pass without the break, and 365 are still one
        // short.
        if (!c.last_line_break) std::filesystem::resize_file(table, std::filesystem::file_size(table) - 1);
        // Append mode keeps the table just written; without it the trailer would replace the
        // file's content.
        std::ofstream(table, std::ios::app) << c.trailer;
        EXPECT_EQ(construction_error(setup), c.error)
            << c.lines << " lines" << (c.last_line_break ? "" : ", no final line break");
    }
}

TEST(SunTable, AnUnreadableOrMissingTableFailsConstruction) {
    UnitSetup setup(closed_port());
    std::filesystem::remove(setup.resources / TABLE);
    // A missing file is reported with its full path, and a path that opens but gives no line gets
    // a message of its own below.
    EXPECT_EQ(construction_error(setup), REFUSED + "Unable to open `" + (setup.resources / TABLE).string() + "`.");
    // A folder opens but cannot be read.
    std::filesystem::create_directory(setup.resources / TABLE);
    EXPECT_EQ(construction_error(setup), REFUSED + "Unable to read line from the sun rise/set file.");
}

TEST(SunTable, ABadLineIsRefusedWithItsCheckAndLineNumber) {
    struct Case {
        // Counts from 0, like the day of the year that the line must describe. The error messages
        // count lines from 1.
        std::size_t index;
        std::string line;
        std::string expected;  // part of the error
    };
    // Each row breaks one line and leaves the other 365 valid, so the error can come only from
    // that line. The rows run from broken JSON and missing or mistyped keys to times that parse
    // but fail one of the checks on day and order.
    const std::vector<Case> cases{
        {4, "{\"sunrise\": ", "parse_error"},
        {4, R"({"sunrise": "2024-01-05T06:00:00+00:00"})", "key 'sunset' not found"},
        {4, R"({"sunrise": 7, "sunset": "2024-01-05T18:00:00+00:00"})", "type must be string"},
        // The parser reads an unparsable time as the epoch: 00:00 of day 0,
        // which would pass the checks on the first line.
        {0, R"({"sunrise": "dawn", "sunset": "2024-01-01T18:00:00+00:00"})", "`dawn` is not a time."},
        // Line 10 describes day 10 (11 January).
        {10, sun_table_line(11, "06:00:00", "18:00:00"),
         "`sunrise_[i].tm_yday == sunset_[i].tm_yday && sunset_[i].tm_yday == (int)i` (line 11 of the sun"},
        {10, R"({"sunrise": "2024-01-11T06:00:00+00:00", "sunset": "2024-01-12T18:00:00+00:00"})",
         "`sunrise_[i].tm_yday == sunset_[i].tm_yday && sunset_[i].tm_yday == (int)i` (line 11 of the sun"},
        {20, sun_table_line(20, "18:00:00", "06:00:00"), "`sunrise_set.sunrise < sunrise_set.sunset` (line 21"},
        // Earlier, but in the same minute.
        {30, sun_table_line(30, "10:00:10", "10:00:50"), "`min_in_day(sunrise_[i]) < min_in_day(sunset_[i])` (line 31"},
        // Only the UTC day counts: 01:30 at +02:00 is 23:30 of the day before.
        {40, R"({"sunrise": "2024-02-10T01:30:00+02:00", "sunset": "2024-02-10T18:00:00+00:00"})",
         "`sunrise_[i].tm_yday == sunset_[i].tm_yday && sunset_[i].tm_yday == (int)i` (line 41"},
    };
    for (const auto& c : cases) {
        UnitSetup setup(closed_port());
        // Replaces the one line at c.index in an otherwise complete table, with sunrise at 06:00
        // and sunset at 18:00 UTC.
        write_sun_table(setup.resources / TABLE, 366, "06:00:00", "18:00:00", {{c.index, c.line}});
        const auto error = construction_error(setup);
        EXPECT_EQ(error.rfind(REFUSED, 0), 0U) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.line << "\n" << error;
        if (c.expected.find("(line") == std::string::npos) {
            EXPECT_NE(error.find("line " + std::to_string(c.index + 1) + " of the sun rise/set file `" +
                                 (setup.resources / TABLE).string() + "`"),
                      std::string::npos)
                << error;
        }
    }
}

TEST(SunTable, TimesInAnyOffsetCountByTheirUtcDayAndMinute) {
    // 10 March of a leap year is day 31 + 29 + 9 = 69, counted from 0, which is why the replaced
    // line below has index 69. Its UTC day matches that index, so the table is accepted.
    UnitSetup setup(closed_port());
    // 08:00+02:00 is 06:00 UTC, 20:00+02:00 is 18:00 UTC.
    write_sun_table(setup.resources / TABLE, 366, "06:00:00", "18:00:00",
                    {{69, R"({"sunrise": "2024-03-10T08:00:00+02:00", "sunset": "2024-03-10T20:00:00+02:00"})"}});
    EXPECT_EQ(construction_error(setup), "no error");
}

TEST(DayOrNight, BoundariesAreStrictInUtcMinutesOfTheTablesDay) {
    ControlUnitPeer peer;
    UnitSetup setup(peer.port());
    // With sunrise at 06:00 (minute 360) and sunset at 18:00 (minute 1080), day lasts strictly
    // between 360 + 30 = 390 and 1080 - 45 = 1035, so from 06:31 up to and including 17:14.
    setup.config["day_mode_after_sunrise_min"] = 30;
    setup.config["night_mode_before_sunset_min"] = 45;
    // 31 December of the leap year (day 365) is dark until 11:45 + 30 min.
    write_sun_table(setup.resources / TABLE, 366, "06:00:00", "18:00:00",
                    {{365, sun_table_line(365, "11:45:00", "18:00:00")}});
    using namespace std::chrono;
    using sys = time_point<system_clock, nanoseconds>;
    // Adds the time of day to midnight UTC of the given date.
    const auto at = [](year_month_day day, hours h, minutes m, seconds s = seconds(0)) {
        return sys(sys_days(day) + h + m + s);
    };
    const auto march = year(2024) / March / 10;
    struct Case {
        sys time;
        CameraMode mode;
    };
    // Both sides of each limit are covered: 06:30:59 is still minute 390 and so night, 06:31 is
    // day; 17:14:59 is minute 1034 and day, 17:15 is night. On day 365 the morning limit is 11:45
    // + 30 min = 12:15, so 12:00 is night and 12:16 is day. A common year never reaches that line:
    // its 31 December uses line index 364 with the usual 06:00.
    const std::vector<Case> cases{
        {at(march, hours(6), minutes(0)), CameraMode::NIGHT},
        {at(march, hours(6), minutes(30)), CameraMode::NIGHT},
        {at(march, hours(6), minutes(30), seconds(59)), CameraMode::NIGHT},  // seconds do not count
        {at(march, hours(6), minutes(31)), CameraMode::DAY},
        {at(march, hours(12), minutes(0)), CameraMode::DAY},
        {at(march, hours(17), minutes(14), seconds(59)), CameraMode::DAY},
        {at(march, hours(17), minutes(15)), CameraMode::NIGHT},
        {at(march, hours(23), minutes(59)), CameraMode::NIGHT},
        {at(year(2024) / December / 31, hours(12), minutes(0)), CameraMode::NIGHT},  // day 365
        {at(year(2024) / December / 31, hours(12), minutes(16)), CameraMode::DAY},
        {at(year(2025) / December / 31, hours(12), minutes(0)), CameraMode::DAY},  // day 364 of 2025
        {at(year(2025) / January / 1, hours(6), minutes(31)), CameraMode::DAY},
    };
    ManualClock clock;
    ControlUnit unit(setup.params(), clock.clock());
    std::vector<CameraMode> modes;
    unit.change_camera_mode_callback = [&](CameraMode mode) { modes.push_back(mode); };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The steady time grows by a second per tick while the wall clock time jumps freely
        // between the dates of the table, even backwards from December to January. The decision
        // must follow the wall clock time alone.
        const auto steady = clock.now() + seconds(static_cast<int>(i));
        unit(unit_input(tick_at(cases[i].time, steady, i)));
        // The mode is reported in each cycle, even when it has not changed, and before the call
        // returns. The check also guards the index on the next line.
        ASSERT_EQ(modes.size(), i + 1);
        EXPECT_EQ(modes[i], cases[i].mode) << i;
        ASSERT_TRUE(wait_idle(unit));
    }
}

}  // namespace
}  // namespace car::test
