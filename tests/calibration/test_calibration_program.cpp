// The `calibration` program itself: its command line, and runs on recordings
// made with the system's own recorders, with the keys sent to its window on a
// virtual display.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/imgcodecs.hpp>
#include <yaml-cpp/yaml.h>

#include "application_test_support.h"
#include "e2e_support.h"
#include "recording_fixture/recording_fixture.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/xvfb_display.h"
#include "textured_pair.h"

// A namespace of its own: the test program is a unity build.
namespace car::test::calibration_program {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path SOURCE_DIR = CAR_TEST_SOURCE_DIR;

const char* const HELP_TEXT =
    "Allowed options:\n"
    "  --help                                Produce help message.\n"
    "  --version                             Show program version.\n"
    "  --replay arg                          Replay folder.\n"
    "  --system-config arg (=system-config.yaml)\n"
    "                                        System config file (different for \n"
    "                                        individual vehicles).\n"
    "  --position arg                        Position to be calibrated (FL or FR).\n"
    "  --directory arg (=calibration)        Directory where to save the calibration\n"
    "                                        files.\n"
    "  --config arg (=config.yaml)           Config file.\n"
    "  --pylon-root arg (=/opt/pylon7)       Pylon software suite directory.\n"
    "\n";

// Sanitizer settings of the child: the test tree's suppressions.
std::vector<std::string> sanitizer_environment() {
    return {"UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" +
                (SOURCE_DIR / "tests/support/ubsan.supp").string(),
            "LSAN_OPTIONS=suppressions=" + (SOURCE_DIR / "tests/support/lsan.supp").string()};
}

std::vector<std::string> calibration_command(const std::vector<std::string>& env,
                                             const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    const auto sanitizers = sanitizer_environment();
    argv.insert(argv.end(), sanitizers.begin(), sanitizers.end());
    argv.push_back(CAR_CALIBRATION_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

ChildResult run_calibration(const std::vector<std::string>& args) {
    auto result = run_child(calibration_command({}, args));
    result.status = exit_code(result.status);
    return result;
}

// Whether the child has ended (it is not reaped before finish()).
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state = line.rfind(") ");
    return state == std::string::npos || line.at(state + 2) == 'Z';
}

// What the key helpers did, for a failure message.
class KeyTrace {
public:
    void add(const std::string& what) {
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        text_ += std::to_string(seconds) + " s: " + what + "\n";
    }
    const std::string& text() const { return text_; }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::string text_;
};

// Sends "q" until the program has ended (a key can reach the window before
// it is ready for keys); false when it did not end.
bool quit(const XvfbDisplay& display, pid_t pid, KeyTrace& trace) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!display.send_key("calibration", "q")) {
            trace.add("no q sent: " + display.last_error());
            return has_ended(pid);
        }
        trace.add("q sent");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!has_ended(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        if (has_ended(pid)) return true;
    }
    return false;
}

// Sends "s" until file differs from before (a key can reach the window
// before it is ready for keys); whether it does.
bool save(const XvfbDisplay& display, const std::filesystem::path& file, const std::string& before, KeyTrace& trace) {
    const auto changed = [&] { return std::filesystem::exists(file) && read_file(file) != before; };
    for (int attempt = 0; attempt < 4 && !changed(); ++attempt) {
        if (!display.send_key("calibration", "s")) {
            trace.add("no s sent: " + display.last_error());
            return changed();
        }
        trace.add("s sent");
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!changed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    }
    trace.add(changed() ? "saved" : "not saved");
    return changed();
}

