// The replay tick source over recorded "ticker.jsonl" files.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/replay_data_error.h"
#include "car/switches.h"
#include "car/ticker_replay.h"
#include "ensure.h"
#include "support/bounded_wait.h"
#include "tick_test_support.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Two tickets by default let a second tick start while the first is still in the graph. The
// longest gap of 5000 ms lies far above the 0.1 s between default ticks, so it does not shorten
// them.
YAML::Node replay_config(int skip_tick, bool real_time = false, int initial_tickets = 2) {
    YAML::Node n;
    n["skip_tick"] = skip_tick;
    n["real_time"] = real_time;
    n["initial_tickets"] = initial_tickets;
    n["longest_gap_ms"] = 5000;
    return n;
}

// Writes one JSON object per line, with a newline after the last one too, so that text can be
// appended as a further line.
std::string lines(const std::vector<TickerData>& ticks) {
    std::string text;
    for (const auto& t : ticks) text += nlohmann::json(t).dump() + "\n";
    return text;
}

// The line of a tick with the value of key written as raw_value.
std::string line_with(const TickerData& tick, const std::string& key, const std::string& raw_value) {
    // The value is first set to the marker "@", which dumps as three characters with its quotes,
    // and these are then replaced by the raw text. This puts numbers such as 1e400 into the file,
    // which a double cannot hold and a JSON value could not dump. The key or another value must
    // not bring in the same marker earlier in the line.
    auto j = nlohmann::json(tick);
    j[key] = "@";
    auto text = j.dump();
    text.replace(text.find("\"@\""), 3, raw_value);
    return text + "\n";
}

// Gives each test a scratch folder and its switches. replay() runs a text from start to end with
// no stop condition, so the source has to stop by itself; it returns the confirmed ticks in tick
// order and leaves the raw ones in emitted_. Comparing the two shows whether a tick was emitted
// without being confirmed.
class TickerReplayTest : public testing::Test {
protected:
    // Replays the file through the tick graph and returns the emitted ticks.
    std::vector<TickerData> replay(const std::string& text, const YAML::Node& config) {
        write_file(dir_ / "ticker.jsonl", text);
        TickerReplay ticker(config, dir_.path(), "ticker.jsonl");
        TickGraph graph(ticker, switches_);
        graph.run();
        EXPECT_TRUE(ticker.is_stopped());
        emitted_ = graph.raw_ticks();
        return graph.ticks();
    }

    TempDir dir_;
    Switches switches_{YAML::Load("{default_camera_mode: night}")};
    // Raw ticks of the latest replay() call; a further call in the same test overwrites them.
    std::vector<TickerData> emitted_;
};

TEST_F(TickerReplayTest, EmitsTheRecordedTicksWithTheirTimesAndStopsAtTheEnd) {
    const std::vector<TickerData> recorded{make_tick(0), make_tick(1), make_tick(2)};
    // With a single ticket the next tick can start only after the collectors have handed the
    // ticket back, so this also covers the return of tickets.
    const auto ticks = replay(lines(recorded), replay_config(0, false, 1));
    EXPECT_EQ(ticks, recorded);
    EXPECT_EQ(emitted_, recorded);
}

TEST_F(TickerReplayTest, SkipTickRenumbersFromZero) {
    const auto ticks = replay(lines({make_tick(0), make_tick(1), make_tick(2)}), replay_config(1));
    ASSERT_EQ(ticks.size(), 2u);
    // The first recorded tick is dropped and the numbers move down by one while the times stay:
    // recorded tick 1 comes out as itick 0 with its own sys_time and steady_time.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ticks[i].itick, i);
        EXPECT_EQ(ticks[i].sys_time, make_tick(i + 1).sys_time);
        EXPECT_EQ(ticks[i].steady_time, make_tick(i + 1).steady_time);
    }
}

TEST_F(TickerReplayTest, ATickRecordedAsSkippedGivesItsTicketBackAndEmitsNothing) {
    // One ticket only: the skipped line must hand it back for the replay to go
    // on. Its retry started later, as a live tick source's does.
    const auto ticks = replay(lines({make_tick(0), make_tick(1, false, 1000.05), make_tick(1), make_tick(2)}),
                              replay_config(0, false, 1));
    // The file has four lines, with itick 1 twice: refused at 1000.05 s, then confirmed at the
    // default 1000.1 s. The refused line must not reach the raw stream either, which is why three
    // ticks are emitted and not four.
    EXPECT_EQ(ticks, (std::vector<TickerData>{make_tick(0), make_tick(1), make_tick(2)}));
    EXPECT_EQ(emitted_.size(), 3u);
}

TEST_F(TickerReplayTest, RealTimeSleepsTheRecordedGapsAndNoneBetweenTicksOfAlmostTheSameTime) {
    const auto begin = std::chrono::steady_clock::now();
    replay(lines({make_tick(0, true, 10.0), make_tick(1, true, 10.1), make_tick(2, true, 10.3)}),
           replay_config(0, true));
    // The recorded gaps are 0.1 s and 0.2 s, so a replay in real time takes at least 0.3 s.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);

    const auto close_begin = std::chrono::steady_clock::now();
    // These ticks lie about 1 µs apart. The bound of 2 s is wide enough for a slow machine but
    // would catch a tiny gap that turns into a long wait.
    const auto ticks = replay(lines({make_tick(0, true, 10.0), make_tick(1, true, 10.000001),
                                     make_tick(2, true, 10.000002)}),
                              replay_config(0, true));
    EXPECT_EQ(ticks.size(), 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - close_begin, 2s);
}

