#pragma once
// Generator of recording folders for replay: a drive of a chosen number of
// ticks with every stream the car records, written by the system's own
// recorders, so that `car --replay` reads it exactly like a recording of the
// car.
//
// The folder holds "meta.json" (finished, written last), "ticker.jsonl" (every tick
// confirmed, numbered from 0, one tick period apart), "switches.jsonl",
// "gps.jsonl" (a drive through the fixture road network, see fixture_route.h),
// the three area-camera videos and the two depth-camera folders, each frame
// stamped with its tick number (frame_stamp.h), and the copies of the
// calibration and offset files of both sides. Runs on the calling thread; the
// recorders write on threads of their own and are finished when it returns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>
#include <yaml-cpp/yaml.h>

#include "car/gps_base.h"
#include "data_types.h"
#include "recording_fixture/fixture_scene.h"

namespace car::fixture {

struct FixtureOptions {
    // The recording folder; created, and files of an earlier recording in it replaced.
    std::filesystem::path output;
    std::uint32_t ticks = 100;
    std::chrono::milliseconds tick_period{100};
    // Speed along the route, metres per second.
    double speed = 8.0;
    // Ticks from this number on are in night mode; none: all in day mode.
    std::optional<std::uint32_t> night_from;
    // The general configuration's "record" section ("camera", "cam3d", ...).
    YAML::Node record;
    // Frame sizes of the area and depth cameras.
    cv::Size camera_size{640, 480};
    cv::Size cam3d_size{320, 240};
    // The per-vehicle calibration and offset files, with "@SIDE@" for the side.
    std::string calibration_file;
    std::string offset_file;
    // Images in place of the generated ones (stamped all the same): an area
    // camera's frame (8-bit BGR of camera_size) and a depth camera's intensity
    // image (16-bit grey of cam3d_size), by side and tick; an empty result
    // keeps the generated image. For example a textured pair with a known
    // relation, for the calibration program.
    std::function<cv::Mat(RoofPosition, std::uint32_t)> area_image;
    std::function<cv::Mat(RoofPosition, std::uint32_t)> depth_intensity;
    // Vehicles beside the first street (fixture_scene.h). With any, each area
    // frame also carries its tick band, the side cameras show the vehicles,
    // the depth cameras measure them, and "scripted_inference.json" is
    // written beside the streams: the script of the scripted inference
    // backend (nuvex/scripted_backend.h) for this recording.
    std::vector<SceneVehicle> vehicles;
    // Parking signs on sign posts beside the first street (fixture_scene.h),
    // drawn and listed in the inference script when there are vehicles too.
    // Each area frame of such a scene also carries its camera mark.
    std::vector<SceneSign> signs;
    // The general configuration that the script is made for (sections
    // "detector", "ocr", "ocr_preprocessor", "tracker", "camera_enhancer",
    // and "parking_sign_module" for the signs);
    // read only with vehicles, like the offset files.
    YAML::Node config;
};

// Options from the car's configuration (kept in config): the general configuration's
// "record" section and frame sizes (those of "record" → "camera" and "cam3d"
// when given, otherwise those of the "camera" and "cam3d" sections), and the
// per-vehicle "position" file patterns. Throws the YAML library's exception
// for a missing key.
FixtureOptions fixture_options(const YAML::Node& config, const YAML::Node& system_config);

// Options of a recording of `ticks` ticks into `output` from the example
// configuration of the source tree at source_dir ("config/config.yaml",
// "config/system-config.yaml" and the calibration and offset files beside
// them), as the tests and benchmarks write one.
FixtureOptions example_fixture_options(const std::filesystem::path& source_dir, const std::filesystem::path& output,
                                       std::uint32_t ticks);

// Writes the recording. Throws std::invalid_argument for a tick count of 0 or
// above the stamp's range, a tick period of zero or less, or a given image of
// another size or type than the generated one; the recorders' errors and a
// missing calibration or offset file pass through.
void write_recording(const FixtureOptions& options);

// The stamped frames and the reading of one tick, as write_recording makes them.
cv::Mat area_frame(RoofPosition position, std::uint32_t itick, const cv::Size& size);
cv::Mat depth_frame(std::uint32_t itick, const cv::Size& size, int kind);
GpsData reading(std::uint32_t itick, const FixtureOptions& options);

// The scene's geometry from the configuration and the offset files of options.
SceneGeometry scene_geometry(const FixtureOptions& options);

// Name of the inference script in a recording folder.
inline constexpr const char* INFERENCE_SCRIPT = "scripted_inference.json";

}  // namespace car::fixture
