// The modules that each run mode constructs, and the callbacks that the
// start-up connects: the real start-up steps and graph of `car`, in-process,
// on a small recording (the graph is built but not run).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <nlohmann/json.hpp>

#include "application_test_support.h"
#include "car/application.h"
#include "car/cam3d_replay.h"
#include "car/camera_enhancer.h"
#include "car/camera_grabber_replay.h"
#include "car/camera_replay.h"
#include "car/communication_parking.h"
#include "car/communication_sign_post.h"
#include "car/control_unit.h"
#include "car/data_collector.h"
#include "car/evidence_sign_post.h"
#include "car/evidence_vehicle.h"
#include "car/gps_replay.h"
#include "car/navigation_api.h"
#include "car/route_module.h"
#include "car/switches.h"
#include "car/switches_replay.h"
#include "car/ticker.h"
#include "car/ticker_replay.h"
#include "car/tracker.h"
#include "car/unexpected_event_writer.h"
#include "ensure.h"
#include "start_up_probe.h"
#include "support/test_env.h"

namespace car::test::test_run_modes {
namespace {

// Runs the start-up of `car` (configuration, every module, the graph) and
// tells which modules exist.
class RunModesProbe : public StartUpProbe {
public:

    // Every module member of the application, by name, and whether it is set.
    std::map<std::string, bool> modules() const {
        std::map<std::string, bool> set;
// The macro turns the member's identifier into the map key, so a key cannot drift from the member
// it reports. The cast is explicit because a smart pointer does not convert to bool on its own
// here. A new module needs a line below, otherwise the comparison of the run modes cannot see it.
#define CAR_RUN_MODES_MEMBER(m) set.emplace(#m, static_cast<bool>(m))
        CAR_RUN_MODES_MEMBER(prometheus_exporter);
        CAR_RUN_MODES_MEMBER(ticker);
        CAR_RUN_MODES_MEMBER(switches);
        CAR_RUN_MODES_MEMBER(gps);
        CAR_RUN_MODES_MEMBER(gps_raw_recorder);
        CAR_RUN_MODES_MEMBER(camera_grabber_front_center);
        CAR_RUN_MODES_MEMBER(camera_grabber_front_left);
        CAR_RUN_MODES_MEMBER(camera_grabber_front_right);
        CAR_RUN_MODES_MEMBER(camera_front_center);
        CAR_RUN_MODES_MEMBER(camera_front_left);
        CAR_RUN_MODES_MEMBER(camera_front_right);
        CAR_RUN_MODES_MEMBER(cam3d_grabber_left);
        CAR_RUN_MODES_MEMBER(cam3d_grabber_right);
        CAR_RUN_MODES_MEMBER(cam3d_left);
        CAR_RUN_MODES_MEMBER(cam3d_right);
        CAR_RUN_MODES_MEMBER(ram_manager);
        CAR_RUN_MODES_MEMBER(camera_time_window_front_left);
        CAR_RUN_MODES_MEMBER(camera_time_window_front_right);
        CAR_RUN_MODES_MEMBER(parking_sign_time_window_front_left);
        CAR_RUN_MODES_MEMBER(parking_sign_time_window_front_right);
        CAR_RUN_MODES_MEMBER(unexpected_event_time_window_front_left);
        CAR_RUN_MODES_MEMBER(unexpected_event_time_window_front_center);
        CAR_RUN_MODES_MEMBER(unexpected_event_time_window_front_right);
        CAR_RUN_MODES_MEMBER(detector_preprocessor);
        CAR_RUN_MODES_MEMBER(detector_left);
        CAR_RUN_MODES_MEMBER(detector_right);
        CAR_RUN_MODES_MEMBER(ocr_preprocessor);
        CAR_RUN_MODES_MEMBER(ocr_left);
        CAR_RUN_MODES_MEMBER(ocr_right);
        CAR_RUN_MODES_MEMBER(tracker_left);
        CAR_RUN_MODES_MEMBER(tracker_right);
        CAR_RUN_MODES_MEMBER(tessaro_preprocessor);
        CAR_RUN_MODES_MEMBER(tessaro);
        CAR_RUN_MODES_MEMBER(debug_video);
        CAR_RUN_MODES_MEMBER(documentation_preprocessor);
        CAR_RUN_MODES_MEMBER(documentation);
        CAR_RUN_MODES_MEMBER(documentation_debug);
        CAR_RUN_MODES_MEMBER(tessaro_recorder);
        CAR_RUN_MODES_MEMBER(tessaro_json_recorder);
        CAR_RUN_MODES_MEMBER(tessaro_acceleration_recorder);
        CAR_RUN_MODES_MEMBER(documentation_recorder);
        CAR_RUN_MODES_MEMBER(documentation_debug_recorder);
        CAR_RUN_MODES_MEMBER(documentation_json_recorder);
        CAR_RUN_MODES_MEMBER(segment_preprocessor);
        CAR_RUN_MODES_MEMBER(segment_module);
        CAR_RUN_MODES_MEMBER(data_collector);
        CAR_RUN_MODES_MEMBER(evidence_vehicle);
        CAR_RUN_MODES_MEMBER(control_unit);
        CAR_RUN_MODES_MEMBER(camera_restarter);
        CAR_RUN_MODES_MEMBER(evidence_signpost);
        CAR_RUN_MODES_MEMBER(tracker_merger);
        CAR_RUN_MODES_MEMBER(parking_sign_module);
        CAR_RUN_MODES_MEMBER(communication_parking);
        CAR_RUN_MODES_MEMBER(communication_signpost);
        CAR_RUN_MODES_MEMBER(communication_route);
        CAR_RUN_MODES_MEMBER(communication_status_preprocessor);
        CAR_RUN_MODES_MEMBER(communication_status);
        CAR_RUN_MODES_MEMBER(communication_segment_skip);
        CAR_RUN_MODES_MEMBER(camera_front_left_recorder);
        CAR_RUN_MODES_MEMBER(camera_front_center_recorder);
        CAR_RUN_MODES_MEMBER(camera_front_right_recorder);
        CAR_RUN_MODES_MEMBER(cam3d_left_recorder);
        CAR_RUN_MODES_MEMBER(cam3d_right_recorder);
        CAR_RUN_MODES_MEMBER(gps_recorder);
        CAR_RUN_MODES_MEMBER(ticker_recorder);
        CAR_RUN_MODES_MEMBER(switches_recorder);
        CAR_RUN_MODES_MEMBER(meta_recorder);
        CAR_RUN_MODES_MEMBER(meta_replay);
        CAR_RUN_MODES_MEMBER(route_module);
        CAR_RUN_MODES_MEMBER(unexpected_event_writer);
        CAR_RUN_MODES_MEMBER(navigation_api);
        CAR_RUN_MODES_MEMBER(fps_monitor);
        CAR_RUN_MODES_MEMBER(camera_enhancer_front_left);
        CAR_RUN_MODES_MEMBER(camera_enhancer_front_center);
        CAR_RUN_MODES_MEMBER(camera_enhancer_front_right);
#undef CAR_RUN_MODES_MEMBER
        return set;
    }