TEST_F(TickerReplayTest, ALongRecordedGapIsWaitedAtMostTheLongestGap) {
    auto config = replay_config(0, true);
    // The first gap runs from 10 s to 1100 s, which is 1090 s, and the limit cuts it to 0.050 s.
    // Without the limit the replay would sleep for about 18 minutes.
    config["longest_gap_ms"] = 50;
    // Must exist before the replay starts, since messages() reads back just the lines logged into
    // its own folder.
    const LogCapture logs;
    std::vector<TickerData> ticks;
    run_bounded([&] { ticks = replay(lines({make_tick(0, true, 10.0), make_tick(1, true, 1100.0),
                                            make_tick(2, true, 1100.1)}),
                                     config); },
                "the replay of a recorded gap of 1090 s");
    EXPECT_EQ(ticks.size(), 3u);
    EXPECT_THAT(logs.messages("warning"),
                testing::Contains("The recorded gap of 1090.000 s before line 2 of `" + (dir_ / "ticker.jsonl").string() +
                                  "` is replayed as 0.050 s."));
}

TEST_F(TickerReplayTest, AStopWakesTheWaitForTheNextTick) {
    auto config = replay_config(0, true);
    // The limit of 3600 s exceeds the recorded gap of 1090 s, so nothing shortens the wait. The
    // replay can end in time only if the stop wakes it.
    config["longest_gap_ms"] = 3'600'000;
    write_file(dir_ / "ticker.jsonl", lines({make_tick(0, true, 10.0), make_tick(1, true, 1100.0)}));
    TickerReplay ticker(config, dir_.path(), "ticker.jsonl");
    TickGraph graph(ticker, switches_);
    // The stop is asked for once the first tick is collected, when the source has nothing left to
    // do but wait for the second line.
    run_bounded([&] { graph.run([&] { return graph.ticks().size() == 1; }); }, "the stop of a waiting replay");
    EXPECT_TRUE(ticker.is_stopped());
    EXPECT_EQ(graph.ticks(), (std::vector<TickerData>{make_tick(0, true, 10.0)}));
    // A requested stop is an ordinary end: no error is kept, although a line of the file was left
    // unplayed.
    EXPECT_FALSE(ticker.damage());
}

TEST_F(TickerReplayTest, RefusesALongestGapBelowOneMillisecond) {
    write_file(dir_ / "ticker.jsonl", lines({make_tick(0)}));
    auto config = replay_config(0, true);
    config["longest_gap_ms"] = 0;
    try {
        TickerReplay ticker(config, dir_.path(), "ticker.jsonl");
        ADD_FAILURE() << "a longest gap of 0 ms was accepted";
    } catch (const std::exception& e) {
        // The text after the two dots is left open, so the upper limit can change without touching
        // this test.
        EXPECT_THAT(e.what(), HasSubstr("`longest_gap_ms` must lie in 1.."));
    }
}

TEST_F(TickerReplayTest, RefusesAMissingFileAndMissingKeys) {
    try {
        TickerReplay ticker(replay_config(0), dir_.path(), "ticker.jsonl");
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to open `" + (dir_ / "ticker.jsonl").string() + "`.");
    }
    write_file(dir_ / "ticker.jsonl", lines({make_tick(0)}));
    auto config = replay_config(0);
    // The file is in place this time, so the missing key is what the constructor fails on.
    config.remove("real_time");
    EXPECT_THROW(TickerReplay(config, dir_.path(), "ticker.jsonl"), YAML::Exception);
    // The refused constructions must leave the folder as it was, with the one file and its exact
    // text.
    EXPECT_TRUE(snapshot(dir_.path()) == (std::map<std::filesystem::path, std::string>{
                                             {dir_ / "ticker.jsonl", lines({make_tick(0)})}}));
}

