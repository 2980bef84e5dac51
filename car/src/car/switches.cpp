#include "car/switches.h"

#include <yaml-cpp/yaml.h>

namespace car {

Switches::Switches(const YAML::Node& config)
    : logger_("Switches"),
      camera_mode_(CameraMode_str_bimap.right.at(config["default_camera_mode"].as<std::string>())) {}

SwitchesData Switches::operator()(const TickerData& tick) {
    SwitchesData switches{tick, camera_mode_.load()};
    on_switches(switches);
    return switches;
}

void Switches::change_camera_mode(CameraMode mode) { camera_mode_.store(mode); }

}  // namespace car