void expect_no_sanitizer_report(const std::string& err) {
    EXPECT_EQ(err.find("Sanitizer:"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

// The example configuration files in a scratch folder, with changes.
class CalibrationConfiguration {
public:
    CalibrationConfiguration()
        : config(YAML::LoadFile((SOURCE_DIR / "config/config.yaml").string())),
          system_config(YAML::LoadFile((SOURCE_DIR / "config/system-config.yaml").string())) {
        // Every picture waits for its key.
        config["calibrator_gui"]["wait_key_delay"] = 0;
    }
    void write() const {
        std::ofstream(config_path()) << config << "\n";
        std::ofstream(system_config_path()) << system_config << "\n";
    }
    std::string config_path() const { return (dir_ / "config.yaml").string(); }
    std::string system_config_path() const { return (dir_ / "system-config.yaml").string(); }
    std::vector<std::string> args(const std::filesystem::path& replay, const std::string& position,
                                  const std::filesystem::path& directory) const {
        return {"--replay",         replay.string(), "--position",  position,          "--directory",
                directory.string(), "--config",      config_path(), "--system-config", system_config_path()};
    }

    YAML::Node config;
    YAML::Node system_config;

private:
    TempDir dir_;
};

TEST(CalibrationCommandLine, HelpAndVersionNeedNoOtherOption) {
    // Run where no configuration file exists: none is opened.
    TempDir empty;
    struct Case {
        std::vector<std::string> args;
        bool help;
        bool version;
    };
    const std::vector<Case> cases{
        {{"--help"}, true, false},
        {{"--position", "FR", "--help"}, true, false},
        {{"--version"}, false, true},
        {{"--help", "--version", "--config", (empty / "none.yaml").string()}, true, true},
    };
    for (const auto& c : cases) {
        const auto result = run_calibration(c.args);
        const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args.at(1) : std::string());
        EXPECT_EQ(result.status, 0) << what << "\n" << result.out << result.err;
        EXPECT_EQ(result.err, "") << what;
        EXPECT_EQ(result.out.find("Allowed options") != std::string::npos, c.help) << what << "\n" << result.out;
        if (c.help && !c.version) {
            EXPECT_EQ(result.out, HELP_TEXT) << what;
        }
        if (c.version) {
            // The commit and the build date, one line each.
            const std::string help = HELP_TEXT;
            const auto text = c.help && result.out.size() >= help.size() ? result.out.substr(help.size()) : result.out;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << what << "\n" << result.out;
        }
        EXPECT_EQ(result.out.find("\"level\""), std::string::npos) << "no log line\n" << result.out;
    }
}

// Every start-up error ends the program with exit status 1 and its message,
// before or after logging is set up: never in an abort.
TEST(CalibrationCommandLine, StartUpErrorsExitOneWithTheirMessage) {
    TempDir empty;
    const CalibrationConfiguration files;
    files.write();
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(empty / name) << text;
        return (empty / name).string();
    };
    const auto plain_config = write("plain.yaml", "just a text\n");
    const auto broken_config = write("broken.yaml", "logger: [unclosed\n");
    YAML::Node bad_rotation = YAML::Clone(files.system_config);
    bad_rotation["camera"]["rotate"] = "upside down";
    const auto bad_rotation_file = write("bad-rotation.yaml", YAML::Dump(bad_rotation) + "\n");

    const auto with_files = [&](std::vector<std::string> args, const std::string& config,
                                const std::string& system_config) {
        args.insert(args.end(), {"--config", config, "--system-config", system_config});
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        std::string message;
        // Text that must not appear (the wrong file named).
        std::string not_expected;
    };
    const std::vector<Case> cases{
        {{"--position", "FL", "foo"}, "[CalibrationApplication] Unexpected argument `foo` on the command line", ""},
        {{"--position", "FL", "--record"}, "unrecognised option '--record'", ""},
        {{"--directory", "out"}, "the option '--position' is required but missing", ""},
        {{"--position", "FL", "--system-config", (empty / "none.yaml").string()},
         "[Application] Command-line option `--system-config`: System config file `" + (empty / "none.yaml").string() +
             "` does not exist. Make sure to read README.md in order to set the system-config properly. Also "
             "don't forget to register the vehicle in the dashboard.",
         ""},
        {with_files({"--position", "FL"}, (empty / "none.yaml").string(), files.system_config_path()),
         "[Application] Command-line option `--config`: Config file `" + (empty / "none.yaml").string() +
             "` does not exist.",
         ""},
        {with_files({"--position", "RL"}, files.config_path(), files.system_config_path()),
         "[Application] Command-line option `--position`: Position has to be FL or FR (is RL).", ""},
        {with_files({"--position", "FL"}, plain_config, files.system_config_path()),
         "[Application] Configuration file `" + plain_config + "`, section `camera`: ",
         "Configuration file `" + files.system_config_path() + "`"},
        {with_files({"--position", "FL"}, broken_config, files.system_config_path()),
         "[Application] Configuration file `" + broken_config + "` cannot be read: ", ""},
        {with_files({"--position", "FL"}, files.config_path(), bad_rotation_file),
         "[Application] Configuration file `" + bad_rotation_file +
             "`, section `camera`: the key `rotate` has a value of the wrong type: `upside down`",
         ""},
    };
    for (const auto& c : cases) {
        const auto result = run_calibration(c.args);
        const std::string output = result.out + result.err;
        EXPECT_EQ(result.status, 1) << c.message << "\n" << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.message << "\n" << output;
        if (!c.not_expected.empty()) {
            EXPECT_EQ(output.find(c.not_expected), std::string::npos) << output;
        }
        expect_no_sanitizer_report(result.err);
    }
}

// A start-up error that no setting causes names the command-line option or
// the recording's file to look at, never a configuration section.
TEST(CalibrationCommandLine, StartUpErrorsNameTheOptionOrTheRecordingFile) {
    TempDir scratch;
    const CalibrationConfiguration files;
    files.write();
    const auto recording = [&](const std::string& name, const std::function<void(const std::filesystem::path&)>& change) {
        const auto dir = scratch / name;
        generate_recording(dir, 2);
        change(dir);
        return dir;
    };
    const auto good = recording("good", [](const auto&) {});
    const auto malformed_meta =
        recording("malformed-meta", [](const auto& dir) { std::ofstream(dir / "meta.json") << R"({"version": )"; });
    const auto empty_depth = recording("empty-depth", [](const auto& dir) {
        for (const char* video : {"range.mkv", "intensity.mkv", "confidence.mkv"})
            std::ofstream(dir / "cam3d_FL" / video, std::ios::trunc).close();
    });
    // A folder cannot be made below a file.
    std::ofstream(scratch / "a-file") << "not a folder\n";
    const auto below_a_file = scratch / "a-file" / "calibration";

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string message;  // the whole message, or its start
    };
    const std::vector<Case> cases{
        {"camera root",
         {"--position", "FL", "--pylon-root", "/nonexistent/pylon-root", "--config", files.config_path(),
          "--system-config", files.system_config_path()},
         "[Application] Command-line option `--pylon-root`: Pylon root `/nonexistent/pylon-root` not found."},
        {"calibration folder", files.args(good, "FL", below_a_file),
         "[Application] Command-line option `--directory`: filesystem error: cannot create directories: Not a "
         "directory [" + below_a_file.string() + "]"},
        {"replay folder", files.args(scratch / "none", "FL", scratch / "out"),
         "[Application] Command-line option `--replay`: The replay folder `" + (scratch / "none").string() +
             "` does not exist."},
        {"meta file", files.args(malformed_meta, "FL", scratch / "out"),
         "[Application] Recording `" + malformed_meta.string() + "`, file `meta.json`: [MetaReplay] Malformed `" +
             (malformed_meta / "meta.json").string() + "`: "},
        {"depth videos", files.args(empty_depth, "FL", scratch / "out"),
         "[Application] Recording `" + empty_depth.string() +
             "`, file `cam3d_FL`: [Cam3dReplay] Unable to read videos in replay drectory `" + empty_depth.string() +
             "`."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run_calibration(c.args);
        const auto output = result.out + result.err;
        EXPECT_EQ(result.status, 1) << output;
        // Logged at critical, as every start-up error after the logging set-up.
        EXPECT_NE(output.find("Unexpected event: " + c.message), std::string::npos) << c.message << "\n" << output;
        EXPECT_EQ(output.find("section `"), std::string::npos) << output;
        expect_no_sanitizer_report(result.err);
    }
    EXPECT_FALSE(std::filesystem::exists(scratch / "out"));
}

TEST(CalibrationReplay, ReadsTheStreamsOfTheCalibratedSide) {
    // A recording without the right depth camera's folder: FR finds it
    // missing, by its name, a start-up error like the others.
    TempDir recording;
    generate_recording(recording.path(), 2);
    std::filesystem::remove_all(recording / "cam3d_FR");
    const CalibrationConfiguration files;
    files.write();
    TempDir out;
    const auto result = run_calibration(files.args(recording.path(), "FR", out.path()));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE((result.out + result.err)
                  .find("[Cam3dReplay] Invalid cam3d replay directory `" + (recording / "cam3d_FR").string() + "`."),
              std::string::npos)
        << result.out << result.err;
    EXPECT_NE(result.out.find("Running in replay mode with data in `" + recording.path().string() + "`."),
              std::string::npos)
        << result.out;
}

// A refused setting names file, section and key: one of the viewer's, and a
// match limit below the matches a fit needs (at most "max_matches" matches
// are kept: fewer than "min_matches" would never give a fit).
TEST(CalibrationReplay, ARefusedSettingNamesFileSectionAndKey) {
    struct Case {
        std::string section;
        std::string key;
        int value;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"calibrator_gui", "image_height", 0, "[CalibratorGui] The key `image_height` must be greater than 0 (got 0)."},
        {"calibrator", "max_matches", 14,
         "[Calibrator] The key `max_matches` must be at least `min_matches` (15), the matches a fit needs (got 14)."},
    };
    TempDir recording;
    generate_recording(recording.path(), 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section + "/" + c.key);
        CalibrationConfiguration files;
        if (c.key == "max_matches") {
            ASSERT_EQ(files.config["calibrator"]["min_matches"].as<int>(), 15);
        }
        files.config[c.section][c.key] = c.value;
        files.write();
        TempDir out;
        const auto result = run_calibration(files.args(recording.path(), "FL", out.path()));
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE((result.out + result.err)
                      .find("[Application] Configuration file `" + files.config_path() + "`, section `" + c.section +
                            "`: " + c.refusal),
                  std::string::npos)
            << result.out << result.err;
        expect_no_sanitizer_report(result.err);
    }
}

