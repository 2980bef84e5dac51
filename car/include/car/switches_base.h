#pragma once
// The camera-mode record: the camera mode that applies to one tick.
//
// The switch node produces one SwitchesData for every tick it receives,
// confirmed or not; behind a confirmable edge (judged by `tick.confirmed`)
// only those of confirmed ticks remain. A value, copied freely between threads.

#include "car/ticker_base.h"

namespace car {

// Day or night mode of the cameras; its values and text forms are defined
// with the shared enumerations.
enum class CameraMode : int;

struct SwitchesData {
    TickerData tick;
    CameraMode camera_mode{};

    friend bool operator==(const SwitchesData&, const SwitchesData&) = default;
};

}  // namespace car
