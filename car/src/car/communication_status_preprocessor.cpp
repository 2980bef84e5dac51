/*
 * Keeps the newest GPS, segment and drive samples, each with its own tick, in one shared `data_`;
 * each `store_` overload then tells its caller whether a status is due, which is when `interval_`
 * has passed since `last_sent_tick_` or the drive state has changed.
 */
#include "car/communication_status_preprocessor.h"

#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "car/config_value.h"

#include <fmt/format.h>

namespace car {

CommunicationStatusPreprocessor::CommunicationStatusPreprocessor(const YAML::Node& config)
    : logger_("CommunicationStatusPreprocessor"),
      interval_(ms_setting("CommunicationStatusPreprocessor", config, "status_interval_ms", 1)) {}

bool CommunicationStatusPreprocessor::interval_passed_(const TickerData& tick) const {
    return tick.steady_time >= last_sent_tick_ + interval_;
}

bool CommunicationStatusPreprocessor::store_(const std::tuple<TickerData, GpsData>& in) {
    data_.gps_tick = std::get<0>(in);
    data_.gps = std::get<1>(in);
    return interval_passed_(std::get<0>(in));
}

bool CommunicationStatusPreprocessor::store_(const std::tuple<TickerData, SegmentData>& in) {
    data_.segment_tick = std::get<0>(in);
    data_.segment = std::get<1>(in);
    return interval_passed_(std::get<0>(in));
}

bool CommunicationStatusPreprocessor::store_(const std::tuple<TickerData, DriveData>& in) {
    const auto& drive_data = std::get<1>(in);
    // Must be worked out before `data_.drive_data` is overwritten below, or old and new would be
    // equal. The first sample counts as a change.
    const bool state_changed = !data_.drive_data || data_.drive_data->state != drive_data.state;
    data_.route_tick = std::get<0>(in);
    data_.drive_data = drive_data;
    return interval_passed_(std::get<0>(in)) || state_changed;
}

}  // namespace car
