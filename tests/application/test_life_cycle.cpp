// The application's life cycle in-process: the termination request against
// the installation of the tick source, the end of a recording (its streams
// that do not close logged once), and the raw receiver option.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>

#include "application_test_support.h"
#include "http/log_capture.h"
#include "car/application.h"
#include "car/cam3d_recorder.h"
#include "car/multi_video_recorder.h"
#include "misc.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;

// A tick source that only counts the stop requests it receives.
class CountingTicker : public TickerBase {
public:
    void start(tbb::flow::broadcast_node<TickerData>&) override {}
    void request_stop() override { ++stop_requests; }
    void stop() override {}
    bool is_stopped() override { return true; }
    int operator()(tbb::flow::continue_msg) override { return 0; }
    std::atomic<int> stop_requests{0};
};

class LifeCycleProbe : public Application {
public:
    using Application::configure;
    using Application::construct_gps_raw_recorder;
    using Application::gps_raw_recorder;
    using Application::finish_recording;
    using Application::install_ticker;
    using Application::camera_front_left_recorder;
    using Application::gps_recorder;
    using Application::meta_recorder;
    using Application::switches_recorder;
    using Application::ticker_recorder;
};

TEST(LifeCycle, ATerminationRequestDuringTheInstallationOfTheTickSourceReachesIt) {
    // The signal thread asks while the main thread installs the tick source:
    // the request reads the tick source under the same lock as the
    // installation (the ThreadSanitizer build checks the pair), and every
    // request after the installation reaches it.
    LifeCycleProbe app;
    auto ticker = std::make_unique<CountingTicker>();
    auto* installed = ticker.get();
    std::atomic<bool> done{false};
    std::promise<void> asking;
    std::atomic<int> after_installation{0};
    std::atomic<bool> is_installed{false};
    std::thread signal_thread([&] {
        asking.set_value();
        while (!done.load()) {
            const bool was_installed = is_installed.load();
            app.request_terminate();
            if (was_installed) ++after_installation;
            std::this_thread::sleep_for(100us);
        }
    });
    asking.get_future().wait();
    std::this_thread::sleep_for(5ms);
    app.install_ticker(std::move(ticker));
    is_installed.store(true);
    while (after_installation.load() < 3) std::this_thread::yield();
    done.store(true);
    signal_thread.join();
    EXPECT_GE(installed->stop_requests.load(), after_installation.load());
}

TickerData decided_tick(std::uint64_t itick) {
    TickerData tick;
    tick.itick = itick;
    std::promise<bool> decision;
    decision.set_value(true);
    tick.confirmed = decision.get_future().share();
    return tick;
}

std::size_t frames_in(const std::filesystem::path& video) {
    cv::VideoCapture capture(video.string());
    std::size_t n = 0;
    cv::Mat frame;
    while (capture.read(frame)) ++n;
    return n;
}

// A recording of two ticks into `dir`, its tick stream on `ticker_file` in
// `ticker_dir` (/dev/full: every write fails with "No space left on device").
void record_two_ticks(LifeCycleProbe& app, const YAML::Node& record, const std::filesystem::path& dir,
                      const std::filesystem::path& ticker_dir, const std::string& ticker_file) {
    app.camera_front_left_recorder = std::make_unique<MultiVideoRecorder<CameraData>>(record["camera"], dir, "camera_FL.mkv");
    app.gps_recorder.emplace(record["gps"], dir, "gps.jsonl");
    app.ticker_recorder.emplace(record["ticker"], ticker_dir, ticker_file);
    app.switches_recorder.emplace(record["switches"], dir, "switches.jsonl");
    app.meta_recorder.emplace(record["meta"], dir, "meta.json");
    for (std::uint64_t i = 0; i < 2; ++i) {
        const auto tick = decided_tick(i);
        (*app.camera_front_left_recorder)(CameraData{RoofPosition::FRONT_LEFT, cv::Mat(48, 64, CV_8UC3, cv::Scalar(90)), tick});
        GpsData reading;
        reading.tick = tick;
        (*app.gps_recorder)(reading);
        (*app.ticker_recorder)(tick);
        (*app.switches_recorder)(SwitchesData{tick, CameraMode::DAY});
    }
}

