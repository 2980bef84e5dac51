#pragma once
// The live camera-mode switch: every tick gets the mode held at the moment the
// switch node handles it. The control unit client changes it from its day and
// night decision (change_camera_mode, any thread); the change applies from the
// next tick handled. The switch node runs with unlimited concurrency.

#include <atomic>

#include "car/switches_base.h"
#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class Switches : public SwitchesBase {
public:
    // Section "switches": "default_camera_mode", "day" or "night" (required;
    // another text raises std::out_of_range).
    explicit Switches(const YAML::Node& config);

    SwitchesData operator()(const TickerData& tick) override;
    void change_camera_mode(CameraMode mode) override;
    std::size_t concurrency() const override { return 0; }

private:
    Logger logger_;
    std::atomic<CameraMode> camera_mode_;
};

}  // namespace car
