// The segment decision over streams of candidates: when ticks are decided and
// released, as which segment and in which visit, the visit's counters, the
// street confidence, the settings it refuses, and one output per input in
// tick order for random streams, also inside a graph as the car runs it.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <oneapi/tbb/flow_graph.h>

#include "car/segment_module.h"
#include "data_types.h"
#include "ensure.h"
#include "flow_graph.h"
#include "http/log_capture.h"
#include "segment_test_support.h"
#include "support/test_env.h"

namespace car {
namespace {

using test::reading;
using test::segment_config;
using test::street;
using test::technical;
using test::tick_at;
using namespace std::chrono_literals;

// Spacing of the inputs in steady time. With kStepM it fixes every expected release: after six
// steps a moving run spans 6 * 200 = 1200 ms and 6 * 2 = 12 m. One step earlier it stands at
// exactly 1000 ms and 10 m, and the scenarios do not expect a release yet.
constexpr int kTickMs = 200;
constexpr double kStepM = 2.0;

// Each letter becomes a street segment whose identifier is that one letter, so a string of
// candidates and the string of published identifiers can be compared position by position, one
// character per tick.
std::optional<DirectedStreetSegment> street_candidate(char c) {
    if (c == '.') return std::nullopt;
    return street(std::string(1, c));
}

// A record together with the moment it came out. The gap between data.tick.itick and call is the
// delay of the decision: tick 0 released with call 6 waited for six further inputs.
struct Released {
    int call;  // index of the input after which the record left
    SegmentData data;
};

// Feeds one input per tick, 200 ms apart: the street candidate of street[i]
// ('.' for none), the left technical segment "L" with every street
// candidate, none on the right; motion[i] 'm' moves 2 m east before tick i (tick 0 starts at 0),
// 's' stands still, 'n' moves but has no position.
std::vector<Released> run(SegmentModule& module, const std::string& street_ids, const std::string& motion) {
    std::vector<Released> released;
    double east = 0.0;
    for (std::size_t i = 0; i < street_ids.size(); ++i) {
        // 'n' advances the position as well; only the reading hides it. The next positioned tick
        // is therefore two steps (4 m) from the last positioned one, which the test of the missing
        // distance relies on. motion must be at least as long as street_ids.
        if (i > 0 && motion[i] != 's') east += kStepM;
        const auto tick = tick_at(i, static_cast<std::int64_t>(i) * kTickMs);
        const auto candidate = street_candidate(street_ids[i]);
        // The left side follows the presence of a street candidate, not its letter: A, B and X all
        // come with the same "L", while '.' removes both candidates in the same tick.
        std::optional<TechnicalSegment> left;
        if (candidate) left = technical("L");
        SegmentPreprocessorData in{reading(tick, motion[i] == 'n' ? std::nullopt : std::optional<double>(east)),
                                   candidate, left, std::nullopt, tick};
        // One input can release nothing, one record or a whole backlog. All records of one call
        // get the same index, which is how repeat(6, 7) describes seven ticks leaving together
        // after input 6.
        for (auto& data : module.process(in)) released.push_back({static_cast<int>(i), std::move(data)});
    }
    return released;
}

// One row of the table. street and motion have one character per input; published and visits have
// one per released tick, so they are shorter than the inputs when ticks are still undecided at the
// end, as in the two timeout rows with 26 entries of -1.
struct Scenario {
    const char* name;
    std::string street;
    std::string motion;
    // Per tick: the input after which it is released (-1: not yet).
    std::vector<int> released_at;
    // Per released tick: the decided street segment ('.' none) and its visit
    // (ticks with the same label share an in_event_id, different labels do not).
    std::string published;
    // Labels are numbered in order of first appearance, because the real identifiers are random
    // and cannot be written down in advance. '.' marks a released tick without a street segment.
    std::string visits;
};

std::vector<int> repeat(int value, std::size_t n) { return std::vector<int>(n, value); }
std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SegmentModule, DecidesAndReleasesAsTheScenariosSay) {
    // The timeout rows pin down the limit: tick 7 arrives at 1400 ms and is released by input 33
    // at 6600 ms, 5200 ms later. Input 32 is exactly 5000 ms later and must not release it yet.
    // From then on each input frees just one tick, since the ticks age one step at a time.
    const std::vector<Scenario> scenarios = {
        {"start on A: the run qualifies at tick 6 (1200 ms, 12 m)", "AAAAAAA", "mmmmmmm", repeat(6, 7), "AAAAAAA",
         "1111111"},
        {"A, one tick of B, A again: the B tick is published as A in the same visit", "AAAAAAABAAAAAAA",
         std::string(15, 'm'), concat(repeat(6, 7), repeat(14, 8)), "AAAAAAAAAAAAAAA", "111111111111111"},
        {"A, one tick of X, then B: X is no segment, B a new visit", "AAAAAAAXBBBBBBB", std::string(15, 'm'),
         concat(repeat(6, 7), repeat(14, 8)), "AAAAAAA.BBBBBBB", "1111111.2222222"},
        {"standing still on the decided segment: every tick continues at once", "AAAAAAAAAAAA", "mmmmmmmsssss",
         concat(repeat(6, 7), {7, 8, 9, 10, 11}), "AAAAAAAAAAAA", "111111111111"},
        {"standing still at a crossing: the oldest ticks time out one by one", "AAAAAAA" + std::string(30, 'B'),
         "mmmmmmm" + std::string(30, 's'), concat(concat(repeat(6, 7), {33, 34, 35, 36}), repeat(-1, 26)),
         "AAAAAAA....", "1111111...."},
        {"a first segment that never qualifies times out", std::string(30, 'B'), std::string(30, 's'),
         concat({26, 27, 28, 29}, repeat(-1, 26)), "....", "...."},
        {"no segment after no segment is decided at once", "...", "sss", {0, 1, 2}, "...", "..."},
        {"a tick without a position inside a visit is counted as the visit", "AAAAAAA.AAAAAAA",
         "mmmmmmmnmmmmmmm", concat(repeat(6, 7), repeat(14, 8)), "AAAAAAAAAAAAAAA", "111111111111111"},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A new module for each row, because undecided ticks and the current visit are carried
        // from one process call to the next and would leak into the following scenario.
        SegmentModule module(segment_config());
        const auto released = run(module, s.street, s.motion);

        // Starts with -1 for every input, so ticks that never come out keep the value the table
        // uses for "not yet".
        std::vector<int> released_at(s.street.size(), -1);
        std::uint64_t next = 0;
        for (const auto& r : released) {
            // Requires the released ticks to be 0, 1, 2 and so on, without gaps or repeats. That
            // makes next both the tick number and the index to fill, and a fatal check stops the
            // test before a wrong index could give misleading comparisons.
            ASSERT_EQ(r.data.tick.itick, next) << "released out of order";
            released_at[next++] = r.call;
        }
        EXPECT_EQ(released_at, s.released_at);

        std::string published;
        std::string visits;
        // Maps the random identifier to its label over the whole scenario, not just against the
        // previous tick. An old identifier that came back after another visit would get its old
        // label again and so show up in the visits string.
        std::map<std::string, char> labels;  // in_event_id -> label seen
        std::map<char, std::string> ids;     // label -> in_event_id
        for (const auto& r : released) {
            const auto& ss = r.data.street_segment;
            published += ss ? ss->segment.street_segment_id : std::string(".");
            // Without a segment there is no identifier to label, and no label is used up: the
            // visit after X in "1111111.2222222" is 2, not 3.
            if (!ss) {
                visits += '.';
                continue;
            }
            const auto id = boost::uuids::to_string(ss->in_event_id);
            // The right-hand side of the assignment is evaluated before labels[id] inserts the new
            // entry, so the size does not yet count it: the first identifier gets '1' + 0 = '1',
            // the second '2'.
            if (!labels.count(id)) labels[id] = static_cast<char>('1' + labels.size());
            visits += labels[id];
        }
        EXPECT_EQ(published, s.published);
        EXPECT_EQ(visits, s.visits);
    }
}

TEST(SegmentModule, VisitCountersGrowFromTheEntryTick) {
    SegmentModule module(segment_config());
    const auto released = run(module, "AAAAAAA", "mmmmmmm");
    // Fatal, because the lines below take the front record and index the others by tick number.
    ASSERT_EQ(released.size(), 7U);
    // The first record serves as the reference: all seven ticks were decided together, yet each
    // must carry the identifiers created for tick 0.
    const auto& first = *released.front().data.street_segment;
    const auto& first_left = *released.front().data.technical_segment_left;
    for (std::size_t i = 0; i < released.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& data = released[i].data;
        ASSERT_TRUE(data.street_segment);
        const auto& ss = *data.street_segment;
        EXPECT_EQ(ss.in_event_id, first.in_event_id);
        // The visit starts at the first tick of the run, not at tick 6 where the run qualified, so
        // time and distance passed while undecided are counted too.
        EXPECT_EQ(ss.entry_tick.itick, 0U);
        EXPECT_EQ(ss.gps.tick.itick, i) << "each record keeps its own reading";
        // Measured from the entry tick to the record's own tick, not to the moment of release:
        // tick 3 has 600 ms although it left at 1200 ms.
        EXPECT_EQ(ss.duration, std::chrono::milliseconds(kTickMs * static_cast<int>(i)));
        // The test's steps are laid out on a sphere, distances are measured on the ellipsoid.
        EXPECT_NEAR(ss.covered_m, kStepM * static_cast<double>(i), 0.005 * kStepM * static_cast<double>(i));
        // The ratio is taken against the 2000 m length of the test street, so the last tick with
        // about 12 m reaches about 0.006.
        EXPECT_NEAR(ss.covered_ratio, ss.covered_m / 2000.0, 1e-9);
        ASSERT_TRUE(ss.distance_from_segment_m);
        EXPECT_NEAR(*ss.distance_from_segment_m, 0.0, 0.01);
        // The readings lie on the line, well within the distance up to which the confidence stays
        // full, so no reduction applies.
        EXPECT_DOUBLE_EQ(ss.confidence, 1.0);
        // The record as a whole takes over the confidence of its street visit; the technical
        // segments have no part in it.
        EXPECT_DOUBLE_EQ(data.confidence, ss.confidence);

        ASSERT_TRUE(data.technical_segment_left);
        EXPECT_EQ(data.technical_segment_left->segment.technical_segment_id, "L");
        EXPECT_EQ(data.technical_segment_left->in_event_id, first_left.in_event_id);
        EXPECT_EQ(data.technical_segment_left->duration, std::chrono::milliseconds(kTickMs * static_cast<int>(i)));
        EXPECT_FALSE(data.technical_segment_right);
    }
    // Street and left side start at the same tick and end up with the same durations, but each
    // side has its own visit and therefore its own identifier.
    EXPECT_NE(first.in_event_id, first_left.in_event_id);
}

TEST(SegmentModule, ReadingWithoutPositionAddsNoDistanceAndHasTheFloorConfidence) {
    // The last argument, 0.2, is both the floor of the street confidence and the value for having
    // no street segment, so the same number is expected below for a reading that is inside a visit
    // but has no position.
    SegmentModule module(segment_config(1000, 5.0, 5000, 2.0, 10.0, 0.2));
    const auto released = run(module, "AAAAAAA.AAAAAAA", "mmmmmmmnmmmmmmm");
    ASSERT_EQ(released.size(), 15U);
    // Records come out in tick order, one per input, so index 7 is the tick given as '.' and 'n':
    // neither a candidate nor a position.
    const auto& blind = released[7].data;
    ASSERT_TRUE(blind.street_segment);
    EXPECT_FALSE(blind.street_segment->distance_from_segment_m);
    EXPECT_DOUBLE_EQ(blind.street_segment->confidence, 0.2);
    EXPECT_DOUBLE_EQ(blind.confidence, 0.2);
    // Neither the tick without a position nor the one after it adds distance.
    const double before = released[6].data.street_segment->covered_m;
    // Distance is added only between neighbouring ticks that both have a position. Tick 7 has none
    // and tick 8 has no positioned neighbour before it, so the 4 m travelled from tick 6 to tick 8
    // are not made up later; tick 9 is the first to add 2 m again.
    EXPECT_DOUBLE_EQ(blind.street_segment->covered_m, before);
    EXPECT_DOUBLE_EQ(released[8].data.street_segment->covered_m, before);
    EXPECT_NEAR(released[9].data.street_segment->covered_m, before + kStepM, 0.01);
    // The tick without a street candidate is still in the visit, with its own time.
    EXPECT_EQ(blind.street_segment->duration, std::chrono::milliseconds(7 * kTickMs));
}

TEST(SegmentModule, NoStreetSegmentGivesTheConfiguredConfidence) {
    SegmentModule module(segment_config(1000, 5.0, 5000, 2.0, 10.0, 0.2));
    // With neither a candidate nor an earlier segment there is nothing to wait for: both ticks are
    // expected out without any duration, distance or timeout being reached.
    const auto released = run(module, "..", "ss");
    ASSERT_EQ(released.size(), 2U);
    for (const auto& r : released) {
        EXPECT_FALSE(r.data.street_segment);
        EXPECT_DOUBLE_EQ(r.data.confidence, 0.2);
    }
}

TEST(SegmentModule, StreetConfidenceFallsLinearlyToItsFloor) {
    SegmentModule module(segment_config(1000, 5.0, 5000, 2.0, 10.0, 0.2));
    const auto line = street("A").geom;
    struct Case {
        std::optional<double> north_m;  // absent: no position
        double confidence;
    };
    // Between 2 m and 10 m the value is 1 - (d - 2) / 8, never below 0.2. At 6 m this gives 1 - 4
    // / 8 = 0.5; at 9 m it would give 0.125, so the floor already applies before the maximum
    // distance is reached.
    const std::vector<Case> cases = {
        {0.0, 1.0}, {1.0, 1.0}, {2.0, 1.0}, {6.0, 0.5}, {9.0, 0.2}, {10.0, 0.2}, {40.0, 0.2}, {std::nullopt, 0.2},
    };
    const auto tick = tick_at(0, 0);
    for (const auto& c : cases) {
        // 500 m east lies well inside the 2000 m line, so the nearest point is straight across and
        // the distance equals the northern offset rather than the distance to an end point.
        const auto gps = c.north_m ? reading(tick, 500.0, *c.north_m) : reading(tick, std::nullopt);
        EXPECT_NEAR(module.segment_confidence(gps, line), c.confidence, 1e-3)
            << (c.north_m ? std::to_string(*c.north_m) + " m" : "no position");
        if (c.north_m) {
            // The allowance grows with the distance, from 1 cm on the line to 5 cm at 40 m,
            // because the offset is laid out with one earth model and measured with another.
            EXPECT_NEAR(*segment_distance_m(gps, line), *c.north_m, 0.01 + 0.001 * *c.north_m);
        }
    }
    // A reading without a position yields an absent distance rather than zero, which would look
    // like a perfect match with full confidence.
    EXPECT_FALSE(segment_distance_m(reading(tick, std::nullopt), line));
}

TEST(SegmentModule, ZeroLengthSegmentHasAFiniteCoveredRatio) {
    SegmentModule module(segment_config());
    const auto tick0 = tick_at(0, 0);
    const auto tick1 = tick_at(1, kTickMs);
    // The third argument makes a street of length 0, the case in which a plain division of covered
    // metres by length would give infinity or, at the entry with 0 m covered, not a number.
    const auto entry = module.make_entry(tick0, reading(tick0, 0.0), street("Z", true, 0.0));
    const auto next = module.make_continuation(entry, tick1, reading(tick1, kStepM));
    EXPECT_NEAR(next.covered_m, kStepM, 0.01);
    EXPECT_TRUE(std::isfinite(next.covered_ratio));
    // The divisor is kept at 1e-9 m or more, so 2 m covered give a ratio of about 2e9: huge, but
    // finite. The ratio can thus be far above 1, and users of it must not take 1 as its upper
    // limit.
    EXPECT_NEAR(next.covered_ratio, next.covered_m / 1e-9, 1.0);
    EXPECT_EQ(next.in_event_id, entry.in_event_id);
    EXPECT_EQ(next.duration, std::chrono::milliseconds(kTickMs));
}

TEST(SegmentModule, RefusesAMinimumDistanceNotBelowTheMaximum) {
    // Equal limits are refused as well as swapped ones: the linear fall divides by maximum minus
    // minimum, which is zero for 10 and 10.
    for (const auto& [min, max] : std::vector<std::pair<double, double>>{{10.0, 10.0}, {12.0, 10.0}}) {
        const auto error = test::error_of([&] { SegmentModule module(segment_config(1000, 5.0, 5000, min, max)); });
        EXPECT_NE(error.find("[SegmentModule]"), std::string::npos) << error;
        EXPECT_NE(error.find("min_distance_from_segment_m"), std::string::npos) << error;
        EXPECT_NE(error.find("max_distance_from_segment_m"), std::string::npos) << error;
    }
    // The smallest gap tried, 0.01 m, is still accepted, so the check is a strict comparison
    // without a margin. "no error" is what error_of returns when nothing was thrown.
    EXPECT_EQ(test::error_of([] { SegmentModule module(segment_config(1000, 5.0, 5000, 9.99, 10.0)); }), "no error");
}

TEST(SegmentModule, MissingOrMistypedKeyFailsTheConstruction) {
    for (const char* key : {"decision_min_duration_ms", "decision_min_meters", "decision_timeout_ms",
                            "min_distance_from_segment_m", "max_distance_from_segment_m", "no_segment_confidence"}) {
        // Each key starts from a fresh configuration with only that one entry removed, so the
        // error can be tied to the key under test.
        auto missing = segment_config();
        missing.remove(key);
        const auto error = test::error_of([&] { SegmentModule module(missing); });
        EXPECT_NE(error.find(key), std::string::npos) << key << ": " << error;

        auto mistyped = segment_config();
        // A text where a number is expected must fail at construction, not at the first tick. Here
        // only the failure itself is checked, not its wording.
        mistyped[key] = "many";
        EXPECT_NE(test::error_of([&] { SegmentModule module(mistyped); }), "no error") << key;
    }
}

TEST(SegmentModule, RunSpreadIsMeasuredFromTheNewestPositionedReading) {
    const auto tick = tick_at(0, 0);
    // The order of east_m matters: the first entry that has a position is the reference, and the
    // spread is the greatest distance from it to any other positioned reading.
    struct Case {
        const char* what;
        std::vector<std::optional<double>> east_m;  // newest first; absent: no position
        double spread_m;
    };
    const std::vector<Case> cases = {
        {"one reading", {10.0}, 0.0},
        {"no positions", {std::nullopt, std::nullopt}, 0.0},
        // From the newest positioned reading (10 m), not over all pairs (7 m apart at most is 4 + 3).
        {"readings on both sides of the reference", {std::nullopt, 10.0, 13.0, 6.0}, 4.0},
        {"moving away", {20.0, 15.0, 10.0}, 10.0},
    };
    for (const auto& c : cases) {
        std::vector<GpsData> readings;
        for (const auto& e : c.east_m) readings.push_back(reading(tick, e));
        // The relative part allows 0.5 percent, 5 cm at 10 m, for the two earth models; the
        // constant keeps the rows with a spread of 0 from demanding exact equality of
        // floating-point numbers.
        EXPECT_NEAR(max_pair_meters(readings), c.spread_m, 0.005 * c.spread_m + 1e-9) << c.what;
    }
    // An empty run is a caller's error and throws, unlike a run whose readings all lack a
    // position, which gives 0.
    EXPECT_THROW(max_pair_meters(std::vector<GpsData>{}), ensure_error);
}

TEST(SegmentModule, LogsEnteringAndLeavingWithTheVisitAsRequestId) {
    // Created before the module so that it is already capturing when the first transition is
    // logged.
    test::LogCapture log;
    SegmentModule module(segment_config());
    const auto released = run(module, "AAAAAAAXBBBBBBB", std::string(15, 'm'));
    ASSERT_EQ(released.size(), 15U);
    // Index 0 is the first tick of the visit to A and index 8 the first of the visit to B; index 7
    // is the X tick, which has no street segment to take an identifier from.
    const auto a = boost::uuids::to_string(released[0].data.street_segment->in_event_id);
    const auto b = boost::uuids::to_string(released[8].data.street_segment->in_event_id);
    std::vector<std::pair<std::string, std::string>> street_lines;
    for (const auto& line : log.at_level("info")) {
        const auto message = line["message"].get<std::string>();
        // The left side logs its own transitions into the same capture, and they are skipped here
        // so that the exact comparison below covers street visits only.
        if (message.find("street segment") == std::string::npos) continue;
        EXPECT_EQ(line["module"], "SegmentModule");
        // A line without a request_id is kept with an empty string, so it shows up as a difference
        // in the comparison instead of throwing here.
        street_lines.emplace_back(line.value("request_id", ""), message);
    }
    // The leaving line belongs to the visit that ended and so carries a's identifier, though it
    // names tick 7, the first tick outside. Its 12.0 m are the six steps from tick 0 to tick 6;
    // the step to X is not counted.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {a, "Entered street segment Street A (`A`) forward=true at tick `0`."},
        {a, "Left street segment Street A (`A`) at tick `7` after 12.0 m."},
        {b, "Entered street segment Street B (`B`) forward=true at tick `8`."},
    };
    EXPECT_EQ(street_lines, expected);
}

