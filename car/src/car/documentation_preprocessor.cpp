/*
 * Decides which ticks become documentation records and numbers them. A tick passes while a drive
 * of the documentation type is being driven, once the interval is over and is_far_enough of
 * DistanceFilter agrees; process then stores what the next call measures against.
 */
#include "car/documentation_preprocessor.h"

#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "misc.h"

namespace car {

DocumentationPreprocessor::DocumentationPreprocessor(const YAML::Node& config, std::string record_dir_pattern)
    : DistanceFilter(config["distance_filter"]),
      interval_(ms_setting("DocumentationPreprocessor", config, "interval_ms", 0)),
      patrol_car_id_(config["patrol_car_id"].as<std::string>()),
      record_dir_pattern_(std::move(record_dir_pattern)) {}

std::optional<DocumentationPreprocessorData> DocumentationPreprocessor::process(const Input& in) {
    const auto& [tick, camera_left, camera_center, camera_right, gps, segment, drive_data] = in;
    const auto& reported = drive_data.reported_drive;
    if (drive_data.state != DriveDataState::Driving || !reported ||
        !reported->drive_types.contains(DriveType::Documentation)) {
        return std::nullopt;
    }
    if (tick.steady_time < last_tick_ + interval_) return std::nullopt;
    if (!is_far_enough(tick.steady_time, gps)) return std::nullopt;

    // These change only for an accepted tick, so time and distance count from the last record and
    // not from the last tick seen.
    last_tick_ = tick.steady_time;
    last_position_ = gps.position;
    // The folder is named at the first accepted tick of a drive and kept until the drive id
    // changes.
    if (!last_drive_id_ || *last_drive_id_ != reported->drive_id) {
        record_dir_ = generate_record_dir();
        last_drive_id_ = reported->drive_id;
    }
    return DocumentationPreprocessorData{itick_++, tick,    camera_left, camera_center, camera_right,
                                         gps,      segment, drive_data,  record_dir_};
}

std::filesystem::path DocumentationPreprocessor::generate_record_dir() const {
    return filename_pattern(record_dir_pattern_, patrol_car_id_, std::chrono::system_clock::now());
}

}  // namespace car
