// Camera restarter: the time rules with an injected clock, and its state file.

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/camera_restarter.h"
#include "http/log_capture.h"
#include "misc.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using car::CameraRestarter;

// A hand-driven pair of clocks.
struct FakeClock {
    std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
    std::chrono::system_clock::time_point system{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 6h + 30min};

    car::CameraRestarterClock clock() {
        return {[this] { return steady; }, [this] { return system; }};
    }
    void advance(std::chrono::nanoseconds d) {
        steady += d;
        system += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
};

class CameraRestarterTest : public ::testing::Test {
protected:
    std::unique_ptr<CameraRestarter> make() {
        YAML::Node config;
        config["too_low_fps"] = 10;
        auto r = std::make_unique<CameraRestarter>(config, dir.path(), clock.clock());
        r->on_restart_cameras = [this] { ++restarts; };
        return r;
    }
    // Reports fps once a second for the given time.
    void report(CameraRestarter& r, double fps, std::chrono::seconds during) {
        for (auto t = 0s; t < during; t += 1s) {
            clock.advance(1s);
            r.maybe_restart_cameras(fps);
        }
    }
    std::filesystem::path state_file() const { return dir / "camera_restarter_state.json"; }
    void write_state(const std::string& text) const { std::ofstream(state_file()) << text; }

