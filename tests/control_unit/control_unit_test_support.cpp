/*
 * Gives the control unit tests a clock they steer, a ready configuration and matching tick inputs.
 * The clock functions handed to a unit and the test's own handle share one state under a mutex, so
 * a sleep on another thread moves the time the test reads. A setup writes its sun table into a
 * temporary folder and yields the parameters for a unit; the test then feeds it records built from
 * one tick and polls until no request is in flight. That polling uses the real steady clock, since
 * the steered one may stand still.
 */
#include "control_unit_test_support.h"

#include <thread>

#include "car/camera_enhancer.h"
#include "support/control_unit_peer.h"
#include "support/loopback.h"

namespace car::test {

// The mutex guards all other members. The state is held through a shared pointer, so the functions
// given to a unit stay valid even after the ManualClock is gone.
struct ManualClock::State {
    mutable std::mutex mutex;
    std::condition_variable released;
    // Starts far from the epoch, so times somewhat before it are still positive.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    bool held = false;
    std::size_t sleepers = 0;
    std::vector<std::chrono::nanoseconds> sleeps;
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

ControlUnitClock ManualClock::clock() const {
    ControlUnitClock clock;
    clock.now = [state = state_] {
        const std::lock_guard lock(state->mutex);
        return state->now;
    };
    // The duration is recorded before the wait and added to the time after it, so a held sleep is
    // already visible in sleeps() while now() has not moved. Sleeps add up even when they overlap:
    // two of 5 s move the clock by 10 s.
    clock.sleep_for = [state = state_](std::chrono::nanoseconds d) {
        std::unique_lock lock(state->mutex);
        state->sleeps.push_back(d);
        ++state->sleepers;
        // Waiting gives up the mutex, so the test can still read or advance the clock while a
        // sleep is held.
        state->released.wait(lock, [&] { return !state->held; });
        --state->sleepers;
        state->now += d;
    };
    return clock;
}

std::chrono::steady_clock::time_point ManualClock::now() const {
    const std::lock_guard lock(state_->mutex);
    return state_->now;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    const std::lock_guard lock(state_->mutex);
    state_->now += d;
}

void ManualClock::hold_sleeps() {
    const std::lock_guard lock(state_->mutex);
    state_->held = true;
}

void ManualClock::release_sleeps() {
    {
        // The flag changes under the mutex; otherwise a sleeper between its check and its wait
        // could miss the notification.
        const std::lock_guard lock(state_->mutex);
        state_->held = false;
    }
    state_->released.notify_all();
}

std::vector<std::chrono::nanoseconds> ManualClock::sleeps() const {
    const std::lock_guard lock(state_->mutex);
    return state_->sleeps;
}

std::size_t ManualClock::sleepers() const {
    const std::lock_guard lock(state_->mutex);
    return state_->sleepers;
}

UnitSetup::UnitSetup(std::uint16_t port) {
    trust_test_authority_by_default();
    config["process_gap_s"] = 1;
    config["day_mode_after_sunrise_min"] = 30;
    config["night_mode_before_sunset_min"] = 30;
    config["host"] = "localhost";
    config["port"] = static_cast<int>(port);
    config["tcp_socket_timeout_ms"] = 10000;
    config["next_attempt_after_success_s"] = 0;
    config["next_attempt_after_fail_s"] = 0;
    config["start_beating_after_s"] = 3600;
    config["heartbeat_loop_sleep_time_s"] = 10;
    config["shutdown_countdown_min"] = 10;
    config["sunrise_set_path"] = "sun/table.jsonl";
    system_config["ir_light_level"] = 70;
    // The subfolder has to exist before the table is written into it.
    std::filesystem::create_directories(resources / "sun");
    write_sun_table(resources / "sun/table.jsonl", 366);
}

// Copies of a YAML node share their content, so change the settings before building a unit from
// the result.
ControlUnit::ControlUnitParams UnitSetup::params(bool is_replay) const {
    return {config, system_config, resources.path(), is_replay};
}

std::uint16_t closed_port() { return static_cast<std::uint16_t>(free_loopback_port()); }

std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> noon(std::chrono::nanoseconds offset) {
    using namespace std::chrono;
    // 2024-03-10 is day 69 of 2024.
    return time_point<system_clock, nanoseconds>(sys_days(year(2024) / March / 10) + hours(12) + offset);
}

TickerData tick_at(std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> sys_time,
                   std::chrono::steady_clock::time_point steady_time, std::uint64_t itick) {
    TickerData tick;
    tick.sys_time = sys_time;
    tick.steady_time = steady_time;
    tick.itick = itick;
    // The confirmation is already answered with true, so waiting on it returns at once. The shared
    // future keeps the answer after this local promise is destroyed.
    std::promise<bool> confirmed;
    confirmed.set_value(true);
    tick.confirmed = confirmed.get_future().share();
    return tick;
}

ControlUnit::Input unit_input(const TickerData& tick, DriveDataState state) {
    CameraEnhancerData frame;
    frame.tick = tick;
    DriveData drive;
    drive.tick = tick;
    drive.state = state;
    // The order is front left, front centre, front right, drive.
    return {frame, frame, frame, drive};
}

bool wait_idle(const ControlUnit& unit) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (unit.requests_in_flight() != 0) {
        // Checked only while requests remain, so a unit that is already idle gives true without
        // sleeping.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace car::test
