#pragma once
// The per-tick rendezvous between the live tick source and the live sensors.
//
// One instance per run, shared by the Ticker, the camera and depth-camera
// grabbers and the receiver. Each sensor registers its name while it is
// constructed (before the tick source starts) and confirms every emitted tick
// exactly once, true when it holds its data for the tick, false when it
// failed. The tick source calls reset() before it emits a tick and
// wait_for_all() after; it resets only once every future of the previous tick
// was ready, which is why the promise tables need no lock.
//
// Graceful period: a sensor that has just failed a grab or changed its camera
// mode asks for one (enable_graceful_period); the next reset() makes that tick
// graceful and the reset() after it ends it. The first tick of a run is
// graceful.
//
// Threads: confirm() from the sensors' threads; reset(), wait_for_all() and
// durations() from the tick thread; the graceful-period calls from both.
// Failed checks throw ensure_error.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace car {

class TickerCallbacks {
public:
    enum class GracefulPeriodState : int {
        DISABLED = 0,
        ENABLES_ON_RESET = 1,
        ENABLED = 2,
    };

    // One confirmation of the current tick: who, and how long after reset().
    struct SensorDuration {
        std::string sensor_name;
        std::chrono::steady_clock::duration duration{};
    };

    struct WaitForAllStatus {
        std::vector<std::string> failed_sensors;
        std::vector<std::string> timeout_sensors;
    };

    // Registering a name twice fails the check `!sensor_names_.contains(sensor_name)`.
    void register_sensor(const std::string& sensor_name);
    // Fresh promises for every sensor; restarts the duration clock; advances
    // the graceful-period state.
    void reset();
    // Records the sensor's duration, then resolves its promise. An unknown
    // name or a sensor without a promise fails a check; a second confirmation
    // within one tick throws std::future_error.
    void confirm(const std::string& sensor_name, bool success);
    // Waits until every sensor confirmed or the one deadline now + timeout
    // passed; lists the sensors that confirmed false and those that did not
    // confirm in time.
    WaitForAllStatus wait_for_all(std::chrono::milliseconds timeout);

    void enable_graceful_period();
    bool graceful_period() const;

    // The confirmations of the current tick in arrival order; asking while
    // there is none fails the check `!durations_.empty()`.
    std::vector<SensorDuration> durations() const;

private:
    std::unordered_set<std::string> sensor_names_;
    std::unordered_map<std::string, std::promise<bool>> promises_;
    std::unordered_map<std::string, std::future<bool>> futures_;
    std::chrono::steady_clock::time_point reset_timestamp_{};
    std::atomic<GracefulPeriodState> graceful_period_state_{GracefulPeriodState::ENABLES_ON_RESET};
    mutable std::mutex duration_mutex_;
    std::vector<SensorDuration> durations_;
};

// {"duration": seconds as a double, "sensor_name": name}.
void to_json(nlohmann::json& j, const TickerCallbacks::SensorDuration& duration);

}  // namespace car
