#pragma once
// The four service clients of the roof control unit, driven from the control
// unit's process cycle (control_unit.h):
//
//   EngineClient     GET "/engine" every 20 s; keeps the last engine state
//                    that the unit reported ({"enabled": bool}).
//   ShutdownClient   POST "/roof/shutdown", at most every 6 s; from the 10th
//                    failure in a row on, each failure is logged as critical.
//   HeartbeatClient  PUT "/heartbeat" every "heartbeat_loop_sleep_time_s",
//                    the first one "start_beating_after_s" after construction.
//   CamerasClient    PUT "/cameras/restart", up to 10 attempts 2 s apart; a
//                    request made while a series runs is dropped.
//
// Each client runs its request on a thread of its own (at most one at a time)
// and never blocks its caller; the next request of the engine, shutdown and
// heartbeat clients may start once the clock has passed the end of the
// previous one plus the client's gap. No failure propagates: each is logged
// (with the request's "x-request-id" as request identifier) and the client
// carries on. The clients share the control unit's HTTPS client; a request
// cut short by its stop() (at shutdown) is not logged.
//
// The public functions are called on the control unit node's thread; the
// destructors join the request threads. The clock (ControlUnitClock) is
// injectable, so tests need not wait the real gaps.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "logger.h"

namespace car {

class ReusableSyncHttpSession;

// The steady clock and the sleep of the control unit and its clients; the
// defaults are the real ones.
struct ControlUnitClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::nanoseconds)> sleep_for = [](std::chrono::nanoseconds d) {
        std::this_thread::sleep_for(d);
    };
};

inline constexpr std::chrono::seconds ENGINE_CLIENT_REQUEST_GAP{20};
inline constexpr std::chrono::seconds SHUTDOWN_CLIENT_REQUEST_GAP{6};
inline constexpr std::chrono::seconds CAMERAS_CLIENT_RETRY_GAP{2};

class EngineClient {
public:
    struct State {
        // When `state` last changed; the clock's minimum until a fetch first
        // reports a change.
        std::chrono::steady_clock::time_point last_change_timestamp = std::chrono::steady_clock::time_point::min();
        bool state = true;  // the engine runs
    };

    explicit EngineClient(std::shared_ptr<ReusableSyncHttpSession> http_session, ControlUnitClock clock = {});
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    // Starts a fetch when the gap since the end of the last one has passed.
    void update();
    // The last known state (a fetch still running is not waited for).
    State state() const;
    // Whether a fetch runs now.
    bool in_flight() const;

private:
    void fetch_();

    Logger logger_{"EngineClient"};
    ControlUnitClock clock_;
    State state_;
    mutable std::mutex state_mtx_;
    std::shared_ptr<ReusableSyncHttpSession> http_session_;
    std::atomic<std::chrono::steady_clock::time_point> next_fetch_time_{std::chrono::steady_clock::time_point::min()};
    std::jthread running_req_;  // last: joined first
};

class ShutdownClient {
public:
    static constexpr int log_after_failed_shutdowns = 10;

    explicit ShutdownClient(std::shared_ptr<ReusableSyncHttpSession> http_session, ControlUnitClock clock = {});
    ShutdownClient(const ShutdownClient&) = delete;
    ShutdownClient& operator=(const ShutdownClient&) = delete;

    // Starts a shutdown request when the gap since the end of the last one has passed.
    void roof_shutdown();
    bool in_flight() const;

private:
    void send_();

    Logger logger_{"ShutdownClient"};
    ControlUnitClock clock_;
    std::atomic<std::chrono::steady_clock::time_point> next_shutdown_time_{
        std::chrono::steady_clock::time_point::min()};
    std::shared_ptr<ReusableSyncHttpSession> http_session_;
    int n_failed_shutdowns_ = 0;  // touched only by the request thread
    std::jthread running_req_;
};

class HeartbeatClient {
public:
    HeartbeatClient(std::shared_ptr<ReusableSyncHttpSession> http_session, std::chrono::seconds start_beating_after,
                    std::chrono::seconds beat_request_gap, ControlUnitClock clock = {});
    HeartbeatClient(const HeartbeatClient&) = delete;
    HeartbeatClient& operator=(const HeartbeatClient&) = delete;

    // Starts a heartbeat when it is due.
    void make_beat();
    bool in_flight() const;

private:
    void send_();

    Logger logger_{"HeartbeatClient"};
    ControlUnitClock clock_;
    std::shared_ptr<ReusableSyncHttpSession> http_session_;
    std::chrono::seconds beat_request_gap_;
    std::atomic<std::chrono::steady_clock::time_point> next_beat_time_;
    std::jthread running_req_;
};

class CamerasClient {
public:
    static constexpr int n_retries = 10;

    explicit CamerasClient(std::shared_ptr<ReusableSyncHttpSession> http_session, ControlUnitClock clock = {});
    CamerasClient(const CamerasClient&) = delete;
    CamerasClient& operator=(const CamerasClient&) = delete;

    // Starts a restart series unless one runs (then the request is dropped).
    void send_cameras_restart();
    // Whether a restart series runs now.
    bool in_flight() const { return cameras_being_restarted_.load(); }

private:
    void series_();
    bool request_();

    Logger logger_{"CamerasClient"};
    ControlUnitClock clock_;
    std::shared_ptr<ReusableSyncHttpSession> http_session_;
    std::atomic<bool> cameras_being_restarted_{false};
    int n_failed_reqs_ = 0;  // touched only by the series thread
    std::jthread running_req_;
};

}  // namespace car
