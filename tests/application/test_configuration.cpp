// Loading and merging the configuration, and the start-up steps that read it.

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "application_test_support.h"
#include "car/application.h"
#include "car/configuration.h"

namespace car::test {
namespace {

// Runs the start-up steps of the application that exist without the sensors
// (with `sensors`, the live sensors first: the switch is built before any
// device is opened) and the stream recorders.
class StartUpProbe : public Application {
public:
    // Takes args by value because argv needs writable character pointers; they point into the
    // strings of this local vector, which outlives the calls below. The steps share one run_config
    // and run in a fixed order, and the first one that throws ends the start, so a test sees the
    // error of the earliest step that fails.
    void start_up(std::vector<std::string> args, bool sensors) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // Closes the array with a null pointer, as main receives it. The count passed to configure
        // comes from args and so leaves the null out.
        argv.push_back(nullptr);
        auto run_config = configure(static_cast<int>(args.size()), argv.data());
        // A fatal assertion leaves only this function: start_up_error would then return an empty
        // string, but the test is already marked as failed.
        ASSERT_TRUE(run_config);
        construct_services(*run_config);
        if (sensors) construct_sensors(*run_config);
        construct_segment_modules(*run_config);
        construct_stream_recorders(*run_config);
        construct_control_unit(*run_config);
        connect_control_unit_callbacks();
        construct_camera_restarter(*run_config);
        construct_fps_monitor(*run_config);
    }
};

// Turns a start-up into text that can be compared: the message of the exception that stopped it,
// or an empty string when each step passed. The example must have been written to disk before the
// call, since only its two paths are handed on.
std::string start_up_error(const ExampleConfiguration& example, std::vector<std::string> extra_args = {},
                           bool sensors = false) {
    std::vector<std::string> args{"car", "--config", example.config_path(), "--system-config",
                                  example.system_config_path()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    try {
        // The probe lives inside the try block and is destroyed before the function returns, so
        // two start-ups in one test never overlap.
        StartUpProbe probe;
        probe.start_up(args, sensors);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

TEST(Configuration, ShippedExampleStartsUp) {
    ExampleConfiguration example;
    example.write();
    // With these options on, the start-up also covers the recorders and the optional output
    // folders, not just the plain run.
    EXPECT_EQ(start_up_error(example, {"--record", "--debug-video", "--documentation-debug", "--log-gps",
                                       "--log-gps-raw"}),
              "");
}

TEST(Configuration, TheStateFolderIsCreatedAtStart) {
    // The camera restarter (and the route module) write their state files
    // there from the first minute on.
    ExampleConfiguration example;
    // Neither `not` nor `yet` exists, so the parents have to be created too, and @ID@ has to
    // become the vehicle identifier, here example-car.
    example.system_config["paths"]["state"] = (example.dir() / "not" / "yet" / "@ID@").string();
    example.write();
    EXPECT_EQ(start_up_error(example), "");
    EXPECT_TRUE(std::filesystem::is_directory(example.dir() / "not" / "yet" / "example-car"));

    // A folder that cannot be created stops the start naming it.
    ExampleConfiguration blocked;
    // A regular file stands where the path needs a folder, so creating `file/state` fails whatever
    // rights the user has.
    std::ofstream(blocked.dir() / "file") << "in the way";
    blocked.system_config["paths"]["state"] = (blocked.dir() / "file" / "state").string();
    blocked.write();
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // that the error starts with this text. The system's reason after the colon is left open.
    EXPECT_EQ(start_up_error(blocked).rfind("[Application] Unable to create the state folder `" +
                                                (blocked.dir() / "file" / "state").string() + "`: ",
                                            0),
              0U);
}

// Each case takes one key or one section out of a fresh example. A row added to the table must
// name something the example really contains, or the assertion on remove stops the whole test.
TEST(Configuration, EachRequiredKeyOfTheExampleIsNamedWhenMissing) {
    struct Case {
        // Chooses the document to edit: true for the per-vehicle one, false for the general one.
        // control_unit occurs in both, so the section name alone would not tell which file the
        // error has to name.
        bool per_vehicle;
        std::string section;
        // Empty means that the whole section is removed.
        std::string key;
    };
    const std::vector<Case> cases{
        {true, "communication", "username"},
        {true, "paths", "resources"},
        {true, "paths", "recordings"},
        {true, "paths", "tessaro"},
        {true, "paths", "documentation"},
        {true, "paths", "vehicle_evidence"},
        {true, "paths", "vehicle_evidence_samples"},
        {true, "paths", "signpost_evidence"},
        {true, "paths", "signpost_evidence_samples"},
        {true, "paths", "unexpected_events"},
        {true, "paths", "data_collector"},
        {true, "paths", "log"},
        {true, "paths", "state"},
        {true, "paths", "debug_video_dir"},
        {true, "paths", "documentation_debug_dir"},
        {true, "paths", "gps_log"},
        {true, "paths", "gps_raw_data"},
        {false, "logger", "file_size"},
        {false, "logger", "number_of_files"},
        {false, "ram_manager", "tick_frequency"},
        {false, "ram_manager", "pad_b"},
        {false, "database", "connection_string"},
        {false, "database", "schema"},
        {false, "prometheus", "exposer_host_port"},
        {false, "fps_monitor", "period_ms"},
        {false, "fps_monitor", "frequency_ms"},
        {false, "camera_restarter", "too_low_fps"},
        {true, "control_unit", "ir_light_level"},
        {false, "control_unit", "process_gap_s"},
        {false, "control_unit", "day_mode_after_sunrise_min"},
        {false, "control_unit", "night_mode_before_sunset_min"},
        {false, "control_unit", "host"},
        {false, "control_unit", "port"},
        {false, "control_unit", "tcp_socket_timeout_ms"},
        {false, "control_unit", "next_attempt_after_success_s"},
        {false, "control_unit", "next_attempt_after_fail_s"},
        {false, "control_unit", "start_beating_after_s"},
        {false, "control_unit", "heartbeat_loop_sleep_time_s"},
        {false, "control_unit", "shutdown_countdown_min"},
        {false, "control_unit", "sunrise_set_path"},
        {false, "segment_module", "technical_segment_max_dist"},
        {false, "segment_module", "technical_segment_line_offset"},
        {false, "segment_module", "street_segment_max_dist"},
        {false, "segment_module", "street_segment_max_angle_degrees"},
        {false, "segment_module", "decision_min_duration_ms"},
        {false, "segment_module", "decision_min_meters"},
        {false, "segment_module", "decision_timeout_ms"},
        {false, "segment_module", "min_distance_from_segment_m"},
        {false, "segment_module", "max_distance_from_segment_m"},
        {false, "segment_module", "no_segment_confidence"},
        // A whole section missing names the section.
        {true, "paths", ""},
        {false, "ram_manager", ""},
        {false, "prometheus", ""},
        {false, "fps_monitor", ""},
        {true, "control_unit", ""},
        {false, "control_unit", ""},
    };
    for (const auto& c : cases) {
        ExampleConfiguration example;
        auto& doc = c.per_vehicle ? example.system_config : example.config;
        if (c.key.empty()) {
            ASSERT_TRUE(doc.remove(c.section)) << c.section;
        } else {
            // Indexing gives a handle to the node inside the document, so remove changes the
            // example itself. It returns false for a key that is not there, in which case the row
            // would test nothing.
            ASSERT_TRUE(doc[c.section].remove(c.key)) << c.section << "/" << c.key;
        }
        example.write();
        // Folders such as gps_log are needed only when their option is given, so the options are
        // on for each case; otherwise a missing key could go unnoticed.
        const auto error = start_up_error(
            example, {"--record", "--debug-video", "--documentation-debug", "--log-gps", "--log-gps-raw"});
        const auto file = c.per_vehicle ? example.system_config_path() : example.config_path();
        // For a removed key such as pad_b the error must quote "pad_b"; for a removed ram_manager
        // section it must quote "ram_manager" in the place of the key.
        const auto named = c.key.empty() ? c.section : c.key;
        EXPECT_NE(error.find("`" + file + "`"), std::string::npos) << named << ": " << error;
        EXPECT_NE(error.find("section `" + c.section + "`"), std::string::npos) << named << ": " << error;
        EXPECT_NE(error.find("\"" + named + "\""), std::string::npos) << named << ": " << error;
    }
}

TEST(Configuration, SettingsThatWouldDivideByZeroOrSpinAreRefused) {
    struct Case {
        std::string section;
        std::string key;
        int value;
        std::string message;
    };
    // These values have the right type and are refused for their range. pad_b is tried with -1 and
    // not 0, because 0 is not negative and its message does not exclude it. The last two rows rely
    // on a maximum distance of 15 in the example: a minimum of 15 makes the difference 15 - 15 =
    // 0, and a minimum of 20 makes it 15 - 20 = -5.
    const std::vector<Case> cases{
        {"ram_manager", "tick_frequency", 0, "[RAMManager] The key `tick_frequency` must be at least 1 (got 0)."},
        {"ram_manager", "tick_frequency", -3, "[RAMManager] The key `tick_frequency` must be at least 1 (got -3)."},
        {"ram_manager", "pad_b", -1, "[RAMManager] The key `pad_b` must not be negative (got -1)."},
        {"fps_monitor", "period_ms", 0, "[FpsMonitor] The key `period_ms` must be greater than 0 (got 0)."},
        {"fps_monitor", "frequency_ms", 0, "[FpsMonitor] The key `frequency_ms` must be greater than 0 (got 0)."},
        {"fps_monitor", "frequency_ms", -5, "[FpsMonitor] The key `frequency_ms` must be greater than 0 (got -5)."},
        // The street confidence divides by the difference of the two distances.
        {"segment_module", "min_distance_from_segment_m", 15,
         "[SegmentModule] The key `min_distance_from_segment_m` (15) must be below `max_distance_from_segment_m` (15)."},
        {"segment_module", "min_distance_from_segment_m", 20,
         "[SegmentModule] The key `min_distance_from_segment_m` (20) must be below `max_distance_from_segment_m` (15)."},
    };
    for (const auto& c : cases) {
        ExampleConfiguration example;
        example.config[c.section][c.key] = c.value;
        example.write();
        // The whole text is compared: file and section come first, then the message of the
        // component that refused the value, with nothing after it.
        EXPECT_EQ(start_up_error(example), "[Application] Configuration file `" + example.config_path() + "`, section `" +
                                               c.section + "`: " + c.message);
    }
}

TEST(Configuration, ErrorsNameFileSectionKeyAndValue) {
    struct Case {
        std::string name;
        // Edits a fresh example before it is written to disk, so one case cannot influence the
        // next.
        std::function<void(ExampleConfiguration&)> change;
        std::string expected;  // what follows "[Application] Configuration file `<config.yaml>`"
        bool sensors = false;  // the live sensors: the switch is built before any device is opened
    };
    // Expected texts are beginnings, so those that stop at `(line ` leave the line number open. A
    // value of the wrong type is named by its path below the section, as in `camera/width`, while
    // a missing key is named by its last part alone, as in `fps`. A missing section is reported as
    // its own invalid key.
    const std::vector<Case> cases{
        {"missing record key", [](auto& e) { e.config["record"]["camera"].remove("fps"); },
         ", section `record`: invalid node; first invalid key: \"fps\""},
        {"missing record section", [](auto& e) { e.config.remove("record"); },
         ", section `record`: invalid node; first invalid key: \"record\""},
        {"record frame rate of 0", [](auto& e) { e.config["record"]["cam3d"]["fps"] = 0; },
         ", section `record`: [VideoRecorder] The key `fps` must be greater than 0 (got 0)."},
        {"wrong type", [](auto& e) { e.config["fps_monitor"]["period_ms"] = "soon"; },
         ", section `fps_monitor`: the key `period_ms` has a value of the wrong type: `soon` (line "},
        {"wrong type deeper down", [](auto& e) { e.config["record"]["camera"]["width"] = YAML::Load("[1, 2]"); },
         ", section `record`: the key `camera/width` has a value of the wrong type: a sequence (line "},
        {"unknown camera mode", [](auto& e) { e.config["switches"]["default_camera_mode"] = "dusk"; },
         ", section `switches`: [Switches] The key `default_camera_mode` has the unknown value `dusk` (expected `day`, "
         "`night`).",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExampleConfiguration example;
        c.change(example);
        example.write();
        // Recording is switched on for each case so that the stream recorders are built from the
        // `record` section.
        const auto error = start_up_error(example, {"--record"}, c.sensors);
        EXPECT_EQ(error.rfind("[Application] Configuration file `" + example.config_path() + "`" + c.expected, 0), 0U)
            << error;
    }
}

TEST(Configuration, AFileThatIsNotYamlIsNamed) {
    ExampleConfiguration example;
    example.write();
    // The two files take turns: each is broken, checked and restored, so that in the second round
    // only the per-vehicle file is at fault.
    for (const auto& path : {example.config_path(), example.system_config_path()}) {
        SCOPED_TRACE(path);
        const auto text = read_file(path);
        // The bracket is never closed, so the parser runs into the end of the file. The stream is
        // a temporary that closes at the end of the statement, which puts the text on disk before
        // the start-up reads it.
        std::ofstream(path, std::ios::app) << "\nbroken: [1, 2\n";
        const auto error = start_up_error(example);
        EXPECT_EQ(error.rfind("[Application] Configuration file `" + path + "` cannot be read: yaml-cpp: error at line ", 0),
                  0U)
            << error;
        // Without this the general file would still be broken in the second round, and its error
        // could hide the one expected for the per-vehicle file.
        std::ofstream(path, std::ios::trunc) << text;
    }
}

// Fixture for tests that look at the loaded result itself, without building an application. A test
// edits example_ first and then calls load, which writes both files and reads them back; edits
// made after that do not reach the files until load is called again.
class LoadConfiguration : public ::testing::Test {
protected:
    // Goes from command line to merged configuration in one call. argv holds pointers into args,
    // so args must be complete before they are collected. No closing null is added here, and the
    // count is exactly the number of arguments.
    RunConfiguration load(const std::vector<std::string>& extra_args = {}) {
        example_.write();
        std::vector<std::string> args{"car", "--config", example_.config_path(), "--system-config",
                                      example_.system_config_path()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        return load_configuration(parse_command_line(static_cast<int>(argv.size()), argv.data()));
    }
    ExampleConfiguration example_;
};

TEST_F(LoadConfiguration, CopiesPerVehicleValuesAsCopiesNotAliases) {
    // The per-vehicle document has its own value for this key and for the password below, and
    // those values must win over the general ones.
    example_.config["gps"]["dev"] = "/dev/general";
    example_.system_config["gps"]["antenna_offset"] = YAML::Load("[0.5, -0.25, 1.5]");
    example_.system_config["camera"]["rotate"] = 180;
    example_.config["communication"]["password"] = "general-password";
    auto run = load();
    // The const reference selects yaml-cpp's read-only lookup, which adds no entry for a key that
    // is missing.
    const YAML::Node& config = run.config;
    EXPECT_EQ(config["gps"]["dev"].as<std::string>(), "/dev/ttyUSB0");
    EXPECT_EQ(config["gps"]["rtcm_url"].as<std::string>(), "TCP:RTCM3:127.0.0.1:2101");
    EXPECT_EQ(config["gps"]["antenna_offset"].as<std::vector<double>>(), (std::vector<double>{0.5, -0.25, 1.5}));
    EXPECT_EQ(config["camera"]["rotate"].as<int>(), 180);
    EXPECT_EQ(config["communication"]["username"].as<std::string>(), "example-car");
    EXPECT_EQ(config["communication"]["password"].as<std::string>(), "example-password");
    EXPECT_EQ(run.vehicle_id, "example-car");

    // Changing the merged value leaves the per-vehicle document alone.
    run.config["gps"]["antenna_offset"][0] = 9.0;
    run.config["gps"]["dev"] = "/dev/changed";
    const YAML::Node& system_config = run.system_config;
    // yaml-cpp nodes are handles to shared data. Had the merge assigned the per-vehicle node
    // itself, the 9.0 written above would show up here in place of 0.5.
    EXPECT_EQ(system_config["gps"]["antenna_offset"][0].as<double>(), 0.5);
    EXPECT_EQ(system_config["gps"]["dev"].as<std::string>(), "/dev/ttyUSB0");
}

// For gps/rtcm_url and camera/rotate the general file is no fallback: when the per-vehicle file
// lacks them, the general value is dropped in the merge. gps/update_period_ms is not treated this
// way and keeps its 100.
TEST_F(LoadConfiguration, APerVehicleKeyThatIsMissingDropsTheGeneralOne) {
    example_.config["gps"]["rtcm_url"] = "tcp://general";
    example_.config["gps"]["update_period_ms"] = 100;
    example_.system_config["gps"].remove("rtcm_url");
    // A whole section that is missing has to count like a missing key, so the general rotate of 90
    // must go too.
    example_.system_config.remove("camera");
    example_.config["camera"]["rotate"] = 90;
    const auto run = load();
    const YAML::Node& config = run.config;
    EXPECT_FALSE(config["gps"]["rtcm_url"].IsDefined());
    EXPECT_EQ(config["gps"]["update_period_ms"].as<int>(), 100);
    EXPECT_FALSE(config["camera"]["rotate"].IsDefined());
}

TEST_F(LoadConfiguration, WritesTheVehicleIdentifierIntoTheSectionsThatCarryIt) {
    // This key supplies the vehicle identifier, so car7 has to turn up as patrol_car_id in each
    // section listed below.
    example_.system_config["communication"]["username"] = "car7";
    const auto run = load();
    const YAML::Node& config = run.config;
    for (const char* section :
         {"tessaro_preprocessor", "evidence", "documentation_preprocessor", "documentation", "documentation_json_recorder"}) {
        EXPECT_EQ(config[section]["patrol_car_id"].as<std::string>(), "car7") << section;
    }
}

TEST_F(LoadConfiguration, FormsTheDirectoriesOfTheRun) {
    example_.system_config["communication"]["username"] = "car7";
    example_.system_config["paths"]["vehicle_evidence"] = "/data/ev";
    example_.system_config["paths"]["tessaro"] = "/data/t";
    example_.system_config["paths"]["log"] = "/var/log/@ID@";
    example_.system_config["paths"]["debug_video_dir"] = "/data/debug/@ID@";
    example_.system_config["paths"]["recordings"] = "/data/rec";
    // Recording and debug video are requested, GPS logging and the documentation debug video are
    // not, so that the last checks can expect those two directories to be unset.
    const auto run = load({"--debug-video", "--record", "--replay", "/data/replay"});
    const auto& dirs = run.dirs;
    // The identifier and the start time are appended to the configured folder: /data/ev becomes
    // /data/ev/car7/ followed by the time and a slash.
    EXPECT_TRUE(has_form(dirs.vehicle_evidence, "/data/ev/car7/########T###############~####/")) << dirs.vehicle_evidence;
    // The placeholders are not filled in everywhere: tessaro gets them appended as they stand and
    // debug_video_dir keeps its @ID@, while in log the identifier is already in place.
    EXPECT_EQ(dirs.tessaro, "/data/t/@ID@/@TIME@/");
    EXPECT_EQ(dirs.log, "/var/log/car7");
    EXPECT_EQ(dirs.debug_video_dir, "/data/debug/@ID@");
    // recordings is optional and dereferenced below, so the test has to stop here when it is
    // unset.
    ASSERT_TRUE(dirs.recordings);
    // All directories of one run share one start time.
    EXPECT_EQ(dirs.recordings->substr(dirs.recordings->size() - 31),
              dirs.vehicle_evidence.substr(dirs.vehicle_evidence.size() - 31));
    EXPECT_EQ(run.replay_dir, "/data/replay");
    EXPECT_FALSE(dirs.gps_log);
    EXPECT_FALSE(dirs.documentation_debug_dir);
}

TEST_F(LoadConfiguration, MissingGeneralFileIsNamed) {
    example_.write();
    // Kept in a named string because args stores a pointer into it; a temporary would be gone
    // before the command line is parsed.
    const auto system_config = example_.system_config_path();
    const std::vector<const char*> args{"car", "--config", "no-such.yaml", "--system-config", system_config.c_str()};
    try {
        load_configuration(parse_command_line(static_cast<int>(args.size()), args.data()));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[Application] Command-line option `--config`: Config file `no-such.yaml` does not exist.");
    }
}

}  // namespace
}  // namespace car::test
