// Text forms of time points, the file-name stamp, parsing and directory
// patterns. Local forms are those of Europe/Prague whatever the machine's zone.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ensure.h"
#include "misc.h"

namespace car {
namespace {

using namespace std::chrono_literals;
using sys_ns = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A UTC instant from its calendar fields.
sys_ns utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::nanoseconds frac = 0ns) {
    const auto days = std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(mo) / std::chrono::day(d));
    // The clock fields are added as plain durations to midnight UTC, so no time zone rule can
    // shift the result.
    return sys_ns(days) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) + frac;
}

// One instant with both of its expected local texts. The stamp carries the same digits and offset
// as local_ns, without dashes, colons or the dot.
struct LocalCase {
    std::string name;
    sys_ns tp;
    std::string local_ns;
    std::string stamp;
};

// Both changes of Central European time in 2024: 31 March 01:00 UTC (02:00
// CET becomes 03:00 CEST) and 27 October 01:00 UTC (03:00 CEST becomes 02:00 CET).
const std::vector<LocalCase>& local_cases() {
    // Around the autumn change 00:30 UTC + 2 h and 01:30 UTC + 1 h both read 02:30, so only the
    // offset tells them apart. The cases one nanosecond before each change catch a boundary that
    // is off by one.
    static const std::vector<LocalCase> cases{
        {"winter", utc(2024, 3, 5, 14, 7, 9, 123456789ns), "2024-03-05T15:07:09.123456789+01:00",
         "20240305T150709123456789+0100"},
        {"summer", utc(2024, 7, 1, 10, 0, 0, 500ms), "2024-07-01T12:00:00.500000000+02:00",
         "20240701T120000500000000+0200"},
        {"last instant before spring change", utc(2024, 3, 31, 0, 59, 59, 999999999ns),
         "2024-03-31T01:59:59.999999999+01:00", "20240331T015959999999999+0100"},
        {"spring change", utc(2024, 3, 31, 1, 0, 0), "2024-03-31T03:00:00.000000000+02:00",
         "20240331T030000000000000+0200"},
        {"first 02:30 in autumn", utc(2024, 10, 27, 0, 30, 0), "2024-10-27T02:30:00.000000000+02:00",
         "20241027T023000000000000+0200"},
        {"last instant before autumn change", utc(2024, 10, 27, 0, 59, 59, 999999999ns),
         "2024-10-27T02:59:59.999999999+02:00", "20241027T025959999999999+0200"},
        {"autumn change", utc(2024, 10, 27, 1, 0, 0), "2024-10-27T02:00:00.000000000+01:00",
         "20241027T020000000000000+0100"},
        {"second 02:30 in autumn", utc(2024, 10, 27, 1, 30, 0), "2024-10-27T02:30:00.000000000+01:00",
         "20241027T023000000000000+0100"},
    };
    return cases;
}

// Shared by the test in the machine's own zone and by the one that changes TZ, so both check the
// same table.
void expect_local_forms() {
    for (const auto& c : local_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_iso_local_tz<std::chrono::nanoseconds>(c.tp), c.local_ns);
        EXPECT_EQ(to_iso_filename(c.tp), c.stamp);
        // The local text reads back to the same instant: a local time that
        // occurs twice is told apart by its offset.
        EXPECT_EQ(to_sys_time(c.local_ns), c.tp);
    }
}

TEST(TimeForms, UtcTextKeepsEveryFractionDigit) {
    EXPECT_EQ(to_iso(utc(2024, 3, 5, 14, 7, 9)), "2024-03-05T14:07:09.000000000+00:00");
    EXPECT_EQ(to_iso(utc(2024, 3, 5, 14, 7, 9, 123456789ns)), "2024-03-05T14:07:09.123456789+00:00");
    EXPECT_EQ(to_iso<std::chrono::milliseconds>(utc(2024, 3, 5, 14, 7, 9, 123456789ns)),
              "2024-03-05T14:07:09.123+00:00");
}

TEST(TimeForms, LocalTimesAcrossBothDaylightSavingChanges) { expect_local_forms(); }

