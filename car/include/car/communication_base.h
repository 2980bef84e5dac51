#pragma once
// Submission engine of the backend records.
//
// Every record the car sends to the backend (parking, signpost, route,
// skipped segment, unexpected event, status) goes through one
// CommunicationBase, the base of each record submitter. A submitter turns its
// input into a JSON payload, an endpoint and a request identifier and hands
// them to enqueue(), which returns at once. From there the engine owns the
// record: it keeps it in its in-memory retry queue (communication_queue.h),
// posts it over HTTPS (one fresh TLS connection per attempt, at most
// "num_sessions" at once) on its network threads, and classifies the answer:
//   - an answer without the backend's "server" header: retried, counted as
//     not from the backend, whatever its status;
//   - 200: done; 500 and above: retried; any other status: dropped;
//   - transport failures and time-outs: retried.
// Retries wait the record's own delay, doubling up to "max_ms"; a record
// older than "deadline_s" when it comes up for sending is dropped ("Element
// passed its deadline."). Nothing is written to disk: records still queued at
// stop are dropped, and the stop logs how many.
//
// Threads: the queue worker (takes due records and starts their sessions),
// "num_workers" network threads (every network step and every answer
// handler), the callers of enqueue(), and the thread that destroys the
// submitter (runs stop()). A failure inside the worker or a network thread is
// logged and the thread goes on. The hooks are called from all of them.
//
// Life cycle: constructed (no threads), started by the submitter's
// constructor (start()), stopped by the submitter's destructor (stop(),
// idempotent). A record given after stop has begun is logged as dropped and
// refused (enqueue() returns false).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "car/communication_queue.h"
#include "car/http_session.h"
#include "car/swappable_callback.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class CommunicationAsyncSession;

class CommunicationBase {
public:
    // `config` is the section "communication" (every key required, see the
    // example configuration), `name` the kind name ("parking", "segment-skip",
    // ...), `sequential` the sequential mode (one request at a time, a failed
    // record goes first again). Reads every setting and builds the members;
    // starts no thread. A missing or mistyped key fails with the YAML
    // library's exception; a count below 1 fails with a std::runtime_error
    // naming the key, and a time of 0 or less or above its bound (one day for
    // the millisecond times, 365 days for "deadline_s") with a
    // ConfigValueError naming the key and the range.
    CommunicationBase(const YAML::Node& config, const std::string& name, bool sequential);
    CommunicationBase(const CommunicationBase&) = delete;
    CommunicationBase& operator=(const CommunicationBase&) = delete;

protected:
    // Called with a record that passed its deadline; does nothing (the
    // record is dropped; an evidence package stays on disk).
    virtual void process_after_deadline(CommunicationQueueElement element);
    // Called on a network thread with the complete answer and the record it
    // answers: the classification described at the top.
    virtual void process_response(const HttpResponse& response, CommunicationQueueElement element);

public:
    // Calls stop() (a no-op when the submitter's destructor stopped already).
    virtual ~CommunicationBase();

protected:
    // Starts the network threads, then the queue worker. Called once, by the
    // submitter's constructor after it installed its own logger.
    virtual void start();

public:
    // Queue a record with a fresh random request identifier.
    bool enqueue(std::string_view endpoint, nlohmann::json payload,
                 std::optional<std::filesystem::path> evidence_package_path);
    // Queue a record with the caller's request identifier (ensure_error when
    // it is nil). Returns at once: true when queued, false (logged as
    // dropped) once stop has begun.
    bool enqueue(std::string_view endpoint, const boost::uuids::uuid& x_request_id, nlohmann::json payload,
                 std::optional<std::filesystem::path> evidence_package_path);
    // Puts a record back for a later attempt with its next delay (in
    // sequential mode in front of the others). ensure_error for a nil
    // identifier.
    void reenqueue(CommunicationQueueElement queue_element);

    // Metric hooks, replaced by the application; they do nothing until then.
    // A hook that throws is logged at error (with the record's request id
    // where there is one) and changes nothing else: what becomes of the
    // record is decided by its answer alone.
    SwappableCallback<void()> on_request_sent;                      // a queued record is being sent
    SwappableCallback<void(const std::string&)> on_quarvel_response;  // the backend's status code, decimal
    SwappableCallback<void(double)> on_queue_changed;                 // the queue's length
    SwappableCallback<void()> on_non_quarvel_response;              // an answer not from the backend

    const std::string& name() const { return name_; }
    std::size_t queue_size() const { return queue_.size(); }

protected:
    friend class CommunicationAsyncSession;