TEST_F(TickerReplayTest, ADamagedFileStopsTheReplayThereWithItsError) {
    struct Case {
        std::string text;
        std::string message;
        std::size_t ticks_before;
    };
    // Each message is a regular expression for the whole error text, so brackets and dots are
    // escaped and open ends need ".*". ticks_before counts the confirmed ticks ahead of the
    // damage: iticks 0, 1, 3 give 2, and a skipped line adds none. For the clock limits, 1e-10 s
    // is less than one nanosecond and is refused just as 0 is. A signed 64-bit count of
    // nanoseconds ends near 9223372036.85 s, so 9223372036.0 would still fit but is refused, as is
    // 5223372037, some 4 billion seconds below the end.
    const std::vector<Case> cases{
        {lines({make_tick(0), make_tick(1), make_tick(3)}), "\\[TickerReplay\\] Loaded itick 3 is unsequenced\\.", 2},
        {lines({make_tick(0)}) + "{\"confirmed\":true,\"itick\":1,\"stea",
         "\\[JsonlReplay\\] Malformed line 2 of `.*ticker\\.jsonl`.*", 1},
        {"", "\\[JsonlReplay\\] Reading after the end of file\\.", 0},
        // Times that are none of their clock, and a steady clock that goes back.
        {lines({make_tick(0), make_tick(1)}) + line_with(make_tick(2), "steady_time", "-1"),
         "\\[JsonlReplay\\] Malformed line 3 of `.*ticker\\.jsonl`: -1 s is not a time of the steady clock", 2},
        {lines({make_tick(0)}) + line_with(make_tick(1), "steady_time", "1e400"),
         "\\[JsonlReplay\\] Malformed line 2 of `.*ticker\\.jsonl`: .*", 1},
        {lines({make_tick(0)}) + line_with(make_tick(1), "steady_time", "1e12"),
         "\\[JsonlReplay\\] Malformed line 2 of `.*ticker\\.jsonl`: 1000000000000 s is not a time of the steady clock", 1},
        {lines({make_tick(0)}) + line_with(make_tick(1), "sys_time", "\"yesterday\""),
         "\\[JsonlReplay\\] Malformed line 2 of `.*ticker\\.jsonl`: `yesterday` is not a time", 1},
        {lines({make_tick(0), make_tick(1, true, 2000.0), make_tick(2, true, 1999.5)}),
         "\\[JsonlReplay\\] Malformed line 3 of `.*ticker\\.jsonl`: "
         "steady_time 1999\\.500000000 s is not after 2000\\.000000000 s of line 2",
         2},
        // The same time as the line before, whether that line was confirmed or
        // recorded as skipped.
        {lines({make_tick(0, true, 1000.0), make_tick(1, true, 1000.5), make_tick(2, true, 1000.5)}),
         "\\[JsonlReplay\\] Malformed line 3 of `.*ticker\\.jsonl`: "
         "steady_time 1000\\.500000000 s is not after 1000\\.500000000 s of line 2",
         2},
        {lines({make_tick(0, true, 1000.0), make_tick(1, false, 1000.5), make_tick(1, true, 1000.5)}),
         "\\[JsonlReplay\\] Malformed line 3 of `.*ticker\\.jsonl`: steady_time 1000\\.500000000 s .*", 1},
        // Not after the clock's epoch, and too close to its limit for the
        // windows added to it.
        {line_with(make_tick(0), "steady_time", "0"),
         "\\[JsonlReplay\\] Malformed line 1 of `.*ticker\\.jsonl`: 0 s is not a time of the steady clock", 0},
        {lines({make_tick(0)}) + line_with(make_tick(1), "steady_time", "1e-10"),
         "\\[JsonlReplay\\] Malformed line 2 of `.*ticker\\.jsonl`: 1e-10 s is not a time of the steady clock", 1},
        {lines({make_tick(0)}) + line_with(make_tick(1), "steady_time", "9223372036.0"),
         "\\[JsonlReplay\\] Malformed line 2 of `.*ticker\\.jsonl`: 9223372036 s is not a time of the steady clock",
         1},
        {lines({make_tick(0)}) + line_with(make_tick(1), "steady_time", "5223372037"),
         "\\[JsonlReplay\\] Malformed line 2 of `.*ticker\\.jsonl`: 5223372037 s is not a time of the steady clock",
         1},
        {lines({make_tick(0)}) + line_with(make_tick(1), "sys_time", "\"9999-12-31T23:59:59.000000000+00:00\""),
         "\\[JsonlReplay\\] Malformed line 2 of `.*ticker\\.jsonl`: "
         "`9999-12-31T23:59:59\\.000000000\\+00:00` is not a time",
         1},
        {lines({make_tick(0)}) + line_with(make_tick(1), "sys_time", "\"1969-12-31T23:59:59.000000000+00:00\""),
         "\\[JsonlReplay\\] Malformed line 2 of `.*ticker\\.jsonl`: `1969-12-31T23:59:59.*` is not a time", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        write_file(dir_ / "ticker.jsonl", c.text);
        const auto before = snapshot(dir_.path());
        // Stands outside the try block: the constructor has to accept a file damaged even in its
        // first line, and the error shows up later through damage().
        TickerReplay ticker(replay_config(0), dir_.path(), "ticker.jsonl");
        TickGraph graph(ticker, switches_);
        graph.run();
        EXPECT_EQ(graph.ticks().size(), c.ticks_before);
        // An assertion that ends the test, because rethrowing a null exception_ptr below would be
        // undefined behaviour.
        ASSERT_TRUE(ticker.damage());
        try {
            std::rethrow_exception(ticker.damage());
        } catch (const ReplayDataError& e) {
            // regex_match needs the full text to match, unlike a search. An error of another type
            // is not caught here and fails the test.
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(c.message))) << e.what();
        }
        EXPECT_EQ(snapshot(dir_.path()), before);
    }
}

}  // namespace
}  // namespace car::test
