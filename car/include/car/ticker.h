#pragma once
// The live tick source.
//
// On a thread of its own the Ticker paces the processing graph: it takes a
// ticket, emits one TickerData into the raw tick node, waits until every
// registered sensor confirmed that step through the shared TickerCallbacks,
// then decides it. A step that every sensor confirmed in time becomes the next
// confirmed tick (itick advances, the next one starts no earlier than
// "duration_ms" after it); a step with a failed sensor or with sensors more
// than "max_desync_ms" apart is skipped and retried at once with the same
// number; a sensor that does not answer within "sensor_wait_timeout_ms", or a
// ticket that does not come back within "ticket_wait_timeout_ms", ends the
// process. Tickets bound the steps in flight: a skipped step gives its ticket
// back at once, a confirmed one when the limiter aggregate returns it
// through operator()(continue_msg).
//
// A step starts with a reading of the steady clock, which becomes the tick's
// steady time. A reading that is not usable (usable_time.h) or not after the
// previous step's start would reach the modules' ordering of tick times:
// it emits nothing; the ticket goes back, the tick source logs an error (once
// until the kind of fault changes) and reads the clock again "duration_ms"
// later. When the clock reads a usable time again it logs that and goes on
// with the same number.
//
// Threads: the tick thread runs the loop; operator()(continue_msg) runs on a
// graph worker; request_stop() on the thread that handles termination; stop()
// and is_stopped() on the main thread and in the destructor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <oneapi/tbb/concurrent_queue.h>

#include "car/ticker_base.h"
#include "car/ticker_callbacks.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// The clock the tick source reads (the steady clock; tests give another).
struct TickerClock {
    std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
};

class Ticker : public TickerBase {
public:
    // Section "ticker": "duration_ms", "desync_warn_threshold_ms",
    // "max_desync_ms", "ticket_wait_timeout_ms", "sensor_wait_timeout_ms",
    // "no_tickets_warn_interval_ms", "initial_tickets", all required integers.
    // A "duration_ms" of 0 or less is refused ("[Ticker] ..." naming the key).
    // Puts the initial tickets into the pool; starts no thread.
    Ticker(const YAML::Node& config, std::shared_ptr<TickerCallbacks> ticker_callbacks, TickerClock clock = {});
    ~Ticker() override;

    void start(tbb::flow::broadcast_node<TickerData>& ticker_node) override;
    void request_stop() override;
    void stop() override;
    bool is_stopped() override;
    int operator()(tbb::flow::continue_msg) override;

private:
    struct Ticket {};

    void run_(tbb::flow::broadcast_node<TickerData>& ticker_node);
    void push_ticket_();
    void report_tickets_();
    // True when start may be the next step's steady time (usable, after the
    // previous step's start); logs a fault as it begins and ends.
    bool usable_start_(std::chrono::steady_clock::time_point start);

    Logger logger_;
    TickerClock clock_;
    std::chrono::milliseconds duration_;
    std::chrono::milliseconds desync_warn_threshold_;
    std::chrono::milliseconds max_desync_;
    std::chrono::milliseconds ticket_wait_timeout_;
    std::chrono::milliseconds sensor_wait_timeout_;
    std::chrono::steady_clock::time_point no_tickets_last_warn_{};
    std::chrono::milliseconds no_tickets_warn_interval_;
    std::shared_ptr<TickerCallbacks> ticker_callbacks_;
    std::thread worker_;
    std::atomic<bool> stop_request_{false};
    tbb::concurrent_bounded_queue<Ticket> tickets_;
    std::uint64_t itick_ = 0;
    // Start of the step emitted last; none before the first.
    std::optional<std::chrono::steady_clock::time_point> last_start_;
    // The clock fault logged last, while it lasts.
    const char* clock_fault_ = nullptr;
};

}  // namespace car
