/*
 * Converts SwitchesData to and from JSON, with both keys required when reading.
 */
#include "car/switches_base.h"

#include <nlohmann/json.hpp>

#include "data_types.h"

namespace car {

void to_json(nlohmann::json& j, const SwitchesData& switches) {
    j = nlohmann::json{{"camera_mode", switches.camera_mode}, {"tick", switches.tick}};
}

void from_json(const nlohmann::json& j, SwitchesData& switches) {
    // Filled separately, so a failed read leaves the target unchanged.
    SwitchesData read;
    j.at("camera_mode").get_to(read.camera_mode);
    j.at("tick").get_to(read.tick);
    switches = std::move(read);
}

}  // namespace car
