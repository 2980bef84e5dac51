#include "car/ram_manager.h"
#include "car/config_value.h"

#include <malloc.h>

#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace car {

RAMManager::RAMManager(const YAML::Node& config)
    : logger_("RAMManager"),
      tick_frequency_(config["tick_frequency"].as<std::int64_t>()),
      pad_b_(config["pad_b"].as<std::int64_t>()) {
    // A frequency of zero would reach the modulo of every tick.
    if (tick_frequency_ < 1) {
        throw ConfigValueError(
            fmt::format("[RAMManager] The key `tick_frequency` must be at least 1 (got {}).", tick_frequency_));
    }
    if (pad_b_ < 0) {
        throw ConfigValueError(fmt::format("[RAMManager] The key `pad_b` must not be negative (got {}).", pad_b_));
    }
}

int RAMManager::operator()(const TickerData& tick) {
    if (tick.itick % static_cast<std::uint64_t>(tick_frequency_) == 0) {
        return malloc_trim(static_cast<std::size_t>(pad_b_));
    }
    return 0;
}

}  // namespace car
