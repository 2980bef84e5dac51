#pragma once
// Shared pieces of the control unit tests: a clock that moves only when told
// (its sleeps move it, and can be held), the client's sections against a
// loopback unit, the tuple of one tick, and a wait until no request is in
// flight.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "car/camera_enhancer.h"
#include "car/control_unit.h"
#include "car/drive_data.h"
#include "support/test_env.h"

namespace car::test {

class ManualClock {
public:
    ManualClock();

    // The clock for the client; copies share this clock.
    ControlUnitClock clock() const;

    std::chrono::steady_clock::time_point now() const;
    void advance(std::chrono::nanoseconds d);

    // Sleeps advance the clock by their duration and return at once, unless
    // held: then they wait until released.
    void hold_sleeps();
    void release_sleeps();
    std::vector<std::chrono::nanoseconds> sleeps() const;
    std::size_t sleepers() const;  // sleeps waiting now

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The client's general and per-vehicle sections and its resources folder
// with a table of 366 days (06:00 to 18:00 UTC): unit at localhost:`port`,
// process gap 1 s, day from 30 min after sunrise to 30 min before sunset,
// both waits 0 s, first heartbeat after an hour, IR light level 70.
struct UnitSetup {
    explicit UnitSetup(std::uint16_t port);

    ControlUnit::ControlUnitParams params(bool is_replay = false) const;

    TempDir resources;
    YAML::Node config;
    YAML::Node system_config;
};

// The unit's port on loopback where nothing listens.
std::uint16_t closed_port();

// 2024-03-10T12:00:00Z (day) plus an offset.
std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> noon(
    std::chrono::nanoseconds offset = std::chrono::nanoseconds(0));

TickerData tick_at(std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> sys_time,
                   std::chrono::steady_clock::time_point steady_time, std::uint64_t itick);

// The four records of one tick, all with `tick`.
ControlUnit::Input unit_input(const TickerData& tick, DriveDataState state = DriveDataState::NoScheduledDrive);

// Waits until the unit has no request in flight; false after 10 s.
bool wait_idle(const ControlUnit& unit);

}  // namespace car::test
