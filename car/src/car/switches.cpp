/*
 * Attaches the current camera mode to each tick and passes the result to on_switches;
 * change_camera_mode affects later ticks.
 */
#include "car/switches.h"

#include <yaml-cpp/yaml.h>

#include "car/config_value.h"

namespace car {

Switches::Switches(const YAML::Node& config)
    : logger_("Switches"),
      camera_mode_(enum_setting("Switches", config, "default_camera_mode", CameraMode_str_bimap)) {}

SwitchesData Switches::operator()(const TickerData& tick) {
    // Loaded once, so on_switches receives the mode read for this tick.
    SwitchesData switches{tick, camera_mode_.load()};
    on_switches(switches);
    return switches;
}

void Switches::change_camera_mode(CameraMode mode) { camera_mode_.store(mode); }

}  // namespace car
