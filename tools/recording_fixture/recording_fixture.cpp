/*
 * Generates a complete recording folder: for each tick it synthesises the time, day or night mode,
 * position, area images and depth images, and passes them to the car's recorders. The streams of a
 * tick share one TickerData, and the images also carry its number as a stamp. With vehicles in the
 * options, scene_views supplies the boxes for both the drawn pixels and the inference script, so
 * the two agree only while both passes use the same time and speed. The recorders go first, then
 * the side files and the script, and the meta file comes last.
 */
#include "recording_fixture/recording_fixture.h"

#include <array>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "car/cam3d_recorder.h"
#include "car/camera_base.h"
#include "car/jsonl_recorder.h"
#include "car/meta_recorder.h"
#include "car/multi_video_recorder.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "nuvex/scripted_marks.h"
#include "recording_fixture/fixture_route.h"
#include "recording_fixture/frame_stamp.h"

namespace car::fixture {

namespace {

// The order matters: write_recording creates one recorder per entry and later picks it by the same
// index.
constexpr std::array<RoofPosition, 3> AREA_CAMERAS{RoofPosition::FRONT_LEFT, RoofPosition::FRONT_CENTER,
                                                    RoofPosition::FRONT_RIGHT};
constexpr std::array<RoofPosition, 2> DEPTH_CAMERAS{RoofPosition::FRONT_LEFT, RoofPosition::FRONT_RIGHT};

// Steady time of tick 0: an arbitrary, plainly recorded instant.
constexpr std::chrono::seconds STEADY_START{1000};

// Both clocks advance by the same multiple of the period, so they never drift apart. With 100 ms
// ticks, tick 7 lies 700 ms after start and at steady time 1000.7 s.
TickerData make_tick(std::uint32_t itick, const FixtureOptions& options,
                     std::chrono::system_clock::time_point start) {
    TickerData tick;
    tick.itick = itick;
    tick.sys_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(start + itick * options.tick_period);
    tick.steady_time = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>(
        STEADY_START + itick * options.tick_period);
    // The promise is fulfilled before the tick is handed out, so a wait on the shared future
    // returns at once with true, and copies of the tick share that result.
    std::promise<bool> confirmed;
    confirmed.set_value(true);
    tick.confirmed = confirmed.get_future().share();
    return tick;
}

// Copies the configured file of each side under a fixed name, replacing one left by an earlier
// run. A missing source throws, which stops write_recording before it reaches the meta file.
void copy_side_files(const FixtureOptions& options) {
    for (const auto side : DEPTH_CAMERAS) {
        std::filesystem::copy_file(pattern(options.offset_file, side), options.output / format("offsets-{}.yaml", side),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(pattern(options.calibration_file, side),
                                   options.output / format("calibration-{}.json", side),
                                   std::filesystem::copy_options::overwrite_existing);
    }
}

// The given image in place of the generated one, stamped with its tick.
cv::Mat given_image(const std::function<cv::Mat(RoofPosition, std::uint32_t)>& source, RoofPosition position,
                    std::uint32_t itick, const cv::Size& size, int type) {
    // An empty result means that no image was given for this camera and tick, and the caller then
    // generates one.
    if (!source) return {};
    cv::Mat img = source(position, itick);
    if (img.empty()) return {};
    if (img.size() != size || img.type() != type) {
        throw std::invalid_argument(
            fmt::format("[RecordingFixture] Given image of {} for tick {} is {}x{} of type {}, not {}x{} of type {}.",
                        format("{}", position), itick, img.cols, img.rows, img.type(), size.width, size.height, type));
    }
    // Copying a cv::Mat shares its pixels, so without the clone the stamp and the vehicles drawn
    // later would end up in the source's own image, which it may hand out again for another tick.
    img = img.clone();
    stamp(img, itick);
    return img;
}

// The script's accelerators: the registry gives the first two (in sorted
// order) to the front-left and the front-right detector.
const std::vector<std::string> SCRIPT_TPU_PATHS{"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"};

// Time since tick 0 as a fraction of seconds: tick 25 at 100 ms gives 2.5. Multiplied by the speed
// it is also the car's distance along the route.
double seconds_of(std::uint32_t itick, const FixtureOptions& options) {
    return std::chrono::duration<double>(itick * options.tick_period).count();
}

void draw_views(cv::Mat& img, RoofPosition position, const std::vector<SceneView>& views) {
    for (const auto& view : views) {
        if (view.side != position) continue;
        // Clipping to the image keeps the region valid for OpenCV, which throws on a region that
        // reaches outside the matrix.
        const cv::Rect inside = view.vehicle_box & cv::Rect(0, 0, img.cols, img.rows);
        img(inside).setTo(cv::Scalar(150, 40, 40));
        // The number drawn into the plate is the vehicle's index in the scene. The script lists
        // the plate texts in the same order, so the two lists must not be sorted or filtered
        // separately.
        nuvex::scripted::draw_plate(img, view.plate_box, static_cast<unsigned>(view.vehicle));
    }
}

// A parking sign: a blue square with a white rim and a white "P".
void draw_signs(cv::Mat& img, RoofPosition position, const std::vector<SceneSignView>& views) {
    for (const auto& view : views) {
        if (view.side != position) continue;
        img(view.box).setTo(cv::Scalar(255, 255, 255));
        // For the 120 pixel sign the rim is 10 pixels wide, which leaves a blue square of 100.
        const int rim = std::max(2, view.box.width / 12);
        img(cv::Rect(view.box.x + rim, view.box.y + rim, view.box.width - 2 * rim, view.box.height - 2 * rim))
            .setTo(cv::Scalar(160, 70, 0));
        // The point given to putText is the bottom-left corner of the letter, not its top. For a
        // 120 pixel sign it lies 30 pixels in and 96 down, at font scale 3.
        cv::putText(img, "P", {view.box.x + view.box.width / 4, view.box.y + view.box.height * 4 / 5},
                    cv::FONT_HERSHEY_SIMPLEX, view.box.height / 40.0, cv::Scalar::all(255), std::max(2, rim));
    }
}

// The camera code of the camera mark (nuvex/scripted_marks.h).
unsigned camera_code(RoofPosition position) {
    // The default case serves FRONT_RIGHT, the one remaining entry of AREA_CAMERAS. A camera added
    // to that list needs a case of its own, or it would share code 3.
    switch (position) {
        case RoofPosition::FRONT_LEFT:
            return 1;
        case RoofPosition::FRONT_CENTER:
            return 2;
        default:
            return 3;
    }
}

// One detection of the script: class, score and the box normalised to the
// detector's input (the frame below the rows it cuts away).
nlohmann::json script_detection(int type, float score, const cv::Rect& r, const SceneGeometry& g) {
    // The box is stored as top, left, bottom, right. With a 1200 row frame and an offset of 120, a
    // top edge at row 520 becomes 400.25 / 1080; scaled back and truncated that is 400, or row 520
    // of the frame.
    const double w = g.camera_size.width;
    const double h = g.camera_size.height - g.detector_y_offset;
    // Narrowing to float can round a value slightly down. Without the quarter pixel an edge could
    // then truncate to the pixel before it.
    const auto n = [](double v) { return static_cast<float>(v); };
    // A little inside the pixel edges, so that truncation gives the drawn box.
    return nlohmann::json::array({type, score, n((r.y - g.detector_y_offset + 0.25) / h), n((r.x + 0.25) / w),
                                  n((r.y + r.height - g.detector_y_offset + 0.25) / h), n((r.x + r.width + 0.25) / w)});
}

// One parking sign of the script: class PARKING (0), score and the box
// normalised to the parking-sign model's band of the frame.
nlohmann::json script_sign(float score, const cv::Rect& r, const SceneGeometry& g) {
    // The sign band starts at the top row of the frame, so unlike in script_detection no offset is
    // taken off; only the height to divide by differs.
    const double w = g.camera_size.width;
    const double h = g.sign_crop_height;
    const auto n = [](double v) { return static_cast<float>(v); };
    return nlohmann::json::array({0, score, n((r.y + 0.25) / h), n((r.x + 0.25) / w), n((r.y + r.height + 0.25) / h),
                                  n((r.x + r.width + 0.25) / w)});
}

// Replays the drive's geometry without drawing anything and writes down what each model should
// answer. It must run with the options that write_recording drew the frames from, otherwise the
// boxes point at the wrong pixels.
void write_inference_script(const FixtureOptions& options, const SceneGeometry& geometry) {
    const YAML::Node& config = options.config;
    // Roles are keyed by model path, so two settings that name the same file leave one entry with
    // the role assigned last. Left and right reader may share a file, as their role is the same.
    nlohmann::json models = nlohmann::json::object();
    models[config["detector"]["model_path"].as<std::string>()] = "detector";
    models[config["ocr_preprocessor"]["model_path"].as<std::string>()] = "plate_corners";
    models[config["tracker"]["model_path"].as<std::string>()] = "plate_corners";
    models[config["ocr"]["left_model_path"].as<std::string>()] = "plate_reader";
    models[config["ocr"]["right_model_path"].as<std::string>()] = "plate_reader";
    models[config["camera_enhancer"]["model_path"].as<std::string>()] = "image_quality";
    // This section is optional; without it the script names no model for parking signs.
    if (config["parking_sign_module"])
        models[config["parking_sign_module"]["model_path"].as<std::string>()] = "parking_sign";

    // The position in this list is the number drawn into the vehicle's plate, so the order of the
    // options is kept.
    nlohmann::json plates = nlohmann::json::array();
    nlohmann::json vehicles = nlohmann::json::array();
    for (const auto& v : options.vehicles) {
        plates.push_back(v.plate);
        vehicles.push_back({{"plate", v.plate},
                            {"side", format("{}", v.side)},
                            {"parked", v.parked()},
                            {"along_m", v.along_m},
                            {"lateral_m", v.lateral_m},
                            {"speed_m_s", v.speed_m_s}});
    }
    // Both sides get an object up front, so a side that sees nothing during the whole drive still
    // appears, as an empty object.
    nlohmann::json detections = {{format("{}", RoofPosition::FRONT_LEFT), nlohmann::json::object()},
                                 {format("{}", RoofPosition::FRONT_RIGHT), nlohmann::json::object()}};
    nlohmann::json signs = nlohmann::json::object();
    // Largest number of detections on one side in one tick. A vehicle brings two, itself and its
    // plate, so six on one side need 12; the script states at least 10 in any case.
    std::size_t slots = 2;
    for (std::uint32_t i = 0; i < options.ticks; ++i) {
        const double seconds = seconds_of(i, options);
        // These are the same arguments as in write_recording, so the boxes match the drawn ones to
        // the pixel.
        const auto views = scene_views(options.vehicles, geometry, seconds * options.speed, seconds);
        std::map<RoofPosition, nlohmann::json> by_side;
        for (const auto& view : views) {
            // A new entry starts as a null value, which the first push_back turns into an array.
            auto& list = by_side[view.side];
            list.push_back(script_detection(static_cast<int>(view.type), 0.9f, view.vehicle_box, geometry));
            list.push_back(script_detection(static_cast<int>(DetectionType::plate), 0.85f, view.plate_box, geometry));
            slots = std::max(slots, list.size());
        }
        // Ticks in which a side sees no vehicle get no key. The lists can be moved out because
        // by_side is built afresh for each tick.
        for (auto& [side, list] : by_side) detections[format("{}", side)][std::to_string(i)] = std::move(list);
        for (const auto& view : sign_views(options.signs, geometry, seconds * options.speed))
            signs[format("{}", view.side)][std::to_string(i)].push_back(script_sign(0.9f, view.box, geometry));
    }
    // A braced list whose elements are all pairs starting with a string becomes an object, so
    // "detectors" maps an accelerator path to its side. An element of another shape would turn the
    // whole list into an array.
    const nlohmann::json script = {
        {"tpu_paths", SCRIPT_TPU_PATHS},
        {"models", models},
        {"detectors", {{SCRIPT_TPU_PATHS[0], format("{}", RoofPosition::FRONT_LEFT)},
                       {SCRIPT_TPU_PATHS[1], format("{}", RoofPosition::FRONT_RIGHT)}}},
        {"detection_slots", std::max<std::size_t>(slots, 10)},
        {"number_of_strips", config["ocr"]["number_of_strips"].as<int>()},
        {"plates", plates},
        {"vehicles", vehicles},
        {"detections", detections},
        {"signs", signs}};
    const auto file = options.output / INFERENCE_SCRIPT;
    std::ofstream out(file, std::ios::trunc);
    out << script.dump(1) << "\n";
    // Closing before the test flushes the buffered text, so a full disk shows up as a failed
    // stream and not as a silently shortened script.
    out.close();
    if (!out) throw std::runtime_error(fmt::format("[RecordingFixture] Cannot write `{}`.", file.string()));
}

}  // namespace

SceneGeometry scene_geometry(const FixtureOptions& options) {
    const YAML::Node& config = options.config;
    SceneGeometry g;
    // This is the detector's frame size, not the recorded one; write_recording refuses a scene
    // when the two differ.
    g.camera_size = cv::Size(config["detector"]["camera_width"].as<int>(), config["detector"]["camera_height"].as<int>());
    g.detector_y_offset = config["detector"]["y_offset"].as<int>();
    g.car_length_m = config["tracker"]["track"]["average_car_length_m"].as<double>();
    if (const YAML::Node signs = config["parking_sign_module"]) {
        const int model_width = signs["model_width"].as<int>();
        // The division is between integers on purpose of the band's definition: a camera width of
        // 1920 and a model width of 500 give factor 3, not 3.84. A width of 0 or less skips it and
        // keeps the default height.
        if (model_width > 0)
            g.sign_crop_height = signs["model_height"].as<int>() * (signs["camera_width"].as<int>() / model_width);
    }
    for (const auto side : {RoofPosition::FRONT_LEFT, RoofPosition::FRONT_RIGHT}) {
        // The index must agree with side_index in fixture_scene.cpp, which reads these arrays with
        // 0 for left and 1 for right.
        const int s = side == RoofPosition::FRONT_LEFT ? 0 : 1;
        // Read from the configured files and not from the copies in the output folder, which do
        // not exist yet when the frames are drawn. An absent key makes the conversion throw.
        const YAML::Node offsets = YAML::LoadFile(pattern(options.offset_file, side));
        g.angle_left[s] = offsets["angle_offset_left"].as<double>();
        g.angle_right[s] = offsets["angle_offset_right"].as<double>();
        g.gps_offset_x[s] = offsets["gps_offset_x"].as<double>();
        g.gps_offset_y[s] = offsets["gps_offset_y"].as<double>();
    }
    return g;
}

cv::Mat area_frame(RoofPosition position, std::uint32_t itick, const cv::Size& size) {
    // A sky-and-street gradient that drifts with the tick, so consecutive
    // frames differ, then the tick's stamp and its number in text.
    cv::Mat img(size, CV_8UC3);
    // Each tick moves the pattern by 3 columns, and the camera's value sets the views apart. The
    // limit on tick numbers keeps the product near 50 million at most, well within an int.
    const int shift = static_cast<int>(itick * 3 + static_cast<std::uint32_t>(position) * 40);
    for (int r = 0; r < img.rows; ++r) {
        auto* px = img.ptr<cv::Vec3b>(r);
        for (int c = 0; c < img.cols; ++c) {
            // The pattern repeats every 256 columns. With v at most 255 the channels reach no more
            // than 213 and 145, so the casts to 8 bits lose nothing.
            const int v = (c + shift) % 256;
            px[c] = r < img.rows / 2 ? cv::Vec3b(static_cast<std::uint8_t>(200), static_cast<std::uint8_t>(150 + v / 4),
                                                 static_cast<std::uint8_t>(90))
                                     : cv::Vec3b(static_cast<std::uint8_t>(60 + v / 3), static_cast<std::uint8_t>(70),
                                                 static_cast<std::uint8_t>(80));
        }
    }
    cv::putText(img, fmt::format("{} tick {}", format("{}", position), itick), {16, img.rows - 24},
                cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar::all(255), 2);
    // Stamped after the background and the text, so neither can paint over the cells. A size too
    // small for a stamp throws here.
    stamp(img, itick);
    return img;
}

// Kind 0 is the range, 1 the intensity and 2 the confidence, as write_recording asks for them.
cv::Mat depth_frame(std::uint32_t itick, const cv::Size& size, int kind) {
    // Range falls off towards the bottom of the view; intensity and
    // confidence are flat levels that differ by kind.
    cv::Mat img(size, CV_16UC1);
    for (int r = 0; r < img.rows; ++r) {
        auto* px = img.ptr<std::uint16_t>(r);
        for (int c = 0; c < img.cols; ++c) {
            // In row 100 of tick 7 the range is 2000 + 2000 + 70 = 4070. The tick's share starts
            // again every 50 ticks and so stays below 500.
            const int range = 2000 + 20 * r + static_cast<int>(itick % 50) * 10;
            // The other kinds rise by 40 per column: column 100 holds 14000 for kind 1 and 24000
            // for kind 2. Values above 65535 wrap in the cast, for kind 2 from column 1139 on.
            px[c] = static_cast<std::uint16_t>(kind == 0 ? range : 10000 * kind + 40 * c);
        }
    }
    stamp(img, itick);
    return img;
}

// The reading is complete except for its tick, which the caller fills in. The distance is computed
// as for scene_views, so the recorded position and the visible vehicles belong to the same moment.
GpsData reading(std::uint32_t itick, const FixtureOptions& options) {
    const double seconds = std::chrono::duration<double>(itick * options.tick_period).count();
    const RoutePoint point = route_point(seconds * options.speed);
    GpsData data;
    data.position = point.position;
    data.heading = point.heading;
    data.accuracy = 0.03;
    data.gps_status = 0x0300;
    data.gps_fix = true;
    data.sats_used = 18;
    data.cno_mean = 44.5;
    data.cno_mean_sigma = 3.0;
    data.rtk_differential_age = 0.8;
    data.velocity = options.speed;
    data.confidence = 0.95;
    // The reading is dated 5 ms after its tick: with 100 ms ticks, tick 3 has its reading at
    // 1000.305 s.
    data.steady_time = std::chrono::steady_clock::time_point(STEADY_START + itick * options.tick_period +
                                                             std::chrono::milliseconds(5));
    return data;
}

// Sets the sizes, file names and configuration nodes; output folder, tick count and speed stay at
// their defaults until the caller sets them.
FixtureOptions fixture_options(const YAML::Node& config, const YAML::Node& system_config) {
    const auto frame_size = [&](const char* stream) {
        const YAML::Node& record = config["record"][stream];
        // The recorder's size counts only if both width and height are above 0. If either is 0,
        // both come from the stream's own section, so the two sources are never mixed.
        const YAML::Node& sensor = record["width"].as<int>() > 0 && record["height"].as<int>() > 0 ? record : config[stream];
        return cv::Size(sensor["width"].as<int>(), sensor["height"].as<int>());
    };
    FixtureOptions options;
    options.record = config["record"];
    // A YAML::Node refers to shared data, so this copy and the record node above still see later
    // changes to the caller's tree.
    options.config = config;
    options.camera_size = frame_size("camera");
    options.cam3d_size = frame_size("cam3d");
    options.calibration_file = system_config["position"]["calibration_file"].as<std::string>();
    options.offset_file = system_config["position"]["offset_file"].as<std::string>();
    return options;
}

FixtureOptions example_fixture_options(const std::filesystem::path& source_dir, const std::filesystem::path& output,
                                       std::uint32_t ticks) {
    const auto config = source_dir / "config";
    auto options = fixture_options(YAML::LoadFile((config / "config.yaml").string()),
                                   YAML::LoadFile((config / "system-config.yaml").string()));
    options.output = output;
    options.ticks = ticks;
    // Replaces the configured paths, which are relative to the current folder, so that the result
    // depends on source_dir alone.
    options.calibration_file = (config / "calibration-@SIDE@.json").string();
    options.offset_file = (config / "offsets-@SIDE@.yaml").string();
    return options;
}

// The counts are checked before the folder is touched, so invalid ones leave an earlier recording
// intact.
void write_recording(const FixtureOptions& options) {
    // Ticks count from 0, so MAX_STAMP + 1 ticks are allowed: the last one is then numbered
    // MAX_STAMP and still fits a stamp.
    if (options.ticks == 0 || options.ticks > MAX_STAMP + 1) {
        throw std::invalid_argument(fmt::format("[RecordingFixture] Invalid tick count {}.", options.ticks));
    }
    if (options.tick_period.count() <= 0) {
        throw std::invalid_argument(
            fmt::format("[RecordingFixture] Invalid tick period {} ms.", options.tick_period.count()));
    }
    const auto& dir = options.output;
    const YAML::Node& record = options.record;

    // "meta.json" is written once every stream is complete, so a generation
    // that fails leaves a folder that replay refuses, never one that looks
    // finished (an earlier recording's file goes first).
    std::filesystem::remove(dir / "meta.json");
    {
        // The recorders live in this block, so they are destroyed before the side files, the
        // script and the meta file are written.
        JsonlRecorder<TickerData> ticker(record["ticker"], dir, "ticker.jsonl");
        JsonlRecorder<SwitchesData> switches(record["switches"], dir, "switches.jsonl");
        JsonlRecorder<GpsData> gps(record["gps"], dir, "gps.jsonl");
        std::vector<std::unique_ptr<MultiVideoRecorder<CameraData>>> cameras;
        for (const auto position : AREA_CAMERAS) {
            cameras.push_back(std::make_unique<MultiVideoRecorder<CameraData>>(record["camera"], dir,
                                                                               format("camera_{}.mkv", position)));
        }
        std::vector<std::unique_ptr<Cam3dRecorder>> depth;
        for (const auto position : DEPTH_CAMERAS) {
            depth.push_back(std::make_unique<Cam3dRecorder>(record["cam3d"], dir, format("cam3d_{}", position)));
        }

        // Vehicles switch the whole scene on: signs given without any vehicle are neither drawn
        // nor scripted.
        const bool scene = !options.vehicles.empty();
        const SceneGeometry geometry = scene ? scene_geometry(options) : SceneGeometry{};
        if (scene && geometry.camera_size != options.camera_size) {
            throw std::invalid_argument(fmt::format(
                "[RecordingFixture] Vehicles need frames of the detector's camera size {}x{}, not {}x{}.",
                geometry.camera_size.width, geometry.camera_size.height, options.camera_size.width,
                options.camera_size.height));
        }
        // Cut to whole milliseconds, so that with a period in milliseconds the system time of each
        // tick is whole too.
        const auto start = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        for (std::uint32_t i = 0; i < options.ticks; ++i) {
            const TickerData tick = make_tick(i, options, start);
            // With night_from 50, ticks 0 to 49 are day and 50 onwards night; 0 makes the whole
            // drive night.
            const CameraMode mode = options.night_from && i >= *options.night_from ? CameraMode::NIGHT : CameraMode::DAY;
            ticker(tick);
            switches(SwitchesData{tick, mode});
            GpsData gps_data = reading(i, options);
            gps_data.tick = tick;
            gps(gps_data);
            const double seconds = seconds_of(i, options);
            // Past the first street the list is empty: at 8 m/s and 100 ms, tick 178 is at 142.4 m
            // and can still show vehicles, tick 179 at 143.2 m cannot.
            const auto views =
                scene ? scene_views(options.vehicles, geometry, seconds * options.speed, seconds) : std::vector<SceneView>{};
            for (std::size_t c = 0; c < AREA_CAMERAS.size(); ++c) {
                cv::Mat image = given_image(options.area_image, AREA_CAMERAS[c], i, options.camera_size, CV_8UC3);
                if (image.empty()) image = area_frame(AREA_CAMERAS[c], i, options.camera_size);
                if (scene) {
                    // The image already has its stamp here. At 1920 columns the cells fill rows 48
                    // to 95, while signs start at row 200 and vehicles at 520, so neither covers
                    // it.
                    draw_views(image, AREA_CAMERAS[c], views);
                    draw_signs(image, AREA_CAMERAS[c], sign_views(options.signs, geometry, seconds * options.speed));
                    nuvex::scripted::draw_tick_band(image, i);
                    nuvex::scripted::draw_camera_mark(image, camera_code(AREA_CAMERAS[c]));
                }
                (*cameras[c])(CameraData{AREA_CAMERAS[c], image, tick});
            }
            for (std::size_t c = 0; c < DEPTH_CAMERAS.size(); ++c) {
                cv::Mat intensity =
                    given_image(options.depth_intensity, DEPTH_CAMERAS[c], i, options.cam3d_size, CV_16UC1);
                if (intensity.empty()) intensity = depth_frame(i, options.cam3d_size, 1);
                cv::Mat range = depth_frame(i, options.cam3d_size, 0);
                std::optional<std::uint16_t> nearest;
                for (const auto& view : views) {
                    // With vehicles at 6500 and 4200 mm on this side the result is 4200; views of
                    // the other side are ignored.
                    if (view.side == DEPTH_CAMERAS[c] && (!nearest || view.range_mm < *nearest)) nearest = view.range_mm;
                }
                // The depth camera of the side measures its nearest vehicle.
                if (nearest) range.setTo(cv::Scalar(*nearest));
                // Filling the image with the vehicle's range has wiped out the stamp from
                // depth_frame, so it is drawn again.
                stamp(range, i);
                (*depth[c])(Cam3dData{DEPTH_CAMERAS[c], range, intensity,
                                      depth_frame(i, options.cam3d_size, 2), tick});
            }
        }
    }
    copy_side_files(options);
    // The geometry is loaded again because the one used for drawing ended with the block above.
    if (!options.vehicles.empty()) write_inference_script(options, scene_geometry(options));
    // Comes after the copies and the script, so a failure in either also leaves the folder without
    // this file.
    const MetaRecorder meta(record["meta"], dir, "meta.json");
}

}  // namespace car::fixture
