// GNSS/INS recording and replay: readings recorded into "gps.jsonl" come back
// unchanged through the replay node, each with its tick and a raw record of
// zeros; the device information is published once; bad lines are named.

#include <fstream>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "car/gps_replay.h"
#include "car/jsonl_recorder.h"
#include "flow_graph.h"
#include "replay/gps_test_values.h"
#include "replay/replay_test_support.h"
#include "support/test_env.h"

namespace car {
namespace {

using test::inf;
using test::nan;
using test::same;
using test::skip_section;
using test::TempDir;
using testing::HasSubstr;

// Records GNSS/INS readings through JsonlRecorder and plays them back through GpsReplay inside a
// small flow graph. Ticks enter an asynchronous node one at a time, its readings go on to a sink
// that appends them to a vector, and the tick call returns once the graph is idle, so a test may
// then read the vector directly. The recorder's scope ends before a replay is built, so the file
// is complete when it is opened. The sample times rise strictly, because the replay refuses a
// reading that is not later than the one before it.
std::vector<GpsData> readings() {
    std::vector<GpsData> out(4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& d = out[i];
        d.position = GpsPosition{14.42 + 0.001 * static_cast<double>(i), 50.08};
        d.heading = 0.5 * static_cast<double>(i) - 1.0;
        d.accuracy = 0.25;
        d.gps_status = 0x0300;
        d.gps_fix = true;
        // The count doubles as a marker of the reading's index: 10, 11, 12, 13. The skip test
        // tells by it which line came first.
        d.sats_used = static_cast<std::uint8_t>(10 + i);
        d.cno_mean = 40.0;
        d.cno_mean_sigma = 2.0;
        d.rtk_differential_age = 1.0;
        d.velocity = 3.5;
        d.confidence = 0.8;
        // The times are 1000.0, 1000.4, 1000.8 and 1001.2 s. The error text expected for a
        // repeated time contains the first of them.
        d.steady_time = std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000000 + 400 * i));
    }
    out[1].position.reset();  // no usable fix
    out[1].confidence = 0.0;
    out[1].gps_fix = false;
    out[2].rtk_differential_age = inf;  // no RTK corrections yet
    out[3].cno_mean = nan;
    out[3].cno_mean_sigma = nan;
    return out;
}

// Runs the replay as the body of a serial asynchronous node over n ticks.
class GpsReplayGraph {
public:
    // The graph keeps a reference to the replay, so the replay has to outlive this object.
    explicit GpsReplayGraph(GpsReplay& replay) {
        using Node = tbb::flow::async_node<TickerData, GpsData>;
        // std::ref stops the node from copying the replay, and the cast makes the call go through
        // the virtual operator of GpsBase. Serial execution keeps lines and ticks paired in order.
        node_ = graph_.node<Node>(tbb::flow::serial, std::ref(static_cast<GpsBase&>(replay)), SENSOR_PRIORITY);
        sink_ = graph_.node<tbb::flow::function_node<GpsData, int>>(tbb::flow::serial, [this](const GpsData& d) {
            out.push_back(d);
            return 0;
        });
        tbb::flow::make_edge(*node_, *sink_);
    }

    void tick(std::uint64_t itick) {
        TickerData t;
        t.itick = itick;
        node_->try_put(t);
        // An exception raised by the replay comes out of tick() on the test's own thread, which
        // the error tests rely on.
        graph_.wait_for_all();
    }

    // Declared before the graph, so it is destroyed after it and the sink's lambda never refers to
    // a dead vector.
    std::vector<GpsData> out;

private:
    FlowGraph graph_;
    std::shared_ptr<tbb::flow::async_node<TickerData, GpsData>> node_;
    std::shared_ptr<tbb::flow::function_node<GpsData, int>> sink_;
};

TEST(GpsReplay, RecordedReadingsReplayUnchangedWithTheirTicks) {
    TempDir dir;
    const auto recorded = readings();
    {
        JsonlRecorder<GpsData> recorder(YAML::Node(), dir.path(), "gps.jsonl");
        for (const auto& d : recorded) recorder(d);
    }
    // A reading without RTK corrections stores its age as null.
    EXPECT_THAT(test::read_lines(dir / "gps.jsonl")[2], HasSubstr("\"rtk_differential_age\":null"));

    GpsReplay replay(skip_section(0), dir.path(), "gps.jsonl");
    std::vector<std::uint64_t> seen_ticks;
    std::vector<GpsInfo> infos;
    // The tick must already be set on the reading when this callback runs. All callbacks are in
    // place before the first wait and the first tick, so none of what those publish is missed.
    replay.on_gps_data = [&](const GpsData& d) { seen_ticks.push_back(d.tick.itick); };
    replay.on_gps_info_ready = [&](const GpsInfo& info) { infos.push_back(info); };
    replay.on_acceleration_data = [](const AccelerationData&) { ADD_FAILURE() << "replay published acceleration"; };
    EXPECT_TRUE(replay.wait_for_first_reading());

    GpsReplayGraph graph(replay);
    for (std::uint64_t itick = 0; itick < recorded.size(); ++itick) graph.tick(itick);

    ASSERT_EQ(graph.out.size(), recorded.size());
    EXPECT_EQ(seen_ticks, (std::vector<std::uint64_t>{0, 1, 2, 3}));
    ASSERT_EQ(infos.size(), 1U);
    EXPECT_EQ(nlohmann::json(infos[0]), nlohmann::json(mock_gps_info()));
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const auto& a = recorded[i];
        const auto& b = graph.out[i];
        EXPECT_EQ(b.tick.itick, i);
        ASSERT_EQ(a.position.has_value(), b.position.has_value()) << i;
        if (a.position) {
            EXPECT_EQ(a.position->longitude, b.position->longitude);
        }
        EXPECT_EQ(a.gps_fix, b.gps_fix);
        EXPECT_EQ(a.sats_used, b.sats_used);
        EXPECT_EQ(a.heading, b.heading);
        EXPECT_TRUE(same(a.cno_mean, b.cno_mean)) << i;
        EXPECT_TRUE(same(a.cno_mean_sigma, b.cno_mean_sigma)) << i;
        EXPECT_TRUE(same(a.rtk_differential_age, b.rtk_differential_age)) << i;
        // Unlike the record tests, this asks for exact equality. A double near 1000 s is off by
        // less than 1e-12 s, so rounding to whole nanoseconds restores the time, while cutting off
        // the fraction could lose one.
        EXPECT_EQ(a.steady_time, b.steady_time);
        // The recorded line holds no raw data; the replay itself adds the zero record.
        ASSERT_TRUE(b.raw.has_value());
        EXPECT_EQ(nlohmann::json(*b.raw), nlohmann::json(GpsRawData{}));
    }
    // The end is reported as soon as the last line has been taken, without a failed read first.
    EXPECT_TRUE(replay.eof());
}

