#pragma once
// A camera root folder ("pylon-root") with emulated roof cameras for the live
// sensor tests: the description file, the parameter journals and the
// configuration sections the live modules read.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "support/test_env.h"

namespace car::test {

class EmulatedRig {
public:
    // An area camera with a solid colour pattern of width x height.
    static nlohmann::json area(const std::string& name, std::vector<int> rgb = {255, 0, 0}, int width = 16,
                               int height = 12, nlohmann::json extra = nlohmann::json::object());
    // A depth camera with constant components.
    static nlohmann::json depth(const std::string& name, int range = 1000, double scale = 0.25,
                                nlohmann::json extra = nlohmann::json::object());

    // Writes the description file.
    void describe(const std::vector<nlohmann::json>& devices) const;
    std::vector<std::string> journal(const std::string& name) const;
    const std::filesystem::path& root() const { return root_.path(); }

private:
    TempDir root_;
};

YAML::Node registry_config(int camera_timeout_ms = 10, int max_failures = 0);
// A "camera" section with a day and a night parameter set.
YAML::Node camera_config();

}  // namespace car::test