// ---- random streams -------------------------------------------------------

// A stream of n inputs whose candidates mostly persist and sometimes flicker,
// with irregular tick gaps, standing and moving, and readings without a
// position; then two inputs without candidates, each far later than the one
// before: the first times out every earlier tick that is still undecided,
// the second the first (which may not continue a side's last decision).
std::vector<SegmentPreprocessorData> random_stream(unsigned seed, std::size_t n) {
    // The seed fixes the whole stream, but each draw shifts those after it. Adding or reordering a
    // call to percent changes every stream, and the graph test needs the same stream for both of
    // its modules.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    const std::vector<std::optional<DirectedStreetSegment>> streets = {std::nullopt, street("A", true),
                                                                        street("A", false), street("B")};
    const std::vector<std::optional<TechnicalSegment>> technicals = {std::nullopt, technical("T1"), technical("T2")};
    std::size_t s = 1;
    std::size_t l = 1;
    std::size_t r = 0;
    double east = 0.0;
    std::int64_t ms = 0;
    std::vector<SegmentPreprocessorData> stream;
    for (std::size_t i = 0; i < n; ++i) {
        // A candidate is redrawn in about 15 of 100 ticks and may come out the same again, so runs
        // are often long enough to qualify but some are broken off early. The three sides are
        // redrawn independently and change at different ticks.
        if (percent(rng) < 15) s = static_cast<std::size_t>(percent(rng)) % streets.size();
        if (percent(rng) < 15) l = static_cast<std::size_t>(percent(rng)) % technicals.size();
        if (percent(rng) < 15) r = static_cast<std::size_t>(percent(rng)) % technicals.size();
        if (percent(rng) < 70) east += static_cast<double>(percent(rng)) / 20.0;
        // Gaps run from 50 to 50 + 99 * 3 = 347 ms, so time always increases and a run's duration
        // does not follow from its number of ticks.
        ms += 50 + percent(rng) * 3;
        const auto tick = tick_at(i, ms);
        // One tick in twenty or so has no position. It loses its street candidate as well but
        // keeps the technical ones, so the sides also meet gaps at different times.
        const bool positioned = percent(rng) >= 5;
        stream.push_back({reading(tick, positioned ? std::optional<double>(east) : std::nullopt),
                          positioned ? streets[s] : std::nullopt, technicals[l], technicals[r], tick});
    }
    for (std::size_t i = n; i < n + 2; ++i) {
        // One minute is far beyond the 3000 ms timeout used with these streams, so no tick from
        // before the jump can remain undecided.
        ms += 60'000;
        const auto flush = tick_at(i, ms);
        stream.push_back({reading(flush, std::nullopt), std::nullopt, std::nullopt, std::nullopt, flush});
    }
    return stream;
}