TEST(GpsReplay, SkipTickStartsAtThatLineAndTheEndIsAnError) {
    TempDir dir;
    {
        JsonlRecorder<GpsData> recorder(YAML::Node(), dir.path(), "gps.jsonl");
        for (const auto& d : readings()) recorder(d);
    }
    GpsReplay replay(skip_section(2), dir.path(), "gps.jsonl");
    GpsReplayGraph graph(replay);
    graph.tick(0);
    graph.tick(1);
    ASSERT_EQ(graph.out.size(), 2U);
    // Lines are skipped counting from zero: line index 2 holds 10 + 2 = 12 satellites, although
    // the graph's own tick is 0. Two of the four readings remain, so the third tick fails.
    EXPECT_EQ(graph.out[0].sats_used, 12);
    try {
        graph.tick(2);
        FAIL() << "a reading after the last line was replayed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[JsonlReplay] Reading after the end of file.");
    }
}

struct BadLineCase {
    const char* name;
    std::string second_line;
    std::string reason = "";  // what the error says after naming the line
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// object's bytes.
void PrintTo(const BadLineCase& c, std::ostream* os) { *os << c.name; }

// The line of the reading with "steady_time" written as raw_value.
std::string with_steady_time(GpsData reading, const std::string& raw_value) {
    auto j = nlohmann::json(reading);
    // The library would format a number in its own way, so a marker is stored and then replaced,
    // quotes included (3 characters), by the raw text. The other values are numbers and booleans,
    // so the marker occurs once.
    j["steady_time"] = "@";
    auto text = j.dump();
    text.replace(text.find("\"@\""), 3, raw_value);
    return text + "\n";
}

class GpsReplayBadLine : public testing::TestWithParam<BadLineCase> {};

TEST_P(GpsReplayBadLine, ErrorNamesFileAndLine) {
    TempDir dir;
    {
        std::ofstream out(dir / "gps.jsonl");
        out << nlohmann::json(readings()[0]).dump() << "\n" << GetParam().second_line;
    }
    GpsReplay replay(skip_section(0), dir.path(), "gps.jsonl");
    GpsReplayGraph graph(replay);
    // This stays outside the try block, so an error on the valid first line cannot pass for the
    // expected one.
    graph.tick(0);
    try {
        graph.tick(1);
        FAIL() << "a bad line was replayed";
    } catch (const std::runtime_error& e) {
        // Lines are numbered from 1 in the message. With an empty reason only the file and line
        // are checked.
        EXPECT_THAT(e.what(), HasSubstr("line 2 of `" + (dir / "gps.jsonl").string() + "`: " + GetParam().reason));
    }
    EXPECT_EQ(graph.out.size(), 1U);
}

// Signed 64-bit nanoseconds end at about 9223372036.85 s, so the last case would still fit but
// lies within a second of the limit and must be refused. It starts from reading 1, whose time is
// replaced by a later one, so the order check is not what rejects it.
INSTANTIATE_TEST_SUITE_P(
    Lines, GpsReplayBadLine,
    testing::Values(BadLineCase{"truncated", nlohmann::json(readings()[0]).dump().substr(0, 40)},
                    BadLineCase{"malformed", "{\"accuracy\": 0.25,, }\n"},
                    BadLineCase{"missing_key", "{\"accuracy\": 0.25}\n"},
                    BadLineCase{"wrong_type", R"({"accuracy":"x","cno_mean":1,"cno_mean_sigma":1,"confidence":1,)"
                                              R"("gps_fix":true,"gps_status":0,"heading":0,"rtk_differential_age":1,)"
                                              R"("sats_used":1,"steady_time":1,"velocity":1})"
                                              "\n"},
                    // A reading is handed on once: the next one arrived later.
                    BadLineCase{"same_time_as_before", nlohmann::json(readings()[0]).dump() + "\n",
                                "steady_time 1000.000000000 s is not after 1000.000000000 s of line 1"},
                    BadLineCase{"near_the_clocks_limit", with_steady_time(readings()[1], "9223372036.0"),
                                "9223372036 s is not a time of the steady clock"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace car
