// The live camera-mode switch and its replay.
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/config_value.h"
#include "car/switches.h"
#include "car/switches_replay.h"
#include "data_types.h"
#include "tick_test_support.h"

namespace car::test {
namespace {

using testing::HasSubstr;

TEST(Switches, StartsInTheConfiguredModeAndReportsItToTheGauges) {
    Switches switches(yaml("{default_camera_mode: night}"));
    std::map<std::string, double> gauges;
    // The hook is set before the first tick is handled, so the map holds what that one call
    // reports.
    switches.on_switches = [&](const SwitchesData& s) {
        gauges["is_camera_mode_day"] = s.camera_mode == CameraMode::DAY ? 1 : 0;
        gauges["is_camera_mode_night"] = s.camera_mode == CameraMode::NIGHT ? 1 : 0;
    };
    const auto first = switches(make_tick(0));
    EXPECT_EQ(first.camera_mode, CameraMode::NIGHT);
    EXPECT_EQ(first.tick, make_tick(0));
    // Comparing the whole map also fails on a missing gauge, which a lookup with [] would hide by
    // inserting 0.
    EXPECT_EQ(gauges, (std::map<std::string, double>{{"is_camera_mode_day", 0}, {"is_camera_mode_night", 1}}));
    // In a oneTBB flow graph 0 stands for unlimited concurrency and 1 for serial; the replay below
    // expects 1.
    EXPECT_EQ(switches.concurrency(), 0u);
}

TEST(Switches, AChangeAppliesFromTheNextTickHandled) {
    Switches switches(yaml("{default_camera_mode: night}"));
    EXPECT_EQ(switches(make_tick(0)).camera_mode, CameraMode::NIGHT);
    // The change comes between two ticks: tick 0 has already returned night, tick 1 is the first
    // to carry day, and tick 2 shows that the mode stays.
    switches.change_camera_mode(CameraMode::DAY);
    EXPECT_EQ(switches(make_tick(1)).camera_mode, CameraMode::DAY);
    EXPECT_EQ(switches(make_tick(2)).camera_mode, CameraMode::DAY);
}

TEST(Switches, RefusesAnUnknownOrMissingDefaultMode) {
    try {
        Switches switches(yaml("{default_camera_mode: dusk}"));
        // Reached only if the constructor did not throw; without this line a missing exception
        // would pass unnoticed.
        ADD_FAILURE() << "an unknown mode was accepted";
    } catch (const ConfigValueError& e) {
        EXPECT_STREQ(e.what(),
                     "[Switches] The key `default_camera_mode` has the unknown value `dusk` (expected `day`, `night`).");
    }
    // A missing key is expected to surface as yaml-cpp's own exception, while an unknown value
    // gives the message checked above.
    EXPECT_THROW(Switches(yaml("{other: 1}")), YAML::Exception);
}

TEST(SwitchesReplay, ReturnsTheRecordedModeWithTheGivenTickAndIgnoresChanges) {
    TempDir dir;
    write_file(dir / "switches.jsonl", nlohmann::json(SwitchesData{make_tick(40), CameraMode::DAY}).dump() + "\n" +
                                           nlohmann::json(SwitchesData{make_tick(41), CameraMode::NIGHT}).dump() +
                                           "\n" +
                                           nlohmann::json(SwitchesData{make_tick(42), CameraMode::DAY}).dump() + "\n");
    // Skipping one tick drops the record of tick 40, so the replay begins at tick 41 with night
    // and then gives tick 42 with day.
    SwitchesReplay replay(yaml("{skip_tick: 1}"), dir.path(), "switches.jsonl");
    std::vector<CameraMode> reported;
    replay.on_switches = [&](const SwitchesData& s) { reported.push_back(s.camera_mode); };
    EXPECT_EQ(replay.concurrency(), 1u);

    // Day is requested because the next record says night: if the request had any effect, the
    // first result would differ.
    replay.change_camera_mode(CameraMode::DAY);
    const auto first = replay(make_tick(0));
    EXPECT_EQ(first.camera_mode, CameraMode::NIGHT);
    // The recorded tick 41 is replaced by the tick passed in; only the mode comes from the file.
    EXPECT_EQ(first.tick, make_tick(0));
    const auto second = replay(make_tick(1));
    EXPECT_EQ(second.camera_mode, CameraMode::DAY);
    // The hook sees the two replayed modes and not the skipped one, which would have put an extra
    // day in front.
    EXPECT_EQ(reported, (std::vector<CameraMode>{CameraMode::NIGHT, CameraMode::DAY}));
    // The end is known as soon as the last record has been returned, before any read fails; one
    // more call then throws.
    EXPECT_TRUE(replay.eof());
    try {
        replay(make_tick(2));
        ADD_FAILURE() << "read past the end";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[JsonlReplay] Reading after the end of file.");
    }
}

TEST(SwitchesReplay, ATickNotAfterTheOneBeforeIsAMalformedLine) {
    TempDir dir;
    // Both lines carry the steady time 1000.0, so the second is not strictly later. The first line
    // alone is good and must be read without an error.
    write_file(dir / "switches.jsonl",
               nlohmann::json(SwitchesData{make_tick(0, true, 1000.0), CameraMode::DAY}).dump() + "\n" +
                   nlohmann::json(SwitchesData{make_tick(1, true, 1000.0), CameraMode::NIGHT}).dump() + "\n");
    SwitchesReplay replay(yaml("{skip_tick: 0}"), dir.path(), "switches.jsonl");
    replay(make_tick(0));
    try {
        replay(make_tick(1));
        ADD_FAILURE() << "a tick of the same time as the one before was accepted";
    } catch (const std::runtime_error& e) {
        // Line numbers in the message count from 1, and it names both times and the line compared
        // against.
        EXPECT_EQ(std::string(e.what()), "[JsonlReplay] Malformed line 2 of `" + (dir / "switches.jsonl").string() +
                                             "`: tick.steady_time 1000.000000000 s is not after 1000.000000000 s of "
                                             "line 1");
    }
}

TEST(SwitchesReplay, AnUnknownModeIsAMalformedLine) {
    TempDir dir;
    auto j = nlohmann::json(SwitchesData{make_tick(0), CameraMode::DAY});
    // Only the mode is altered in an otherwise valid record, so nothing else can be the cause of
    // the refusal.
    j["camera_mode"] = "dusk";
    write_file(dir / "switches.jsonl", j.dump() + "\n");
    SwitchesReplay replay(yaml("{skip_tick: 0}"), dir.path(), "switches.jsonl");
    try {
        replay(make_tick(0));
        // Parsing such a record directly throws std::out_of_range, which is not a
        // std::runtime_error, so the handler below is entered only if the replay reports it as a
        // malformed line.
        ADD_FAILURE() << "an unknown mode was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("[JsonlReplay] Malformed line 1 of `" + (dir / "switches.jsonl").string() + "`"));
    }
}

}  // namespace
}  // namespace car::test
