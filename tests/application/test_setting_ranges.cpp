// Settings outside the range where their module works are refused at
// start-up, naming file, section and key: the real start-up of `car` on the
// example configuration with one key changed, replaying a short recording
// with mock inference and every optional module on.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "application_test_support.h"
#include "start_up_probe.h"
#include "support/scripted_nuvex.h"

namespace car::test::test_setting_ranges {
namespace {

using StartUp = StartUpProbe;

// The error of the start-up of the written example (empty if it starts),
// replaying a recording of three ticks (written with the example's "record"
// section, or with `record` when given), or with `live` the live sensors;
// `options` are added to the command line. With `models` the models are
// loaded onto the scripted accelerators instead of the mock inference.
std::string start_up_error(ExampleConfiguration& example, bool live = false,
                           const std::vector<std::string>& options = {}, const YAML::Node& record = YAML::Node(),
                           bool models = false) {
    // The models have to be given before write(), because the start-up reads the files named in
    // `args`: a change made to the example afterwards would not reach it. For the same reason the
    // tests change their keys before they call this function.
    if (models) example.give_every_model();
    example.write();
    // The three flags switch on modules that a plain start leaves out. Without them the refusals
    // expected for `debug_video`, `documentation_debug_recorder` and `gps_raw_recorder` would have
    // no module to raise them.
    std::vector<std::string> args{"car", "--config", example.config_path(), "--system-config",
                                  example.system_config_path(), "--debug-video", "--documentation-debug",
                                  "--log-gps-raw"};
    // Mock inference and loaded models exclude each other here. Checks that a module makes only
    // when it has a model, such as the one on the detector's `camera_width`, are reached by
    // leaving this flag out.
    if (!models) args.emplace_back("--mock-tpu");
    // Options of a single case come after the fixed ones; `--record` arrives this way when the
    // stream recorders are needed.
    args.insert(args.end(), options.begin(), options.end());
    // For a live start no recording is written and no `--replay` is passed, so the start-up builds
    // the live sensors. Such a start is expected to end in an error: either the setting under test
    // is refused, or the receiver cannot be opened.
    if (!live) {
        const auto replay_dir = example.dir() / "replay";
        // A default-constructed node is null and not a map, so without a `record` argument the
        // example's own section is used. A test that changes that section passes an unchanged
        // copy; otherwise the recording would be made in the changed size and there would be no
        // mismatch left to refuse.
        write_recording(replay_dir, 3, true, record.IsMap() ? record : example.config["record"]);
        args.insert(args.end(), {"--replay", replay_dir.string()});
    }
    // Declared before the start-up object, so that the scripted accelerators are destroyed after
    // it and are still in place while it shuts down. Without models the optional stays empty and
    // nothing is scripted.
    std::optional<ScriptedNuvex> accelerators;
    if (models) accelerators.emplace(std::vector<std::string>{"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"});
    try {
        // The application is built inside the try block, so errors from its constructor are
        // reported like those from start(). It is destroyed when the block is left, with or
        // without an exception, before the caller sees the result.
        StartUp start_up;
        start_up.start(args);
    } catch (const std::exception& e) {
        // The text is copied into the returned string, so it outlives the exception object.
        return e.what();
    }
    // An empty text means that the start-up went through. Tests compare with it to prove that a
    // value is accepted, and a search for an expected message in it fails, so an accepted value
    // cannot pass for a refused one.
    return {};
}

// Sets the value at "section/key/..." of the general configuration.
void set_at(YAML::Node root, const std::string& path, const std::string& value) {
    // The path is cut at its slashes: `tracker/track/plate/ratio` gives the four keys `tracker`,
    // `track`, `plate` and `ratio`. It must hold at least one key, since back() is called on the
    // list below.
    std::vector<std::string> keys;
    std::stringstream in(path);
    for (std::string key; std::getline(in, key, '/');) keys.push_back(key);
    // A YAML::Node is a handle on shared data. Although `root` is passed by value, what is changed
    // through it lands in the caller's configuration.
    YAML::Node node = root;
    // reset() makes `node` refer to the child. A plain assignment would write the child's content
    // over its parent in the tree and so destroy the configuration. The loop stops before the last
    // key; for `evidence/crop_top` it runs once and leaves `node` at `evidence`.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) node.reset(node[keys[i]]);
    // The value is parsed as YAML and not stored as text, so `[0.1, 1.5]` becomes a sequence of
    // two numbers while `-1` or `.inf` becomes a scalar. An existing value is replaced; a key that
    // the example lacks is created.
    node[keys.back()] = YAML::Load(value);
}

// One changed key and the refusal it must cause. The last member has a default, so a replay case
// needs just three strings and a live one adds `true`.
struct Refusal {
    std::string path;      // section/key, with the keys of sub-sections between
    std::string value;     // as YAML
    // Searched for inside the error and not compared as a whole, which lets a case stop before a
    // part that varies, such as the path of an image that cannot be read.
    std::string fragment;  // part of the module's message
    bool live = false;     // read by a live sensor (the replay has none)
};

// Googletest prints the parameter of a failed case with this operator; without it the struct would
// appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const Refusal& r) { return out << r.path << " = " << r.value; }

class SettingRanges : public ::testing::TestWithParam<Refusal> {};

TEST_P(SettingRanges, AreRefusedNamingFileSectionAndKey) {
    const auto& refusal = GetParam();
    // Each case gets a fresh example, so it differs from the example configuration in one key and
    // cannot be influenced by the case before it.
    ExampleConfiguration example;
    set_at(example.config, refusal.path, refusal.value);
    // A live case relies on its setting being read before the missing receiver ends the start-up.
    // `ticker/ticket_wait_timeout_ms` is refused by the ticker, which comes before the GPS, and
    // `gps/timeout_ms` must be refused before the device is opened.
    const auto error = start_up_error(example, refusal.live);
    // The error names the top section, which is the part before the first slash: `tracker` for
    // `tracker/track/plate/ratio`. The keys below it are left to the module's own message.
    const auto section = refusal.path.substr(0, refusal.path.find('/'));
    // A match at position 0 proves that the start-up has put the file and the section in front of
    // the module's message. It fails for an empty error too, that is, when the value was accepted.
    EXPECT_EQ(error.rfind("[Application] Configuration file `" + example.config_path() + "`, section `" + section +
                              "`: ",
                          0),
              0U)
        << error;
    // The prefix alone would also be there if another key of the same section had been refused.
    // The fragment ties the error to the changed key, its range and the value that was given.
    EXPECT_NE(error.find(refusal.fragment), std::string::npos) << error;
}

// Test names may hold only letters, digits and underscores, so other characters become
// underscores. The index in front keeps the names unique even where two values look alike
// afterwards. The first case, `detector/y_offset` with 1200, becomes `0_detector_y_offset_1200`.
std::string case_name(const ::testing::TestParamInfo<Refusal>& info) {
    std::string name = std::to_string(info.index) + "_";
    // isalnum() is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast.
    for (const char c : info.param.path + "_" + info.param.value)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// Refusals the modules raised before: each kind now names file and section.
INSTANTIATE_TEST_SUITE_P(
    ModuleRefusals, SettingRanges,
    ::testing::Values(
        Refusal{"detector/y_offset", "1200", "[Detector] \"y_offset\" must lie in 0 .. \"camera_height\" - 1 (1199), got 1200."},
        Refusal{"detector/width", "0", "[DetectorPreprocessor] \"width\" must be at least 1, got 0."},
        Refusal{"ocr/number_of_strips", "0", "[Ocr] \"number_of_strips\" must be at least 1, got 0."},
        Refusal{"ocr_preprocessor/plate/ratio", "0", "[OcrPreprocessor] \"ratio\" must be above 0, got 0."},
        Refusal{"tracker/track/plate/ratio", "0", "[Track] \"ratio\" must be above 0, got 0."},
        Refusal{"position/camera_width", "0", "[PositionModule] \"camera_width\" must be at least 1, got 0."},
        Refusal{"parking_sign_module/model_width", "0", "[ParkingSignModule] \"model_width\" must be at least 1, got 0."},
        Refusal{"route_module/timeouts/on_loop_ms", "0",
                "[RouteModule] `route_module` → `timeouts` → `on_loop_ms` must be greater than 0, got `0`."},
        Refusal{"documentation/car_icon_size", "0",
                "[Documentation] The key `car_icon_size` must be greater than 0 (got 0)."},
        Refusal{"evidence/sample_interval", "0", "[EvidenceBase] The key `sample_interval` must be at least 1 (got 0)."},
        Refusal{"evidence/vehicle_min_width", "0",
                "[EvidenceVehicle] The key `vehicle_min_width` must be at least 1 (got 0)."},
        Refusal{"navigation_api/placeholder_image", "missing.png",
                "[NavigationApi] The key `placeholder_image`: Failed to read image `"},
        Refusal{"control_unit/sunrise_set_path", "missing.jsonl", "Unable to open `"}),
    case_name);

// Settings that would break a chain, lose records or overflow a duration.
INSTANTIATE_TEST_SUITE_P(
    Ranges, SettingRanges,
    ::testing::Values(
        Refusal{"tracker/track/max_number_of_plates_to_store", "0",
                "[Track] The key `max_number_of_plates_to_store` must lie in 1..2147483647, got 0."},
        Refusal{"tracker/track/min_detections", "0", "[Track] The key `min_detections` must lie in 1..2147483647, got 0."},
        Refusal{"tracker/track/max_evidence_images", "0",
                "[Track] The key `max_evidence_images` must lie in 1..2147483647, got 0."},
        Refusal{"tracker/max_noupdate_gap_ms", "-1",
                "[Tracker] The key `max_noupdate_gap_ms` must lie in 0..2147483647, got -1."},
        Refusal{"tracker_merger/max_edit_distance", "-1",
                "[TrackerMerger] The key `max_edit_distance` must lie in 0..2147483647, got -1."},
        Refusal{"control_unit/process_gap_s", "0", "[ControlUnit] The key `process_gap_s` must lie in 1..1000000000, got 0."},
        Refusal{"control_unit/heartbeat_loop_sleep_time_s", "-1",
                "[ControlUnit] The key `heartbeat_loop_sleep_time_s` must lie in 0..1000000000, got -1."},
        Refusal{"control_unit/next_attempt_after_fail_s", "10000000000",
                "[ControlUnit] The key `next_attempt_after_fail_s` must lie in 0..1000000000, got 10000000000."},
        Refusal{"control_unit/tcp_socket_timeout_ms", "10000000000000",
                "[ControlUnit] The key `tcp_socket_timeout_ms` must lie in 1..1000000000000, got 10000000000000."},
        Refusal{"tpu_registry/inference_timeout_ms", "0",
                "[TpuRegistry] The key `inference_timeout_ms` must lie in 1..1000000000000, got 0."},
        Refusal{"tpu_registry/inference_timeout_ms", "10000000000000",
                "[TpuRegistry] The key `inference_timeout_ms` must lie in 1..1000000000000, got 10000000000000."},
        Refusal{"segment_module/decision_timeout_ms", "0",
                "[SegmentModule] The key `decision_timeout_ms` must lie in 1..2147483647, got 0."},
        Refusal{"documentation/img_width", "0", "[Documentation] The key `img_width` must lie in 1..100000, got 0."},
        Refusal{"documentation/font_size", "-1", "[Documentation] The key `font_size` must lie in 0..100000, got -1."},
        Refusal{"documentation/division_thickness", "-1",
                "[Documentation] The key `division_thickness` must lie in 0..100000, got -1."},
        Refusal{"documentation_preprocessor/distance_filter/distance_lower_bound_m", "25",
                "[DistanceFilter] The key `distance_lower_bound_m` (25) must not be above `distance_upper_bound_m` (20)."},
        Refusal{"documentation_preprocessor/interval_ms", "-1",
                "[DocumentationPreprocessor] The key `interval_ms` must lie in 0..1000000000000, got -1."},
        Refusal{"documentation_json_recorder/interval_ms", "10000000000000",
                "[DocumentationJsonRecorder] The key `interval_ms` must lie in 0..1000000000000, got 10000000000000."},
        Refusal{"tessaro_preprocessor/interval_ms", "10000000000000",
                "[TessaroPreprocessor] The key `interval_ms` must lie in 0..1000000000000, got 10000000000000."},
        Refusal{"tessaro_preprocessor/distance_filter/distance_target_m", "0",
                "[DistanceFilter] The key `distance_target_m` must be greater than 0, got 0."},
        Refusal{"tessaro_recorder/jpeg_quality", "101", "[PhotoRecorder] The key `jpeg_quality` must lie in 0..100, got 101."},
        Refusal{"documentation_recorder/jpeg_quality", "-1",
                "[PhotoRecorder] The key `jpeg_quality` must lie in 0..100, got -1."},
        Refusal{"unexpected_event_writer/jpeg_quality", "101",
                "[UnexpectedEventWriter] The key `jpeg_quality` must lie in 0..100, got 101."},
        Refusal{"unexpected_event_writer/division_thickness", "-1",
                "[UnexpectedEventWriter] The key `division_thickness` must lie in 0..100000, got -1."},
        Refusal{"evidence/vehicle_jpeg_quality", "101",
                "[EvidenceVehicle] The key `vehicle_jpeg_quality` must lie in 0..100, got 101."},
        Refusal{"evidence/signpost_jpeg_quality", "-1",
                "[EvidenceSignPost] The key `signpost_jpeg_quality` must lie in 0..100, got -1."},
        Refusal{"evidence/alpha", "1.5", "[EvidenceBase] The key `alpha` must lie in 0..1, got 1.5."},
        Refusal{"data_collector/max_images", "-1", "[DataCollector] The key `max_images` must lie in 0..2147483647, got -1."},
        Refusal{"debug_video/height", "0", "[DebugVideo] The key `height` must lie in 1..100000, got 0."},
        Refusal{"ticker/ticket_wait_timeout_ms", "10000000000000",
                "[Ticker] The key `ticket_wait_timeout_ms` must lie in 1..1000000000000, got 10000000000000.", true},
        Refusal{"camera_time_window/duration_after_ms", "10000000000000",
                "[CameraTimeWindow] The key `duration_after_ms` must lie in 0..1000000000000, got 10000000000000."},
        Refusal{"route_module/timeouts/on_loop_ms", "10000000000000",
                "[RouteModule] `route_module` → `timeouts` → `on_loop_ms` must lie in 1..1000000000000, got "
                "`10000000000000`."},
        Refusal{"gps_raw_recorder/min_gap_ms", "10000000000000",
                "[GpsRawRecorder] The key `min_gap_ms` must lie in 0..1000000000000, got 10000000000000."},
        Refusal{"route_module/driver_fetch_interval_ms", "-1",
                "[RouteModule] `route_module` → `driver_fetch_interval_ms` must lie in 0..1000000000000, got `-1`."},
        Refusal{"route_module/max_reporting_time_after_finish_s", "10000000000",
                "[RouteModule] `route_module` → `max_reporting_time_after_finish_s` must lie in 0..1000000000, got "
                "`10000000000`."},
        Refusal{"navigation_api/timeout_on_session_error_ms", "10000000000000",
                "[NavigationApi] The key `timeout_on_session_error_ms` must lie in 1..1000000000000, got "
                "`10000000000000`."},
        Refusal{"gps/timeout_ms", "10000000000000",
                "[Gps] The key `timeout_ms` must lie in 1..1000000000000, got 10000000000000.", true},
        Refusal{"gps/trigger_duration_ms", "-1", "[Gps] The key `trigger_duration_ms` must lie in 0..1000000000000, got -1.",
                true},
        Refusal{"replay/camera/skip_tick", "-1", "[MultiVideoReplay] The key `skip_tick` must lie in 0..9223372036854775807, got -1."},
        Refusal{"replay/cam3d/skip_tick", "-3", "[Cam3dReplay] The key `skip_tick` must lie in 0..9223372036854775807, got -3."},
        Refusal{"replay/camera/decoder_threads", "0", "[MultiVideoReplay] The key `decoder_threads` must lie in 1..16, got 0."},
        Refusal{"replay/cam3d/decoder_threads", "17", "[Cam3dReplay] The key `decoder_threads` must lie in 1..16, got 17."},
        Refusal{"control_unit/day_mode_after_sunrise_min", "2147483647",
                "[ControlUnit] The key `day_mode_after_sunrise_min` must lie in -1440..1440, got 2147483647."},
        Refusal{"control_unit/night_mode_before_sunset_min", "-1441",
                "[ControlUnit] The key `night_mode_before_sunset_min` must lie in -1440..1440, got -1441."},
        Refusal{"gps/update_period_ms", "10000000000000",
                "[Gps] The key `update_period_ms` must lie in 4..1000000000000, got 10000000000000.", true}),
    case_name);

// Sizes in pixels, distances, angles, shares and scores, speeds, ports and
// the durations still unbounded: each key refused just outside its range (a
// number that is not one, ".nan" or ".inf", is refused as well).
INSTANTIATE_TEST_SUITE_P(
    MoreRanges, SettingRanges,
    ::testing::Values(
        Refusal{"evidence/font_size", "0", "[EvidenceBase] The key `font_size` must lie in 1..100000, got 0."},
        Refusal{"evidence/detail_font_size", "100001",
                "[EvidenceBase] The key `detail_font_size` must lie in 1..100000, got 100001."},
        Refusal{"evidence/crop_top", "-1", "[EvidenceBase] The key `crop_top` must lie in 0..100000, got -1."},
        Refusal{"evidence/crop_bottom", "100001", "[EvidenceBase] The key `crop_bottom` must lie in 0..100000, got 100001."},
        Refusal{"evidence/line_height", "0", "[EvidenceBase] The key `line_height` must lie in 1..100000, got 0."},
        Refusal{"evidence/detail_line_height", "2147483647",
                "[EvidenceBase] The key `detail_line_height` must lie in 1..100000, got 2147483647."},
        Refusal{"evidence/offset", "-1", "[EvidenceBase] The key `offset` must lie in 0..100000, got -1."},
        Refusal{"evidence/rect_length", "-2", "[EvidenceBase] The key `rect_length` must lie in -1..100000, got -2."},
        Refusal{"evidence/max_chars_on_line", "0",
                "[EvidenceBase] The key `max_chars_on_line` must lie in 1..2147483647, got 0."},
        Refusal{"evidence/max_distance_street_segment_m", "-1",
                "[EvidenceBase] The key `max_distance_street_segment_m` must lie in 0..100000, got -1."},
        Refusal{"evidence/max_distance_technical_segment_m", ".inf",
                "[EvidenceBase] The key `max_distance_technical_segment_m` must lie in 0..100000, got inf."},
        Refusal{"evidence/max_angle_deg", "181", "[EvidenceBase] The key `max_angle_deg` must lie in 0..180, got 181."},
        Refusal{"evidence/plate_min_width", "100001",
                "[EvidenceVehicle] The key `plate_min_width` must lie in 1..100000, got 100001."},
        Refusal{"position/clustering_distance", "-0.5",
                "[PositionModule] The key `clustering_distance` must lie in 0..100000, got -0.5."},
        Refusal{"position/max_distance_m", ".nan", "[PositionModule] The key `max_distance_m` must lie in 0..100000, got nan."},
        Refusal{"position/max_distance_for_speed_estimate_m_", "100000.5",
                "[PositionModule] The key `max_distance_for_speed_estimate_m_` must lie in 0..100000, got 100000.5."},
        Refusal{"position/average_car_distance_m", "-4",
                "[PositionModule] The key `average_car_distance_m` must lie in 0..100000, got -4."},
        Refusal{"position/min_confidence", "1.5", "[PositionModule] The key `min_confidence` must lie in 0..1, got 1.5."},
        Refusal{"position/patrol_is_moving_speed_m_s", "101",
                "[PositionModule] The key `patrol_is_moving_speed_m_s` must lie in 0..100, got 101."},
        Refusal{"position/max_speed_scale_conf_m_s", ".inf",
                "[PositionModule] The key `max_speed_scale_conf_m_s` must lie in 0..100, got inf."},
        Refusal{"position/bbox_dilution", "-1", "[PositionModule] The key `bbox_dilution` must lie in 0..100000, got -1."},
        Refusal{"position/cam3d_height", "0", "[PositionModule] The key `cam3d_height` must lie in 1..100000, got 0."},
        Refusal{"parking_sign_module/keep_in_memory_for_s", "10000000000",
                "[ParkingSignModule] The key `keep_in_memory_for_s` must lie in 0..1000000000, got 10000000000."},
        Refusal{"parking_sign_module/keep_in_memory_for_s", "-1",
                "[ParkingSignModule] The key `keep_in_memory_for_s` must lie in 0..1000000000, got -1."},
        Refusal{"parking_sign_module/cone_size", "-30", "[ParkingSignModule] The key `cone_size` must lie in 0..100000, got -30."},
        Refusal{"parking_sign_module/cone_alpha2", "361",
                "[ParkingSignModule] The key `cone_alpha2` must lie in -360..360, got 361."},
        Refusal{"parking_sign_module/min_detection_score", "1.01",
                "[ParkingSignModule] The key `min_detection_score` must lie in 0..1, got 1.01."},
        Refusal{"parking_sign_module/size_scale", "-50", "[ParkingSignModule] The key `size_scale` must lie in 0..1000000, got -50."},
        Refusal{"parking_sign_module/edge_margin", "-1", "[ParkingSignModule] The key `edge_margin` must lie in 0..100000, got -1."},
        Refusal{"parking_sign_module/model_height", "40000",
                "[ParkingSignModule] The model's band of \"model_height\" (40000) times \"camera_width\" / \"model_width\" (6) "
                "rows must lie in 1..100000, got 240000."},
        Refusal{"communication/status_interval_ms", "10000000000000",
                "[CommunicationStatusPreprocessor] The key `status_interval_ms` must lie in 1..1000000000000, got "
                "10000000000000."},
        Refusal{"communication/port", "65536", "[CommunicationBase] The key `port` must lie in 1..65535, got 65536."},
        Refusal{"communication/num_sessions", "100000",
                "[CommunicationBase] The key `num_sessions` must lie in 1..1024, got 100000."},
        Refusal{"control_unit/port", "0", "[ControlUnit] The key `port` must lie in 1..65535, got 0."},
        Refusal{"segment_module/street_segment_max_dist", "-15",
                "[SegmentPreprocessor] The key `street_segment_max_dist` must lie in 0..100000, got -15."},
        Refusal{"segment_module/street_segment_max_angle_degrees", "181",
                "[SegmentPreprocessor] The key `street_segment_max_angle_degrees` must lie in 0..180, got 181."},
        Refusal{"segment_module/max_distance_from_segment_m", "100000.5",
                "[SegmentModule] The key `max_distance_from_segment_m` must lie in 0..100000, got 100000.5."},
        Refusal{"segment_module/no_segment_confidence", "-0.1",
                "[SegmentModule] The key `no_segment_confidence` must lie in 0..1, got -0.1."},
        Refusal{"tessaro_preprocessor/distance_filter/distance_lower_bound_m", "-3",
                "[DistanceFilter] The key `distance_lower_bound_m` must lie in 0..100000, got -3."},
        Refusal{"documentation_preprocessor/distance_filter/distance_target_m", ".inf",
                "[DistanceFilter] The key `distance_target_m` must lie in 0..100000, got inf."},
        Refusal{"data_collector/min_distance_m", "-1", "[DataCollector] The key `min_distance_m` must lie in 0..100000, got -1."},
        Refusal{"gps/accuracy_limit", "-2", "[Gps] The key `accuracy_limit` must lie in 0..100000, got -2.", true},
        Refusal{"navigation_api/min_future_street_segment_lenght_m", "-500",
                "[NavigationApi] The key `min_future_street_segment_lenght_m` must lie in 0..100000, got -500."},
        Refusal{"navigation_api/num_future_street_segments", "-1",
                "[NavigationApi] The key `num_future_street_segments` must lie in 0..2147483647, got -1."},
        Refusal{"route_module/district_polygon_margin_m", "-50",
                "[RouteModule] `route_module` → `district_polygon_margin_m` must lie in 0..100000, got `-50`."},
        Refusal{"debug_video/font_height", "0", "[DebugVideo] The key `font_height` must lie in 1..100000, got 0."},
        Refusal{"debug_video/vehicle_legend_width", "-330",
                "[DebugVideo] The key `vehicle_legend_width` must lie in 0..100000, got -330."},
        Refusal{"debug_video/line_thickness", "0", "[DebugVideo] The key `line_thickness` must lie in 1..32767, got 0."},
        Refusal{"debug_video/fps", "1001", "[VideoRecorder] The key `fps` must lie in 0..1000, got 1001."},
        Refusal{"documentation_debug_recorder/width", "0",
                "[VideoRecorder] The key `width` must be -1 or lie in 1..100000, got 0."},
        Refusal{"tessaro_recorder/height", "100001",
                "[PhotoRecorder] The key `height` must be -1 or lie in 1..100000, got 100001."},
        Refusal{"documentation/car_icon_size", "100001",
                "[Documentation] The key `car_icon_size` must lie in 1..100000, got 100001."},
        Refusal{"detector/nms_iou_threshold", "1.5", "[Detector] The key `nms_iou_threshold` must lie in 0..1, got 1.5."},
        Refusal{"detector/width", "100001", "[DetectorPreprocessor] The key `width` must lie in 1..100000, got 100001."},
        Refusal{"ocr/min_plate_length", "0", "[Ocr] The key `min_plate_length` must lie in 1..2147483647, got 0."},
        Refusal{"ocr_preprocessor/plate/ratio", "1001", "[OcrPreprocessor] The key `ratio` must lie in 0..1000, got 1001."},
        Refusal{"tracker/moving_speed_m_s", "-2", "[Tracker] The key `moving_speed_m_s` must lie in 0..100, got -2."},
        Refusal{"tracker/min_iou/truck", "1.3", "[Tracker] The key `min_iou → truck` must lie in 0..1, got 1.3."},
        Refusal{"tracker/track/crop_bottom", "1000",
                "[Track] The keys `crop_top` (200) and `crop_bottom` (1000) together must be below `height` (1200)."},
        Refusal{"tracker/track/v_padding", "-40", "[Track] The key `v_padding` must lie in 0..100000, got -40."},
        Refusal{"tracker/track/height", "100001", "[Track] The key `height` must lie in 1..100000, got 100001."},
        Refusal{"tracker/track/context_quality_coef", "1.2",
                "[Track] The key `context_quality_coef` must lie in 0..1, got 1.2."},
        Refusal{"tracker/track/average_truck_length_m", "-10",
                "[Track] The key `average_truck_length_m` must lie in 0..100000, got -10."},
        Refusal{"tracker/track/plate/quantile", "1.5", "[Track] The key `quantile` must lie in 0..1, got 1.5."},
        Refusal{"tracker/track/plate/weight", "-1.5", "[Track] The key `weight` must lie in 0..100, got -1.5."},
        Refusal{"camera_restarter/too_low_fps", "-1", "[CameraRestarter] The key `too_low_fps` must lie in 0..1000, got -1."},
        Refusal{"camera_enhancer/rolling_window_size", "0",
                "[CameraEnhancer] The key `rolling_window_size` must lie in 1..100000, got 0."},
        Refusal{"camera_enhancer/brightness_interval", "[0.1, 1.5]",
                "[CameraEnhancer] The key `brightness_interval` must lie in 0..1, got 1.5."},
        Refusal{"camera_enhancer/brightness_interval", "[0.1, 0.2, 0.4]",
                "[CameraEnhancer] The key `brightness_interval` needs two bounds (got 3 values)."},
        Refusal{"camera_enhancer/min_image_distance", "-0.01",
                "[CameraEnhancer] The key `min_image_distance` must lie in 0..1, got -0.01."},
        Refusal{"replay/ticker/initial_tickets", "100001",
                "the key `ticker/initial_tickets` (100001) must be at most 100000: each ticket in flight may hold one "
                "tick's frames of every camera."},
        Refusal{"camera_enhancer/model_width", "0", "[CameraEnhancer] The key `model_width` must lie in 1..100000, got 0."}),
    case_name);

// Settings that must fit the frames of the cameras, or another key of their
// section, refused at start-up with the exact message: the recording that
// the example replays has the frames of the example's cameras, 1920x1200
// pixels and 640x480 depth pixels.
struct FrameRefusal {
    // A list, because some refusals need two keys changed together: `crop_top` and `crop_bottom`
    // at 600 each lie within 0..1199, but together they leave none of the 1200 rows. The changes
    // are applied in the order given.
    std::vector<std::pair<std::string, std::string>> changes;  // section/key → value, as YAML
    // The top section of the changed keys, as in `tracker` for `tracker/track/width`. It is
    // written out because the test builds the complete expected text from it.
    std::string section;
    std::string message;  // "{replay}" stands for the replayed recording's folder
    // Options that bring the checked module into being. The stream recorders exist only with
    // `--record`, so without it the sizes in the `record` section would not be compared with the
    // frames.
    std::vector<std::string> options = {};
    bool models = false;  // the models on the scripted accelerators, not the mock inference
};

std::ostream& operator<<(std::ostream& out, const FrameRefusal& r) {
    // Each change is printed, as in `evidence/crop_top = 600; evidence/crop_bottom = 600; `, since
    // one key of a pair would not explain the refusal.
    for (const auto& [path, value] : r.changes) out << path << " = " << value << "; ";
    return out;
}

class FrameSettings : public ::testing::TestWithParam<FrameRefusal> {};

TEST_P(FrameSettings, AreRefusedNamingFileSectionAndKey) {
    const auto& refusal = GetParam();
    ExampleConfiguration example;
    // The recording is made as the example records, whatever is changed.
    const YAML::Node record = YAML::Clone(example.config["record"]);
    // The changes must follow the clone in the line above. YAML nodes share their data, so a plain
    // copy would take part in a change of `record/camera/width` to 1280, and the recording would
    // no longer have the 1920 columns that the messages speak of.
    for (const auto& [path, value] : refusal.changes) set_at(example.config, path, value);
    // A copy, because the parameter is const and the placeholder in it still has to be filled in.
    std::string message = refusal.message;
    // This must be the folder that start_up_error() writes its recording to, as the messages quote
    // the full path of a stream. Changing the name there means changing it here.
    const std::string replay = (example.dir() / "replay").string();
    // Each pass searches from the beginning and replaces one occurrence; 8 is the length of the
    // placeholder. The loop ends when none is left, which relies on the folder's path not
    // containing the placeholder itself.
    for (auto at = message.find("{replay}"); at != std::string::npos; at = message.find("{replay}"))
        message.replace(at, 8, replay);
    // The whole error is compared, where SettingRanges looks for a prefix and a fragment. The
    // limits, the stream that sets them and its size are thereby fixed word for word, and an
    // accepted value fails because its text is empty.
    EXPECT_EQ(start_up_error(example, false, refusal.options, record, refusal.models),
              "[Application] Configuration file `" + example.config_path() + "`, section `" + refusal.section + "`: " +
                  message);
}

std::string frame_case_name(const ::testing::TestParamInfo<FrameRefusal>& info) {
    // The index keeps the names unique, as different cases may change keys with the same last
    // part. The third case of the first group becomes `2_crop_top_600_crop_bottom_600`.
    std::string name = std::to_string(info.index);
    for (const auto& [path, value] : info.param.changes) {
        name += "_";
        // Only the last key of the path is used. If a path had no slash, npos + 1 would wrap to 0
        // and the whole path would be kept.
        for (const char c : path.substr(path.rfind('/') + 1) + "_" + value)
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// The placeholder stays in these texts because the folder belongs to the example that each test
// creates, and is known only when the test runs. Name, size and file must agree with what
// write_recording() makes from the example's `record` section.
const std::string FL = "the FL frames of 1920x1200 pixels in the recording `{replay}/camera_FL.0.mkv`";
const std::string FC = "the FC frames of 1920x1200 pixels in the recording `{replay}/camera_FC.0.mkv`";
// The limits of the depth settings follow from this smaller size: 480 rows where the two texts
// above have 1200.
const std::string DEPTH_FL = "the depth FL frames of 640x480 pixels in the recording `{replay}/cam3d_FL/range.mkv`";

// The limits here come from the frames. A cut must leave one of 1200 rows, so with `crop_top` at
// 600 `crop_bottom` may reach 599. The `y_offset` case raises `camera_height` to 2000, as 1500
// would otherwise already be refused against that key and not against the frame. A `cam3d_height`
// of 486 less the dilution of 5 is 481, one more than the 480 depth rows. Where only
// `debug_video/width` is changed, the 720 in the message is the example's own height.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameSettings,
    ::testing::Values(
        FrameRefusal{{{"evidence/crop_top", "1200"}},
                     "evidence",
                     "[EvidenceBase] The key `crop_top` must lie in 0..1199 (the cut must leave a row of " + FL +
                         "), got 1200."},
        FrameRefusal{{{"evidence/crop_bottom", "1200"}},
                     "evidence",
                     "[EvidenceBase] The key `crop_bottom` must lie in 0..1199 (the cut must leave a row of " + FL +
                         "), got 1200."},
        FrameRefusal{{{"evidence/crop_top", "600"}, {"evidence/crop_bottom", "600"}},
                     "evidence",
                     "[EvidenceBase] The key `crop_bottom` must lie in 0..599 (the cut must leave a row of " + FL +
                         ", 600 rows after `crop_top` (600)), got 600."},
        FrameRefusal{{{"detector/camera_height", "2000"}, {"detector/y_offset", "1500"}},
                     "detector",
                     "[DetectorPreprocessor] The key `y_offset` must lie in 0..1199 (the cut must leave a row of " + FL +
                         "), got 1500."},
        FrameRefusal{{{"documentation/img_height", "1000"}},
                     "documentation",
                     "[Documentation] The key `img_height` must be 1200 (the panorama takes whole " + FC +
                         "), got 1000."},
        FrameRefusal{{{"documentation/img_width", "2000"}},
                     "documentation",
                     "[Documentation] The key `img_width` must lie in 1..1920 (the side images are cut from " + FL +
                         "), got 2000."},
        FrameRefusal{{{"navigation_api/placeholder_image", "placeholder_3d.png"}},
                     "navigation_api",
                     "[NavigationApi] The key `placeholder_image` names an image 480 rows high: it stands beside " + FL +
                         " in a photo strip, so it must be 1200 rows high."},
        FrameRefusal{{{"navigation_api/placeholder_image_3d", "placeholder.png"}},
                     "navigation_api",
                     "[NavigationApi] The key `placeholder_image_3d` names an image 1200 rows high: it stands beside " +
                         DEPTH_FL + " in a photo strip, so it must be 480 rows high."},
        FrameRefusal{{{"record/camera/width", "1280"}, {"record/camera/height", "720"}},
                     "record",
                     "[VideoRecorder] The keys `width` and `height` (1280x720) must be -1 or the size of " + FL + ".",
                     {"--record"}},
        FrameRefusal{{{"record/cam3d/width", "320"}, {"record/cam3d/height", "240"}},
                     "record",
                     "[VideoRecorder] The keys `width` and `height` (320x240) must be -1 or the size of " + DEPTH_FL +
                         ".",
                     {"--record"}},
        FrameRefusal{{{"debug_video/width", "1280"}},
                     "debug_video",
                     "[VideoRecorder] The keys `width` and `height` (1280x720) must be -1 or the size of the debug "
                     "video frames of 2880x720 pixels made of the FL, FC and FR frames."},
        FrameRefusal{{{"documentation_debug_recorder/width", "1920"}, {"documentation_debug_recorder/height", "1200"}},
                     "documentation_debug_recorder",
                     "[VideoRecorder] The keys `width` and `height` (1920x1200) must be -1 or the size of the "
                     "documentation panorama frames of 5580x1200 pixels made of the side images and the FC frames."},
        FrameRefusal{{{"position/cam3d_height", "486"}},
                     "position",
                     "[PositionModule] The key `cam3d_height` must lie in 1..485 (the distance crop reaches it less "
                     "`bbox_dilution` (5) into the rows of " + DEPTH_FL + "), got 486."}),
    frame_case_name);

// Copies of the side cameras' frame size that a module computes with: the
// detector places the model's boxes with it and the sign model's band is
// sized by it (both only with a model), the tracks cut their vehicle images
// to it and the position module spreads the bearings over its width.
INSTANTIATE_TEST_SUITE_P(
    FrameSizes, FrameSettings,
    ::testing::Values(
        FrameRefusal{{{"detector/camera_width", "1280"}},
                     "detector",
                     "[Detector] The key `camera_width` must be 1920 (the model's boxes are placed back into " + FL +
                         "), got 1280.",
                     {},
                     true},
        FrameRefusal{{{"detector/camera_height", "1000"}},
                     "detector",
                     "[Detector] The key `camera_height` must be 1200 (the model's boxes are placed back into " + FL +
                         "), got 1000.",
                     {},
                     true},
        FrameRefusal{{{"tracker/track/width", "2560"}},
                     "tracker",
                     "[Track] The key `width` must be 1920 (the vehicle images are cut from " + FL + "), got 2560."},
        FrameRefusal{{{"tracker/track/height", "1000"}},
                     "tracker",
                     "[Track] The key `height` must be 1200 (the vehicle images are cut from " + FL + "), got 1000."},
        FrameRefusal{{{"position/camera_width", "1280"}},
                     "position",
                     "[PositionModule] The key `camera_width` must be 1920 (a vehicle's bearing is interpolated "
                     "across the columns of " + FL + "), got 1280."},
        FrameRefusal{{{"parking_sign_module/camera_width", "2100"}},
                     "parking_sign_module",
                     "[ParkingSignModule] The key `camera_width` must lie in 1800..2099 (the model's band keeps its "
                     "aspect ratio on " + FL + " only if `camera_width` / `model_width` (300) is their width's whole "
                     "quotient, 6), got 2100.",
                     {},
                     true},
        FrameRefusal{{{"parking_sign_module/camera_width", "2000"}, {"parking_sign_module/model_width", "2000"}},
                     "parking_sign_module",
                     "[ParkingSignModule] The key `model_width` must lie in 1..1920 (the model's band is cut across "
                     "the whole width of " + FL + "), got 2000.",
                     {},
                     true}),
    frame_case_name);

// Pairs of keys of one section: a value that leaves the other nothing to
// work with.
INSTANTIATE_TEST_SUITE_P(
    Pairs, FrameSettings,
    ::testing::Values(
        FrameRefusal{{{"documentation/crop_thickness", "1920"}},
                     "documentation",
                     "[Documentation] The key `crop_thickness` must lie in 0..1919 (the side images keep `img_width` "
                     "(1920) columns less it, at least one), got 1920."},
        FrameRefusal{{{"position/bbox_dilution", "240"}},
                     "position",
                     "[PositionModule] The key `bbox_dilution` must lie in 0..239 (a margin of it on each side of the "
                     "640x480 depth image (`cam3d_width`, `cam3d_height`) must leave a pixel between), got 240."},
        FrameRefusal{{{"tracker/track/min_plates", "31"}},
                     "tracker",
                     "[Track] The key `min_plates` must lie in 0..30 (at most the readings kept, "
                     "`max_number_of_plates_to_store`), got 31."},
        FrameRefusal{{{"ocr/min_plate_length", "8"}},
                     "ocr",
                     "[Ocr] The keys `motorbikes_format → first_row` (3) and `motorbikes_format → second_row` (4) "
                     "together must be at least `min_plate_length` (8): a motorbike plate keeps no more characters."}),
    frame_case_name);

// The last value that fits is accepted, the next one refused.
TEST(FrameSettingBounds, TheLastValueThatFitsStartsAndTheNextIsRefused) {
    // `fits` holds the changes of the accepted configuration. `next_path` names one of those keys
    // again, and `next_value` moves it a single step further.
    struct Case {
        std::vector<std::pair<std::string, std::string>> fits;
        std::string next_path;
        std::string next_value;
    };
    // The accepted values use the room up to its end: a top cut of 1199 leaves 1 of 1200 rows,
    // cuts of 600 and 599 also leave 1, and a depth height of 485 less the dilution of 5 is
    // exactly 480.
    for (const auto& c : std::vector<Case>{{{{"evidence/crop_top", "1199"}}, "evidence/crop_top", "1200"},
                                           {{{"evidence/crop_top", "600"}, {"evidence/crop_bottom", "599"}},
                                            "evidence/crop_bottom",
                                            "600"},
                                           {{{"position/cam3d_height", "485"}}, "position/cam3d_height", "486"}}) {
        // The cases share the same lines of code, so the trace adds to each failure which of them
        // was running.
        SCOPED_TRACE(c.next_path + " = " + c.next_value);
        ExampleConfiguration fits;
        for (const auto& [path, value] : c.fits) set_at(fits.config, path, value);
        // The whole start-up must succeed, so an accepted value has to get past the other modules
        // as well as the one that checks it.
        EXPECT_EQ(start_up_error(fits), "");
        ExampleConfiguration next;
        // The accepted changes are repeated before one key is overwritten. For the pair of cuts
        // this keeps `crop_top` at 600, on which the limit of 599 for `crop_bottom` depends.
        for (const auto& [path, value] : c.fits) set_at(next.config, path, value);
        set_at(next.config, c.next_path, c.next_value);
        const auto key = c.next_path.substr(c.next_path.rfind('/') + 1);
        // It is enough here that the error names the key, since the exact texts of these three
        // refusals are compared in the Frames cases. If the start-up succeeded, the text would be
        // empty and the search would find nothing.
        EXPECT_NE(start_up_error(next).find("`" + key + "`"), std::string::npos) << key;
    }
}

// The ticket pool must hold what the graph holds at once: the ticks the
// segment decision waits for (5000 ms at 100 ms a tick, and the tick that
// ends the wait), the trackers' window (500 ms, 5 ticks) and 4 ticks being
// decoded: 60 with the example's settings.
TEST(TicketPool, TooSmallAPoolIsRefusedNamingTheKeysAndTheLeastNumber) {
    // The size of the pool is read from a different key in each mode: from the `ticker` section
    // for the live ticker, from `ticker` within `replay` for the replayed one. `live` selects the
    // mode and `section` is what the error must name.
    struct Case {
        std::string path;
        bool live;
        std::string section;
    };
    for (const auto& c : std::vector<Case>{{"ticker/initial_tickets", true, "ticker"},
                                           {"replay/ticker/initial_tickets", false, "replay"}}) {
        SCOPED_TRACE(c.path);
        ExampleConfiguration example;
        // One below the least number, which is 50 + 1 + 5 + 4 = 60. A calculation that forgot the
        // tick ending the wait would accept 59 and fail here.
        set_at(example.config, c.path, "59");
        const auto error = start_up_error(example, c.live);
        // The key in the message is the path without its section: `initial_tickets` in the live
        // case, `ticker/initial_tickets` in the replay case. What follows `at least 60` is left
        // open here and searched below.
        EXPECT_EQ(error.rfind("[Application] Configuration file `" + example.config_path() + "`, section `" +
                                  c.section + "`: the key `" + c.path.substr(c.path.find('/') + 1) +
                                  "` (59) must be at least 60",
                              0),
                  0U)
            << error;
        // The least number follows from settings in other places, so the message must name them
        // with their values; otherwise its reader could not tell what else to change. These values
        // are the example's: a change there also changes the texts and the 60 in this test.
        for (const auto* key : {"`segment_module` → `decision_timeout_ms` (5000)", "`ticker` → `duration_ms` (100)",
                                "`camera_time_window` → `duration_after_ms` (500)"})
            EXPECT_NE(error.find(key), std::string::npos) << key << ": " << error;

        // The least number itself passes this check (the live start then
        // stops at the first device).
        ExampleConfiguration enough;
        set_at(enough.config, c.path, "60");
        const auto passed = start_up_error(enough, c.live);
        // That the live start gets as far as the GPS also shows the order of the checks: the pool
        // is judged before a device is opened, so too small a pool is reported even on a machine
        // without sensors.
        if (c.live) {
            EXPECT_EQ(passed.rfind("[Application] Configuration file `" + enough.config_path() +
                                       "`, section `gps`: Failed to open GPS at ",
                                   0),
                      0U)
                << passed;
        } else {
            // A replay needs no device, so with the pool large enough the start-up must run to its
            // end.
            EXPECT_EQ(passed, "");
        }
    }
}

TEST(TicketPool, TheExamplePoolPasses) {
    ExampleConfiguration example;
    // 64 leaves four tickets above the least number of 60. If `duration_after_ms` in the example
    // grew from 500 to 1000, its window would take 10 ticks in place of 5, the least number would
    // be 65, and this pool would be refused.
    EXPECT_EQ(example.config["replay"]["ticker"]["initial_tickets"].as<int>(), 64);
    // This is also the baseline for the refusals above: they show the effect of a changed key only
    // because the unchanged example starts with the same flags and the same kind of recording.
    EXPECT_EQ(start_up_error(example), "");
}

}  // namespace
}  // namespace car::test::test_setting_ranges