// Every decided segment of a side is its tick's own candidate or the side's
// previous decision (a deviation counted as the current segment); a visit is
// one unbroken run of ticks on one segment whose counters start at its entry.
template <typename Meta, typename Candidate>
void expect_side_consistent(const std::vector<SegmentData>& out, const std::vector<SegmentPreprocessorData>& stream,
                            std::optional<Meta> SegmentData::*side,
                            std::optional<Candidate> SegmentPreprocessorData::*in) {
    // Decision of the tick before, absent at the start and after a tick without a segment. The
    // same segment after such a gap must therefore open a new visit.
    std::optional<Meta> previous;
    // Holds every identifier seen so far on this side; one that turns up again after its visit was
    // interrupted is reported as resumed.
    std::map<std::string, std::size_t> visit_end;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto& decided = out[i].*side;
        if (decided) {
            // Compares a bare candidate with a visit, by segment only. decided is present here, so
            // an absent candidate counts as different.
            const bool own = equal_segments(stream[i].*in, decided);
            const bool deviation = previous && equal_segments(previous, decided);
            EXPECT_TRUE(own || deviation) << "tick " << i;
            const auto id = boost::uuids::to_string(decided->in_event_id);
            // Continuity is judged by identifier, not by segment, so that the branches below can
            // check both directions: a new identifier needs a different segment, and the same
            // identifier needs the same one.
            const bool continues = previous && previous->in_event_id == decided->in_event_id;
            if (!continues) {
                EXPECT_FALSE(visit_end.count(id)) << "visit " << id << " resumed at tick " << i;
                // Index and tick number are interchangeable here because the caller has already
                // checked with fatal assertions that out[i] is tick i.
                EXPECT_EQ(decided->entry_tick.itick, i);
                EXPECT_EQ(decided->duration, std::chrono::nanoseconds{0});
                EXPECT_TRUE(!previous || !equal_segments(previous, decided)) << "new visit of the same segment, tick " << i;
            } else {
                EXPECT_TRUE(equal_segments(previous, decided));
                EXPECT_GE(decided->duration, previous->duration);
            }
            visit_end[id] = i;
            // Ties the duration to the steady time of the tick itself, for records that were held
            // back as well as for those released at once.
            EXPECT_EQ(decided->duration, out[i].tick.steady_time - decided->entry_tick.steady_time);
        }
        previous = decided;
    }
}