    // Whether the sensor sources are the replay ones (true), the live ones
    // (false), or a mix (nothing).
    std::optional<bool> replay_sources() const {
        std::vector<bool> replay;
        std::vector<bool> live;
        // A failed dynamic_cast gives a null pointer, which becomes false here, and so does the
        // cast of a member that is not set. A source that does not exist therefore counts as not
        // being a replay one.
        const auto both = [&](bool is_replay, bool is_live) {
            replay.push_back(is_replay);
            live.push_back(is_live);
        };
        both(dynamic_cast<const TickerReplay*>(ticker.get()), dynamic_cast<const Ticker*>(ticker.get()));
        both(dynamic_cast<const SwitchesReplay*>(switches.get()), dynamic_cast<const Switches*>(switches.get()));
        both(dynamic_cast<const GpsReplay*>(gps.get()), false);
        // An initializer list needs one type for its elements, so the grabbers of both camera
        // kinds are handled through the same base pointer. Each has an entry of its own: one that
        // is unset or of another type is enough to spoil the all-replay answer.
        for (const auto* grabber : {camera_grabber_front_left.get(), camera_grabber_front_center.get(),
                                    camera_grabber_front_right.get(), cam3d_grabber_left.get(), cam3d_grabber_right.get()})
            both(dynamic_cast<const CameraGrabberReplay*>(grabber), false);
        for (const auto* camera : {camera_front_left.get(), camera_front_center.get(), camera_front_right.get()})
            both(dynamic_cast<const CameraReplay*>(camera), false);
        for (const auto* cam3d : {cam3d_left.get(), cam3d_right.get()}) both(dynamic_cast<const Cam3dReplay*>(cam3d), false);
        // Thirteen entries are judged: ticker, switches, GPS, five grabbers, three cameras and two
        // depth cameras. With 13 true the answer is true. With 12 true and one false neither
        // condition holds, and the empty answer equals neither value that the tests expect.
        if (std::all_of(replay.begin(), replay.end(), [](bool b) { return b; })) return true;
        // This also holds when the start-up stopped early: with a live ticker and live switches,
        // and the GPS and cameras still unset, the 13 entries are false and so is the answer.
        if (std::none_of(replay.begin(), replay.end(), [](bool b) { return b; })) return false;
        return std::nullopt;
    }