    // The session slots: at most "num_sessions" requests (connections) at
    // once. A session holds its slot from its post until its connection is
    // closed. Shared with the sessions, so that a session released late never
    // reaches into a destroyed engine.
    struct SessionSlots {
        std::mutex mutex;
        std::condition_variable cv;
        std::unordered_set<CommunicationAsyncSession*> sessions;
        std::size_t limit = 0;
        bool terminate = false;  // set by stop(): waiters give up
    };

    void queue_worker();
    // Waits until a slot is free, then takes it; false (no slot) once stop has begun.
    bool register_session(CommunicationAsyncSession& session);
    void unregister_session(CommunicationAsyncSession& session);
    // Stops every request in flight; their records go back into the queue.
    void stop_sessions();
    // Once the network threads have ended: the sessions still registered
    // (their steps can no longer run) are freed with every pending step of the
    // I/O context. Returns how many of them still held their record.
    std::size_t abandon_sessions();
    // The hooks as the engine and the submitters call them (see above); `id`
    // is the record's request id, nil where there is no record.
    void hook_request_sent(const boost::uuids::uuid& id);
    void hook_quarvel_response(const boost::uuids::uuid& id, unsigned status_code);
    void hook_queue_changed(const boost::uuids::uuid& id);
    void hook_non_quarvel_response(const boost::uuids::uuid& id);
    // The submitters' test before they build a record: once stop has begun,
    // logs "<record_kind> dropped: communication is stopping." at error level
    // with the record's id (the first form logs nothing) and throws
    // std::runtime_error with `termination_error`.
    void refuse_after_stop(const char* termination_error) const;
    void refuse_after_stop(const char* termination_error, const boost::uuids::uuid& id,
                           std::string_view record_kind) const;
    // enqueue(), for a submitter: a record refused because stop has begun
    // since the submitter's test (the engine logged it as dropped) throws
    // std::runtime_error with `termination_error`.
    void enqueue_or_throw(const char* termination_error, std::string_view endpoint, nlohmann::json payload,
                          std::optional<std::filesystem::path> evidence_package_path);
    void enqueue_or_throw(const char* termination_error, std::string_view endpoint,
                          const boost::uuids::uuid& x_request_id, nlohmann::json payload,
                          std::optional<std::filesystem::path> evidence_package_path);
    // The first step of every answer's handling. An answer without the
    // backend's "server" header, whatever its status, is logged as a warning,
    // its record put back for a later attempt and the answer counted as not
    // from the backend: nothing is returned. An answer of the backend is
    // counted by its status code, which is returned.
    std::optional<unsigned> backend_status(const HttpResponse& response, CommunicationQueueElement& element);
    // The last step for an answer that did not end its record: logged at
    // error level ("<record_kind> returned with status code ..."), the record
    // retried later for a status of 500 and above, dropped otherwise.
    void retry_or_drop(const HttpResponse& response, CommunicationQueueElement element, std::string_view record_kind);
    // Deletes the record's evidence package file, if it has one, and returns
    // the record without it. A failure is logged, never thrown.
    CommunicationQueueElement remove_package(CommunicationQueueElement element);
    // The stop protocol; idempotent. Returns once the worker and the network
    // threads have ended; nothing is sent afterwards.
    void stop();

    Logger logger_;  // "CommunicationBase"; each submitter replaces it
    std::string name_;
    bool sequential_;
    boost::uuids::random_generator uuid_generator_;
    std::mutex uuid_mutex_;  // the generator is not thread-safe
    std::chrono::milliseconds initial_timeout_on_bad_response_;
    std::chrono::milliseconds timeout_max_;
    std::chrono::seconds deadline_;
    std::atomic<bool> terminate_{false};
    int n_workers_;
    std::shared_ptr<boost::asio::io_context> ioc_;
    std::vector<std::thread> io_workers_;
    struct WorkGuard;
    std::unique_ptr<WorkGuard> work_guard_;
    std::shared_ptr<boost::asio::ssl::context> ssl_ctx_;
    bool verify_ssl_;
    std::shared_ptr<SessionSlots> slots_;
    HttpSessionParams session_params_;
    CommunicationQueue queue_;
    std::thread queue_worker_;
    std::mutex stop_mutex_;  // one stop at a time

private:
    void run_network_thread_();
    template <typename Call>
    void call_hook_(const char* hook, const boost::uuids::uuid& id, Call&& call) noexcept;
};

}  // namespace car