TEST(TimeForms, LocalMillisecondsRoundHalfToEvenAndCarry) {
    struct Case {
        sys_ns tp;
        std::string text;
    };
    // A half goes to the even neighbour: 122.5 ms becomes 122 and 123.5 ms becomes 124. A carry
    // can reach the seconds, the hour or the date. In the last case rounding gives 01:00:00 UTC,
    // the moment of the spring change, so the offset has to be looked up after rounding; looking
    // it up before would give 02:00 with +01:00.
    for (const auto& c : std::vector<Case>{
             {utc(2024, 3, 5, 14, 7, 9, 122500000ns), "2024-03-05T15:07:09.122+01:00"},
             {utc(2024, 3, 5, 14, 7, 9, 123500000ns), "2024-03-05T15:07:09.124+01:00"},
             {utc(2024, 3, 5, 14, 7, 9, 123499999ns), "2024-03-05T15:07:09.123+01:00"},
             {utc(2024, 3, 5, 14, 7, 9, 999500000ns), "2024-03-05T15:07:10.000+01:00"},
             {utc(2024, 3, 5, 14, 59, 59, 999600000ns), "2024-03-05T16:00:00.000+01:00"},
             {utc(2024, 3, 5, 22, 59, 59, 999500000ns), "2024-03-06T00:00:00.000+01:00"},
             {utc(2024, 3, 31, 0, 59, 59, 999700000ns), "2024-03-31T03:00:00.000+02:00"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_iso_local_tz<std::chrono::milliseconds>(c.tp), c.text);
    }
}

TEST(TimeForms, FileNameStampIsAlways29Characters) {
    // The instants range from before 1970 to close to the end of what 64-bit nanoseconds can hold,
    // plus the current time.
    for (const auto tp : {utc(1970, 1, 1, 0, 0, 0), utc(1900, 1, 1, 0, 0, 0), utc(2024, 1, 1, 0, 0, 0),
                          utc(2024, 12, 31, 23, 59, 59, 999999999ns), utc(2262, 1, 1, 0, 0, 0, 1ns),
                          sys_ns(std::chrono::system_clock::now())}) {
        const auto stamp = to_iso_filename(tp);
        SCOPED_TRACE(stamp);
        // 8 digits of date, the T, 6 of time, 9 of fraction and 5 characters of offset make 29.
        // The fixed width lets stamps be cut by position.
        EXPECT_EQ(stamp.size(), 29u);
        EXPECT_EQ(stamp.find_first_of(".:"), std::string::npos);
        EXPECT_EQ(stamp[8], 'T');
    }
    EXPECT_EQ(to_iso_filename(utc(2024, 1, 1, 0, 0, 0)), "20240101T010000000000000+0100");
}

TEST(TimeForms, ResultsDoNotDependOnTheMachineZone) {
    const char* original = std::getenv("TZ");
    // Copies the value, because setenv may invalidate the pointer returned by getenv. An empty
    // optional means that TZ was not set at all, which differs from an empty value.
    const std::optional<std::string> saved = original ? std::optional<std::string>(original) : std::nullopt;
    // The zones include offsets that are not whole hours and one in the southern hemisphere, so a
    // use of the process's local time would show in the results.
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham", "Europe/Prague"}) {
        SCOPED_TRACE(zone);
        ::setenv("TZ", zone, 1);
        ::tzset();
        expect_local_forms();
        EXPECT_EQ(to_iso(utc(2024, 3, 5, 14, 7, 9)), "2024-03-05T14:07:09.000000000+00:00");
    }
    // TZ belongs to the whole process, so it is put back for the tests that follow. EXPECT
    // failures do not leave the function, so a mismatch in the loop still gets here.
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(TimeForms, ParsingTimeTexts) {
    struct Case {
        std::string text;
        sys_ns tp;
    };
    // The epoch is the answer for text that cannot be used, so it cannot be told apart from a real
    // 1970-01-01T00:00:00; one nanosecond later is the first distinct time.
    const sys_ns epoch{};
    // The offset is subtracted to get UTC: 09:37:09 at -04:30 is 14:07:09. It may be written with
    // a colon, without one or as hours alone, and text after it is ignored. A "Z" in place of the
    // offset, or a blank in place of the "T", makes the text unusable.
    for (const auto& c : std::vector<Case>{
             {"2024-03-05T15:07:09.123+01:00", utc(2024, 3, 5, 14, 7, 9, 123ms)},
             {"2024-03-05T14:07:09+00:00", utc(2024, 3, 5, 14, 7, 9)},
             {"2024-03-05T14:07:09.123456789+00:00", utc(2024, 3, 5, 14, 7, 9, 123456789ns)},
             {"2024-03-05T09:37:09-04:30", utc(2024, 3, 5, 14, 7, 9)},
             {"2024-03-05T15:07:09+0100", utc(2024, 3, 5, 14, 7, 9)},
             {"2024-03-05T15:07:09+01", utc(2024, 3, 5, 14, 7, 9)},
             {"2024-03-05T14:07:09+00:00 and more", utc(2024, 3, 5, 14, 7, 9)},
             {"2024-03-05T14:07:09Z", epoch},
             {"2024-03-05 14:07:09+00:00", epoch},
             {"not a time", epoch},
             {"", epoch},
             // Times that are not usable: before 1970, beyond about 2135, and
             // years that nanoseconds since 1970 cannot hold at all.
             {"1970-01-01T00:00:00.000000001+00:00", sys_ns(1ns)},
             {"1969-12-31T23:59:59+00:00", epoch},
             {"2135-06-01T00:00:00+00:00", utc(2135, 6, 1, 0, 0, 0)},
             {"2136-01-01T00:00:00+00:00", epoch},
             {"2262-04-12T00:00:00+00:00", epoch},
             {"9999-12-31T23:59:59.999999999+14:00", epoch},
             {"1600-01-01T00:00:00+00:00", epoch},
             {"-9999-01-01T00:00:00+00:00", epoch}}) {
        SCOPED_TRACE(c.text);
        // Unusable text does not raise here, unlike the JSON conversion of a time point, which
        // refuses it.
        EXPECT_EQ(to_sys_time(c.text), c.tp);
    }
}

TEST(TimeForms, SecondsAndSteadyTimes) {
    EXPECT_DOUBLE_EQ(to_seconds(1500ms), 1.5);
    EXPECT_DOUBLE_EQ(to_seconds(std::chrono::nanoseconds(2'000'000'001)), 2.000000001);
    EXPECT_DOUBLE_EQ(to_seconds(-250ms), -0.25);
    EXPECT_EQ(to_steady_time(1.5).time_since_epoch(), 1500ms);
    // -1.5 ns becomes -1 ns: the conversion cuts towards zero, where rounding down would give -2.
    EXPECT_EQ(to_steady_time(-1.5e-9).time_since_epoch(), -1ns);
    EXPECT_DOUBLE_EQ(to_seconds_since_epoch(utc(1970, 1, 1, 0, 0, 2, 500ms)), 2.5);
    const auto steady = std::chrono::steady_clock::time_point(std::chrono::seconds(1234));
    EXPECT_DOUBLE_EQ(to_seconds_since_epoch(steady), 1234.0);
    // 1234 whole seconds are exact in a double, so the round trip can be compared for equality.
    EXPECT_EQ(to_steady_time(to_seconds_since_epoch(steady)), steady);
}

TEST(DirectoryPatterns, ReplaceEveryPlaceholderLiterally) {
    const auto tp = utc(2024, 7, 1, 10, 0, 0, 500ms);
    // 10:00 UTC in July is 12:00 in Prague, so the directory name carries local time with its
    // offset.
    const std::string stamp = "20240701T120000500000000+0200";
    struct Case {
        std::string pattern, id, result;
    };
    // The id goes in literally: "$1", "\0" and "&" have no special meaning, as they could have in
    // a regex replacement. An id that is itself "@TIME@" stays as it is, so inserted text must not
    // be searched again for the time. Placeholders are case-sensitive, and unknown ones remain in
    // the path.
    for (const auto& c : std::vector<Case>{
             {"/data/@ID@/@TIME@/", "car07", "/data/car07/" + stamp + "/"},
             {"/data/plain/", "car07", "/data/plain/"},
             {"@ID@-@ID@/@TIME@@TIME@", "x", "x-x/" + stamp + stamp},
             {"/data/@ID@/", "$1\\0&", "/data/$1\\0&/"},
             {"/data/@ID@/", "@TIME@", "/data/@TIME@/"},
             {"/data/@id@/@Time@", "car07", "/data/@id@/@Time@"}}) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(filename_pattern(c.pattern, c.id, tp), c.result);
    }
}

}  // namespace
}  // namespace car
