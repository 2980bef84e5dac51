// The replay tick source over recorded "ticker.jsonl" files.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/replay_data_error.h"
#include "car/switches.h"
#include "car/ticker_replay.h"
#include "ensure.h"
#include "tick_test_support.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

YAML::Node replay_config(int skip_tick, bool real_time = false, int initial_tickets = 2) {
    YAML::Node n;
    n["skip_tick"] = skip_tick;
    n["real_time"] = real_time;
    n["initial_tickets"] = initial_tickets;
    return n;
}

std::string lines(const std::vector<TickerData>& ticks) {
    std::string text;
    for (const auto& t : ticks) text += nlohmann::json(t).dump() + "\n";
    return text;
}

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
    std::vector<TickerData> emitted_;
};

TEST_F(TickerReplayTest, EmitsTheRecordedTicksWithTheirTimesAndStopsAtTheEnd) {
    const std::vector<TickerData> recorded{make_tick(0), make_tick(1), make_tick(2)};
    const auto ticks = replay(lines(recorded), replay_config(0, false, 1));
    EXPECT_EQ(ticks, recorded);
    EXPECT_EQ(emitted_, recorded);
}

TEST_F(TickerReplayTest, SkipTickRenumbersFromZero) {
    const auto ticks = replay(lines({make_tick(0), make_tick(1), make_tick(2)}), replay_config(1));
    ASSERT_EQ(ticks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ticks[i].itick, i);
        EXPECT_EQ(ticks[i].sys_time, make_tick(i + 1).sys_time);
        EXPECT_EQ(ticks[i].steady_time, make_tick(i + 1).steady_time);
    }
}

TEST_F(TickerReplayTest, ATickRecordedAsSkippedGivesItsTicketBackAndEmitsNothing) {
    // One ticket only: the skipped line must hand it back for the replay to go on.
    const auto ticks = replay(lines({make_tick(0), make_tick(1, false), make_tick(1), make_tick(2)}),
                              replay_config(0, false, 1));
    EXPECT_EQ(ticks, (std::vector<TickerData>{make_tick(0), make_tick(1), make_tick(2)}));
    EXPECT_EQ(emitted_.size(), 3u);
}

TEST_F(TickerReplayTest, RealTimeSleepsTheRecordedGapsButNeverBackwards) {
    const auto begin = std::chrono::steady_clock::now();
    replay(lines({make_tick(0, true, 10.0), make_tick(1, true, 10.1), make_tick(2, true, 10.3)}),
           replay_config(0, true));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);

    const auto backwards_begin = std::chrono::steady_clock::now();
    const auto ticks = replay(lines({make_tick(0, true, 10.0), make_tick(1, true, 5.0), make_tick(2, true, 5.0)}),
                              replay_config(0, true));
    EXPECT_EQ(ticks.size(), 3u);
    EXPECT_LT(std::chrono::steady_clock::now() - backwards_begin, 2s);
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
    config.remove("real_time");
    EXPECT_THROW(TickerReplay(config, dir_.path(), "ticker.jsonl"), YAML::Exception);
    EXPECT_TRUE(snapshot(dir_.path()) == (std::map<std::filesystem::path, std::string>{
                                             {dir_ / "ticker.jsonl", lines({make_tick(0)})}}));
}

TEST_F(TickerReplayTest, ADamagedFileStopsTheReplayThereWithItsError) {
    struct Case {
        std::string text;
        std::string message;
        std::size_t ticks_before;
    };
    const std::vector<Case> cases{
        {lines({make_tick(0), make_tick(1), make_tick(3)}), "\\[TickerReplay\\] Loaded itick 3 is unsequenced\\.", 2},
        {lines({make_tick(0)}) + "{\"confirmed\":true,\"itick\":1,\"stea",
         "\\[JsonlReplay\\] Malformed line 2 of `.*ticker\\.jsonl`.*", 1},
        {"", "\\[JsonlReplay\\] Reading after the end of file\\.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        write_file(dir_ / "ticker.jsonl", c.text);
        const auto before = snapshot(dir_.path());
        TickerReplay ticker(replay_config(0), dir_.path(), "ticker.jsonl");
        TickGraph graph(ticker, switches_);
        graph.run();
        EXPECT_EQ(graph.ticks().size(), c.ticks_before);
        ASSERT_TRUE(ticker.damage());
        try {
            std::rethrow_exception(ticker.damage());
        } catch (const ReplayDataError& e) {
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(c.message))) << e.what();
        }
        EXPECT_EQ(snapshot(dir_.path()), before);
    }
}

}  // namespace
}  // namespace car::test
