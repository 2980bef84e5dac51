/*
 * Saves camera images that show a truck as JPEG files, spaced out in time and travelled distance.
 * Each call checks the shared limits first, then handles the left and the right side separately,
 * each with its own last position and timestamp. impl_ picks the truck type, writes the file and
 * raises the counter that both sides share.
 */
#include "car/data_collector.h"
#include "car/config_value.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/camera_enhancer.h"
#include "car/detector.h"
#include "car/gps_base.h"
#include "cv_utils.h"
#include "misc.h"

namespace car {

DataCollector::DataCollector(const YAML::Node& config, std::filesystem::path output_dir, std::string id)
    : use_(config["use"].as<bool>()),
      output_dir_(std::move(output_dir)),
      id_(std::move(id)),
      max_images_(int_setting_in_range("DataCollector", config, "max_images", 0)),
      min_gap_ms_(int_setting_in_range("DataCollector", config, "min_time_s", 0, static_cast<int>(MAX_SETTING_S))),
      min_distance_m_(m_setting("DataCollector", config, "min_distance_m")) {
    std::filesystem::create_directories(output_dir_);
}

int DataCollector::operator()(const InputTuple& in) {
    const auto& [left_frame, left_detections, right_frame, right_detections, gps] = in;
    if (!use_ || !gps.position || collected_ >= max_images_) return 0;
    // The left frame's time serves both sides, so the right side's gap is measured on the same
    // clock.
    const std::chrono::steady_clock::time_point now{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(left_frame.tick.steady_time.time_since_epoch())};
    const GpsPosition position = *gps.position;
    // impl_ stands last so that no file is written before the time and distance tests pass. Both
    // tests are strict: with a minimum of 5 m, exactly 5 m is not enough. The state below changes
    // only after a successful write, so a frame without a truck or a failed write leaves this side
    // ready for the next frame.
    if (now - last_left_timestamp_ > min_gap_ms_ && distance(position, last_left_position_) > min_distance_m_ &&
        impl_(left_frame, left_detections, RoofPosition::FRONT_LEFT)) {
        last_left_position_ = position;
        last_left_timestamp_ = now;
    }
    if (now - last_right_timestamp_ > min_gap_ms_ && distance(position, last_right_position_) > min_distance_m_ &&
        impl_(right_frame, right_detections, RoofPosition::FRONT_RIGHT)) {
        last_right_position_ = position;
        last_right_timestamp_ = now;
    }
    return 0;
}

bool DataCollector::impl_(const CameraEnhancerData& frame, const DetectorData& detections, RoofPosition position) {
    const auto has = [&](DetectionType type) {
        return std::any_of(detections.detections.begin(), detections.detections.end(),
                           [&](const RawDetection& d) { return d.type == type; });
    };
    DetectionType type;
    // A rear view wins when both truck types are present, and the file name carries only the
    // chosen one.
    if (has(DetectionType::truck_rear)) {
        type = DetectionType::truck_rear;
    } else if (has(DetectionType::truck_front)) {
        type = DetectionType::truck_front;
    } else {
        return false;
    }
    const std::filesystem::path path =
        output_dir_ / fmt::format("{}_{}_{}_{}_{}.jpg", id_, RoofPosition_str_bimap.left.at(position),
                                  CameraMode_str_bimap.left.at(frame.meta.camera_mode),
                                  DetectionType_str_bimap.left.at(type),
                                  to_iso_local_tz<std::chrono::milliseconds>(frame.tick.sys_time));
    try {
        if (!cv_imwrite(path, frame.image)) {
            logger_.error("Cannot write truck image `{}`.", path.string());
            return false;
        }
    } catch (const std::exception& e) {
        logger_.error("Cannot write truck image `{}`: {}", path.string(), std::string(e.what()));
        return false;
    }
    ++collected_;
    return true;
}

}  // namespace car
