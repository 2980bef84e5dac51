#pragma once
// Configuration sections, ticks and model outputs shared by the detection tests.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "car/ticker_base.h"
#include "nuvex/tensor.h"
#include "support/test_env.h"

namespace car::test {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline const std::vector<std::string> kThreeTpus = {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"};

inline YAML::Node registry_section(int timeout_ms = 5000) {
    YAML::Node section;
    section["inference_timeout_ms"] = timeout_ms;
    section["max_units_used"] = 3;
    return section;
}

// A tick whose confirmation is already true.
inline TickerData confirmed_tick(std::uint64_t itick) {
    TickerData tick;
    tick.itick = itick;
    tick.steady_time = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>(
        std::chrono::milliseconds(100 * static_cast<std::int64_t>(itick)));
    tick.sys_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(
        std::chrono::milliseconds(100 * static_cast<std::int64_t>(itick)));
    std::promise<bool> confirmed;
    confirmed.set_value(true);
    tick.confirmed = confirmed.get_future().share();
    return tick;
}

// A model file the scripted backend can load; returns its full path.
inline std::string write_model(const TempDir& dir, const std::string& name) {
    std::ofstream(dir / name) << "model " << name;
    return (dir / name).string();
}

inline nuvex::tensor float_tensor(const std::vector<float>& values) {
    return nuvex::tensor(values, {1, static_cast<std::int64_t>(values.size())});
}

}  // namespace car::test
