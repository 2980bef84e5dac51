#pragma once
// The replayed camera-mode switch: each tick gets the next mode recorded in
// the replay folder's "switches.jsonl" (read with the same "skip_tick" as the
// ticks, so that they line up; nothing compares the recorded tick with the
// given one, but its times must be usable and its steady time after the line
// before's, as in the ticks' file). change_camera_mode does nothing: the
// recorded modes apply. The switch node is serial, so the records are read in
// tick order; reading past the end or a malformed line raises in the switch
// node.

#include <filesystem>

#include "car/jsonl_replay.h"
#include "car/switches_base.h"
#include "logger.h"

namespace car {

class SwitchesReplay : public SwitchesBase, public JsonlReplay<SwitchesData> {
public:
    // Section "replay" → "switches": "skip_tick" (required).
    SwitchesReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                   const std::filesystem::path& file_name);

    SwitchesData operator()(const TickerData& tick) override;
    void change_camera_mode(CameraMode) override {}
    std::size_t concurrency() const override { return 1; }

private:
    Logger logger_;
};

}  // namespace car
