/*
 * Gathers one success or failure per registered sensor for each tick. Sensors register first;
 * then, tick by tick, reset() makes fresh promises, confirm() fulfils them and wait_for_all()
 * collects the outcomes. The mutex covers only the durations and their reference time, so reset()
 * must not overlap a confirmation or a wait.
 */
#include "car/ticker_callbacks.h"

#include <nlohmann/json.hpp>

#include "ensure.h"

namespace car {

void TickerCallbacks::register_sensor(const std::string& sensor_name) {
    ENSURE(!sensor_names_.contains(sensor_name));
    sensor_names_.insert(sensor_name);
}

void TickerCallbacks::reset() {
    promises_.clear();
    futures_.clear();
    for (const auto& name : sensor_names_) {
        auto& promise = promises_[name];
        futures_[name] = promise.get_future();
    }
    {
        std::lock_guard lock(duration_mutex_);
        reset_timestamp_ = std::chrono::steady_clock::now();
        durations_.clear();
    }
    auto state = graceful_period_state_.load();
    GracefulPeriodState next = GracefulPeriodState::DISABLED;
    // Each reset moves the state one step, from requested to enabled to disabled, so one request
    // covers one tick. The exchange repeats when a new request arrives in between, which would
    // otherwise be overwritten.
    do {
        next = state == GracefulPeriodState::ENABLES_ON_RESET ? GracefulPeriodState::ENABLED
                                                              : GracefulPeriodState::DISABLED;
    } while (!graceful_period_state_.compare_exchange_weak(state, next));
}

void TickerCallbacks::confirm(const std::string& sensor_name, bool success) {
    ENSURE(sensor_names_.contains(sensor_name));
    ENSURE(promises_.contains(sensor_name));
    auto& promise = promises_.at(sensor_name);
    {
        std::lock_guard lock(duration_mutex_);
        durations_.push_back({sensor_name, std::chrono::steady_clock::now() - reset_timestamp_});
    }
    // Fulfilled after the duration is stored, so that a woken waiter finds it. A second
    // confirmation in the same tick throws here.
    promise.set_value(success);
}

TickerCallbacks::WaitForAllStatus TickerCallbacks::wait_for_all(std::chrono::milliseconds timeout) {
    // One deadline for all sensors: with 100 ms, three silent sensors cost 100 ms together, not
    // 300.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    WaitForAllStatus status;
    for (auto& [name, future] : futures_) {
        if (!future.valid()) continue;  // taken by an earlier wait of this tick
        if (future.wait_until(deadline) != std::future_status::ready) {
            status.timeout_sensors.push_back(name);
        } else if (!future.get()) {
            status.failed_sensors.push_back(name);
        }
    }
    return status;
}

void TickerCallbacks::enable_graceful_period() {
    graceful_period_state_.store(GracefulPeriodState::ENABLES_ON_RESET);
}

bool TickerCallbacks::graceful_period() const {
    return graceful_period_state_.load() == GracefulPeriodState::ENABLED;
}

std::vector<TickerCallbacks::SensorDuration> TickerCallbacks::durations() const {
    std::lock_guard lock(duration_mutex_);
    ENSURE(!durations_.empty());
    return durations_;
}

void to_json(nlohmann::json& j, const TickerCallbacks::SensorDuration& duration) {
    j = nlohmann::json{{"duration", std::chrono::duration<double>(duration.duration).count()},
                       {"sensor_name", duration.sensor_name}};
}

}  // namespace car
