#include "car/switches_replay.h"

#include <yaml-cpp/yaml.h>

#include "data_types.h"

namespace car {

SwitchesReplay::SwitchesReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                               const std::filesystem::path& file_name)
    : JsonlReplay<SwitchesData>(config, replay_dir, file_name), logger_("SwitchesReplay") {}

SwitchesData SwitchesReplay::operator()(const TickerData& tick) {
    auto switches = JsonlReplay<SwitchesData>::operator()();
    // The modes were recorded tick by tick: their ticks are ordered as the
    // ticks' own file is, though the replayed tick replaces the recorded one.
    check_order_("tick.steady_time", switches.tick.steady_time);
    switches.tick = tick;
    on_switches(switches);
    return switches;
}

}  // namespace car
