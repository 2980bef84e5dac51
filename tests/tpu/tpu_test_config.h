#pragma once
// Configuration sections and model files shared by the accelerator tests.

#include <fstream>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "support/test_env.h"

namespace car::test {

inline YAML::Node tpu_section(std::optional<int> timeout_ms, std::optional<int> max_units,
                              std::optional<bool> allow_one) {
    YAML::Node section(YAML::NodeType::Map);
    if (timeout_ms) section["inference_timeout_ms"] = *timeout_ms;
    if (max_units) section["max_units_used"] = *max_units;
    if (allow_one) section["allow_one_tpu"] = *allow_one;
    return section;
}

// A model file the inference layer can read (its content is the backend's business).
inline std::string model_file(const TempDir& dir, const std::string& name) {
    const auto path = dir / name;
    std::ofstream(path) << "model " << name;
    return path.string();
}

}  // namespace car::test
