/*
 * Small clients that each send one kind of request to the control unit on a thread of their own,
 * so that calling them from the update loop does not wait for the network. Three of them share the
 * due-time pattern of `start_when_due`: an atomic time says when the next request may start, its
 * maximum marks one that is running, and the thread ends by setting a new time. The camera restart
 * works on demand instead, with a flag that covers a whole series of attempts. Failures are logged
 * and end in a later attempt or in giving up; they do not reach the caller.
 */
#include "car/control_unit_clients.h"

#include <optional>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "car/http_session.h"
#include "misc.h"

namespace car {

namespace {

using steady_time = std::chrono::steady_clock::time_point;

// Each request thread draws from a generator of its own.
boost::uuids::uuid client_request_id() {
    thread_local boost::uuids::random_generator generator;
    return generator();
}

// Stopping the HTTP session ends requests with this code, so it is taken as part of shutting down
// and not logged as an error.
bool cancelled(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

// The due-time pattern: when `next` lies before now, mark the client busy
// (the clock's maximum) and run `request` on a new thread in `thread` (the
// previous one has finished: it ended by setting `next`).
template <typename Request>
void start_when_due(std::atomic<steady_time>& next, const ControlUnitClock& clock, std::jthread& thread,
                    const Logger& logger, Request&& request) {
    auto due = next.load();
    // A busy client fails this test too, as the maximum is never before now.
    if (!(due < clock.now())) return;
    // Claims the client in one step: if another caller has changed `next` since it was read, the
    // exchange fails and no second request starts.
    if (!next.compare_exchange_strong(due, steady_time::max())) return;
    // Needed before the assignment below. The wait is short, because the old thread set `next` as
    // its last act.
    if (thread.joinable()) thread.join();
    try {
        thread = std::jthread(std::forward<Request>(request));
    } catch (const std::exception& e) {
        // No thread: the request did not start; it is due again at once.
        next = due;
        logger.error("Unable to start a request thread: {}", e.what());
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// EngineClient

EngineClient::EngineClient(std::shared_ptr<ReusableSyncHttpSession> http_session, ControlUnitClock clock)
    : clock_(std::move(clock)), http_session_(std::move(http_session)) {}

// Returns without a result; the answer appears in `state()` once the request has ended.
void EngineClient::update() {
    start_when_due(next_fetch_time_, clock_, running_req_, logger_, [this] { fetch_(); });
}

EngineClient::State EngineClient::state() const {
    // The request thread writes `state_`, so time and value are copied together under the lock; a
    // reader cannot get the new value with the old time.
    const std::lock_guard lock(state_mtx_);
    return state_;
}

bool EngineClient::in_flight() const { return next_fetch_time_.load() == steady_time::max(); }

// Runs on the request thread. A failure of any kind leaves `value` empty, so the last known engine
// state stays in force until a valid answer arrives.
void EngineClient::fetch_() {
    logger_.debug("Updating engine state");
    std::optional<bool> value;
    const auto request_id = client_request_id();
    try {
        const HttpResponse response = http_session_->get("/engine", request_id);
        if (response.result_int() != 200) {
            logger_.error(request_id,
                          "Unexpected status code occurred when fetching engine state.Status code `{}`. Response: `{}`.",
                          response.result_int(), log_excerpt(response.body()));
        } else {
            nlohmann::json body;
            bool parsed = true;
            try {
                // The body comes from another device, so its syntax, its shape and the type of
                // `enabled` are tested in turn, each with its own message, before the value is
                // used.
                body = parse_foreign_json(response.body());
            } catch (const nlohmann::json::parse_error& e) {
                parsed = false;
                logger_.error(request_id, "fetch_engine_state: Parsing error. Error {}", log_excerpt(e.what()));
            }
            if (!parsed) {
                // logged above
            } else if (!body.is_object() || !body.contains("enabled")) {
                logger_.error(request_id, "fetch_engine_state: json does not contain 'enabled' field");
            } else if (!body.at("enabled").is_boolean()) {
                logger_.error(request_id, "fetch_engine_state: 'enabled' field is not a boolean: `{}`",
                              log_excerpt(body.at("enabled").dump()));
            } else {
                value = body.at("enabled").get<bool>();
            }
        }
    } catch (const boost::system::system_error& e) {
        if (!cancelled(e)) logger_.error(request_id, "Boost error: Failed to get engine state: {}", e.code().message());
    } catch (const std::exception& e) {
        logger_.error(request_id, "Boost error: Failed to get engine state: {}", e.what());
    }
    const auto t = clock_.now();
    if (value) {
        const std::lock_guard lock(state_mtx_);
        // The time moves only when the value flips, since the shutdown countdown starts from it.
        // If the engine is seen off at 100 s and again at 105 s, 100 s stays; taking the newer
        // time would keep the countdown from ever running out.
        if (*value != state_.state) state_ = {t, *value};
    }
    // Has to be the last step: it lifts the busy mark, after which the next caller may join this
    // thread and start another.
    next_fetch_time_ = t + ENGINE_CLIENT_REQUEST_GAP;
}

// ---------------------------------------------------------------------------
// ShutdownClient

ShutdownClient::ShutdownClient(std::shared_ptr<ReusableSyncHttpSession> http_session, ControlUnitClock clock)
    : clock_(std::move(clock)), http_session_(std::move(http_session)) {}

// Keeps no memory of a success: as long as it is called, a new request goes out each time the gap
// has passed.
void ShutdownClient::roof_shutdown() {
    start_when_due(next_shutdown_time_, clock_, running_req_, logger_, [this] { send_(); });
}

bool ShutdownClient::in_flight() const { return next_shutdown_time_.load() == steady_time::max(); }

// Runs on the request thread. `n_failed_shutdowns_` is touched here alone, and since one request
// runs at a time, it needs no lock.
void ShutdownClient::send_() {
    logger_.info("Sending shutdown");
    bool success = false;
    bool stopped = false;
    const auto request_id = client_request_id();
    try {
        success = http_session_->post("/roof/shutdown", request_id, nullptr).result_int() == 200;
    } catch (const boost::system::system_error& e) {
        stopped = cancelled(e);
        if (!stopped) logger_.error(request_id, "Boost error: Failed to post shutdown: {}", e.code().message());
    } catch (const std::exception& e) {
        logger_.error(request_id, "Boost error: Failed to post shutdown: {}", e.what());
    }
    if (success) {
        n_failed_shutdowns_ = 0;
    } else {
        // Counts failures in a row. If `log_after_failed_shutdowns` were 3, the first two would be
        // logged as errors and the third and later ones as critical, until a success sets the
        // count back to 0.
        ++n_failed_shutdowns_;
        if (stopped) {
            // Cut short at shutdown: not logged.
        } else if (n_failed_shutdowns_ < log_after_failed_shutdowns) {
            logger_.error(request_id, "Sending shutdown failed.");
        } else {
            logger_.critical(request_id, "{} failed shutdowns in a row", n_failed_shutdowns_);
        }
    }
    // The gap runs from the end of the request and is the same after success and failure, so a
    // slow answer pushes the next attempt back.
    next_shutdown_time_ = clock_.now() + SHUTDOWN_CLIENT_REQUEST_GAP;
}

// ---------------------------------------------------------------------------
// HeartbeatClient

HeartbeatClient::HeartbeatClient(std::shared_ptr<ReusableSyncHttpSession> http_session,
                                 std::chrono::seconds start_beating_after, std::chrono::seconds beat_request_gap,
                                 ControlUnitClock clock)
    : clock_(std::move(clock)),
      http_session_(std::move(http_session)),
      beat_request_gap_(beat_request_gap),
      next_beat_time_(clock_.now() + start_beating_after) {}

// Meant to be called often; the first beat waits until `start_beating_after` has passed since
// construction, and later ones keep the configured gap.
void HeartbeatClient::make_beat() {
    start_when_due(next_beat_time_, clock_, running_req_, logger_, [this] { send_(); });
}

bool HeartbeatClient::in_flight() const { return next_beat_time_.load() == steady_time::max(); }

void HeartbeatClient::send_() {
    logger_.info("Sending heartbeat");
    static const std::string endpoint = "/heartbeat";
    bool success = false;
    // Tells a request cut short at shutdown from a real failure, so that only the latter is
    // logged.
    bool stopped = false;
    const auto request_id = client_request_id();
    try {
        const HttpResponse response = http_session_->put(endpoint, request_id, nullptr);
        success = response.result_int() == 200;
        if (!success) {
            logger_.error(request_id,
                          "Unexpected status code occurred when doing put request on {} endpoint.Status code `{}`. "
                          "Response: `{}`.",
                          endpoint, response.result_int(), log_excerpt(response.body()));
        }
    } catch (const boost::system::system_error& e) {
        stopped = cancelled(e);
        if (!stopped) {
            logger_.error(request_id, "Boost error: Failed to make request (PUT {}): {}", endpoint, e.code().message());
        }
    } catch (const std::exception& e) {
        logger_.error(request_id, "Boost error: Failed to make request (PUT {}): {}", endpoint, e.what());
    }
    if (!success && !stopped) logger_.error(request_id, "Sending heartbeat failed.");
    // Set on each path, as the exceptions are caught above; without it the client would stay busy
    // and send no further beats.
    next_beat_time_ = clock_.now() + beat_request_gap_;
}

// ---------------------------------------------------------------------------
// CamerasClient

CamerasClient::CamerasClient(std::shared_ptr<ReusableSyncHttpSession> http_session, ControlUnitClock clock)
    : clock_(std::move(clock)), http_session_(std::move(http_session)) {}

void CamerasClient::send_cameras_restart() {
    // The flag is set and tested in one step, so of two callers at the same time only one starts a
    // series.
    if (cameras_being_restarted_.exchange(true)) return;  // a series runs: dropped
    // The last series has cleared the flag as its final act, so this waits only for its thread to
    // end.
    if (running_req_.joinable()) running_req_.join();
    try {
        running_req_ = std::jthread([this] { series_(); });
    } catch (const std::exception& e) {
        // No thread will clear the flag, and leaving it set would drop all later calls.
        cameras_being_restarted_ = false;
        logger_.error("Unable to start the camera restart: {}", e.what());
    }
}

// Tries until the request succeeds or `n_retries` attempts have failed. With 3, that would be
// three requests and two pauses, as the loop ends before sleeping after the last failure.
void CamerasClient::series_() {
    logger_.info("Sending cameras reset");
    while (!request_()) {
        if (++n_failed_reqs_ >= n_retries) {
            logger_.warning("Could not deliver cameras reset.");
            break;
        }
        clock_.sleep_for(CAMERAS_CLIENT_RETRY_GAP);
    }
    // Reset before the flag is cleared: from then on a new series may start, and it has to count
    // from zero.
    n_failed_reqs_ = 0;
    cameras_being_restarted_ = false;
}

// One attempt. Errors turn into false and do not leave the function, so `series_` can go on to its
// next try.
bool CamerasClient::request_() {
    const auto request_id = client_request_id();
    try {
        const HttpResponse response = http_session_->put("/cameras/restart", request_id, nullptr);
        if (response.result_int() == 200) return true;
        logger_.error(request_id, "Unexpected status code occurred when putting cameras.Status code `{}`. Response: `{}`.",
                      response.result_int(), log_excerpt(response.body()));
    } catch (const boost::system::system_error& e) {
        if (!cancelled(e)) logger_.error(request_id, "Boost error: Failed to restart cameras: {}", e.code().message());
    } catch (const std::exception& e) {
        logger_.error(request_id, "Boost error: Failed to restart cameras: {}", e.what());
    }
    return false;
}

}  // namespace car