    // The callbacks of the start-up, called as their modules would.
    void report_unexpected_event(std::uint64_t itick) {
        // Each call makes a new random id, so repeated reports are distinct events. The module is
        // dereferenced without a test, so start() must have completed before.
        navigation_api->register_unexpected_event(itick, boost::uuids::random_generator()(),
                                                  nlohmann::json{{"source", "test"}}, std::nullopt, "accident");
    }
    std::size_t pending_unexpected_events() const { return unexpected_event_writer->pending(); }
    void report_reading_without_position() {
        // Latitude and longitude are left at their defaults, which stand for no position. The
        // heading of -pi/2 radians is -90 degrees and must be published as 270, so it exercises
        // both the conversion and the wrap into positive degrees.
        GpsData reading;
        reading.heading = -std::numbers::pi / 2;
        reading.accuracy = 3.5;
        gps->on_gps_data(reading);
    }
    void report_moving_track_on_the_right() { tracker_right->on_track_produced("moving"); }
    // The four values differ and must land in `camera_quality`, `blur_conf`, `dark_conf` and
    // `ircut_conf` in this order, so swapped arguments would show. They are sums of powers of two,
    // which lets the test compare them exactly after the trip through text.
    void report_front_center_quality() { camera_enhancer_front_center->on_quality(0.625, 0.25, 0.5, 0.125); }
    void report_finished_drive() { route_module->on_drive_finished("route-9", "N/A", 42.0); }
    void report_tickets(double n) { ticker->on_tickets_changed(n); }

