// `car` on emulated devices: a live run with recording on, ended by SIGINT,
// and the replay of its recording, which records the same counts again; a
// live run whose camera pipeline stalls, ended by SIGTERM.

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>

#include "application/application_test_support.h"
#include "emulated_rig.h"
#include "support/child_process.h"
#include "support/stopping_pipelines.h"
#include "support/test_env.h"

namespace {

using car::test::EmulatedRig;
using nlohmann::json;

// `car` with args, its environment extended by env ("NAME=value" each).
std::vector<std::string> car_command(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"/usr/bin/env",
                                  "UBSAN_OPTIONS=suppressions=" + std::string(CAR_TEST_SOURCE_DIR) +
                                      "/tests/support/ubsan.supp:print_stacktrace=1:halt_on_error=1",
                                  "LSAN_OPTIONS=suppressions=" + std::string(CAR_TEST_SOURCE_DIR) + "/tests/support/lsan.supp"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.emplace_back(CAR_PROGRAM_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::filesystem::path> recordings_in(const std::filesystem::path& data) {
    std::vector<std::filesystem::path> result;
    if (!std::filesystem::exists(data)) return result;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        if (entry.path().filename() == "meta.json") result.push_back(entry.path().parent_path());
    }
    std::sort(result.begin(), result.end());
    return result;
}

bool tick_log_reached_disk(const std::filesystem::path& data) {
    std::error_code error;
    for (const auto& recording : recordings_in(data)) {
        const auto size = std::filesystem::file_size(recording / "ticker.jsonl", error);
        if (!error && size > 0) return true;
    }
    return false;
}

std::size_t frames_in(const std::filesystem::path& video) {
    cv::VideoCapture capture(video.string());
    std::size_t n = 0;
    cv::Mat frame;
    while (capture.read(frame)) ++n;
    return n;
}

// Frames of one camera, over its part files ("camera_FL.0.mkv", ...).
std::size_t camera_frames(const std::filesystem::path& recording, const std::string& side) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(recording)) {
        const auto name = entry.path().filename().string();
        if (name.rfind("camera_" + side + ".", 0) == 0 && entry.path().extension() == ".mkv") n += frames_in(entry.path());
    }
    return n;
}

struct Counts {
    std::size_t ticks = 0;
    std::size_t gps_lines = 0;
    std::size_t frames_fc = 0;
    std::size_t depth_frames_fr = 0;
};

Counts counts_of(const std::filesystem::path& recording) {
    return {car::test::read_lines(recording / "ticker.jsonl").size(), car::test::read_lines(recording / "gps.jsonl").size(),
            camera_frames(recording, "FC"), frames_in(recording / "cam3d_FR" / "range.mkv")};
}

// Emulated roof cameras and receiver, and the example configuration for a
// live run on them.
struct LiveRig {
    LiveRig() {
        rig.describe({EmulatedRig::area("Camera_FL", {255, 0, 0}, 64, 48),
                      EmulatedRig::area("Camera_FC", {0, 255, 0}, 64, 48),
                      EmulatedRig::area("Camera_FR", {0, 0, 255}, 64, 48),
                      EmulatedRig::depth("Cam3d_FL", 1000, 0.25, depth_size()),
                      EmulatedRig::depth("Cam3d_FR", 2000, 0.25, depth_size())});
        const auto receiver = rig.root() / "receiver.json";
        std::ofstream(receiver) << json{{"trajectory",
                                         {{{"t", 0}, {"latitude", 50.08}, {"longitude", 14.42}, {"yaw", 0.3},
                                           {"fix", "rtk_fix"}, {"h_acc", 0.2}, {"sats", 14}, {"rtk_age", 1.0},
                                           {"uvw", {5.0, 0.0, 0.0}}}}}}
                                       .dump();
        auto& config = example.config;
        example.fit_frames({64, 48}, {32, 24});
        config["detector"]["camera_width"] = 64;
        config["detector"]["camera_height"] = 48;
        config["detector"]["y_offset"] = 8;
        config["gps"]["update_period_ms"] = 20;
        config["replay"]["ticker"]["real_time"] = false;
        example.system_config["gps"]["dev"] = receiver.string();
        example.system_config["gps"]["rtcm_url"] = "TCP:RTCM3:127.0.0.1:1";
        example.write();
    }
    static json depth_size() { return json{{"width", 32}, {"height", 24}}; }

    std::vector<std::string> files() const {
        return {"--config", example.config_path(), "--system-config", example.system_config_path()};
    }
    // A live run with recording on these devices.
    std::vector<std::string> live_recording(const std::vector<std::string>& env = {}) const {
        auto args = files();
        args.insert(args.end(), {"--record", "--mock-tpu", "--pylon-root", rig.root().string()});
        return car_command(args, env);
    }
    std::filesystem::path data() const { return example.dir() / "data"; }

    EmulatedRig rig;
    car::test::ExampleConfiguration example;
};

