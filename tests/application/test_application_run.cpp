// The application's real main loop, run as a child process: with a scripted
// tick source in place of the sensors, and the real `car` program replaying a
// recording folder.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "application_test_support.h"
#include "car/cam3d_recorder.h"
#include "car/camera_base.h"
#include "car/gps_base.h"
#include "car/jsonl_recorder.h"
#include "car/multi_video_recorder.h"
#include "car/project_version.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "data_types.h"
#include "misc.h"
#include "support/test_env.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;

std::string wait_for_metrics(int port) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        // The exporter listens a moment before it serves "/metrics" (404 until then).
        try {
            auto response = http_get(port, "/metrics");
            if (response.status == 200) return std::move(response.body);
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

// The test program with its script in the environment, and the arguments.
std::vector<std::string> command(const std::vector<std::string>& env, const std::string& program,
                                 const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::optional<double> metric_value(const std::string& text, const std::string& series) {
    const auto pos = text.find("\n" + series + " ");
    if (pos == std::string::npos) return std::nullopt;
    return std::stod(text.substr(pos + series.size() + 2));
}

// The value of the first series that starts with `series` (name and labels).
std::optional<double> series_value(const std::string& text, const std::string& series) {
    const auto pos = text.find("\n" + series);
    if (pos == std::string::npos) return std::nullopt;
    const auto blank = text.find(' ', pos + 1);
    return std::stod(text.substr(blank + 1));
}

std::uint64_t number_after(const std::string& text, const std::string& prefix) {
    const auto pos = text.find(prefix);
    EXPECT_NE(pos, std::string::npos) << prefix << " in " << text;
    return pos == std::string::npos ? 0 : std::stoull(text.substr(pos + prefix.size()));
}

void expect_no_sanitizer_report(const std::string& err) {
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

class ApplicationRun : public ::testing::Test {
protected:
    ApplicationRun() : example_(true) {
        example_.config["ram_manager"]["tick_frequency"] = 3;
        // A rate over four seconds: on a loaded machine the confirmed ticks
        // reach the monitor in bursts, and over one second a burst alone
        // could read above the 20 raw ticks a second.
        example_.config["fps_monitor"]["period_ms"] = 4000;
        example_.config["fps_monitor"]["frequency_ms"] = 100;
        // The test program's frames are 640 x 480; a small model input.
        example_.config["camera_enhancer"]["model_width"] = 32;
        example_.config["camera_enhancer"]["model_height"] = 24;
        example_.config["camera_enhancer"]["camera_width"] = 640;
        example_.config["camera_enhancer"]["camera_height"] = 480;
        example_.write();
    }
    std::vector<std::string> args() const {
        return {"--config", example_.config_path(), "--system-config", example_.system_config_path()};
    }
    ExampleConfiguration example_;
};

TEST_F(ApplicationRun, ServesMetricsTrimsAndEndsInOrderOnSigterm) {
    // 20 raw ticks a second, every fifth one skipped: 16 confirmed ticks a second.
    // The image-quality model file for the scripted accelerators.
    const std::filesystem::path model =
        example_.system_config["paths"]["resources"].as<std::string>() + "/" +
        example_.config["camera_enhancer"]["model_path"].as<std::string>();
    std::filesystem::create_directories(model.parent_path());
    std::ofstream(model) << "model";
    ChildProcess child(command({"CAR_TEST_TICK_PERIOD_MS=50", "CAR_TEST_SKIP_EVERY=5", "CAR_TEST_SCRIPTED_TPU=1"},
                               CAR_TEST_APPLICATION_PATH, args()));
    // The endpoint answers once the start-up has created the SQL function.
    const bool serving = !wait_for_metrics(example_.metrics_port).empty();
    if (!serving) {
        const auto result = child.finish(1s);
        FAIL() << "no metrics endpoint\n" << result.out << result.err;
    }

    // The rate needs a few seconds of ticks; on a loaded machine the first
    // ones may come late: wait for it with a generous deadline.
    //
    // It counts the confirmed ticks only: 16 a second once steady, where the
    // raw ticks come at 20. After a stall (of the tick source's thread or of
    // the graph on a loaded machine) the ticks held up arrive in a burst, and
    // for up to one period the rate reads above 16, even above 20: the test
    // waits for a steady reading, one above half the confirmed rate and below
    // the midpoint between it and the raw rate. Counting the skipped ticks
    // too would read 20 whenever the car keeps up, never in that band.
    constexpr double CONFIRMED_PER_SECOND = 16.0;
    constexpr double RAW_PER_SECOND = 20.0;
    const auto steady = [&](std::optional<double> rate) {
        return rate && *rate > CONFIRMED_PER_SECOND / 2 && *rate < (CONFIRMED_PER_SECOND + RAW_PER_SECOND) / 2;
    };
    std::string text;
    std::optional<double> fps;
    // At least 4 s of ticks (some 64 confirmed ones, more than 20 even on a
    // loaded machine), for the tick counts below: counted from the first
    // rate, since on a loaded machine the graph may start seconds after the
    // endpoint.
    std::optional<std::chrono::steady_clock::time_point> ticking_since;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    // Both sides' chains publish their gauges once their first ticks are
    // through, which on a loaded machine can lag the rate by seconds.
    const auto sides_published = [](const std::string& scraped) {
        for (const std::string side : {"FL", "FR"}) {
            const auto rate = metric_value(scraped, "quarvel_plate_reading_success_rate{position=\"" + side + "\"}");
            if (!rate || *rate <= 0.5) return false;
            for (const char* gauge : {"quarvel_tracker_active_tracks_total", "quarvel_tracker_finished_tracks_total"}) {
                if (!metric_value(scraped, std::string(gauge) + "{position=\"" + side + "\"}")) return false;
            }
        }
        return true;
    };
    try {
        do {
            std::this_thread::sleep_for(500ms);
            text = scrape_metrics(example_.metrics_port);
            fps = metric_value(text, "quarvel_fps");
            if (!ticking_since && fps && *fps > 0.0) ticking_since = std::chrono::steady_clock::now();
        } while ((!steady(fps) || !sides_published(text) || !ticking_since ||
                  std::chrono::steady_clock::now() < *ticking_since + 4000ms) &&
                 std::chrono::steady_clock::now() < deadline);
    } catch (const std::exception& e) {
        const auto result = child.finish(10s);
        FAIL() << e.what() << "\n" << result.out << result.err;
    }
    if (!steady(fps) || !sides_published(text)) {
        // The car's own log says why: end it and show the last of it.
        ::kill(child.pid(), SIGTERM);
        const auto result = child.finish(30s);
        const auto log = result.out + result.err;
        FAIL() << "no steady rate with both sides' gauges in 90 s\n"
               << text << "\nthe car's log, last part:\n"
               << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    }
    EXPECT_GT(*fps, CONFIRMED_PER_SECOND / 2);
    EXPECT_LT(*fps, (CONFIRMED_PER_SECOND + RAW_PER_SECOND) / 2);
    const auto started = metric_value(text, "quarvel_car_started_seconds_since_epoch");
    ASSERT_TRUE(started) << text;
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(*started, now, 60.0);
    const auto git_info = text.find("\nquarvel_git_info{");
    ASSERT_NE(git_info, std::string::npos) << text;
    EXPECT_TRUE(has_form(text.substr(git_info + 1, text.find('\n', git_info + 1) - git_info - 1),
                         "quarvel_git_info{build_date=\"####-##-##T##:##:##Z\",sha=\"" + std::string(40, '%') + "\"} 1"))
        << text;
    EXPECT_NE(text.find("\nquarvel_database_snapshot_info{overrides_hash=\"f1x7ure\",version=\"2026.12-fixture\"} 1\n"),
              std::string::npos)
        << text;

    // The skipped-segment submitter's queue gauge exists from start-up.
    EXPECT_NE(text.find("\nquarvel_communication_queue_size{type=\"segment-skip\"} 0\n"), std::string::npos) << text;
    // The route module reports its state; without a backend it still waits for the drivers list.
    EXPECT_EQ(metric_value(text, "quarvel_is_fetching_drivers"), 1.0) << text;
    EXPECT_EQ(metric_value(text, "quarvel_is_fetching"), 0.0) << text;
    EXPECT_EQ(metric_value(text, "quarvel_is_scheduled_evidence"), 0.0) << text;
    // The control unit's cycles run on the drive state; with no unit answering
    // the engine counts as running and the countdown stays full (10 minutes).
    EXPECT_EQ(metric_value(text, "quarvel_shutdown_countdown"), 600.0) << text;

    // The application's own callbacks: the switch, the enhancers, the receiver.
    // The control unit sets day or night from the time of day: one of them.
    const auto day = metric_value(text, "quarvel_is_camera_mode_day");
    const auto night = metric_value(text, "quarvel_is_camera_mode_night");
    ASSERT_TRUE(day && night) << text;
    EXPECT_EQ(*day + *night, 1.0) << text;
    for (const char* position : {"FL", "FC", "FR"}) {
        SCOPED_TRACE(position);
        const std::string p = position;
        const auto quality = series_value(text, "quarvel_camera_quality{camera_quality=\"" + p + "\"} ");
        ASSERT_TRUE(quality) << text;
        EXPECT_GT(*quality, 0.0);
        EXPECT_LT(*quality, 1.0);
        // Rolling means over the start value 0 and the model's answers.
        const auto blur = series_value(text, "quarvel_blur_conf{position=\"" + p + "\"} ");
        ASSERT_TRUE(blur) << text;
        EXPECT_GT(*blur, 0.0);
        EXPECT_LE(*blur, 0.2 + 1e-6);
        if (*day == 1.0) {
            EXPECT_EQ(series_value(text, "quarvel_dark_conf{position=\"" + p + "\"} "), 0.0);
        }
        const auto ircut = series_value(text, "quarvel_ircut_conf{position=\"" + p + "\"} ");
        ASSERT_TRUE(ircut) << text;
        EXPECT_GT(*ircut, 0.0);
    }
    EXPECT_EQ(metric_value(text, "quarvel_gps_data_rtk_differential_age"), 1.0) << text;
    EXPECT_NE(text.find("\nquarvel_gps_info{aditional_info=\"unknown\","), std::string::npos) << text;

    // The mock plate readers read the mock plate of nine frames in ten: the
    // rolling rate after its seed of 0 is k / (k + 1) for k plates read.
    for (const char* side : {"FL", "FR"}) {
        const auto rate =
            metric_value(text, "quarvel_plate_reading_success_rate{position=\"" + std::string(side) + "\"}");
        ASSERT_TRUE(rate) << side << "\n" << text;
        EXPECT_GT(*rate, 0.5) << side;
        EXPECT_LT(*rate, 1.0) << side;
    }
    // Both trackers ran on the confirmed ticks and report their tracks.
    for (const char* side : {"FL", "FR"}) {
        for (const char* gauge : {"quarvel_tracker_active_tracks_total", "quarvel_tracker_finished_tracks_total"}) {
            const auto tracks = metric_value(text, std::string(gauge) + "{position=\"" + side + "\"}");
            ASSERT_TRUE(tracks) << gauge << " " << side << "\n" << text;
            EXPECT_GE(*tracks, 0.0);
        }
    }

    const auto check = promtool_check_metrics(text, example_.dir());
    EXPECT_NE(check.status, 1) << check.output;
    EXPECT_EQ(promtool_format_errors(check), "") << check.output;

    ::kill(child.pid(), SIGTERM);
    const auto result = child.finish(60s);
    EXPECT_EQ(exit_code(result.status), 0) << result.err;

    const auto log = result.out + result.err;
    const auto requested = log.find("Requested termination from thread ");
    const auto terminating = log.find("\"message\":\"Terminating.\"");
    EXPECT_NE(requested, std::string::npos) << log;
    EXPECT_NE(terminating, std::string::npos) << log;
    EXPECT_LT(requested, terminating);
    EXPECT_NE(log.find("Fps recomputation routine finished"), std::string::npos);
    // Both submitters stopped in order, before the application ended.
    const auto segment_skip_stopped = log.find("\"message\":\"Communication stopped\",\"module\":\"CommunicationSegmentSkip\"");
    const auto navigation_stopped = log.find("\"message\":\"Communication stopped\",\"module\":\"CommunicationNavigation\"");
    EXPECT_NE(segment_skip_stopped, std::string::npos) << log;
    EXPECT_NE(navigation_stopped, std::string::npos) << log;
    EXPECT_LT(navigation_stopped, segment_skip_stopped);
    // The unreachable backend is logged, and the route module stops with the rest.
    EXPECT_NE(log.find("Boost error: Failed to get drivers: "), std::string::npos) << log;
    EXPECT_LT(terminating, log.find("\"message\":\"Route Module stopped\""));

    // Every confirmed tick reached the RAM manager: ticks 0, 3, 6, ... trimmed.
    const auto confirmed = number_after(result.out, "scripted ticks: ");
    EXPECT_GT(confirmed, 20U);
    EXPECT_GT(number_after(result.out, "confirmed, "), 0U);
    EXPECT_EQ(number_after(result.out, "malloc_trim calls: "), (confirmed + 2) / 3);
    expect_no_sanitizer_report(result.err);
}

TEST_F(ApplicationRun, EndsByItselfWhenTheTickSourceStops) {
    const auto result =
        run_child(command({"CAR_TEST_TICK_PERIOD_MS=10", "CAR_TEST_CONFIRMED_LIMIT=10"}, CAR_TEST_APPLICATION_PATH, args()));
    EXPECT_EQ(exit_code(result.status), 0) << result.err;
    const auto log = result.out + result.err;
    EXPECT_EQ(log.find("Requested termination"), std::string::npos);
    EXPECT_NE(log.find("\"message\":\"Terminating.\""), std::string::npos) << log;
    EXPECT_EQ(number_after(result.out, "scripted ticks: "), 10U);
    EXPECT_EQ(number_after(result.out, "malloc_trim calls: "), 4U);  // ticks 0, 3, 6, 9
    expect_no_sanitizer_report(result.err);
}

// The folder of a path pattern for the example's vehicle.
std::filesystem::path vehicle_folder(const ExampleConfiguration& example, const std::string& pattern) {
    const auto id = example.system_config["communication"]["username"].as<std::string>();
    return filename_pattern(pattern, id, std::chrono::system_clock::now());
}

// Two cars on one data folder: the second refuses to start and names the
// folder and the first car's process; once the first has ended, a car starts
// there again.
TEST_F(ApplicationRun, ASecondCarOnTheSameDataFolderRefusesToStart) {
    ChildProcess first(command({"CAR_TEST_TICK_PERIOD_MS=50"}, CAR_TEST_APPLICATION_PATH, args()));
    ASSERT_FALSE(wait_for_metrics(example_.metrics_port).empty()) << "the first car did not start";

    const auto second = run_child(command({}, CAR_PROGRAM_PATH, args()));
    const auto state = vehicle_folder(example_, example_.system_config["paths"]["state"].as<std::string>());
    const auto log = second.out + second.err;
    EXPECT_EQ(exit_code(second.status), 1) << log;
    EXPECT_NE(log.find("[Application] The data folder `" + state.string() + "` is in use by another car (process " +
                       std::to_string(first.pid()) + "): one car per data folder."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Creating function"), std::string::npos) << "the second car went on\n" << log;

    ::kill(first.pid(), SIGTERM);
    const auto ended = first.finish(60s);
    EXPECT_EQ(exit_code(ended.status), 0) << ended.out << ended.err;

    // The lock file stays, naming the first car: it holds nobody back.
    const auto third =
        run_child(command({"CAR_TEST_TICK_PERIOD_MS=10", "CAR_TEST_CONFIRMED_LIMIT=3"}, CAR_TEST_APPLICATION_PATH, args()));
    EXPECT_EQ(exit_code(third.status), 0) << third.out << third.err;
    expect_no_sanitizer_report(third.err);
}

// What a run that ended without its clean-up left in the car's own working
// folders is gone after the next start; everything else there stays.
TEST_F(ApplicationRun, LeftoversOfAnEarlierRunAreRemovedAtStart) {
    namespace fs = std::filesystem;
    const YAML::Node& paths = example_.system_config["paths"];
    const auto per_run = [&](const char* key) {
        return vehicle_folder(example_, paths[key].as<std::string>() + "/@ID@") / "2026-12-15T10-00-00";
    };
    const fs::path evidence_tmp = example_.config["evidence"]["tmp_path"].as<std::string>();
    const fs::path events_tmp = example_.config["unexpected_event_writer"]["tmp_path"].as<std::string>();
    const std::string id = "0f8e3c2a-5b1d-4c6e-9a7f-2d4b6c8e0a1b";
    struct Leftover {
        fs::path path;      // a file, created with its folders
        fs::path removed;   // what must be gone after the start (empty: kept)
    };
    const std::vector<Leftover> files{
        // Assembly folders, named by a request id.
        {evidence_tmp / id / "manifest.json", evidence_tmp / id},
        {events_tmp / ("2026-12-15T10-00-00.000000_" + id) / "camera-1.jpg",
         events_tmp / ("2026-12-15T10-00-00.000000_" + id)},
        // Temporary files of an earlier run's folders.
        {per_run("vehicle_evidence") / (id + ".7z~"), per_run("vehicle_evidence") / (id + ".7z~")},
        {per_run("unexpected_events") / ("event_" + id + ".7z~"), per_run("unexpected_events") / ("event_" + id + ".7z~")},
        {per_run("documentation") / "images" / "0.jpg~", per_run("documentation") / "images" / "0.jpg~"},
        {per_run("tessaro") / "0tessaro.json~", per_run("tessaro") / "0tessaro.json~"},
        // Not the car's: kept.
        {evidence_tmp / "notes.txt", {}},
        {evidence_tmp / "my pictures" / "a.jpg", {}},
        {per_run("vehicle_evidence") / (id + ".7z"), {}},
        {per_run("documentation") / "draft.txt~", {}},
        {per_run("tessaro") / "0tessaro.json", {}},
        {example_.dir() / "elsewhere" / (id + ".7z~"), {}},
    };
    for (const auto& file : files) {
        fs::create_directories(file.path.parent_path());
        std::ofstream(file.path) << "left\n";
    }

    const auto result =
        run_child(command({"CAR_TEST_TICK_PERIOD_MS=10", "CAR_TEST_CONFIRMED_LIMIT=3"}, CAR_TEST_APPLICATION_PATH, args()));
    const auto log = result.out + result.err;
    ASSERT_EQ(exit_code(result.status), 0) << log;
    for (const auto& file : files) {
        if (file.removed.empty()) {
            EXPECT_TRUE(fs::exists(file.path)) << file.path;
        } else {
            EXPECT_FALSE(fs::exists(file.removed)) << file.removed;
        }
    }
    for (const auto& folder : {evidence_tmp, events_tmp, per_run("vehicle_evidence").parent_path(),
                               per_run("documentation").parent_path()}) {
        EXPECT_NE(log.find("Leftovers of an earlier run removed from `" + folder.string() + "`: 1."), std::string::npos)
            << folder << "\n" << log;
    }
    expect_no_sanitizer_report(result.err);
}

std::vector<nlohmann::json> json_lines_of(const std::filesystem::path& file) {
    std::vector<nlohmann::json> result;
    for (const auto& line : read_lines(file)) result.push_back(nlohmann::json::parse(line));
    return result;
}

TEST_F(ApplicationRun, CarReplaysARecordingAndRecordsItAgain) {
    example_.config["replay"]["ticker"]["real_time"] = false;
    example_.write();
    const auto replay_dir = example_.dir() / "replay";
    write_recording(replay_dir, 40, true, example_.config["record"]);
    auto car_args = args();
    car_args.insert(car_args.end(), {"--replay", replay_dir.string(), "--record", "--mock-tpu"});
    // `car` has no sanitizer defaults of its own: the oneTBB suppressions of the tests.
    const std::string ubsan = "UBSAN_OPTIONS=suppressions=" + std::string(CAR_TEST_SOURCE_DIR) +
                              "/tests/support/ubsan.supp:print_stacktrace=1:halt_on_error=1";
    const std::string lsan = "LSAN_OPTIONS=suppressions=" + std::string(CAR_TEST_SOURCE_DIR) + "/tests/support/lsan.supp";
    const auto result = run_child(command({ubsan, lsan}, CAR_PROGRAM_PATH, car_args));
    const auto log = result.out + result.err;
    EXPECT_EQ(exit_code(result.status), 0) << log;
    EXPECT_NE(log.find("Running in replay mode with data in `" + replay_dir.string() + "`."), std::string::npos) << log;
    EXPECT_NE(log.find("\"message\":\"Terminating.\""), std::string::npos) << log;
    expect_no_sanitizer_report(result.err);

    std::vector<std::filesystem::path> recordings;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(example_.dir() / "data")) {
        if (entry.path().filename() == "meta.json") recordings.push_back(entry.path().parent_path());
    }
    ASSERT_EQ(recordings.size(), 1u);
    const auto& recording = recordings.front();
    EXPECT_NE(log.find("Recording into directory `"), std::string::npos) << log;
    EXPECT_TRUE(json_from_file(recording / "meta.json").contains("terminated_at"));

    const auto replayed_ticks = json_lines_of(replay_dir / "ticker.jsonl");
    const auto recorded_ticks = json_lines_of(recording / "ticker.jsonl");
    ASSERT_EQ(recorded_ticks.size(), replayed_ticks.size());
    const auto replayed_modes = json_lines_of(replay_dir / "switches.jsonl");
    const auto recorded_modes = json_lines_of(recording / "switches.jsonl");
    ASSERT_EQ(recorded_modes.size(), replayed_modes.size());
    for (std::size_t i = 0; i < replayed_ticks.size(); ++i) {
        SCOPED_TRACE(i);
        for (const auto* key : {"confirmed", "itick", "sys_time"})
            EXPECT_EQ(recorded_ticks[i].at(key), replayed_ticks[i].at(key)) << key;
        EXPECT_NEAR(recorded_ticks[i].at("steady_time").get<double>(), replayed_ticks[i].at("steady_time").get<double>(),
                    1e-6);
        EXPECT_EQ(recorded_modes[i].at("camera_mode"), replayed_modes[i].at("camera_mode"));
        EXPECT_EQ(recorded_modes[i].at("tick").at("itick"), i);
    }
}

TEST_F(ApplicationRun, CarPublishesTheGaugesOfItsTickSourceSwitchAndReceiverOnAScrape) {
    // The trackers give the tickets back: paced by its recorded times (ten
    // ticks a second), the replay of 1200 ticks runs long enough for the
    // scrapes and ends at the termination request.
    example_.config["replay"]["ticker"]["real_time"] = true;
    example_.write();
    const auto replay_dir = example_.dir() / "replay";
    write_recording(replay_dir, 1200, true, example_.config["record"]);
    auto car_args = args();
    car_args.insert(car_args.end(), {"--replay", replay_dir.string(), "--mock-tpu"});
    const std::string ubsan = "UBSAN_OPTIONS=suppressions=" + std::string(CAR_TEST_SOURCE_DIR) +
                              "/tests/support/ubsan.supp:print_stacktrace=1:halt_on_error=1";
    const std::string lsan = "LSAN_OPTIONS=suppressions=" + std::string(CAR_TEST_SOURCE_DIR) + "/tests/support/lsan.supp";
    ChildProcess child(command({ubsan, lsan}, CAR_PROGRAM_PATH, car_args));
    const bool serving = !wait_for_metrics(example_.metrics_port).empty();
    ASSERT_TRUE(serving) << child.finish(1s).out;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        text = scrape_metrics(example_.metrics_port);
        // Each gauge comes with the first record of its module, which on a
        // slow machine (a sanitizer build) can be seconds apart.
        if (metric_value(text, "quarvel_ticker_tickets_total") && metric_value(text, "quarvel_is_camera_mode_day") &&
            text.find("\nquarvel_gps_info{") != std::string::npos)
            break;
        std::this_thread::sleep_for(200ms);
    }

    const auto tickets = metric_value(text, "quarvel_ticker_tickets_total");
    ASSERT_TRUE(tickets) << text;
    EXPECT_GE(*tickets, 0.0) << text;
    EXPECT_LE(*tickets, example_.config["replay"]["ticker"]["initial_tickets"].as<double>()) << text;
    const auto day = metric_value(text, "quarvel_is_camera_mode_day");
    const auto night = metric_value(text, "quarvel_is_camera_mode_night");
    ASSERT_TRUE(day && night) << text;
    EXPECT_EQ(*day + *night, 1.0) << text;
    const std::vector<std::pair<std::string, double>> receiver{
        {"latitude_degrees", 50.08},  {"longitude_degrees", 14.42}, {"heading_degrees", 270.0},
        {"accuracy_meters", 0.25},    {"gps_status", 0.0},          {"gps_fix", 1.0},
        {"sats_used", 14.0},          {"cno_mean", 0.0},            {"cno_mean_sigma", 0.0},
        {"rtk_differential_age", 1.0}, {"velocity_meters_per_second", 5.5}, {"confidence", 0.75}};
    for (const auto& [name, value] : receiver) {
        const auto published = metric_value(text, "quarvel_gps_data_" + name);
        ASSERT_TRUE(published) << name << "\n" << text;
        EXPECT_NEAR(*published, value, 1e-9) << name;
    }
    EXPECT_NE(text.find("\nquarvel_gps_info{aditional_info=\"unknown\",build_number=\"unknown\",comm_protocol_version="
                        "\"unknown\",firmware_version=\"unknown\",hardware=\"unknown\",hardware_version=\"unknown\","
                        "manufacturer_name=\"unknown\",repo_revision_number=\"unknown\",serial_number=\"unknown\"} 0\n"),
              std::string::npos)
        << text;
    const auto check = promtool_check_metrics(text, example_.dir());
    EXPECT_EQ(promtool_format_errors(check), "") << check.output;

    ::kill(child.pid(), SIGINT);
    const auto result = child.finish(60s);
    EXPECT_EQ(exit_code(result.status), 0) << result.out << result.err;
    expect_no_sanitizer_report(result.err);
}

TEST_F(ApplicationRun, CarRefusesToReplayAnUnfinishedRecordingAndChangesNothing) {
    const auto replay_dir = example_.dir() / "replay";
    write_recording(replay_dir, 5, false);
    const auto before = read_file(replay_dir / "meta.json") + read_file(replay_dir / "ticker.jsonl");
    auto argv = args();
    argv.insert(argv.begin(), CAR_PROGRAM_PATH);
    argv.insert(argv.end(), {"--replay", replay_dir.string()});
    const auto result = run_child(argv);
    const auto log = result.out + result.err;
    // A start-up error: logged, exit status 1, no abort.
    EXPECT_EQ(exit_code(result.status), 1) << log;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    EXPECT_NE(log.find("Unexpected event: [Application] Recording `" + replay_dir.string() +
                       "`, file `meta.json`: The recording has not terminated gracefully."),
              std::string::npos)
        << log;
    EXPECT_EQ(read_file(replay_dir / "meta.json") + read_file(replay_dir / "ticker.jsonl"), before);
}

}  // namespace
}  // namespace car::test