    // Builds the graph again (beside the first one, which never runs) with
    // one module taken away, and gives the error that names it; the module is
    // put back afterwards.
    std::string build_graph_without(const std::string& name) {
        // The lambda is generic because the modules have different types, and it takes the member
        // by reference because the member itself must be emptied and refilled.
        const auto without = [&](auto& member) -> std::string {
            auto saved = std::move(member);
            // The module now belongs to `saved`. Assigning an empty value makes the member test as
            // unset, whatever state the move left behind.
            member = {};
            // Returned when the graph is built despite the gap. It does not begin with the words
            // that the test expects, so a chain that does not test its module becomes a readable
            // failure.
            std::string error = "no error";
            try {
                build_graph();
            } catch (const ensure_error& e) {
                error = e.what();
            }
            // Restoring the member lets the caller go through several names on one probe: each
            // graph lacks a single module, and the error is not about one removed earlier.
            member = std::move(saved);
            return error;
        };
        // Members cannot be looked up by name at run time, so the names that the test uses are
        // mapped by hand. A name without a line here falls through to the text at the end, which
        // fails the test's check of how the message begins.
        if (name == "control_unit") return without(control_unit);
        if (name == "data_collector") return without(data_collector);
        if (name == "evidence_vehicle") return without(evidence_vehicle);
        if (name == "evidence_signpost") return without(evidence_signpost);
        if (name == "communication_parking") return without(communication_parking);
        if (name == "communication_signpost") return without(communication_signpost);
        return "unknown member " + name;
    }
};

// The modules that every run constructs.
const std::set<std::string>& always_constructed() {
    // These are 61 of the 75 members that modules() reports. The other 14 are `meta_replay`, the
    // nine stream recorders and the four modules of the diagnostics mode, which depend on the
    // command line. The set is built on the first call and shared by reference afterwards.
    static const std::set<std::string> names{
        "prometheus_exporter", "ticker", "switches", "gps", "camera_grabber_front_center", "camera_grabber_front_left",
        "camera_grabber_front_right", "camera_front_center", "camera_front_left", "camera_front_right",
        "cam3d_grabber_left", "cam3d_grabber_right", "cam3d_left", "cam3d_right", "ram_manager",
        "camera_time_window_front_left", "camera_time_window_front_right", "parking_sign_time_window_front_left",
        "parking_sign_time_window_front_right", "unexpected_event_time_window_front_left",
        "unexpected_event_time_window_front_center", "unexpected_event_time_window_front_right",
        "detector_preprocessor", "detector_left", "detector_right", "ocr_preprocessor", "ocr_left", "ocr_right",
        "tracker_left", "tracker_right", "tessaro_preprocessor", "tessaro", "documentation_preprocessor",
        "documentation", "tessaro_recorder", "tessaro_json_recorder", "tessaro_acceleration_recorder",
        "documentation_recorder", "documentation_json_recorder", "segment_preprocessor", "segment_module",
        "data_collector", "evidence_vehicle", "control_unit", "camera_restarter", "evidence_signpost",
        "tracker_merger", "parking_sign_module", "communication_parking", "communication_signpost",
        "communication_route", "communication_status_preprocessor", "communication_status",
        "communication_segment_skip", "route_module", "unexpected_event_writer", "navigation_api", "fps_monitor",
        "camera_enhancer_front_left", "camera_enhancer_front_center", "camera_enhancer_front_right"};
    return names;
}

// Used in two directions: the recording mode must construct these nine, and the live start without
// `--record` must construct none of them.
const std::set<std::string> kStreamRecorders{"camera_front_left_recorder", "camera_front_center_recorder",
                                             "camera_front_right_recorder", "cam3d_left_recorder",
                                             "cam3d_right_recorder",       "gps_recorder",
                                             "ticker_recorder",            "switches_recorder",
                                             "meta_recorder"};

std::set<std::string> constructed(const std::map<std::string, bool>& modules) {
    // Reducing the map to the names that are set lets a test compare whole sets, and a failure
    // then prints both, with the missing or extra module in them.
    std::set<std::string> names;
    for (const auto& [name, set] : modules)
        if (set) names.insert(name);
    return names;
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. `optional_modules` holds what the options add to a plain replay, and is empty when
// there are no options.
struct RunMode {
    std::string name;
    std::vector<std::string> options;
    std::set<std::string> optional_modules;
};

class RunModes : public ::testing::TestWithParam<RunMode> {};

// Writes the example and a 3-tick recording beside it; the command line of
// `car` replaying that recording with mock inference.
std::vector<std::string> replay_command_line(ExampleConfiguration& example) {
    // The files named on the command line must exist before start() reads them. Three ticks are
    // enough for a start-up that opens the streams but does not run the graph.
    example.write();
    const auto replay_dir = example.dir() / "replay";
    write_recording(replay_dir, 3, true, example.config["record"]);
    // The first element takes the place of the program name, as in argv[0]; the options follow it.
    return {"car", "--config", example.config_path(), "--system-config", example.system_config_path(), "--replay",
            replay_dir.string(), "--mock-tpu"};
}

TEST_P(RunModes, ConstructTheModulesOfTheModeAndNoOthers) {
    const auto& mode = GetParam();
    ExampleConfiguration example;
    std::vector<std::string> args = replay_command_line(example);
    // The mode's options are added to the replay ones, so the `record` case records while it
    // replays.
    args.insert(args.end(), mode.options.begin(), mode.options.end());

    std::set<std::string> expected = always_constructed();
    expected.insert("meta_replay");
    expected.insert(mode.optional_modules.begin(), mode.optional_modules.end());
    {
        // The probe lives in a block of its own so that the application, and its recorders with
        // it, are gone before the folders are searched below.
        RunModesProbe probe;
        probe.start(args);
        // Comparing whole sets catches both directions: a module that is missing and one that the
        // mode should not have built.
        EXPECT_EQ(constructed(probe.modules()), expected);
        EXPECT_EQ(probe.replay_sources(), std::optional<bool>(true));
    }
    // The mode's own list tells whether it records. The plain replay and the diagnostics mode end
    // here, as they leave no recording to look at.
    if (!mode.optional_modules.contains("meta_recorder")) return;
    // A recording keeps the calibration and offsets it was made with.
    std::vector<std::filesystem::path> recordings;
    // The new recording is recognised by its `meta.json`, at whatever depth under `data`. The
    // replayed recording lies in `replay` beside that folder and is not counted, so exactly one
    // must turn up.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(example.dir() / "data")) {
        if (entry.path().filename() == "meta.json") recordings.push_back(entry.path().parent_path());
    }
    // ASSERT rather than EXPECT: front() of an empty vector is undefined, so the test must stop
    // here if no recording was found.
    ASSERT_EQ(recordings.size(), 1U);
    for (const auto* copy : {"calibration-FL.json", "calibration-FR.json", "offsets-FL.yaml", "offsets-FR.yaml"})
        EXPECT_TRUE(std::filesystem::is_regular_file(recordings.front() / copy)) << copy;
}

// The lambda names the tests after their mode instead of by index, as in
// `Replay/RunModes.ConstructTheModulesOfTheModeAndNoOthers/record`. The diagnostics mode lists
// four modules for three options, because `--documentation-debug` brings a recorder with it.
INSTANTIATE_TEST_SUITE_P(
    Replay, RunModes,
    ::testing::Values(RunMode{"replay", {}, {}}, RunMode{"record", {"--record"}, kStreamRecorders},
                      RunMode{"diagnostics",
                              {"--debug-video", "--documentation-debug", "--log-gps-raw"},
                              {"debug_video", "documentation_debug", "documentation_debug_recorder", "gps_raw_recorder"}}),
    [](const ::testing::TestParamInfo<RunMode>& info) { return info.param.name; });

TEST(RunModesProduction, UsesTheLiveSensorsAndNoReplaySource) {
    // This machine has no receiver and no cameras: the start-up stops at the
    // live receiver, the first sensor that opens a device, with its error.
    ExampleConfiguration example;
    example.write();
    // Declared outside the try block, so that the modules built before the exception can still be
    // inspected after it was caught.
    RunModesProbe probe;
    std::string error;
    try {
        probe.start({"car", "--config", example.config_path(), "--system-config", example.system_config_path(),
                     "--mock-tpu"});
    } catch (const std::exception& e) {
        error = e.what();
    }
    // rfind with position 0 matches only at the start of the text, so this is a starts-with check.
    // The device that follows `at ` is left open.
    EXPECT_EQ(error.rfind("[Application] Configuration file `" + example.config_path() +
                              "`, section `gps`: Failed to open GPS at ",
                          0),
              0U)
        << error;
    // The exception comes out of the GPS step, so the modules split at that point: the ticker and
    // the switches come before it and exist, the GPS and the left camera grabber do not.
    const auto modules = probe.modules();
    EXPECT_FALSE(modules.at("meta_replay"));
    EXPECT_TRUE(modules.at("ticker"));
    EXPECT_TRUE(modules.at("switches"));
    EXPECT_FALSE(modules.at("gps"));
    EXPECT_FALSE(modules.at("camera_grabber_front_left"));
    // What exists of the sensors is live.
    EXPECT_EQ(probe.replay_sources(), std::optional<bool>(false)) << error;
    for (const auto& name : kStreamRecorders) EXPECT_FALSE(modules.at(name)) << name;
}

TEST(BuildGraph, NamesTheModuleThatAChainLacks) {
    // Every chain tests its modules: a car without one of them fails at the
    // graph, naming the member, rather than running without that chain.
    ExampleConfiguration example;
    const auto args = replay_command_line(example);
    RunModesProbe probe;
    probe.start(args);
    for (const std::string name : {"control_unit", "data_collector", "evidence_vehicle", "evidence_signpost",
                                   "communication_parking", "communication_signpost"}) {
        const auto error = probe.build_graph_without(name);
        EXPECT_EQ(error.rfind("Condition failed at ", 0), 0U) << name << ": " << error;
        const std::string named = ": `" + name + "`";
        // The size is tested first because the subtraction is unsigned. The text "no error" has 8
        // characters and the ending for `control_unit` has 16, so the difference would wrap to a
        // huge offset and compare() would throw.
        EXPECT_TRUE(error.size() > named.size() && error.compare(error.size() - named.size(), named.size(), named) == 0)
            << name << ": " << error;
    }
}

// Finds the series only at the start of a line and followed by a space, so a longer name or a HELP
// line does not match. The value begins at the name's length plus 2, for the newline and the
// space: from `quarvel_ticker_tickets_total 3` stod reads 3. An absent series gives an empty
// result, which is not the same as 0.
std::optional<double> sample(const std::string& text, const std::string& series) {
    const auto pos = text.find("\n" + series + " ");
    if (pos == std::string::npos) return std::nullopt;
    return std::stod(text.substr(pos + series.size() + 2));
}

TEST(StartUpCallbacks, ReachTheExporterAndTheModulesTheyServe) {
    ExampleConfiguration example(true);
    const auto args = replay_command_line(example);
    RunModesProbe probe;
    probe.start(args);

    // The queue gauge of every submitter exists from start-up, at 0.
    const auto at_start = scrape_metrics(example.metrics_port);
    for (const char* type : {"segment-skip", "parking", "signpost", "route", "status"}) {
        EXPECT_EQ(sample(at_start, std::string("quarvel_communication_queue_size{type=\"") + type + "\"}"), 0.0)
            << type << "\n"
            << at_start;
    }

    // The driver display's event report reaches the unexpected-event writer.
    const auto pending = probe.pending_unexpected_events();
    probe.report_unexpected_event(7);
    EXPECT_EQ(probe.pending_unexpected_events(), pending + 1);

    // The five reports touch different series, so a single scrape after the last one can check
    // them together.
    probe.report_reading_without_position();
    probe.report_moving_track_on_the_right();
    probe.report_front_center_quality();
    probe.report_finished_drive();
    probe.report_tickets(3);
    const auto text = scrape_metrics(example.metrics_port);
    // A reading without a position publishes 0, not the previous one; the
    // heading in degrees.
    EXPECT_EQ(sample(text, "quarvel_gps_data_latitude_degrees"), 0.0) << text;
    EXPECT_EQ(sample(text, "quarvel_gps_data_longitude_degrees"), 0.0) << text;
    const auto heading = sample(text, "quarvel_gps_data_heading_degrees");
    // The value must exist before it is dereferenced. The tolerance in the next line covers the
    // rounding of the conversion from radians.
    ASSERT_TRUE(heading) << text;
    EXPECT_NEAR(*heading, 270.0, 1e-9);
    EXPECT_EQ(sample(text, "quarvel_gps_data_accuracy_meters"), 3.5) << text;
    // A moving vehicle counts under its tracker's position, and only as moving.
    EXPECT_EQ(sample(text, "quarvel_tracker_moving_tracks_total{position=\"FR\"}"), 1.0) << text;
    // The series must be absent, not 0: it would appear with its first update, so a match here
    // would mean that the moving track was counted as produced too.
    EXPECT_EQ(text.find("quarvel_tracker_produced_tracks_total{position=\"FR\"}"), std::string::npos) << text;
    // The centre camera's quality: its own label name for "camera_quality".
    EXPECT_EQ(sample(text, "quarvel_camera_quality{camera_quality=\"FC\"}"), 0.625) << text;
    EXPECT_EQ(sample(text, "quarvel_blur_conf{position=\"FC\"}"), 0.25) << text;
    EXPECT_EQ(sample(text, "quarvel_dark_conf{position=\"FC\"}"), 0.5) << text;
    EXPECT_EQ(sample(text, "quarvel_ircut_conf{position=\"FC\"}"), 0.125) << text;
    // A finished drive: one count and one duration, under the same labels.
    EXPECT_EQ(sample(text, "quarvel_drives_finished_total{driver_id=\"N/A\",route_id=\"route-9\"}"), 1.0) << text;
    // A summary publishes a count and a sum beside its quantiles. One drive of 42 seconds gives 1
    // and 42; a second observation of the same drive would give 2 and 84.
    EXPECT_EQ(sample(text, "quarvel_drive_duration_s_count{driver_id=\"N/A\",route_id=\"route-9\"}"), 1.0) << text;
    EXPECT_EQ(sample(text, "quarvel_drive_duration_s_sum{driver_id=\"N/A\",route_id=\"route-9\"}"), 42.0) << text;
    EXPECT_EQ(sample(text, "quarvel_ticker_tickets_total"), 3.0) << text;
}

}  // namespace
}  // namespace car::test::test_run_modes
