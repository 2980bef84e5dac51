// Start-up errors name the file, the section and the key to look at, and the
// data folder is locked before the car writes anything: the real start-up of
// `car` on the example configuration with one thing changed, replaying a
// short recording with every optional module on (or on the live sensors).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/algorithm/string/replace.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include "application_test_support.h"
#include "car/application.h"
#include "misc.h"
#include "start_up_probe.h"
#include "support/child_process.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"

namespace car::test::test_start_up_errors {
namespace {

namespace fs = std::filesystem;

struct StartUp {
    bool live = false;      // the live sensors (this machine has none: the start stops at the receiver)
    bool mock_tpu = true;   // false: the scripted accelerators, which load the model files
    std::uint64_t ticks = 3;
    // Changes the command line; given the example's scratch folder.
    std::function<void(std::vector<std::string>&, const fs::path&)> change_args = {};
};

// Gives the option `option` the value `value`: in place where the command
// line has it, otherwise added.
void set_option(std::vector<std::string>& args, const std::string& option, const std::string& value) {
    const auto at = std::find(args.begin(), args.end(), option);
    if (at != args.end() && at + 1 != args.end()) {
        *(at + 1) = value;
    } else {
        args.insert(args.end(), {option, value});
    }
}

// The error of the start-up of the written example (empty if it starts).
std::string start_up_error(ExampleConfiguration& example, const StartUp& how = {},
                           const std::function<void(const fs::path&)>& change_recording = {}) {
    example.write();
    std::vector<std::string> args{"car", "--config", example.config_path(), "--system-config",
                                  example.system_config_path(), "--debug-video", "--documentation-debug",
                                  "--log-gps-raw"};
    if (how.mock_tpu) args.emplace_back("--mock-tpu");
    if (!how.live) {
        const auto replay_dir = example.dir() / "replay";
        write_recording(replay_dir, how.ticks, true, example.config["record"]);
        if (change_recording) change_recording(replay_dir);
        args.insert(args.end(), {"--replay", replay_dir.string()});
    }
    if (how.change_args) how.change_args(args, example.dir());
    std::optional<ScriptedNuvex> accelerators;
    if (!how.mock_tpu) accelerators.emplace(std::vector<std::string>{"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"});
    try {
        StartUpProbe start_up;
        start_up.start(args);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// The folder of a path pattern for the example's vehicle.
fs::path vehicle_folder(const ExampleConfiguration& example, const std::string& key) {
    const auto id = example.system_config["communication"]["username"].as<std::string>();
    return filename_pattern(example.system_config["paths"][key].as<std::string>(), id,
                            std::chrono::system_clock::now());
}

// A loopback port that a listening socket of this test program holds until
// the program ends.
int taken_port() {
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no listening socket";
            return 0;
        }
        return static_cast<int>(ntohs(address.sin_port));
    }();
    return port;
}

// A folder given twice (the same folder, however it is written) is one
// folder of this car: it is locked once, not refused as another car's.
TEST(DataFolderLock, AFolderNamedTwiceIsLockedOnce) {
    struct Case {
        std::string name;
        std::function<void(ExampleConfiguration&)> change;
    };
    const std::vector<Case> cases{
        {"both assembly folders",
         [](auto& e) { e.config["evidence"]["tmp_path"] = e.config["unexpected_event_writer"]["tmp_path"]; }},
        {"an assembly folder that is the state folder",
         [](auto& e) { e.config["evidence"]["tmp_path"] = vehicle_folder(e, "state").string(); }},
        {"the same folder written otherwise",
         [](auto& e) {
             const auto state = vehicle_folder(e, "state");
             e.config["unexpected_event_writer"]["tmp_path"] =
                 (state.parent_path() / "." / ".." / state.parent_path().filename() / state.filename()).string();
         }},
        {"the log in the state folder",
         [](auto& e) { e.system_config["paths"]["log"] = e.system_config["paths"]["state"]; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExampleConfiguration example;
        c.change(example);
        EXPECT_EQ(start_up_error(example), "");
    }
}

// A second car on a locked folder refuses before it writes anything: the
// first car's log keeps its last line as it is (here torn, as a line being
// written), and nothing else appears in the log folder.
TEST(DataFolderLock, ASecondCarWritesNothingBeforeItHasTheLock) {
    for (const char* held : {"state", "log"}) {
        SCOPED_TRACE(held);
        ExampleConfiguration example;
        const auto log = vehicle_folder(example, "log");
        fs::create_directories(log);
        const std::string first_car_line = "{\"level\":\"info\",\"message\":\"being writ";
        std::ofstream(log / "debug.jsonl") << first_car_line;
        fs::create_directories(vehicle_folder(example, held));
        std::ofstream(vehicle_folder(example, held) / "car.lock") << ::getpid() << "\n";
        const LockFile first_car(vehicle_folder(example, held));

        const auto error = start_up_error(example);
        EXPECT_EQ(error, "[Application] The data folder `" + vehicle_folder(example, held).string() +
                             "` is in use by another car (process " + std::to_string(::getpid()) +
                             "): one car per data folder.");
        EXPECT_EQ(read_file(log / "debug.jsonl"), first_car_line);
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(log)) files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        if (std::string(held) == "log") {
            EXPECT_EQ(files, (std::vector<std::string>{"car.lock", "debug.jsonl"}));
        } else {
            EXPECT_EQ(files, std::vector<std::string>{"debug.jsonl"});
        }
    }
}

// A second car refused at a later folder has written into no lock file of
// an earlier one: the state and log folders' "car.lock" keep what an earlier
// car left there.
TEST(DataFolderLock, ACarRefusedAtALaterFolderLeavesTheEarlierLockFilesAsTheyWere) {
    ExampleConfiguration example;
    const std::string earlier_car = "4242\n";
    for (const char* key : {"state", "log"}) {
        fs::create_directories(vehicle_folder(example, key));
        std::ofstream(vehicle_folder(example, key) / "car.lock") << earlier_car;
    }
    // The evidence assembly folder, locked after those two, is held.
    const fs::path assembly = example.config["evidence"]["tmp_path"].as<std::string>();
    fs::create_directories(assembly);
    std::ofstream(assembly / "car.lock") << ::getpid() << "\n";
    const LockFile other_car(assembly);

    EXPECT_EQ(start_up_error(example), "[Application] The data folder `" + assembly.string() +
                                           "` is in use by another car (process " + std::to_string(::getpid()) +
                                           "): one car per data folder.");
    for (const char* key : {"state", "log"}) EXPECT_EQ(read_file(vehicle_folder(example, key) / "car.lock"), earlier_car) << key;
}

struct Refusal {
    std::string name;
    std::function<void(ExampleConfiguration&)> change;
    std::string section;
    std::string message;  // what follows "section `<section>`: " (or its start)
    StartUp how = {};
    bool per_vehicle = false;  // the per-vehicle file is named
    std::function<void(const fs::path&)> change_recording = {};
};

std::ostream& operator<<(std::ostream& out, const Refusal& r) { return out << r.name; }

class StartUpRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(StartUpRefusal, NamesFileSectionAndKey) {
    const auto& refusal = GetParam();
    ExampleConfiguration example;
    refusal.change(example);
    const YAML::Node& paths = example.system_config["paths"];
    const auto resources = paths.IsMap() ? paths["resources"].as<std::string>() : std::string();
    auto expected = refusal.message;
    for (std::size_t at; (at = expected.find("@RES@")) != std::string::npos;) expected.replace(at, 5, resources);
    const auto replay = (example.dir() / "replay").string();
    for (std::size_t at; (at = expected.find("@REPLAY@")) != std::string::npos;) expected.replace(at, 8, replay);
    const auto error = start_up_error(example, refusal.how, refusal.change_recording);
    const auto file = refusal.per_vehicle ? example.system_config_path() : example.config_path();
    // The message as given, or its start where the reason that follows is
    // the library's own.
    const auto named = "[Application] Configuration file `" + file + "`, section `" + refusal.section + "`: " + expected;
    EXPECT_EQ(error.substr(0, named.size()), named) << error;
}

std::string case_name(const ::testing::TestParamInfo<Refusal>& info) {
    std::string name;
    for (const char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

const std::string FONT_REFUSED = "Unable to load the font `";

// Files that settings name: each that is missing or cannot be used is named
// with its key.
INSTANTIATE_TEST_SUITE_P(
    FileSettings, StartUpRefusal,
    ::testing::Values(
        Refusal{"sun table", [](auto& e) { e.config["control_unit"]["sunrise_set_path"] = "missing.jsonl"; },
                "control_unit", "[ControlUnit] The key `sunrise_set_path`: Unable to open `@RES@/missing.jsonl`."},
        Refusal{"evidence font missing", [](auto& e) { e.config["evidence"]["font_path"] = "missing.ttf"; }, "evidence",
                "[EvidenceBase] The key `font_path`: " + FONT_REFUSED + "@RES@/missing.ttf`."},
        Refusal{"evidence font not a font",
                [](auto& e) { e.config["evidence"]["font_path"] = "sunrise_sunset.jsonl"; }, "evidence",
                "[EvidenceBase] The key `font_path`: " + FONT_REFUSED + "@RES@/sunrise_sunset.jsonl`."},
        Refusal{"documentation font", [](auto& e) { e.config["documentation"]["font_path"] = "car_icon.png"; },
                "documentation", "[Documentation] The key `font_path`: " + FONT_REFUSED + "@RES@/car_icon.png`."},
        Refusal{"documentation car icon",
                [](auto& e) { e.config["documentation"]["car_icon_path"] = "missing.png"; }, "documentation",
                "[Documentation] The key `car_icon_path`: Failed to read image `@RES@/missing.png`."},
        Refusal{"debug video font", [](auto& e) { e.config["debug_video"]["font_path"] = "missing.ttf"; },
                "debug_video", "[DebugVideo] The key `font_path`: " + FONT_REFUSED + "@RES@/missing.ttf`."},
        Refusal{"detector model",
                [](auto& e) {
                    e.give_every_model();
                    e.config["detector"]["model_path"] = "models/missing.tflite";
                },
                "detector",
                "[Detector] The key `model_path`: [nuvex] Cannot read model file `@RES@/models/missing.tflite`.",
                StartUp{.mock_tpu = false}},
        Refusal{"plate reader model",
                [](auto& e) {
                    e.give_every_model();
                    e.config["ocr"]["right_model_path"] = "models/missing.tflite";
                },
                "ocr",
                "[Ocr] The key `right_model_path`: [nuvex] Cannot read model file `@RES@/models/missing.tflite`.",
                StartUp{.mock_tpu = false}},
        Refusal{"image quality model",
                [](auto& e) {
                    e.give_every_model();
                    e.config["camera_enhancer"]["model_path"] = "models";
                },
                "camera_enhancer", "[CameraEnhancer] The key `model_path`: [nuvex] Cannot read model file `@RES@/models`.",
                StartUp{.mock_tpu = false}}),
    case_name);

// Refusals that used to come from deeper down, without file, section or key,
// or only once the car was running.
INSTANTIATE_TEST_SUITE_P(
    Settings, StartUpRefusal,
    ::testing::Values(
        Refusal{"enhancer modes empty", [](auto& e) { e.config["camera_enhancer"]["modes"] = YAML::Load("{}"); },
                "camera_enhancer",
                "[CameraEnhancer] The key `modes` lacks `day`, `night` (every one of `day`, `night` needs its entry)."},
        Refusal{"enhancer modes missing", [](auto& e) { e.config["camera_enhancer"].remove("modes"); },
                "camera_enhancer",
                "[CameraEnhancer] The key `modes` lacks `day`, `night` (every one of `day`, `night` needs its entry)."},
        Refusal{"enhancer night missing", [](auto& e) { e.config["camera_enhancer"]["modes"].remove("night"); },
                "camera_enhancer",
                "[CameraEnhancer] The key `modes` lacks `night` (every one of `day`, `night` needs its entry)."},
        Refusal{"section that is a text", [](auto& e) { e.config["evidence"] = ""; }, "evidence",
                "the section must be a map of keys, got ``."},
        Refusal{"section that is a list", [](auto& e) { e.system_config["paths"] = YAML::Load("[a, b]"); }, "paths",
                "the section must be a map of keys, got a sequence.", StartUp{}, true},
        Refusal{"log files beyond the library's limit",
                [](auto& e) { e.config["logger"]["number_of_files"] = 0x7fffffff; }, "logger",
                "[Logger] The key `number_of_files` must lie in 0..200000, got 2147483647."},
        Refusal{"log file size of 0", [](auto& e) { e.config["logger"]["file_size"] = 0; }, "logger",
                "[Logger] The key `file_size` must lie in 1..9223372036854775807, got 0."},
        Refusal{"depth skip beyond the recording", [](auto& e) { e.config["replay"]["cam3d"]["skip_tick"] = 10; },
                "replay", "[Replay] The key `cam3d/skip_tick` (10) is beyond the recording's 3 ticks "
                          "(`@REPLAY@/ticker.jsonl`)."},
        Refusal{"metrics address the listener refuses",
                [](auto& e) { e.config["prometheus"]["exposer_host_port"] = "127.0.0.1:" + std::to_string(taken_port()); },
                "prometheus",
                "[Prometheus] The key `exposer_host_port`: "},
        Refusal{"antenna offset of two values",
                [](auto& e) { e.system_config["gps"]["antenna_offset"] = YAML::Load("[0.5, 1.0]"); }, "gps",
                "[Gps] The key `antenna_offset` needs 3 values, got 2.", StartUp{.live = true}, true}),
    case_name);

// A start-up refusal that no setting causes: it names the command-line
// option or the recording's file to look at, never a configuration section.
struct ElsewhereRefusal {
    std::string name;
    // The whole message, or its start where the reason that follows is a
    // library's own; "@DIR@" is the scratch folder, "@REPLAY@" the recording.
    std::string message;
    StartUp how = {};
    std::function<void(ExampleConfiguration&)> change = {};
    std::function<void(const fs::path&)> change_recording = {};
};

std::ostream& operator<<(std::ostream& out, const ElsewhereRefusal& r) { return out << r.name; }

class StartUpRefusalElsewhere : public ::testing::TestWithParam<ElsewhereRefusal> {};

TEST_P(StartUpRefusalElsewhere, NamesTheOptionOrTheRecordingFile) {
    const auto& refusal = GetParam();
    ExampleConfiguration example;
    if (refusal.change) refusal.change(example);
    auto expected = refusal.message;
    boost::algorithm::replace_all(expected, "@REPLAY@", (example.dir() / "replay").string());
    boost::algorithm::replace_all(expected, "@DIR@", example.dir().string());
    const auto error = start_up_error(example, refusal.how, refusal.change_recording);
    EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
    EXPECT_EQ(error.find("section `"), std::string::npos) << error;
}

std::string elsewhere_case_name(const ::testing::TestParamInfo<ElsewhereRefusal>& info) {
    std::string name;
    for (const char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

const std::string SYSTEM_CONFIG_MISSING =
    " does not exist. Make sure to read README.md in order to set the system-config properly. Also don't forget to "
    "register the vehicle in the dashboard.";

// The example's receiver replaced by an emulated one that the live start
// reads, so that it goes on to the cameras.
void emulate_receiver(ExampleConfiguration& example) {
    const auto receiver = example.dir() / "receiver.json";
    std::ofstream(receiver) << R"({"trajectory": [{"t": 0, "latitude": 50.08, "longitude": 14.42, "yaw": 0.3,)"
                            << R"( "fix": "rtk_fix", "h_acc": 0.2, "sats": 14, "rtk_age": 1.0, "uvw": [5.0, 0.0, 0.0]}]})";
    example.system_config["gps"]["dev"] = receiver.string();
    example.system_config["gps"]["rtcm_url"] = "TCP:RTCM3:127.0.0.1:1";
}

INSTANTIATE_TEST_SUITE_P(
    Options, StartUpRefusalElsewhere,
    ::testing::Values(
        ElsewhereRefusal{"per-vehicle file missing",
                         "[Application] Command-line option `--system-config`: System config file `@DIR@/none.yaml`" +
                             SYSTEM_CONFIG_MISSING,
                         StartUp{.change_args = [](auto& args, const fs::path& dir) {
                             set_option(args, "--system-config", (dir / "none.yaml").string());
                         }}},
        ElsewhereRefusal{"general file missing",
                         "[Application] Command-line option `--config`: Config file `@DIR@/none.yaml` does not exist.",
                         StartUp{.change_args = [](auto& args, const fs::path& dir) {
                             set_option(args, "--config", (dir / "none.yaml").string());
                         }}},
        ElsewhereRefusal{"replay folder missing",
                         "[Application] Command-line option `--replay`: The replay folder `@DIR@/none` does not exist.",
                         StartUp{.change_args = [](auto& args, const fs::path& dir) {
                             set_option(args, "--replay", (dir / "none").string());
                         }}},
        ElsewhereRefusal{"camera root missing",
                         "[Application] Command-line option `--pylon-root`: Pylon root `/nonexistent/pylon-root` not "
                         "found.",
                         StartUp{.live = true,
                                 .change_args = [](auto& args, const fs::path&) {
                                     set_option(args, "--pylon-root", "/nonexistent/pylon-root");
                                 }},
                         emulate_receiver},
        ElsewhereRefusal{"accelerator offset past the devices",
                         "[Application] Command-line option `--tpu-offset`: Not enough tpu devices. Required 3, found 2 "
                         "tpus on system",
                         StartUp{.mock_tpu = false,
                                 .change_args = [](auto& args, const fs::path&) { set_option(args, "--tpu-offset", "1"); }}},
        ElsewhereRefusal{"autostart driver refused",
                         "[Application] Command-line option `--autostart-driver-id`: [RouteModule] Unable to sign-in "
                         "autostart driver `7`.",
                         StartUp{.change_args = [](auto& args, const fs::path&) {
                             set_option(args, "--autostart-driver-id", "7");
                         }}}),
    elsewhere_case_name);

// Empties a file of the recording.
void empty_file(const fs::path& file) { std::ofstream(file, std::ios::trunc).close(); }

INSTANTIATE_TEST_SUITE_P(
    RecordingFiles, StartUpRefusalElsewhere,
    ::testing::Values(
        ElsewhereRefusal{"meta file malformed",
                         "[Application] Recording `@REPLAY@`, file `meta.json`: [MetaReplay] Malformed "
                         "`@REPLAY@/meta.json`: ",
                         {}, {}, [](const fs::path& dir) { std::ofstream(dir / "meta.json") << R"({"version": )"; }},
        // Skipped ticks are not counted in a tick file that is not there.
        ElsewhereRefusal{"tick file missing",
                         "[Application] Recording `@REPLAY@`, file `ticker.jsonl`: Unable to open "
                         "`@REPLAY@/ticker.jsonl`.",
                         {}, [](auto& e) { e.config["replay"]["ticker"]["skip_tick"] = 1; },
                         [](const fs::path& dir) { fs::remove(dir / "ticker.jsonl"); }},
        ElsewhereRefusal{"camera video missing",
                         "[Application] Recording `@REPLAY@`, file `camera_FC.mkv`: [MultiVideoReplay] No video files "
                         "found.",
                         {}, {},
                         [](const fs::path& dir) {
                             for (const char* part : {"camera_FC.0.mkv", "camera_FC.1.mkv"}) fs::remove(dir / part);
                         }},
        ElsewhereRefusal{"camera video empty",
                         "[Application] Recording `@REPLAY@`, file `camera_FR.1.mkv`: [MultiVideoReplay] Unable to read "
                         "video `@REPLAY@/camera_FR.1.mkv`.",
                         {}, {}, [](const fs::path& dir) { empty_file(dir / "camera_FR.1.mkv"); }},
        ElsewhereRefusal{"depth folder missing",
                         "[Application] Recording `@REPLAY@`, file `cam3d_FR`: [Cam3dReplay] Invalid cam3d replay "
                         "directory `@REPLAY@/cam3d_FR`.",
                         {}, {}, [](const fs::path& dir) { fs::remove_all(dir / "cam3d_FR"); }},
        ElsewhereRefusal{"depth videos empty",
                         "[Application] Recording `@REPLAY@`, file `cam3d_FL`: [Cam3dReplay] Unable to read videos in "
                         "replay drectory `@REPLAY@`.",
                         {}, {},
                         [](const fs::path& dir) {
                             for (const char* video : {"range.mkv", "intensity.mkv", "confidence.mkv"})
                                 empty_file(dir / "cam3d_FL" / video);
                         }},
        ElsewhereRefusal{"calibration copy missing",
                         "[Application] Recording `@REPLAY@`, file `calibration-FR.json`: [PositionModule] The "
                         "calibration file `@REPLAY@/calibration-FR.json` (key \"calibration_file\") ",
                         {}, {}, [](const fs::path& dir) { fs::remove(dir / "calibration-FR.json"); }},
        ElsewhereRefusal{"offsets copy malformed",
                         "[Application] Recording `@REPLAY@`, file `offsets-FL.yaml`: [PositionModule] The offsets file "
                         "`@REPLAY@/offsets-FL.yaml` (key \"offset_file\"): ",
                         {}, {}, [](const fs::path& dir) { std::ofstream(dir / "offsets-FL.yaml") << "angle_offset_left: [\n"; }}),
    elsewhere_case_name);

// A section that is not a map is refused as every other start-up error is,
// once logging is set up: logged at critical on the console and in
// "error.jsonl". A "logger" section that is not a map leaves nothing to log
// with: standard error alone.
TEST(SectionNotAMap, IsLoggedOnceTheLoggerSectionCanBeRead) {
    struct Case {
        std::string section;
        std::function<void(ExampleConfiguration&)> change;
        bool per_vehicle;
        std::string got;
        bool logged;
    };
    const std::vector<Case> cases{
        {"evidence", [](auto& e) { e.config["evidence"] = ""; }, false, "``", true},
        {"gps", [](auto& e) { e.system_config["gps"] = YAML::Load("[a, b]"); }, true, "a sequence", true},
        {"logger", [](auto& e) { e.config["logger"] = ""; }, false, "``", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        ExampleConfiguration example;
        c.change(example);
        example.write();
        const auto file = c.per_vehicle ? example.system_config_path() : example.config_path();
        const std::string message = "[Application] Configuration file `" + file + "`, section `" + c.section +
                                    "`: the section must be a map of keys, got " + c.got + ".";
        auto result = run_child({CAR_PROGRAM_PATH, "--config", example.config_path(), "--system-config",
                                 example.system_config_path()});
        EXPECT_EQ(exit_code(result.status), 1) << result.out << result.err;
        const auto error_log = vehicle_folder(example, "log") / "error.jsonl";
        const std::string line = "\"level\":\"critical\",\"message\":\"Unexpected event: " + message + "\"";
        if (c.logged) {
            EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
            ASSERT_TRUE(fs::exists(error_log));
            EXPECT_NE(read_file(error_log).find(line), std::string::npos) << read_file(error_log);
        } else {
            EXPECT_EQ(result.err, message + "\n");
            EXPECT_FALSE(fs::exists(error_log));
        }
    }
}

// With a model, the image quality crop and the sign model's band are cut
// from every frame of the side cameras (1920x1200 in the recording): the
// last size that fits starts, the next is refused. Without one (mock
// inference) nothing is cut and the size is not held against the frames.
TEST(ModelFrames, TheLastCropAndBandThatFitStartAndTheNextAreRefusedWithAModel) {
    const std::string fl = "the FL frames of 1920x1200 pixels in the recording `@REPLAY@/camera_FL.0.mkv`";
    struct Case {
        std::string section;
        int fits;
        std::string refused;  // the refusal of the next value
    };
    for (const auto& c : std::vector<Case>{
             {"camera_enhancer", 300,
              "[CameraEnhancer] The quality crop of twice the keys `model_width` and `model_height` (448x602), at "
              "0,600 by the keys `camera_width` and `camera_height`, must lie inside " + fl + "."},
             {"parking_sign_module", 200,
              "[ParkingSignModule] The model's band of \"model_height\" (201) times \"camera_width\" / "
              "\"model_width\" (6) rows must lie in 1..1200 (the band is cut from " + fl + "), got 1206."}}) {
        SCOPED_TRACE(c.section);
        ExampleConfiguration fits;
        fits.give_every_model();
        fits.config[c.section]["model_height"] = c.fits;
        EXPECT_EQ(start_up_error(fits, StartUp{.mock_tpu = false}), "");

        ExampleConfiguration next;
        next.give_every_model();
        next.config[c.section]["model_height"] = c.fits + 1;
        auto refused = c.refused;
        refused.replace(refused.find("@REPLAY@"), 8, (next.dir() / "replay").string());
        EXPECT_EQ(start_up_error(next, StartUp{.mock_tpu = false}),
                  "[Application] Configuration file `" + next.config_path() + "`, section `" + c.section + "`: " +
                      refused);

        ExampleConfiguration mock;
        mock.config[c.section]["model_height"] = c.fits + 1;
        EXPECT_EQ(start_up_error(mock), "");
    }
}

// A skip beyond the recording's ticks is refused at start (its source would
// fail at the first read as if the recording were damaged); skipping every
// recorded tick is not beyond it: that replay is empty and ends at once.
TEST(ReplaySkip, ASkipBeyondTheRecordingIsRefusedAndOneOfEveryTickIsNot) {
    ExampleConfiguration beyond;
    beyond.config["replay"]["camera"]["skip_tick"] = 4;
    EXPECT_EQ(start_up_error(beyond),
              "[Application] Configuration file `" + beyond.config_path() +
                  "`, section `replay`: [Replay] The key `camera/skip_tick` (4) is beyond the recording's 3 ticks (`" +
                  (beyond.dir() / "replay" / "ticker.jsonl").string() + "`).");

    ExampleConfiguration every;
    for (const char* source : {"ticker", "switches", "gps", "camera", "cam3d"})
        every.config["replay"][source]["skip_tick"] = 3;
    EXPECT_EQ(start_up_error(every), "");
}

}  // namespace
}  // namespace car::test::test_start_up_errors