TEST(CalibrationReplay, ATerminationRequestEndsTheWaitForAKey) {
    const auto& display = xvfb_display();
    TempDir recording;
    generate_recording(recording.path(), 3);
    CalibrationConfiguration files;
    // The program runs with 5 tickets whatever the file says: with the file's
    // 0 no tick would ever be replayed and no picture shown.
    files.config["replay"]["ticker"]["initial_tickets"] = 0;
    files.write();
    TempDir out;
    ChildProcess child(calibration_command({display.environment()}, files.args(recording.path(), "FL", out.path())));
    // The first picture is up and waits for a key; at the end of the
    // recording the program still waits for it.
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (!display.has_window("calibration") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(display.has_window("calibration"));
    ::kill(child.pid(), SIGTERM);
    const auto result = child.finish(120s);
    EXPECT_EQ(exit_code(result.status), 0) << result.out << result.err;
    const auto requested = result.out.find("Requested termination from thread ");
    const auto terminating = result.out.find("\"message\":\"Terminating.\"");
    EXPECT_NE(requested, std::string::npos) << result.out;
    EXPECT_NE(terminating, std::string::npos) << result.out;
    EXPECT_LT(requested, terminating);
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
    expect_no_sanitizer_report(result.err);
}

TEST(CalibrationEndToEnd, ReplaySavesOnSQuitsOnQAndCarStartsWithTheFile) {
    const auto& display = xvfb_display();

    // A recording whose front-left cameras see a textured wall through a known
    // homography; two seconds between ticks, so the viewer gets another tick
    // after the save.
    TempDir recording;
    auto options = fixture::fixture_options(YAML::LoadFile((SOURCE_DIR / "config/config.yaml").string()),
                                            YAML::LoadFile((SOURCE_DIR / "config/system-config.yaml").string()));
    options.output = recording.path();
    // 24 ticks: on a loaded machine the keys may be taken late, and the
    // replay must not end on its own before "q".
    options.ticks = 24;
    options.tick_period = 2000ms;
    options.calibration_file = (SOURCE_DIR / "config/calibration-@SIDE@.json").string();
    options.offset_file = (SOURCE_DIR / "config/offsets-@SIDE@.yaml").string();
    // Half the example cameras' size keeps the test quick; `car` is told below.
    options.camera_size = {960, 600};
    options.cam3d_size = {320, 240};
    const auto pair = textured_pair(options.camera_size, options.cam3d_size);
    options.area_image = [&](RoofPosition side, std::uint32_t) {
        return side == RoofPosition::FRONT_LEFT ? pair.camera : cv::Mat();
    };
    options.depth_intensity = [&](RoofPosition side, std::uint32_t) {
        return side == RoofPosition::FRONT_LEFT ? pair.intensity : cv::Mat();
    };
    fixture::write_recording(options);

    // The calibration file goes into the recording, over the copy it was made with.
    const auto file = recording / "calibration-FL.json";
    const auto example = read_file(file);
    CalibrationConfiguration files;
    files.config["replay"]["ticker"]["real_time"] = true;
    files.write();
    ChildProcess child(
        calibration_command({display.environment()}, files.args(recording.path(), "FL", recording.path())));

    // The ticks after the first picture keep the viewer busy well past the
    // save, so "q" finds a picture to end.
    KeyTrace trace;
    const bool saved = save(display, file, example, trace);
    EXPECT_TRUE(quit(display, child.pid(), trace)) << trace.text();
    const auto result = child.finish(120s);
    ASSERT_TRUE(saved) << "no calibration saved\n" << trace.text() << result.out << result.err;
    ASSERT_EQ(exit_code(result.status), 0) << result.out << result.err;
    for (const char* message : {"Running in replay mode with data in `", "\"message\":\"Saving calibration.\"",
                                "Requested termination from thread ", "\"message\":\"Terminating.\""}) {
        EXPECT_NE(result.out.find(message), std::string::npos) << message << "\n" << result.out;
    }
    expect_no_sanitizer_report(result.err);
    EXPECT_FALSE(std::filesystem::exists(file.string() + "~"));

    // The file holds the known homography, in both directions.
    cv::FileStorage fs(file.string(), cv::FileStorage::READ);
    ASSERT_TRUE(fs.isOpened());
    cv::Mat to_cam3d;
    cv::Mat to_camera;
    fs["camera_to_cam3d"] >> to_cam3d;
    fs["cam3d_to_camera"] >> to_camera;
    ASSERT_EQ(to_cam3d.type(), CV_64FC1);
    ASSERT_EQ(to_camera.size(), cv::Size(3, 3));
    EXPECT_LT(corner_error(to_camera, pair, options.cam3d_size), 0.01 * options.camera_size.width);
    EXPECT_LT(cv::norm(to_camera * to_cam3d, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-9);

    // `car` replays the recording with it and keeps it in its own recording.
    ReplayConfiguration car_config;
    // No camera restart request on a slow test machine (the rate of a replay
    // as fast as the tickets allow is no measure of the cameras).
    car_config.config["camera_restarter"]["too_low_fps"] = 0;
    car_config.fit_frames(options.camera_size, options.cam3d_size);
    car_config.write();
    const auto car_run = replay_and_record(car_config, recording.path());
    ASSERT_EQ(exit_code(car_run.status), 0) << car_run.out << car_run.err;
    EXPECT_EQ(read_file(car_config.recording() / "calibration-FL.json"), read_file(file));
}

TEST(CalibrationLive, SavesFromTheEmulatedCamerasOfTheSide) {
    const auto& display = xvfb_display();
    // The camera root: the right-hand cameras see the textured wall.
    TempDir rig;
    const cv::Size camera_size{960, 600};
    const cv::Size cam3d_size{480, 360};
    const auto pair = textured_pair(camera_size, cam3d_size);
    ASSERT_TRUE(cv::imwrite((rig / "camera.png").string(), pair.camera));
    ASSERT_TRUE(cv::imwrite((rig / "intensity.png").string(), pair.intensity));
    const nlohmann::json devices{
        {"devices",
         {{{"user_defined_name", "Camera_FR"}, {"kind", "area"}, {"images", {"camera.png"}}},
          {{"user_defined_name", "Cam3d_FR"},
           {"kind", "depth"},
           {"width", cam3d_size.width},
           {"height", cam3d_size.height},
           {"coordinate_scale", 0.25},
           {"frames", {{{"range", 6000}, {"intensity", "intensity.png"}, {"confidence", 65535}}}}}}}};
    std::ofstream(rig / "emulated_cameras.json") << devices.dump(2);

    CalibrationConfiguration files;
    files.config["camera"]["width"] = camera_size.width;
    files.config["camera"]["height"] = camera_size.height;
    files.config["cam3d"]["width"] = cam3d_size.width;
    files.config["cam3d"]["height"] = cam3d_size.height;
    // Time limits that end the program: generous, for a loaded test machine.
    for (const char* section : {"camera", "cam3d"}) files.config[section]["timeout_ms"] = 60'000;
    files.config["ticker"]["sensor_wait_timeout_ms"] = 60'000;
    files.config["ticker"]["ticket_wait_timeout_ms"] = 300'000;
    files.write();
    TempDir out;
    ChildProcess child(calibration_command(
        {display.environment()},
        {"--position", "FR", "--pylon-root", rig.path().string(), "--directory", (out / "calibration").string(),
         "--config", files.config_path(), "--system-config", files.system_config_path()}));
    const auto file = out / "calibration" / "calibration-FR.json";
    KeyTrace trace;
    const bool saved = save(display, file, "", trace);
    // Live ticks keep coming: "q" always finds a picture to end.
    EXPECT_TRUE(quit(display, child.pid(), trace)) << trace.text();
    const auto result = child.finish(120s);
    ASSERT_TRUE(saved) << "no calibration saved\n" << trace.text() << result.out << result.err;
    ASSERT_EQ(exit_code(result.status), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"message\":\"Running production mode.\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Requested termination from thread "), std::string::npos) << result.out;
    expect_no_sanitizer_report(result.err);

    cv::FileStorage fs(file.string(), cv::FileStorage::READ);
    cv::Mat to_camera;
    fs["cam3d_to_camera"] >> to_camera;
    ASSERT_EQ(to_camera.size(), cv::Size(3, 3));
    EXPECT_LT(corner_error(to_camera, pair, cam3d_size), 0.01 * camera_size.width);
}

}  // namespace
}  // namespace car::test::calibration_program
