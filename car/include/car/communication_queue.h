#pragma once
// Retry queue of one submission engine (communication_base.h).
//
// CommunicationQueue keeps the engine's records in memory, ordered by the
// time at which each may next be sent (`send_after`). A new record is due at
// once; a record that has to be tried again is put back with its own delay,
// which doubles on every retry of that record up to the engine's maximum (the
// first wait is the initial delay even when that is above the maximum). In
// sequential mode a record put back goes before every record waiting at that
// moment, which keep their order behind it.
//
// The engine's queue worker is the only consumer (pop); records are put in by
// the threads that submit them and by the network threads (retries). Every
// operation takes the queue's own lock and may be called from any thread.
// Nothing survives the process: records still queued when the queue is
// destroyed are lost.

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "logger.h"

namespace car {

// The reserved request identifier of the engine's stop marker (first byte 1,
// the other fifteen 0); never used for a record.
inline constexpr boost::uuids::uuid X_REQUEST_ID_TERMINATE{{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

// One queued record.
struct CommunicationQueueElement {
    std::string endpoint;                 // request path on the backend, already formatted
    boost::uuids::uuid x_request_id{};    // "x-request-id": the same on every attempt, never nil
    nlohmann::json payload;               // the request body
    std::optional<std::filesystem::path> evidence_package_path;  // the package the record refers to
    std::chrono::steady_clock::time_point created_at{};  // first enqueue; the deadline counts from here
    std::chrono::steady_clock::time_point send_after{};  // earliest time of the next attempt
    std::chrono::nanoseconds next_timeout{};             // the wait of the next retry

    // Elements compare by send_after only.
    friend std::strong_ordering operator<=>(const CommunicationQueueElement& a, const CommunicationQueueElement& b) {
        return a.send_after <=> b.send_after;
    }
    friend bool operator==(const CommunicationQueueElement& a, const CommunicationQueueElement& b) {
        return a.send_after == b.send_after;
    }
};

class CommunicationQueue {
public:
    // `name` is the engine's kind name (the logger is "CommunicationQueue_<name>");
    // `max_timeout` caps the retry delay.
    CommunicationQueue(const std::string& name, std::chrono::milliseconds max_timeout);
    CommunicationQueue(const CommunicationQueue&) = delete;
    CommunicationQueue& operator=(const CommunicationQueue&) = delete;

    // Inserts the element (due at its send_after) and wakes the consumer.
    // Returns false, and inserts nothing, once close() was called.
    bool enqueue(CommunicationQueueElement element);

    // Schedules a retry: send_after = now + next_timeout, then next_timeout
    // doubles up to the cap; with `push_to_front` every queued element is
    // first re-stamped behind the new send_after (delay_all_after). The
    // element is inserted even after close().
    void reenqueue(CommunicationQueueElement element, bool push_to_front);

    // Re-stamps every queued element so that it is due at least 1 ms after
    // `send_after` and after the element before it, keeping their order and
    // never making one earlier. The stop marker keeps its time, so that a stop
    // is never held up behind a retried record. Wakes no one.
    void delay_all_after(std::chrono::steady_clock::time_point send_after);

    // Blocks until an element is due, then removes and returns it.
    CommunicationQueueElement pop();

    // Inserts the stop marker (due at once, waking the consumer) and refuses
    // every later enqueue().
    void close(CommunicationQueueElement stop_marker);

    // Removes every element; returns the records among them (the stop marker
    // not counted), each logged at debug as dropped.
    std::size_t drop_all();

    std::size_t size() const;

private:
    void insert_locked_(CommunicationQueueElement element);

    Logger logger_;
    std::vector<CommunicationQueueElement> queue_;  // a min-heap on send_after
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::chrono::milliseconds max_timeout_;
    bool closed_ = false;
};

}  // namespace car