TEST(LifeCycle, ARecordingIsMarkedFinishedOnlyAfterEveryStreamClosedWithoutError) {
    const ExampleConfiguration example;
    const YAML::Node& config = example.config;
    const YAML::Node record = config["record"];
    TempDir dir;
    {
        LifeCycleProbe app;
        record_two_ticks(app, record, dir / "full", "/dev", "full");
        const auto error = app.finish_recording(true);
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "[JsonlRecorder] Unable to write `/dev/full`: No space left on device.");
        }
        // The other streams were closed in order and are complete.
        EXPECT_EQ(read_lines(dir / "full" / "gps.jsonl").size(), 2U);
        EXPECT_EQ(read_lines(dir / "full" / "switches.jsonl").size(), 2U);
        EXPECT_EQ(frames_in(dir / "full" / "camera_FL.0.mkv") + frames_in(dir / "full" / "camera_FL.1.mkv"), 2U);
    }  // destroyed: nothing adds the end mark later
    EXPECT_FALSE(json_from_file(dir / "full" / "meta.json").contains("terminated_at"));

    {
        LifeCycleProbe app;
        record_two_ticks(app, record, dir / "fine", dir / "fine", "ticker.jsonl");
        EXPECT_FALSE(app.finish_recording(true));
        EXPECT_EQ(read_lines(dir / "fine" / "ticker.jsonl").size(), 2U);
        EXPECT_TRUE(json_from_file(dir / "fine" / "meta.json").contains("terminated_at"));
        // The end mark comes after the last stream file was complete.
        EXPECT_GE(std::filesystem::last_write_time(dir / "fine" / "meta.json"),
                  std::filesystem::last_write_time(dir / "fine" / "switches.jsonl"));
    }

    {
        // A run that ended with a fault keeps no end mark, whatever closed.
        LifeCycleProbe app;
        record_two_ticks(app, record, dir / "fault", dir / "fault", "ticker.jsonl");
        EXPECT_FALSE(app.finish_recording(false));
        EXPECT_EQ(read_lines(dir / "fault" / "ticker.jsonl").size(), 2U);
    }
    EXPECT_FALSE(json_from_file(dir / "fault" / "meta.json").contains("terminated_at"));
}

// Every stream's file is on a full disk (/dev/full under the stream's own
// name), and each holds what it was given in its buffers until it is closed:
// the end of the recording is one error line naming every stream with its
// reason.
TEST(LifeCycle, StreamsThatDoNotCloseAreLoggedInOneLineNamingEach) {
    const ExampleConfiguration example;
    const YAML::Node record = example.config["record"];
    TempDir dir;
    const std::vector<std::string> files{"camera_FL.0.mkv", "camera_FL.1.mkv", "gps.jsonl", "ticker.jsonl",
                                         "switches.jsonl"};
    for (const auto& file : files) std::filesystem::create_symlink("/dev/full", dir / file);
    LogCapture logs;
    {
        LifeCycleProbe app;
        record_two_ticks(app, record, dir.path(), dir.path(), "ticker.jsonl");
        EXPECT_TRUE(app.finish_recording(true));
    }
    std::vector<std::string> not_closed;
    for (const auto& line : logs.at_level("error")) {
        const auto message = line.at("message").get<std::string>();
        if (message.find("did not") != std::string::npos) not_closed.push_back(message);
    }
    ASSERT_EQ(not_closed.size(), 1U) << testing::PrintToString(not_closed);
    EXPECT_EQ(not_closed[0].rfind("The recording's streams did not all close: ", 0), 0U) << not_closed[0];
    for (const auto& file : files) {
        EXPECT_NE(not_closed[0].find("`" + (dir / file).string() + "`: No space left on device."), std::string::npos)
            << file << "\n" << not_closed[0];
    }
    EXPECT_FALSE(json_from_file(dir / "meta.json").contains("terminated_at"));
}

TEST(LifeCycle, RawReceiverRecorderExistsOnlyWithRawLogging) {
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw);
        ExampleConfiguration example;
        example.write();
        std::vector<std::string> args{"car", "--config", example.config_path(), "--system-config",
                                      example.system_config_path()};
        if (raw) args.emplace_back("--log-gps-raw");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        std::filesystem::path log_dir;
        std::optional<std::string> raw_dir;
        {
            LifeCycleProbe app;
            auto run_config = app.configure(static_cast<int>(args.size()), argv.data());
            ASSERT_TRUE(run_config);
            log_dir = run_config->dirs.log;
            raw_dir = run_config->dirs.gps_raw_data;
            app.construct_gps_raw_recorder(*run_config);
            EXPECT_EQ(static_cast<bool>(app.gps_raw_recorder), raw);
        }
        std::vector<std::string> infos;
        std::vector<std::string> warnings;
        for (const auto& line : read_lines(log_dir / "debug.jsonl")) {
            const auto j = nlohmann::json::parse(line);
            if (j.at("level") == "warning") warnings.push_back(j.at("message"));
            if (j.at("level") == "info") infos.push_back(j.at("message"));
        }
        EXPECT_TRUE(warnings.empty());
        const auto using_raw = std::count(infos.begin(), infos.end(), "Using gps-raw-recorder");
        EXPECT_EQ(using_raw, raw ? 1 : 0);
        EXPECT_EQ(raw_dir.has_value(), raw);
        if (raw) {
            EXPECT_TRUE(std::filesystem::is_directory(*raw_dir));
            const auto filename = example.config["gps_raw_recorder"]["filename"].as<std::string>();
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*raw_dir) / filename));
        }
    }
}

}  // namespace
}  // namespace car::test
