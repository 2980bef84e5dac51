/*
 * Drives the graph from a thread of its own: each round takes a ticket, emits a tick with an
 * undecided future, waits for the sensors and then settles that future with true or false. Tickets
 * bound the ticks in flight; the graph returns one through operator(), and the loop itself returns
 * the ticket of a tick it skips. The tick number advances only for confirmed ticks, so a skipped
 * number is emitted again.
 */
#include "car/ticker.h"
#include "car/config_value.h"

#include <algorithm>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/flow_graph.h>
#include <yaml-cpp/yaml.h>

#include "ensure.h"
#include "misc.h"
#include "usable_time.h"

namespace car {

namespace {

std::chrono::milliseconds read_ms(const YAML::Node& config, const char* key, std::int64_t low = 0) {
    return ms_setting("Ticker", config, key, low);
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// The confirmations as one compact JSON array ("[]" when no sensor is registered).
std::string wait_times(const TickerCallbacks& callbacks) {
    // durations() refuses an empty list through ENSURE; that refusal becomes the empty array.
    try {
        return nlohmann::json(callbacks.durations()).dump();
    } catch (const ensure_error&) {
        return "[]";
    }
}

// Time left for a silent sensor to raise its own, more telling exception before the tick thread
// throws a general one.
constexpr auto SENSOR_TIMEOUT_GRACE = std::chrono::seconds(10);

}  // namespace

Ticker::Ticker(const YAML::Node& config, std::shared_ptr<TickerCallbacks> ticker_callbacks, TickerClock clock)
    : logger_("Ticker"),
      clock_(std::move(clock)),
      duration_(config["duration_ms"].as<std::int64_t>()),
      desync_warn_threshold_(read_ms(config, "desync_warn_threshold_ms")),
      max_desync_(read_ms(config, "max_desync_ms")),
      ticket_wait_timeout_(read_ms(config, "ticket_wait_timeout_ms", 1)),
      sensor_wait_timeout_(read_ms(config, "sensor_wait_timeout_ms", 1)),
      no_tickets_warn_interval_(read_ms(config, "no_tickets_warn_interval_ms")),
      ticker_callbacks_(std::move(ticker_callbacks)) {
    if (duration_.count() <= 0)
        throw ConfigValueError(fmt::format("[Ticker] \"duration_ms\" must be greater than 0, got {}.",
                                             duration_.count()));
    check_setting_in_range<std::int64_t>("Ticker", "duration_ms", duration_.count(), 1, MAX_SETTING_MS);
    ENSURE(ticker_callbacks_);
    const auto initial_tickets = config["initial_tickets"].as<std::int64_t>();
    for (std::int64_t i = 0; i < initial_tickets; ++i) tickets_.push(Ticket{});
    report_tickets_();
}

Ticker::~Ticker() { stop(); }

void Ticker::start(tbb::flow::broadcast_node<TickerData>& ticker_node) {
    // Assigning over a joinable std::thread ends the process, hence the check. The thread keeps a
    // reference to the node, which must outlive it.
    ENSURE(!worker_.joinable());
    worker_ = std::thread([this, &ticker_node] { run_(ticker_node); });
}

void Ticker::request_stop() {
    stop_request_.store(true);
    // A loop blocked on an empty queue can't see the flag; the extra ticket wakes it. This call
    // doesn't wait for the thread to end.
    push_ticket_();
}

void Ticker::stop() {
    // The lock lets several callers meet here: the first joins, and the others then find nothing
    // left to join. The tick thread itself must not call this, as it can't join itself.
    std::lock_guard lock(sensor_mutex_);
    stop_request_.store(true);
    if (worker_.joinable()) worker_.join();
}

bool Ticker::is_stopped() {
    // After a stop request this call blocks until the thread is joined, so a true result means
    // that the thread has ended.
    if (stop_request_.load()) stop();
    return stop_request_.load() && !worker_.joinable();
}

int Ticker::operator()(tbb::flow::continue_msg) {
    push_ticket_();
    return 0;
}

void Ticker::push_ticket_() {
    tickets_.push(Ticket{});
    report_tickets_();
}

void Ticker::report_tickets_() {
    // A pending take counts as a negative size: there is then no free ticket.
    on_tickets_changed(static_cast<double>(std::max<std::ptrdiff_t>(tickets_.size(), 0)));
}

void Ticker::run_(tbb::flow::broadcast_node<TickerData>& ticker_node) {
    while (!stop_request_.load()) {
        const auto now = clock_.steady_now();
        if (tickets_.empty() && no_tickets_last_warn_ + no_tickets_warn_interval_ < now) {
            no_tickets_last_warn_ = now;
            logger_.warning("No free tickets, the performance may be degraded (itick={}).", itick_);
        }
        // An exception here (no ticket in time) leaves the tick thread and ends
        // the process; the waiting take stays behind on its own thread.
        run_with_timeout(fmt::format("Ticket wait timed out (itick={}).", itick_), ticket_wait_timeout_,
                         [tickets = &tickets_] {
                             Ticket ticket;
                             tickets->pop(ticket);
                         });
        report_tickets_();

        const auto start = clock_.steady_now();
        if (!usable_start_(start)) {
            // No tick goes out in this round, so its ticket goes back. The sleep keeps the loop
            // from spinning while the clock is unusable.
            push_ticket_();
            std::this_thread::sleep_for(duration_);
            continue;
        }
        // Each way out of the round below has to settle this promise; nodes waiting on a promise
        // destroyed unsettled would get a broken-promise error.
        std::promise<bool> decision;
        // The reset must precede the emission, because a sensor may confirm as soon as the tick is
        // out.
        ticker_callbacks_->reset();
        ticker_node.try_put(TickerData{std::chrono::system_clock::now(), start, itick_, decision.get_future().share()});

        const auto status = ticker_callbacks_->wait_for_all(sensor_wait_timeout_);
        // Tested before the sensor status, so that sensors that fall silent during a shutdown are
        // not reported as timed out.
        if (stop_request_.load()) {
            decision.set_value(false);
            break;
        }
        const auto end = clock_.steady_now();

        if (!status.timeout_sensors.empty()) {
            logger_.error("Sensor timeout on [{}], expecting immediate exception (itick={}).",
                          joined(status.timeout_sensors), itick_);
            // Settled before the sleep, so that nodes waiting for the decision are released during
            // the grace time.
            decision.set_value(false);
            std::this_thread::sleep_for(SENSOR_TIMEOUT_GRACE);
            throw std::runtime_error("[Ticker] Sensor timeout without exception.");
        }
        if (!status.failed_sensors.empty()) {
            logger_.warning("Sensor failure on [{}], skipping itick={}.", joined(status.failed_sensors), itick_);
            decision.set_value(false);
            push_ticket_();
            continue;
        }
        const double elapsed = std::chrono::duration<double>(end - start).count();
        if (end > start + max_desync_) {
            logger_.warning("Sensor processing took longer than max desync ({} s), skipping itick={}. Wait times: {}.",
                            elapsed, itick_, wait_times(*ticker_callbacks_));
            decision.set_value(false);
            push_ticket_();
            continue;
        }
        // The graceful period silences this warning but does not lift the limit above. With a
        // threshold of 200 ms and a limit of 500 ms, 300 ms warns and still confirms, while 600 ms
        // skips the tick.
        if (!ticker_callbacks_->graceful_period() && end > start + desync_warn_threshold_) {
            logger_.warning("Sensor processing took longer than expected ({} s, itick={}). Wait times: {}.", elapsed,
                            itick_, wait_times(*ticker_callbacks_));
        }
        decision.set_value(true);
        ++itick_;
        // Paced from the tick's start, so the wait for the sensors counts towards the period: of
        // 100 ms with 30 ms spent, 70 ms are slept. An overrun doesn't sleep at all, and a skipped
        // tick is retried without this pause.
        std::this_thread::sleep_until(start + duration_);
    }
}

// Accepts a start time only if it is usable and strictly later than the last accepted one, so
// emitted ticks never repeat a time or go back.
bool Ticker::usable_start_(std::chrono::steady_clock::time_point start) {
    const char* fault = nullptr;
    if (!usable_time(start)) {
        fault = "not a usable time";
    } else if (last_start_ && start <= *last_start_) {
        fault = "not after the last step's start";
    }
    if (!fault) {
        if (clock_fault_) {
            logger_.info("The steady clock reads {} s, a usable time again: the ticks go on (itick={}).",
                         seconds_text(start.time_since_epoch()), itick_);
            clock_fault_ = nullptr;
        }
        last_start_ = start;
        return true;
    }
    // Compares pointers to the literals above: a lasting fault is logged once, and again only when
    // its kind changes.
    if (fault != clock_fault_) {
        logger_.error("The steady clock reads {} s, {} ({} s): no tick is emitted until it reads a later usable "
                      "time (itick={}).",
                      seconds_text(start.time_since_epoch()), fault,
                      last_start_ && usable_time(start) ? seconds_text(last_start_->time_since_epoch())
                                                        : "after 0 s, at most " + seconds_text(LATEST_USABLE_TIME),
                      itick_);
        clock_fault_ = fault;
    }
    return false;
}

}  // namespace car
