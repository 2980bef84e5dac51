// A run recorded by the live tick source with scripted sensors, replayed as
// fast as possible: the same confirmed ticks and camera modes, in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "car/jsonl_recorder.h"
#include "car/meta_recorder.h"
#include "car/meta_replay.h"
#include "car/switches.h"
#include "car/switches_replay.h"
#include "car/ticker.h"
#include "car/ticker_replay.h"
#include "data_types.h"
#include "tick_test_support.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;

// What a run delivered. Both lists run in parallel: switches[i] belongs to ticks[i].
struct Recorded {
    std::vector<TickerData> ticks;
    std::vector<SwitchesData> switches;
};

// Records a live run into folder: two sensors, one of which refuses some
// steps, and a camera-mode change to night from the sixth confirmed tick on.
Recorded record_live_run(const std::filesystem::path& folder, std::size_t confirmed_ticks) {
    // The ticker and both sensors must be given this same object.
    auto callbacks = std::make_shared<TickerCallbacks>();
    Ticker ticker(YAML::Load("{duration_ms: 5, desync_warn_threshold_ms: 500, max_desync_ms: 2000,"
                             " ticket_wait_timeout_ms: 10000, sensor_wait_timeout_ms: 10000,"
                             " no_tickets_warn_interval_ms: 1000, initial_tickets: 3}"),
                  callbacks);
    Switches switches(YAML::Load("{default_camera_mode: day}"));
    // The first field is false for e = 2, 6, 10 and so on, which makes the camera refuse one step
    // in four. The second runs through 0, 1 and 2 ms, so the two sensors do not keep an even pace.
    ScriptedSensor camera("Camera_FL", callbacks, [](std::uint64_t e, const TickerData&) {
        return ScriptedSensor::Step{e % 4 != 2, std::chrono::milliseconds(e % 3)};
    });
    // The lambda holds a reference to switches, which is declared earlier and therefore outlives
    // the sensor.
    ScriptedSensor gps("Gps", callbacks, [&](std::uint64_t, const TickerData& tick) {
        if (tick.itick == 5) switches.change_camera_mode(CameraMode::NIGHT);
        return ScriptedSensor::Step{};
    });

    // The order of declaration matters. Locals are destroyed in reverse, so the graph goes before
    // the recorders it points to, and meta goes last: the end mark is written only after both
    // streams are closed. The files are complete once this function has returned.
    MetaRecorder meta(YAML::Load("{}"), folder, "meta.json");
    JsonlRecorder<TickerData> ticker_recorder(kNoConfig, folder, "ticker.jsonl");
    JsonlRecorder<SwitchesData> switches_recorder(kNoConfig, folder, "switches.jsonl");
    TickGraph graph(ticker, switches, &ticker_recorder, &switches_recorder);
    graph.add_sensor(camera);
    graph.add_sensor(gps);
    // The count is a minimum: further ticks may be confirmed before the run stops, so callers
    // compare with the returned lists and not with confirmed_ticks.
    graph.run([&] { return graph.ticks().size() >= confirmed_ticks; });
    EXPECT_GT(graph.raw_ticks().size(), graph.ticks().size());  // some steps were skipped
    return {graph.ticks(), graph.switches()};
}

Recorded replay_as_fast_as_possible(const std::filesystem::path& folder, int skip_tick) {
    // Built first, so an unfinished or mismatched recording throws before either stream is opened.
    MetaReplay meta(kNoConfig, folder, "meta.json");
    YAML::Node ticker_config;
    ticker_config["skip_tick"] = skip_tick;
    ticker_config["real_time"] = false;
    ticker_config["initial_tickets"] = 3;
    ticker_config["longest_gap_ms"] = 5000;
    YAML::Node switches_config;
    // Both streams need the same skip_tick; otherwise each mode would be paired with the wrong
    // tick.
    switches_config["skip_tick"] = skip_tick;
    TickerReplay ticker(ticker_config, folder, "ticker.jsonl");
    SwitchesReplay switches(switches_config, folder, "switches.jsonl");
    // No recorders are passed here, so the replayed run is not written anywhere.
    TickGraph graph(ticker, switches);
    graph.run();
    return {graph.ticks(), graph.switches()};
}