TEST(SegmentModule, RandomStreamGivesOneOutputPerInputInOrderOnAllSides) {
    const test::LogCapture log;  // keeps the many transitions off the console
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        const auto stream = random_stream(seed, 1500);
        // The timeout is shortened to 3000 ms, so that slow stretches of the random streams can
        // run into it.
        SegmentModule module(segment_config(1000, 5.0, 3000, 2.0, 10.0, 0.2));
        std::vector<SegmentData> out;
        for (const auto& in : stream) {
            for (auto& data : module.process(in)) out.push_back(std::move(data));
        }
        // Must hold before the loops below, which read stream[i] for every out[i]. It works only
        // because the two late inputs at the end flush the stream, the last one included.
        ASSERT_EQ(out.size(), stream.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i].tick.itick, i);
            ASSERT_EQ(out[i].tick, stream[i].tick);
            if (out[i].street_segment) {
                EXPECT_DOUBLE_EQ(out[i].confidence, out[i].street_segment->confidence);
                EXPECT_EQ(out[i].street_segment->gps.tick, stream[i].tick);
                EXPECT_GE(out[i].street_segment->confidence, 0.2);
                EXPECT_LE(out[i].street_segment->confidence, 1.0);
            } else {
                // Without a street segment the configured 0.2 applies, even if a technical segment
                // was decided on one of the sides.
                EXPECT_DOUBLE_EQ(out[i].confidence, 0.2);
            }
        }
        expect_side_consistent<StreetSegmentMeta>(out, stream, &SegmentData::street_segment,
                                                  &SegmentPreprocessorData::street_segment);
        expect_side_consistent<TechnicalSegmentMeta>(out, stream, &SegmentData::technical_segment_left,
                                                     &SegmentPreprocessorData::technical_segment_left);
        expect_side_consistent<TechnicalSegmentMeta>(out, stream, &SegmentData::technical_segment_right,
                                                     &SegmentPreprocessorData::technical_segment_right);
    }
}

