/*
 * Thins the incoming ticks by time and distance and gives those that pass a running number and the
 * record directory. The directory is generated once, at construction, so everything from one
 * instance, acceleration data included, carries the same one.
 */
#include "car/tessaro_preprocessor.h"

#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "misc.h"

namespace car {

// generate_record_dir() reads the car id and the pattern, so both members must be declared ahead
// of `record_dir_`.
TessaroPreprocessor::TessaroPreprocessor(const YAML::Node& config, std::string record_dir_pattern)
    : DistanceFilter(config["distance_filter"]),
      logger_("TessaroPreprocessor"),
      interval_(ms_setting("TessaroPreprocessor", config, "interval_ms", 0)),
      patrol_car_id_(config["patrol_car_id"].as<std::string>()),
      record_dir_pattern_(std::move(record_dir_pattern)),
      record_dir_(generate_record_dir()) {}

std::optional<TessaroPreprocessorData> TessaroPreprocessor::process(const Input& in) {
    const auto& [tick, camera_left, camera_center, camera_right, gps, drive_data] = in;
    if (tick.steady_time < last_tick_ + interval_) return std::nullopt;
    if (!is_far_enough(tick.steady_time, gps)) return std::nullopt;
    // Moved only for a tick that passes both tests, so the interval counts from the last accepted
    // tick.
    last_tick_ = tick.steady_time;
    last_position_ = gps.position;
    return TessaroPreprocessorData{itick_++, tick, camera_left, camera_center, camera_right, gps, record_dir_};
}

TessaroPreprocessorAccelerationData TessaroPreprocessor::operator()(const AccelerationData& in) const {
    return {in, record_dir_};
}

std::filesystem::path TessaroPreprocessor::generate_record_dir() const {
    return filename_pattern(record_dir_pattern_, patrol_car_id_, std::chrono::system_clock::now());
}

}  // namespace car
