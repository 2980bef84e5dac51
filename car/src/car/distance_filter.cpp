#include "car/distance_filter.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"

namespace car {

namespace {
constexpr double STANDING_SPEED_M_S = 0.1;
}  // namespace

namespace {
double distance_filter_target(const YAML::Node& config) {
    const auto value = config["distance_target_m"].as<double>();
    // The time an image is due divides the target by the speed.
    if (!(value > 0.0))
        throw ConfigValueError(
            fmt::format("[DistanceFilter] The key `distance_target_m` must be greater than 0, got {}.", value));
    return check_setting_in_range("DistanceFilter", "distance_target_m", value, 0.0, MAX_SETTING_M);
}
}  // namespace

DistanceFilter::DistanceFilter(const YAML::Node& config)
    : distance_target_m_(distance_filter_target(config)),
      distance_lower_bound_m_(m_setting("DistanceFilter", config, "distance_lower_bound_m")),
      distance_upper_bound_m_(m_setting("DistanceFilter", config, "distance_upper_bound_m")) {
    // Between the bounds the target decides; a lower bound above the upper one
    // would take every image at once or none.
    if (!(distance_lower_bound_m_ <= distance_upper_bound_m_))
        throw ConfigValueError(fmt::format(
            "[DistanceFilter] The key `distance_lower_bound_m` ({}) must not be above `distance_upper_bound_m` ({}).",
            distance_lower_bound_m_, distance_upper_bound_m_));
}

bool DistanceFilter::is_far_enough(std::chrono::steady_clock::time_point tick, const GpsData& gps) const {
    const double v = gps.velocity;
    if (gps.position && last_position_) {
        const double d = distance(*gps.position, *last_position_);
        if (d < distance_lower_bound_m_) return false;
        if (d >= distance_upper_bound_m_) return true;
    }
    // Written so that a speed that is not a number is standing still too.
    if (!(v > STANDING_SPEED_M_S)) return false;
    const double delay_ms = distance_target_m_ / v * 1000.0;
    // A delay beyond any clock's range is never reached.
    if (!(delay_ms < 1e15)) return false;
    const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(std::trunc(delay_ms)));
    return last_tick_ + delay <= tick;
}

}  // namespace car
