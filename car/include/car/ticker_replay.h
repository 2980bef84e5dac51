#pragma once
// The replay tick source: the ticks of a recording folder's "ticker.jsonl".
//
// On a thread of its own it takes a ticket, reads the next recorded tick and,
// when it was recorded as confirmed, emits it into the raw tick node with its
// recorded times and decision, numbered from 0 (the recorded number minus
// "skip_tick", which must be the next number: otherwise "[TickerReplay]
// Loaded itick {} is unsequenced."). A tick recorded as
// skipped gives its ticket back and emits nothing. With "real_time" it waits
// the recorded gap between consecutive ticks, at most "longest_gap_ms" (a
// longer gap is a stall of the recorded run: it is replayed that long, with a
// warning); otherwise it runs as fast as the tickets come back. A stop wakes
// the wait at once. When the file is exhausted it stops by itself. It takes
// no part in the sensors' rendezvous.
//
// Threads: the replay thread reads the file and emits; operator()(continue_msg)
// runs on a graph worker; request_stop() on the thread that handles
// termination; stop() and is_stopped() on the main thread. A damaged file (a
// malformed line, an unsequenced tick, a time that is not usable, a steady
// time not after the previous line's: car/jsonl_replay.h) stops the replay
// there, as its end would; the error is kept for the main thread (damage()).
// So every tick it emits has usable times and a steady time after the one
// emitted before it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <oneapi/tbb/concurrent_queue.h>

#include "car/jsonl_replay.h"
#include "car/ticker_base.h"

namespace car {

class TickerReplay : public TickerBase, public JsonlReplay<TickerData> {
public:
    // Section "replay" → "ticker": "skip_tick", "real_time", "initial_tickets"
    // and "longest_gap_ms" (1 ms and more), all required.
    TickerReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                 const std::filesystem::path& file_name);
    ~TickerReplay() override;

    void start(tbb::flow::broadcast_node<TickerData>& ticker_node) override;
    void request_stop() override;
    void stop() override;
    bool is_stopped() override;
    int operator()(tbb::flow::continue_msg) override;
    // The error that stopped the replay before the end of its file (a
    // ReplayDataError), or nothing; read once the replay thread has ended.
    std::exception_ptr damage() const { return damage_; }

private:
    struct Ticket {};

    void run_(tbb::flow::broadcast_node<TickerData>& ticker_node);
    void replay_(tbb::flow::broadcast_node<TickerData>& ticker_node);
    void push_ticket_();
    void report_tickets_();
    // Sets the stop request and wakes a pacing wait.
    void wake_();
    // Waits gap (at most longest_gap_); false when a stop ended the wait.
    bool pace_for_(std::chrono::nanoseconds gap);

    std::uint64_t itick_ = 0;
    std::uint64_t skip_tick_;
    bool real_time_;
    std::chrono::nanoseconds longest_gap_;
    std::optional<TickerData> last_tick_;
    std::thread worker_;
    std::atomic<bool> stop_request_{false};
    std::mutex pace_mutex_;
    std::condition_variable pace_;
    std::exception_ptr damage_;
    tbb::concurrent_bounded_queue<Ticket> tickets_;
};

}  // namespace car
