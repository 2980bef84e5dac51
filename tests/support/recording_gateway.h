#pragma once
// A gateway double for the bodies of asynchronous graph nodes: records every
// record put through it, in order, and counts the reserve and release calls
// (and the most reservations held at once). All members may be called from
// any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "car/receiver_gateway.h"
#include "support/bounded_wait.h"

namespace car::test {

template <typename T>
class RecordingGateway final : public receiver_gateway<T> {
public:
    // Waiters are woken under the lock: one that returns may destroy the
    // gateway at once, so nothing touches it after the lock is released.
    bool try_put(const T& record) override {
        std::lock_guard lock(mutex_);
        puts_.push_back(record);
        held_at_put_.push_back(held_);
        changed_.notify_all();
        return true;
    }
    void reserve_wait() override {
        std::lock_guard lock(mutex_);
        ++reserves_;
        ++held_;
        if (held_ > max_held_) max_held_ = held_;
    }
    void release_wait() override {
        std::lock_guard lock(mutex_);
        ++releases_;
        --held_;
        changed_.notify_all();
    }

    std::vector<T> puts() const {
        std::lock_guard lock(mutex_);
        return puts_;
    }
    // Reservations held when each record was put.
    std::vector<int> held_at_put() const {
        std::lock_guard lock(mutex_);
        return held_at_put_;
    }
    int reserves() const {
        std::lock_guard lock(mutex_);
        return reserves_;
    }
    int releases() const {
        std::lock_guard lock(mutex_);
        return releases_;
    }
    int max_held() const {
        std::lock_guard lock(mutex_);
        return max_held_;
    }
    // Blocks until count records were put and no reservation is held; after
    // the limit, fails the running test saying what it got and returns false.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = kTestWaitLimit) const {
        std::unique_lock lock(mutex_);
        return bounded_wait(
            changed_, lock, [&] { return puts_.size() >= count && held_ == 0; },
            [&] {
                return std::to_string(count) + " record(s) put with no reservation held (got " +
                       std::to_string(puts_.size()) + " record(s), " + std::to_string(held_) + " reservation(s) held)";
            },
            limit);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<T> puts_;
    std::vector<int> held_at_put_;
    int reserves_ = 0;
    int releases_ = 0;
    int held_ = 0;
    int max_held_ = 0;
};

}  // namespace car::test
