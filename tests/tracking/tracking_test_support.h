#pragma once
// Scenes for the tracking tests: configuration sections, calibration and
// offset files in a scratch folder, and the per-tick records a tracker joins
// (frames, depth frames, detections, readings, GNSS/INS readings, drive,
// segment and tick-rate data), built from scripted detections.
//
// The test camera is 640 × 480 and the test depth camera 64 × 48; the
// calibration scales by 10 between them, so the depth camera sees the whole
// frame. The patrol car starts in Prague heading north.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/tracker.h"
#include "support/test_env.h"

namespace car::test {

inline const cv::Size kFrameSize(640, 480);
inline const cv::Size kDepthSize(64, 48);
inline const GpsPosition kStart{14.42, 50.08};

using sys_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A tick whose confirmation is already true; ticks are 100 ms apart.
inline TickerData tick_at(std::uint64_t itick) {
    TickerData tick;
    tick.itick = itick;
    tick.steady_time = steady_time_ns(std::chrono::seconds(1000) + std::chrono::milliseconds(100) * static_cast<std::int64_t>(itick));
    tick.sys_time = sys_time(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(100) * static_cast<std::int64_t>(itick));
    std::promise<bool> confirmed;
    confirmed.set_value(true);
    tick.confirmed = confirmed.get_future().share();
    return tick;
}

// Writes a calibration file the way the calibration program does.
inline void write_calibration(const std::filesystem::path& path, const cv::Mat& camera_to_cam3d,
                              const cv::Mat& cam3d_to_camera) {
    cv::FileStorage storage(path.string(), cv::FileStorage::WRITE | cv::FileStorage::FORMAT_JSON);
    if (!camera_to_cam3d.empty()) storage << "camera_to_cam3d" << camera_to_cam3d;
    if (!cam3d_to_camera.empty()) storage << "cam3d_to_camera" << cam3d_to_camera;
}

inline cv::Mat scale_matrix(double s) { return (cv::Mat_<double>(3, 3) << s, 0, 0, 0, s, 0, 0, 0, 1); }

inline void write_offsets(const std::filesystem::path& path, double left, double right, double x, double y) {
    YAML::Node offsets;
    offsets["angle_offset_left"] = left;
    offsets["angle_offset_right"] = right;
    offsets["gps_offset_x"] = x;
    offsets["gps_offset_y"] = y;
    std::ofstream(path) << offsets << "\n";
}

// The "position" section on calibration and offset files of both sides
// written into dir: FL looks to the left (-120 to -60 degrees), FR to the
// right (60 to 120).
inline YAML::Node position_section(const TempDir& dir) {
    for (const std::string side : {"FL", "FR"}) {
        write_calibration(dir / ("calibration-" + side + ".json"), scale_matrix(0.1), scale_matrix(10.0));
        if (side == "FL") {
            write_offsets(dir / ("offsets-" + side + ".yaml"), -120.0, -60.0, 0.0, 0.0);
        } else {
            write_offsets(dir / ("offsets-" + side + ".yaml"), 60.0, 120.0, 0.0, 0.0);
        }
    }
    YAML::Node section = YAML::Load(R"(
average_car_distance_m: 4.0
min_confidence: 0.2
max_distance_m: 10.0
max_distance_for_speed_estimate_m_: 12.0
patrol_is_moving_speed_m_s: 2.0
max_speed_scale_conf_m_s: 20.0
min_range_pixels: 4
stereo_non_zero_conf: 100
bbox_dilution: 1
front_rear_threshold: 0.5
clustering_distance: 3.0
camera_width: 640
cam3d_width: 64
cam3d_height: 48
)");
    section["calibration_file"] = (dir / "calibration-@SIDE@.json").string();
    section["offset_file"] = (dir / "offsets-@SIDE@.yaml").string();
    return section;
}

// The "track" subsection for the test camera.
inline YAML::Node track_section() {
    return YAML::Load(R"(
min_detections: 3
min_plates: 2
max_number_of_plates_to_store: 20
min_plate_confidence: 0.5
orientation_padding: 10
width: 640
height: 480
vehicle_from_plate: false
v_padding: 10
p_padding: 4
crop_top: 0
crop_bottom: 0
max_evidence_images: 3
evidence_images_time_gap_ms: 200
max_position_observations: 4
position_observation_time_gap_ms: 100
context_quality_coef: 0.5
plate: {car_width: 40, car_height: 10, motorbike_width: 20, motorbike_height: 16, ratio: 4.0, weight: 1.0, quantile: 0.5}
average_car_length_m: 4.5
average_truck_length_m: 10.0
average_motorbike_length_m: 2.0
)");
}

// The "tracker" section: tracks end 300 ms after their last observation.
inline YAML::Node tracker_section() {
    YAML::Node section = YAML::Load(R"(
max_noupdate_gap_ms: 300
moving_speed_m_s: 100.0
min_iou: {car: 0.5, truck: 0.4, motorbike: 0.3}
model_path: "corners.tflite"
)");
    section["track"] = track_section();
    return section;
}

// A frame of the test camera: mid-grey with a bright band, its enhanced
// image computed already.
inline CameraEnhancerData frame_at(const TickerData& tick, RoofPosition position, double quality = 1.0,
                                   CameraMode mode = CameraMode::DAY) {
    CameraEnhancerData frame;
    frame.image = cv::Mat(kFrameSize, CV_8UC3, cv::Scalar(90, 100, 110));
    frame.image.rowRange(200, 280).setTo(cv::Scalar(220, 220, 220));
    frame.tick = tick;
    std::promise<cv::Mat> enhanced;
    enhanced.set_value(frame.image.clone());
    frame.beautified_image = enhanced.get_future().share();
    frame.meta = ImageMetadata{mode, position, quality};
    return frame;
}

// A time window of one frame before and one after the tick's own frame
// (their ticks numbered 1000 + itick * 10 − 1 and + 1, to tell them apart).
inline CameraTimeWindowData window_at(const TickerData& tick, RoofPosition position, double quality = 1.0) {
    CameraTimeWindowData window;
    window.tick = tick;
    window.current = frame_at(tick, position, quality);
    TickerData before = tick;
    before.itick = 1000 + tick.itick * 10 - 1;
    TickerData after = tick;
    after.itick = 1000 + tick.itick * 10 + 1;
    window.before = {frame_at(before, position, quality)};
    window.after = {frame_at(after, position, quality)};
    return window;
}

// A depth frame at a constant range (millimetres).
inline Cam3dData depth_at(const TickerData& tick, RoofPosition position, std::uint16_t range_mm = 5000) {
    const cv::Mat range(kDepthSize, CV_16UC1, cv::Scalar(range_mm));
    return {position, range, range.clone(), range.clone(), tick};
}

// One scripted tick of one side: what the detector and plate reader found,
// and where the patrol car was.
struct SceneTick {
    std::vector<RawDetection> detections;
    // One entry per plate detection, in detection order.
    std::vector<std::optional<reading_t>> readings;
    std::optional<GpsPosition> patrol_position = kStart;
    double heading_rad = 0.0;
    double velocity = 0.0;
    double quality = 1.0;
    std::uint16_t range_mm = 5000;
    bool empty_depth = false;
};

inline RawDetection vehicle(const box& bbox, DetectionType type = DetectionType::car_rear, float confidence = 0.9f,
                            float type_confidence = 0.8f) {
    return {bbox, confidence, type_confidence, type};
}

inline RawDetection plate(const box& bbox, float confidence = 0.7f) {
    return {bbox, confidence, 0.f, DetectionType::plate};
}

// The joined records of tick itick for a tracker of position.
inline Tracker::InputTuple input_at(std::uint64_t itick, RoofPosition position, const SceneTick& scene) {
    const TickerData tick = tick_at(itick);
    GpsData gps;
    gps.tick = tick;
    gps.position = scene.patrol_position;
    gps.heading = scene.heading_rad;
    gps.velocity = scene.velocity;
    gps.confidence = scene.patrol_position ? 0.9 : 0.0;
    DriveData drive;
    drive.tick = tick;
    SegmentData segment;
    segment.tick = tick;
    segment.confidence = 0.8;
    Cam3dData depth = depth_at(tick, position, scene.range_mm);
    if (scene.empty_depth) depth.range = cv::Mat();
    return {window_at(tick, position, scene.quality),
            depth,
            OcrData{scene.readings, tick},
            DetectorData{position, scene.detections, tick},
            gps,
            drive,
            segment,
            FpsMonitorData{tick, 10.0}};
}

// A vehicle observation for a track, built as the tracker builds it.
inline VehicleFrameData observation_at(std::uint64_t itick, const RawDetection& detection,
                                       RoofPosition position = RoofPosition::FRONT_LEFT,
                                       std::optional<GpsPosition> patrol_position = kStart, double quality = 1.0) {
    const TickerData tick = tick_at(itick);
    VehicleFrameData frame;
    frame.vehicle_detection = detection;
    frame.camera_window = window_at(tick, position, quality);
    frame.drive_data.tick = tick;
    frame.patrol_segment_data.tick = tick;
    frame.patrol_segment_data.confidence = 0.8;
    frame.fps_data = {tick, 10.0};
    GpsData gps;
    gps.tick = tick;
    gps.position = patrol_position;
    gps.confidence = patrol_position ? 0.9 : 0.0;
    frame.position_input_data = {gps, depth_at(tick, position), detection.bbox, std::nullopt, 0.8, tick};
    frame.pixels_inside_cam3d = detection.bbox.volume();
    return frame;
}

inline PlateDetection reading(const box& bbox, const std::string& text, float confidence, double quality = 0.5) {
    return {bbox, 0.7f, text, confidence, quality};
}

}  // namespace car::test
