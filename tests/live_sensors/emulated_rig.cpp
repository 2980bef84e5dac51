/*
 * Builds JSON descriptions of emulated area and depth cameras, publishes them as one list under
 * the rig's temporary root folder, and reads back the journal kept there for a named camera. The
 * two YAML builders do not touch the folder; they only supply configuration values. Each
 * publication replaces the whole device list, so a test passes every camera that should exist at
 * that moment.
 */
#include "emulated_rig.h"

#include <fstream>

#include "camera/camera_emulation.h"

namespace car::test {

nlohmann::json EmulatedRig::area(const std::string& name, std::vector<int> rgb, int width, int height,
                                 nlohmann::json extra) {
    nlohmann::json d{{"user_defined_name", name},
                     {"kind", "area"},
                     {"pattern", {{"type", "solid"}, {"rgb", rgb}, {"width", width}, {"height", height}}}};
    // update() replaces keys that already exist, so `extra` can override a default as well as add
    // a field such as a serial number. A nested object is replaced whole, not merged.
    d.update(extra);
    return d;
}

nlohmann::json EmulatedRig::depth(const std::string& name, int range, double scale, nlohmann::json extra) {
    nlohmann::json d{{"user_defined_name", name},
                     {"kind", "depth"},
                     {"width", 8},
                     {"height", 6},
                     {"coordinate_scale", scale},
                     {"frames", {{{"range", range}, {"intensity", 300}, {"confidence", 65535}}}}};
    d.update(extra);
    return d;
}

void EmulatedRig::describe(const std::vector<nlohmann::json>& devices) const {
    const auto file = root_.path() / camera_emulation::description_file_name;
    const auto tmp = root_.path() / "emulated_cameras.json~";
    std::ofstream(tmp) << nlohmann::json{{"devices", devices}}.dump(2);
    // The unnamed stream is closed at the end of the statement before, so the text is complete
    // when the file takes its final name. A reader in another thread sees the old list or the new
    // one, not half of one.
    std::filesystem::rename(tmp, file);
}

std::vector<std::string> EmulatedRig::journal(const std::string& name) const {
    const auto path = camera_emulation::journal_path(root_.path(), name);
    if (!std::filesystem::exists(path)) return {};
    return read_lines(path);
}

YAML::Node registry_config(int camera_timeout_ms, int max_failures) {
    YAML::Node c;
    c["camera_timeout_ms"] = camera_timeout_ms;
    c["max_failures"] = max_failures;
    return c;
}

YAML::Node camera_config() {
    return YAML::Load(R"(
retrieve_timeout_ms: 300
max_failures: 2
timeout_ms: 2000
n_initial_triggers: 2
max_num_buffer: 5
default_mode: day
width: 16
height: 12
rotate: {FL: 0, FC: 0, FR: 0}
modes:
  day:
    brightness_target_value: 90
    exposure_time_min: 100
    exposure_time_max: 35000.5
    gain_lower_limit: 3.9
    gain_upper_limit: 200
    white_balance: {mode: manual, red: 1.5, green: 1, blue: 2.25}
    gamma: 0.5
    saturation: 1.25
    black_level: 32.7
  night:
    brightness_target_value: 120
    exposure_time_min: 200
    exposure_time_max: 60000
    gain_lower_limit: 0
    gain_upper_limit: 500
    white_balance: {mode: auto, red: 1, green: 1, blue: 1}
    gamma: 0
    saturation: 1
    black_level: 0
)");
}

}  // namespace car::test