// The expected number is passed separately because a replay counts from 0 even when lines were
// skipped: after a skip of 4, recorded tick 4 comes back as number 0. The system time must match
// exactly, while the steady time may differ by up to a microsecond after its way through JSON.
void expect_same_tick(const TickerData& replayed, const TickerData& recorded, std::uint64_t itick) {
    EXPECT_EQ(replayed.itick, itick);
    EXPECT_EQ(replayed.sys_time, recorded.sys_time);
    EXPECT_LE(std::chrono::abs(replayed.steady_time - recorded.steady_time), 1us);
    EXPECT_TRUE(replayed.confirmed.get());
}

TEST(Recording, ReplayYieldsTheRecordedTicksAndModesInOrder) {
    TempDir dir;
    // Fourteen ticks reach well past the change at tick number 5, so the recording holds both
    // camera modes.
    const auto live = record_live_run(dir / "recording", 14);
    ASSERT_GE(live.ticks.size(), 14u);
    ASSERT_EQ(live.switches.size(), live.ticks.size());
    // One line per confirmed tick: the steps that were refused must not appear in the file.
    EXPECT_EQ(read_lines(dir / "recording" / "ticker.jsonl").size(), live.ticks.size());
    EXPECT_EQ(live.switches.front().camera_mode, CameraMode::DAY);
    EXPECT_EQ(live.switches.back().camera_mode, CameraMode::NIGHT);

    const auto before = snapshot(dir / "recording");
    const auto replayed = replay_as_fast_as_possible(dir / "recording", 0);
    // The sizes are asserted, not just expected, because the loop below indexes both lists by the
    // live count.
    ASSERT_EQ(replayed.ticks.size(), live.ticks.size());
    ASSERT_EQ(replayed.switches.size(), live.switches.size());
    for (std::size_t i = 0; i < live.ticks.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same_tick(replayed.ticks[i], live.ticks[i], i);
        EXPECT_EQ(replayed.switches[i].camera_mode, live.switches[i].camera_mode);
        EXPECT_EQ(replayed.switches[i].tick, replayed.ticks[i]);
    }
    EXPECT_EQ(snapshot(dir / "recording"), before);  // replay only reads

    // Both streams skip the same number of lines and stay aligned.
    const auto skipped = replay_as_fast_as_possible(dir / "recording", 4);
    // With 14 live ticks, 10 remain: skipped index 0 is compared with live index 4, and the last
    // one, 9, with 13.
    ASSERT_EQ(skipped.ticks.size(), live.ticks.size() - 4);
    for (std::size_t i = 0; i < skipped.ticks.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same_tick(skipped.ticks[i], live.ticks[i + 4], i);
        EXPECT_EQ(skipped.switches[i].camera_mode, live.switches[i + 4].camera_mode);
    }
}

TEST(Recording, RecordingAgainIntoTheFolderReplacesItsFiles) {
    TempDir dir;
    const auto first = record_live_run(dir.path(), 10);
    // The second run is the shorter one on purpose. If its files were appended to, or overwritten
    // without being cut, lines of the first run would remain and the counts below would be too
    // high.
    const auto second = record_live_run(dir.path(), 3);
    EXPECT_EQ(read_lines(dir / "ticker.jsonl").size(), second.ticks.size());
    EXPECT_EQ(read_lines(dir / "switches.jsonl").size(), second.switches.size());
    EXPECT_LT(second.ticks.size(), first.ticks.size());
    // Replaying also proves that the metadata was replaced by a finished one that fits the new
    // streams.
    EXPECT_EQ(replay_as_fast_as_possible(dir.path(), 0).ticks.size(), second.ticks.size());
}

}  // namespace
}  // namespace car::test
