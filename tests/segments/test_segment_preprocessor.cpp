// The segment preprocessor against the fixture road network: the street
// segment along the heading and the technical segments on either side, and
// empty candidates (with a log line, never an exception) for a reading
// without a position and for a database that cannot be reached.
#include <future>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "car/segment_preprocessor.h"
#include "database/inspectable_database.h"
#include "http/log_capture.h"
#include "segment_test_support.h"
#include "support/loopback.h"

namespace car {
namespace {

using test::segment_config;
using test::tick_at;

// The table gives headings in degrees for readability, while GpsData carries them in radians.
double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Builds a complete reading first and then replaces position and heading, so the remaining fields
// are filled in the same way as in the other tests.
GpsData positioned(const TickerData& tick, GpsPosition position, double heading_deg) {
    GpsData gps = test::reading(tick, 0.0);
    gps.position = position;
    gps.heading = radians(heading_deg);
    return gps;
}

// One lookup with its expected result. left and right are meant in the direction of travel, not by
// compass: on ss_a2 the segment ts_a2_n is on the left when heading east and on the right when
// heading west.
struct Case {
    const char* what;
    GpsPosition position;
    double heading_deg;
    std::optional<std::string> street;  // absent: no street candidate (and no sides)
    // Whether travel follows the direction in which the street's line is drawn. In rows without an
    // expected street this flag and the two camera flags are not looked at.
    bool forward;
    bool left_camera;
    bool right_camera;
    std::optional<std::string> left;
    std::optional<std::string> right;
};

// With "street_segment_max_dist" 15, "street_segment_max_angle_degrees" 30,
// "technical_segment_max_dist" 15 and "technical_segment_line_offset" 3.
const std::vector<Case> kCases = {
    {"two-way street along its line", {14.423, 50.08}, 90.0, "ss_a2", true, true, true, "ts_a2_n", "ts_a2_s"},
    {"two-way street against its line: sides swap, right cameras only", {14.423, 50.08}, 270.0, "ss_a2", false,
     false, true, "ts_a2_s", "ts_a2_n"},
    {"against its line with the heading given as -90 degrees", {14.423, 50.08}, -90.0, "ss_a2", false, false, true,
     "ts_a2_s", "ts_a2_n"},
    {"one-way street along its line", {14.421, 50.08}, 90.0, "ss_a1", true, true, true, "ts_a1_n", "ts_a1_s"},
    {"one-way street the wrong way", {14.421, 50.08}, 270.0, std::nullopt, false, false, false, std::nullopt,
     std::nullopt},
    {"past the maximum distance", {14.421, 50.0803}, 90.0, std::nullopt, false, false, false, std::nullopt,
     std::nullopt},
    {"heading at right angles to the street", {14.423, 50.08}, 0.0, std::nullopt, false, false, false, std::nullopt,
     std::nullopt},
    {"a technical segment on the right only", {14.42501, 50.082}, 0.0, "ss_c1", true, true, true, std::nullopt,
     "ts_c1_e"},
    {"north on a street without left cameras", {14.42201, 50.081}, 0.0, "ss_b1", true, false, true, "ts_b1_w",
     "ts_b1_e"},
};

// Shared by the sequential and the concurrent test. Every message carries the name of the row,
// since one test runs through the whole table.
void expect_case(const Case& c, const SegmentPreprocessorData& out, const TickerData& tick) {
    // The result must belong to the tick that was passed in; with lookups running at once this is
    // what reveals results handed to the wrong caller.
    EXPECT_EQ(out.tick, tick) << c.what;
    EXPECT_EQ(out.gps.tick, tick) << c.what;
    if (!c.street) {
        // The identifier is read only if the check fails, which means a segment is present; on
        // success the streamed part is not evaluated and the empty optional is left alone.
        EXPECT_FALSE(out.street_segment) << c.what << ": " << out.street_segment->street_segment_id;
        EXPECT_FALSE(out.technical_segment_left) << c.what;
        EXPECT_FALSE(out.technical_segment_right) << c.what;
        return;
    }
    // A fatal failure leaves only this function, before the segment is dereferenced below; the
    // caller's loop goes on with the next row.
    ASSERT_TRUE(out.street_segment) << c.what;
    EXPECT_EQ(out.street_segment->street_segment_id, *c.street) << c.what;
    EXPECT_EQ(out.street_segment->direction_forward, c.forward) << c.what;
    EXPECT_EQ(out.street_segment->left_camera_enabled, c.left_camera) << c.what;
    EXPECT_EQ(out.street_segment->right_camera_enabled, c.right_camera) << c.what;
    // Reduces the optional segment to an optional identifier, so that a missing segment and a
    // wrong one are both caught by a single comparison with the table.
    EXPECT_EQ(out.technical_segment_left ? std::optional(out.technical_segment_left->technical_segment_id)
                                         : std::nullopt,
              c.left)
        << c.what;
    EXPECT_EQ(out.technical_segment_right ? std::optional(out.technical_segment_right->technical_segment_id)
                                          : std::nullopt,
              c.right)
        << c.what;
}

class SegmentPreprocessorOnFixture : public ::testing::Test {
protected:
    // Runs before each test of this fixture, so the functions have been created by the time the
    // test body constructs its preprocessor. The connection is local and ends with this method.
    void SetUp() override {
        Database db(test::database_config(), "TestDatabase");
        test::create_functions_in_turn(db);
    }
};

TEST_F(SegmentPreprocessorOnFixture, FindsTheStreetAlongTheHeadingAndItsSides) {
    SegmentPreprocessor preprocessor(segment_config(), test::database_config());
    std::uint64_t itick = 0;
    for (const auto& c : kCases) {
        // Every row gets its own tick number, so a result left over from the row before would fail
        // the tick comparison.
        const auto tick = tick_at(itick++, 0);
        expect_case(c, preprocessor({tick, positioned(tick, c.position, c.heading_deg)}), tick);
    }
}

TEST_F(SegmentPreprocessorOnFixture, TicksLookedUpAtOnceGiveTheSameResults) {
    // A single preprocessor is shared by all threads on purpose: the call operator has to cope
    // with overlapping lookups.
    SegmentPreprocessor preprocessor(segment_config(), test::database_config());
    std::vector<std::future<void>> runs;
    for (int thread = 0; thread < 6; ++thread) {
        runs.push_back(std::async(std::launch::async, [&preprocessor, thread] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < kCases.size(); ++i) {
                    // Gives each of the 6 * 5 * 9 = 270 lookups its own number: thread 2, round 3,
                    // row 4 becomes 2304. Rows stay below 100 and rounds below 1000, so the ranges
                    // do not overlap.
                    const auto tick = tick_at(static_cast<std::uint64_t>(thread * 1000 + round * 100) + i, 0);
                    expect_case(kCases[i],
                                preprocessor({tick, positioned(tick, kCases[i].position, kCases[i].heading_deg)}),
                                tick);
                }
            }
        }));
    }
    // Waits for each thread and rethrows an exception that left its function, which would
    // otherwise be lost with the future.
    for (auto& run : runs) run.get();
}