// Equal in everything but the visit identifiers, which are random.
void expect_same_decisions(const SegmentData& a, const SegmentData& b) {
    EXPECT_EQ(a.tick, b.tick);
    EXPECT_DOUBLE_EQ(a.confidence, b.confidence);
    // Compares presence too, so a street segment found in only one of the records fails here, and
    // the block below can simply skip that case.
    EXPECT_TRUE(equal_segments(a.street_segment, b.street_segment)) << a.tick.itick;
    EXPECT_TRUE(equal_segments(a.technical_segment_left, b.technical_segment_left)) << a.tick.itick;
    EXPECT_TRUE(equal_segments(a.technical_segment_right, b.technical_segment_right)) << a.tick.itick;
    if (a.street_segment && b.street_segment) {
        EXPECT_EQ(a.street_segment->entry_tick, b.street_segment->entry_tick);
        // Almost exact equality is fair here: both modules add the same distances in the same
        // order. A tick processed out of turn would change the sum.
        EXPECT_DOUBLE_EQ(a.street_segment->covered_m, b.street_segment->covered_m);
    }
}

TEST(SegmentModule, InTheGraphBehindAnUnlimitedStageOutputsEveryTickInOrder) {
    using namespace tbb::flow;
    const test::LogCapture log;
    const auto stream = random_stream(42, 800);
    // Fed directly, one input after the other, to give the expected result. It is a separate
    // object because a module keeps state between calls and cannot be used for both runs.
    SegmentModule reference(segment_config(1000, 5.0, 3000, 2.0, 10.0, 0.2));
    std::vector<SegmentData> expected;
    for (const auto& in : stream) {
        for (auto& data : reference.process(in)) expected.push_back(std::move(data));
    }

    // Declared before the block of the graph, as is out, because nodes inside refer to both by
    // reference; the graph is gone before either of them.
    SegmentModule module(segment_config(1000, 5.0, 3000, 2.0, 10.0, 0.2));
    std::vector<SegmentData> out;
    {
        FlowGraph graph;
        // As the preprocessor: unlimited concurrency, so inputs overtake each other.
        auto unordered = graph.node<function_node<SegmentPreprocessorData, SegmentPreprocessorData, queueing>>(
            unlimited, [](const SegmentPreprocessorData& in) { return in; });
        // Concurrency 1 keeps calls into the stateful module from overlapping. std::ref is needed
        // because the node stores a copy of its body and would otherwise work on a copy of the
        // module.
        auto segment_node = graph.node<multifunction_node<SegmentPreprocessorData, std::tuple<SegmentData>, queueing>>(
            1, std::ref(module), ROUTE_PRIORITY);
        // Restores tick order between the unlimited stage and the module, using the tick number as
        // the position. The stream numbers its ticks from 0 without gaps.
        graph.make_seq_edge(*unordered, *segment_node, get_tick_itick<SegmentPreprocessorData>);
        // Also limited to one call at a time, so appending to out needs no lock.
        auto sink = graph.node<function_node<SegmentData, int, queueing>>(1, [&out](const SegmentData& data) {
            out.push_back(data);
            return 0;
        });
        make_edge(output_port<0>(*segment_node), *sink);
        for (const auto& in : stream) unordered->try_put(in);
        // Everything put in must have passed the sink before out is read; try_put only hands the
        // input over and does not wait for it.
        graph.wait_for_all();
    }
    ASSERT_EQ(out.size(), stream.size());
    ASSERT_EQ(expected.size(), stream.size());
    for (std::size_t i = 0; i < out.size(); ++i) expect_same_decisions(out[i], expected[i]);
}

}  // namespace
}  // namespace car
