#include "car/gps_replay.h"

namespace car {

GpsReplay::GpsReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                     const std::filesystem::path& file_name)
    : JsonlReplay<GpsData>(config, replay_dir, file_name), device_info_exported_(false) {}

void GpsReplay::operator()(const TickerData& tick, GatewayType& gateway) {
    GpsData reading = JsonlReplay<GpsData>::operator()();
    // The receiver hands each reading on once: a recorded reading arrived
    // after the one before it.
    check_order_("steady_time", reading.steady_time);
    reading.tick = tick;
    on_gps_data(reading);
    if (!device_info_exported_) {
        on_gps_info_ready(mock_gps_info());
        device_info_exported_ = true;
    }
    reading.raw = GpsRawData{};
    gateway.try_put(reading);
}

}  // namespace car