    car::test::TempDir dir;
    FakeClock clock;
    int restarts = 0;
};

TEST_F(CameraRestarterTest, LowRateFromTheStartRestartsAfterTwentySecondsAndWritesTheState) {
    auto r = make();
    report(*r, 9.5, 19s);
    EXPECT_EQ(restarts, 0);
    EXPECT_FALSE(std::filesystem::exists(state_file()));
    report(*r, 9.5, 1s);
    EXPECT_EQ(restarts, 1);
    const auto expected = nlohmann::json{{"last_camera_restart", car::to_iso(clock.system)}}.dump() + "\n";
    EXPECT_EQ(car::test::read_file(state_file()), expected);
    EXPECT_EQ(car::test::read_file(state_file()), "{\"last_camera_restart\":\"2025-03-01T06:30:20.000000000+00:00\"}\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "camera_restarter_state.tmp.json"));
}

// The state folder of a first run does not exist yet: it is made.
TEST_F(CameraRestarterTest, CreatesTheStateFolderOnItsFirstWrite) {
    YAML::Node config;
    config["too_low_fps"] = 10;
    const auto state_dir = dir / "state" / "example-car";
    CameraRestarter r(config, state_dir, clock.clock());
    r.on_restart_cameras = [this] { ++restarts; };
    report(r, 3, 20s);
    EXPECT_EQ(restarts, 1);
    EXPECT_TRUE(std::filesystem::exists(state_dir / "camera_restarter_state.json"));
}

// A state folder that cannot be made (a file stands in its way): the restart
// is still asked for, the failure is logged and the caller's thread goes on.
TEST_F(CameraRestarterTest, AFailedStateWriteIsLoggedAndTheRestartStands) {
    std::ofstream(dir / "state") << "not a folder";
    YAML::Node config;
    config["too_low_fps"] = 10;
    car::test::LogCapture log;
    CameraRestarter r(config, dir / "state", clock.clock());
    r.on_restart_cameras = [this] { ++restarts; };
    EXPECT_NO_THROW(report(r, 3, 20s));
    EXPECT_EQ(restarts, 1);
    const auto errors = log.at_level("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0]["message"].get<std::string>().find("could not be written"), std::string::npos) << errors[0];
}

TEST_F(CameraRestarterTest, RateEqualToTheFloorCountsAsGood) {
    auto r = make();
    report(*r, 10.0, 60s);
    EXPECT_EQ(restarts, 0);
}

TEST_F(CameraRestarterTest, OneGoodReportStartsTheTwentySecondsAgain) {
    auto r = make();
    report(*r, 3, 19s);
    report(*r, 12, 1s);
    report(*r, 3, 19s);
    EXPECT_EQ(restarts, 0);
    report(*r, 3, 1s);
    EXPECT_EQ(restarts, 1);
}

TEST_F(CameraRestarterTest, AtMostOneRestartPerRun) {
    auto r = make();
    report(*r, 0, 25s);
    report(*r, 30, 5s);
    report(*r, 0, 3600s);
    EXPECT_EQ(restarts, 1);
}

TEST_F(CameraRestarterTest, RestartOfAnEarlierRunBlocksForTenMinutes) {
    write_state(nlohmann::json{{"last_camera_restart", car::to_iso(clock.system - 5min)}}.dump() + "\n");
    auto r = make();
    report(*r, 0, 300s);  // exactly ten minutes after the earlier restart: still blocked
    EXPECT_EQ(restarts, 0);
    report(*r, 0, 1s);
    EXPECT_EQ(restarts, 1);
}

TEST_F(CameraRestarterTest, StateSurvivesIntoTheNextRun) {
    {
        auto r = make();
        report(*r, 0, 20s);
        ASSERT_EQ(restarts, 1);
    }
    clock.advance(2min);
    auto next = make();
    report(*next, 0, 60s);
    EXPECT_EQ(restarts, 1);
    report(*next, 0, 600s);
    EXPECT_EQ(restarts, 2);
}

TEST_F(CameraRestarterTest, StateFileIsReplacedWholeNeverRewrittenInPlace) {
    const auto earlier = nlohmann::json{{"last_camera_restart", car::to_iso(clock.system - 1h)}}.dump() + "\n";
    write_state(earlier);
    // A second name for the earlier file: a rewrite in place would change it too.
    const auto kept = dir / "earlier_state.json";
    std::filesystem::create_hard_link(state_file(), kept);
    auto r = make();
    report(*r, 0, 20s);
    ASSERT_EQ(restarts, 1);
    EXPECT_EQ(car::test::read_file(kept), earlier);
    EXPECT_EQ(car::to_sys_time(car::json_from_file(state_file())["last_camera_restart"].get<std::string>()),
              clock.system);
    EXPECT_FALSE(std::filesystem::exists(dir / "camera_restarter_state.tmp.json"));
}

TEST_F(CameraRestarterTest, StateThatCannotBeWrittenIsLoggedAndTheRestarterGoesOn) {
    // A folder in the way of the temporary file: nothing can be written.
    std::filesystem::create_directories(dir / "camera_restarter_state.tmp.json" / "taken");
    car::test::LogCapture logs;
    auto r = make();
    report(*r, 0, 20s);
    EXPECT_EQ(restarts, 1);
    const auto errors = logs.at_level("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]["message"].get<std::string>().rfind(
                  "Persistent state `" + state_file().string() + "` could not be written: ", 0),
              0U)
        << errors[0]["message"];
    EXPECT_FALSE(std::filesystem::exists(state_file()));
    // This run keeps what it knows: no second restart, whatever the rate does.
    report(*r, 30, 5s);
    report(*r, 0, 3600s);
    EXPECT_EQ(restarts, 1);
}

// A damaged state file is logged and treated as absent: the start goes on and
// the first qualifying low period restarts the cameras.
class DamagedState : public CameraRestarterTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(DamagedState, IsLoggedAndTreatedAsAbsent) {
    write_state(GetParam());
    car::test::LogCapture logs;
    auto r = make();
    const auto errors = logs.at_level("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0]["message"].get<std::string>().find("camera_restarter_state.json"), std::string::npos);
    report(*r, 0, 20s);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(car::to_sys_time(car::json_from_file(state_file())["last_camera_restart"].get<std::string>()),
              clock.system);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedState,
                         ::testing::Values("", "{\"last_camera_restart\": \"2025-03-01T06:2", "[1, 2]",
                                           "{\"other\": 1}", "{\"last_camera_restart\": 17}"));

TEST_F(CameraRestarterTest, UnparsableTimeTextLeavesTheEpoch) {
    write_state("{\"last_camera_restart\": \"yesterday\"}\n");
    car::test::LogCapture logs;
    auto r = make();
    EXPECT_TRUE(logs.at_level("error").empty());
    report(*r, 0, 20s);
    EXPECT_EQ(restarts, 1);
}

}  // namespace