// Waits until the tick log of the run's recording is on the disk. It is
// written through a file buffer: once its first part reaches the disk, the
// run has recorded well over five ticks, however loaded the machine is.
void await_tick_log(const std::filesystem::path& data) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline && !tick_log_reached_disk(data))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(LiveRun, RecordingOfALiveRunEndedBySigintReplaysWithEqualCounts) {
    LiveRig live_rig;
    const auto files = live_rig.files();
    const auto data = live_rig.data();

    // The live run, ended by SIGINT after a few seconds.
    car::test::ChildResult live;
    {
        car::test::ChildProcess child(live_rig.live_recording());
        await_tick_log(data);
        ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
        live = child.finish(std::chrono::seconds(120));
    }
    const auto live_log = live.out + live.err;
    ASSERT_EQ(car::test::exit_code(live.status), 0) << live_log;
    EXPECT_NE(live_log.find("\"message\":\"Running production mode.\""), std::string::npos) << live_log;
    EXPECT_NE(live_log.find("\"message\":\"Terminating.\""), std::string::npos) << live_log;
    const auto first = recordings_in(data);
    ASSERT_EQ(first.size(), 1U) << live_log;
    const auto recorded = counts_of(first[0]);
    EXPECT_GT(recorded.ticks, 5U) << live_log;
    EXPECT_EQ(recorded.gps_lines, recorded.ticks);
    EXPECT_EQ(recorded.frames_fc, recorded.ticks);
    EXPECT_EQ(recorded.depth_frames_fr, recorded.ticks);

    // The replay of that recording, recorded again.
    auto args = files;
    args.insert(args.end(), {"--replay", first[0].string(), "--record", "--mock-tpu"});
    const auto replay = car::test::run_child(car_command(args));
    const auto replay_log = replay.out + replay.err;
    ASSERT_EQ(car::test::exit_code(replay.status), 0) << replay_log;
    EXPECT_NE(replay_log.find("\"message\":\"Terminating.\""), std::string::npos) << replay_log;
    const auto both = recordings_in(data);
    ASSERT_EQ(both.size(), 2U);
    const auto& second = both[0] == first[0] ? both[1] : both[0];
    const auto replayed = counts_of(second);
    EXPECT_EQ(replayed.ticks, recorded.ticks);
    EXPECT_EQ(replayed.gps_lines, recorded.gps_lines);
    EXPECT_EQ(replayed.frames_fc, recorded.frames_fc);
    EXPECT_EQ(replayed.depth_frames_fr, recorded.depth_frames_fr);
}

// The area cameras' pipeline stalls in a live run, and SIGTERM comes while
// it holds the first frame: the frame that it does not take fails within the
// writer's bound (while it is written, or when the stream is closed), the
// recording stays unfinished, and the car ends in order with exit status 2
// instead of waiting for the pipeline for ever.
TEST(LiveRun, SigtermWhileTheCameraPipelineStallsEndsTheRunInOrder) {
    LiveRig live_rig;
    auto camera = live_rig.example.config["record"]["camera"];
    camera["gst_pipeline"] = car::test::kStallingHead + camera["gst_pipeline"].as<std::string>();
    live_rig.example.write();
    // GStreamer's clock log: the stalling element waits on the clock once it
    // holds a frame (nothing else in the car waits on a GStreamer clock).
    const auto clock_log = live_rig.example.dir() / "gst-clock.log";
    const auto holds_a_frame = [&] {
        std::ifstream in(clock_log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("waiting on clock entry") != std::string::npos;
    };

    car::test::ChildResult live;
    {
        car::test::ChildProcess child(live_rig.live_recording(
            {"GST_DEBUG=GST_CLOCK:5", "GST_DEBUG_NO_COLOR=1", "GST_DEBUG_FILE=" + clock_log.string()}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline && !holds_a_frame())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(holds_a_frame());
        ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        live = child.finish(std::chrono::seconds(120));
    }
    const auto log = live.out + live.err;
    EXPECT_EQ(car::test::exit_code(live.status), 2) << log;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    // The stop came first; the stalled camera video failed after it.
    const auto stop = live.out.find("Requested termination from thread ");
    const auto failed = live.out.find("/camera_F");
    ASSERT_NE(stop, std::string::npos) << log;
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_LT(stop, failed) << log;
    const auto line = live.out.substr(failed, live.out.find('\n', failed) - failed);
    EXPECT_NE(line.find(" within 5 s."), std::string::npos) << line;
    for (const char* message : {"The recording keeps no end mark: it is incomplete.",
                                "The run ends with an unfinished recording.", "\"message\":\"Terminating.\""}) {
        EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    }
    const auto recordings = recordings_in(live_rig.data());
    ASSERT_EQ(recordings.size(), 1U) << log;
    EXPECT_EQ(car::test::read_file(recordings[0] / "meta.json").find("terminated_at"), std::string::npos);
}

}  // namespace