TEST_F(SegmentPreprocessorOnFixture, ReadingWithoutPositionHasNoCandidates) {
    SegmentPreprocessor preprocessor(segment_config(), test::database_config());
    const auto tick = tick_at(3, 0);
    const auto out = preprocessor({tick, test::reading(tick, std::nullopt)});
    // The missing position is passed on as missing, not replaced by a default, so later stages can
    // still tell a blind reading from a real one.
    EXPECT_FALSE(out.gps.position);
    EXPECT_FALSE(out.street_segment);
    EXPECT_FALSE(out.technical_segment_left);
    EXPECT_FALSE(out.technical_segment_right);
    EXPECT_EQ(out.tick, tick);
}

// Points to a loopback port picked as free, so that connecting is expected to fail.
// connect_timeout limits the wait to a few seconds should an attempt hang instead of being
// refused.
std::string unreachable_database() {
    return "host=127.0.0.1 port=" + std::to_string(test::free_loopback_port()) +
           " user=postgres dbname=car_test connect_timeout=5";
}

TEST(SegmentPreprocessorFailures, UnreachableDatabaseGivesEmptyCandidatesAndOneErrorLine) {
    test::LogCapture log;
    // Construction has to succeed although the database cannot be reached; the failure may only
    // show in the lookups.
    SegmentPreprocessor preprocessor(segment_config(), test::database_config(test::kRoadNetSchema, unreachable_database()));

    // Without a position nothing is asked of the database, so nothing fails.
    const auto blind_tick = tick_at(0, 0);
    // This tick also must not count as the first failure, since the error line below is expected
    // to name tick 1.
    EXPECT_NO_THROW(preprocessor({blind_tick, test::reading(blind_tick, std::nullopt)}));
    EXPECT_TRUE(log.at_level("error").empty());

    for (std::uint64_t i = 1; i <= 3; ++i) {
        const auto tick = tick_at(i, 0);
        SegmentPreprocessorData out;
        // The result is assigned inside the macro so that the checks below can use it. An
        // exception would leave out in its initial state and be reported here.
        EXPECT_NO_THROW(out = preprocessor({tick, positioned(tick, {14.421, 50.08}, 90.0)}));
        EXPECT_FALSE(out.street_segment);
        EXPECT_FALSE(out.technical_segment_left);
        EXPECT_FALSE(out.technical_segment_right);
        EXPECT_EQ(out.tick, tick);
        // The reading survives a failed lookup; only the candidates are empty.
        ASSERT_TRUE(out.gps.position);
    }
    // The first failed tick at error level, the following ones at debug only.
    const auto errors = log.at_level("error");
    // Three lookups fail but one error line is expected, so a lasting outage does not fill the log
    // with an entry per tick. Fatal, because the line is read through front() next.
    ASSERT_EQ(errors.size(), 1U);
    const auto message = errors.front()["message"].get<std::string>();
    EXPECT_NE(message.find("Road-network queries failed at tick `1`"), std::string::npos) << message;
    EXPECT_EQ(errors.front()["module"], "SegmentPreprocessor");
    std::size_t later = 0;
    for (const auto& line : log.at_level("debug")) {
        if (line["message"].get<std::string>().find("Road-network queries failed at tick") != std::string::npos) ++later;
    }
    // Ticks 2 and 3. The text is matched because other messages may be logged at debug level as
    // well.
    EXPECT_EQ(later, 2U);
}

TEST(SegmentPreprocessorFailures, MissingOrMistypedKeyFailsTheConstruction) {
    // All four settings are needed by the queries, yet a missing one has to be reported at
    // construction, with the key's name in the message, rather than at the first lookup.
    for (const char* key : {"technical_segment_max_dist", "technical_segment_line_offset", "street_segment_max_dist",
                            "street_segment_max_angle_degrees"}) {
        auto missing = segment_config();
        missing.remove(key);
        const auto error = test::error_of([&] { SegmentPreprocessor p(missing, test::database_config()); });
        EXPECT_NE(error.find(key), std::string::npos) << key << ": " << error;
        auto mistyped = segment_config();
        mistyped[key] = "far";
        EXPECT_NE(test::error_of([&] { SegmentPreprocessor p(mistyped, test::database_config()); }), "no error")
            << key;
    }
}

}  // namespace
}  // namespace car
