#pragma once
// The camera-mode record: the camera mode that applies to one tick.
//
// The switch node produces one SwitchesData for every tick it receives,
// confirmed or not; behind a confirmable edge (judged by `tick.confirmed`)
// only those of confirmed ticks remain. A value, copied freely between threads.
//
// JSON form: {"camera_mode": "day" | "night", "tick": the tick's JSON form};
// writing waits for the tick's decision, reading needs both keys and a known
// mode text.
//
// SwitchesBase is the body of the switch node: for every raw tick it returns
// the camera mode that applies to it. The live switch (Switches) holds the
// mode that the control unit sets; the replay (SwitchesReplay) reads the
// recorded one. on_switches is called with every record produced, from the
// switch node's workers (concurrently in live operation).

#include <cstddef>
#include <functional>

#include "car/swappable_callback.h"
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

void to_json(nlohmann::json& j, const SwitchesData& switches);
void from_json(const nlohmann::json& j, SwitchesData& switches);

using switches_data_fn_t = std::function<void(const SwitchesData&)>;

class SwitchesBase {
public:
    SwitchesBase() = default;
    SwitchesBase(const SwitchesBase&) = delete;
    SwitchesBase& operator=(const SwitchesBase&) = delete;

    virtual SwitchesData operator()(const TickerData& tick) = 0;
    // Sets the mode of the ticks handled from now on (live); ignored in replay.
    virtual void change_camera_mode(CameraMode mode) = 0;
    // Concurrency limit of the switch node (0: unlimited).
    virtual std::size_t concurrency() const = 0;
    virtual ~SwitchesBase() = default;

    SwappableCallback<void(const SwitchesData&)> on_switches;
};

}  // namespace car
