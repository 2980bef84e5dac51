/*
 * Replays recorded ticks on a worker thread, one line per ticket and, if configured, at the
 * recorded pace. Each line must continue the time and the tick number of those before it. The loop
 * can block on a ticket or on the pacing wait, so a stop sets the flag, wakes the wait and adds a
 * ticket. Damaged data ends the replay and is kept as an exception.
 */
#include "car/ticker_replay.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <oneapi/tbb/flow_graph.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/replay_data_error.h"
#include "ensure.h"
#include "logger.h"

namespace car {

TickerReplay::TickerReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                           const std::filesystem::path& file_name)
    : JsonlReplay<TickerData>(config, replay_dir, file_name),
      skip_tick_(config["skip_tick"].as<std::uint64_t>()),
      real_time_(config["real_time"].as<bool>()),
      longest_gap_(ms_setting("TickerReplay", config, "longest_gap_ms", 1)) {
    const auto initial_tickets = config["initial_tickets"].as<std::int64_t>();
    for (std::int64_t i = 0; i < initial_tickets; ++i) tickets_.push(Ticket{});
    report_tickets_();
}

TickerReplay::~TickerReplay() { stop(); }

void TickerReplay::start(tbb::flow::broadcast_node<TickerData>& ticker_node) {
    ENSURE(!worker_.joinable());
    worker_ = std::thread([this, &ticker_node] { run_(ticker_node); });
}

void TickerReplay::request_stop() {
    wake_();
    push_ticket_();
}

void TickerReplay::stop() {
    std::lock_guard lock(sensor_mutex_);
    wake_();
    // A replay thread waiting for a ticket gets one to see the stop; the
    // ticket count is not reported any more.
    tickets_.push(Ticket{});
    if (worker_.joinable()) worker_.join();
}

void TickerReplay::wake_() {
    {
        // The flag changes under the mutex of the pacing wait; otherwise the notification could
        // fall between that wait's test and its sleep and be missed until the gap ends.
        std::lock_guard lock(pace_mutex_);
        stop_request_.store(true);
    }
    pace_.notify_all();
}

bool TickerReplay::pace_for_(std::chrono::nanoseconds gap) {
    if (gap > longest_gap_) {
        Logger("TickerReplay")
            .warning("The recorded gap of {:.3f} s before line {} of `{}` is replayed as {:.3f} s.",
                     std::chrono::duration<double>(gap).count(), last_line(), (replay_dir_ / file_name_).string(),
                     std::chrono::duration<double>(longest_gap_).count());
        gap = longest_gap_;
    }
    std::unique_lock lock(pace_mutex_);
    // True when the whole gap has passed, false when a stop cut it short.
    return !pace_.wait_for(lock, gap, [this] { return stop_request_.load(); });
}

bool TickerReplay::is_stopped() {
    if (stop_request_.load()) stop();
    return stop_request_.load() && !worker_.joinable();
}

int TickerReplay::operator()(tbb::flow::continue_msg) {
    push_ticket_();
    return 0;
}

void TickerReplay::push_ticket_() {
    tickets_.push(Ticket{});
    report_tickets_();
}

void TickerReplay::report_tickets_() {
    on_tickets_changed(static_cast<double>(std::max<std::ptrdiff_t>(tickets_.size(), 0)));
}

void TickerReplay::run_(tbb::flow::broadcast_node<TickerData>& ticker_node) {
    // An exception that leaves a thread's function ends the process; damaged replay data is
    // therefore caught, while other exceptions still pass.
    try {
        replay_(ticker_node);
    } catch (const ReplayDataError&) {
        // Stored before the flag is raised, so that whoever sees the stop finds its cause.
        damage_ = std::current_exception();
        stop_request_.store(true);
    }
}

void TickerReplay::replay_(tbb::flow::broadcast_node<TickerData>& ticker_node) {
    while (!stop_request_.load()) {
        Ticket ticket;
        tickets_.pop(ticket);
        report_tickets_();

        // The ticket may have come from a stop, so the flag is tested again before another line is
        // read.
        if (stop_request_.load()) break;

        auto tick = JsonlReplay<TickerData>::operator()();
        check_order_("steady_time", tick.steady_time);
        // With `skip_tick_` at 100, recorded tick 107 fits when `itick_` is 7. A tick from before
        // the skip wraps around, and the cast in the message shows it as negative.
        if (tick.itick - skip_tick_ != itick_) {
            throw ReplayDataError(fmt::format("[TickerReplay] Loaded itick {} is unsequenced.",
                                                 static_cast<std::int64_t>(tick.itick - skip_tick_)));
        }
        tick.itick -= skip_tick_;
        if (real_time_ && last_tick_ && !pace_for_(tick.steady_time - last_tick_->steady_time)) break;
        if (tick.confirmed.get()) {
            ticker_node.try_put(tick);
            ++itick_;
        } else {
            // An unconfirmed tick is not sent, so nothing downstream would return its ticket. The
            // number stays, as the next recorded line is expected to repeat it.
            push_ticket_();
        }
        if (eof()) stop_request_.store(true);
        last_tick_ = std::move(tick);
    }
}

}  // namespace car
