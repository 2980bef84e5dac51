/*
 * Drives a tick source through a flow graph and keeps what comes out, so that tests can compare it
 * afterwards. A raw tick goes to the scripted sensors, the switch node and a raw list; sensors
 * answer on threads of their own, and confirmed ticks and switches reach serial collectors in tick
 * order. Those collectors and the optional recorders are the limiters that let the source go on.
 * Sensors have to be added before the graph runs. Result lists are guarded by mutexes and handed
 * out as copies, so they can be read while the graph is busy.
 */
#include "tick_test_support.h"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "logger.h"

namespace car::test {

namespace {

// Position in the order of severity, or -1 for an unknown name. Asking for "warning" (2) keeps
// ranks 2 to 4. A line with an unknown level is dropped for any known request, while an unknown
// request lets all lines through.
int level_rank(const std::string& level) {
    static const std::vector<std::string> order{"debug", "info", "warning", "error", "critical"};
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i] == level) return static_cast<int>(i);
    return -1;
}

}  // namespace

LogCapture::LogCapture() { setup_logger(YAML::Load("{file_size: 1048576, number_of_files: 3}"), dir_ / "logs"); }

// The destructor body runs before dir_ is destroyed, so the logger is set up anew while its old
// folder still exists.
LogCapture::~LogCapture() { setup_logger(YAML::Node(), std::nullopt); }

std::vector<std::string> LogCapture::messages(const std::string& level) const {
    // Lines may still sit in a buffer; without the flush the file could lack the latest ones.
    spdlog::default_logger()->flush();
    std::vector<std::string> result;
    for (const auto& line : read_lines(dir_ / "logs" / "debug.jsonl")) {
        const auto j = nlohmann::json::parse(line);
        if (level_rank(j.at("level").get<std::string>()) >= level_rank(level))
            result.push_back(j.at("message").get<std::string>());
    }
    return result;
}

ScriptedSensor::ScriptedSensor(std::string name, std::shared_ptr<TickerCallbacks> callbacks, Script script)
    : name_(std::move(name)), callbacks_(std::move(callbacks)), script_(std::move(script)) {
    // Registration comes before the thread starts, so the name is known by the time of the first
    // confirmation. The thread starts last, when the members it uses are ready.
    callbacks_->register_sensor(name_);
    worker_ = std::thread([this] { work_(); });
}

ScriptedSensor::~ScriptedSensor() {
    {
        std::lock_guard lock(mutex_);
        // The empty entry marks the end and is queued behind ticks still waiting, which are worked
        // off first. The worker also waits for their decisions, so a tick left undecided would
        // block the join.
        queue_.push_back(std::nullopt);
    }
    cv_.notify_all();
    worker_.join();
}

// Just queues the tick and returns, so the delays of the script do not hold up a graph thread.
tbb::flow::continue_msg ScriptedSensor::operator()(const TickerData& tick) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(tick);
    }
    cv_.notify_all();
    return {};
}

std::vector<ScriptedSensor::Seen> ScriptedSensor::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void ScriptedSensor::work_() {
    while (true) {
        std::optional<TickerData> tick;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return !queue_.empty(); });
            tick = queue_.front();
            queue_.pop_front();
        }
        if (!tick) return;
        // emissions_ is touched by the worker thread alone and needs no lock.
        const auto step = script_(emissions_++, *tick);
        // Read before the delay and the confirmation: once this sensor has answered, the tick can
        // be decided and a later reset() may change the value.
        const bool graceful = callbacks_->graceful_period();
        std::this_thread::sleep_for(step.delay);
        callbacks_->confirm(name_, step.ok);
        // Blocks until the tick is decided. The lock is taken afterwards, so seen() and new ticks
        // are not held up by this wait.
        const bool decision = tick->confirmed.get();
        std::lock_guard lock(mutex_);
        seen_.push_back({*tick, graceful, decision});
    }
}

TickGraph::TickGraph(TickerBase& ticker, SwitchesBase& switches, JsonlRecorder<TickerData>* ticker_recorder,
                     JsonlRecorder<SwitchesData>* switches_recorder)
    : ticker_(ticker), ticker_recorder_(ticker_recorder), switches_recorder_(switches_recorder) {
    using namespace tbb::flow;
    // A flow graph node copies its body, so the ticker is captured as a pointer and the original
    // gets called.
    ticker_base_node_ = graph.node<function_node<continue_msg, int, queueing>>(
        unlimited, [t = &ticker_](continue_msg msg) { return (*t)(msg); });
    ticker_node = graph.node<broadcast_node<TickerData>>();
    confirmed_ticker_node = graph.node<broadcast_node<TickerData>>();
    graph.make_confirmable_edge(*ticker_node, *confirmed_ticker_node);

    // Concurrency is unlimited, so bodies may overlap: the lock protects the list, but its order
    // is not sorted by itick.
    auto raw_node = graph.node<function_node<TickerData, continue_msg, lightweight>>(unlimited, [this](const TickerData& t) {
        std::lock_guard lock(mutex_);
        raw_ticks_.push_back(t);
        return continue_msg{};
    });
    make_edge(*ticker_node, *raw_node);

    // std::ref keeps the node from copying the switches object, which is known here through its
    // base class only. The object must outlive the graph's work.
    switches_node = graph.node<function_node<TickerData, SwitchesData, lightweight>>(switches.concurrency(),
                                                                                      std::ref(switches), SENSOR_PRIORITY);
    make_edge(*ticker_node, *switches_node);
    confirmed_switches_node = graph.node<broadcast_node<SwitchesData>>();
    graph.make_confirmable_edge(*switches_node, *confirmed_switches_node,
                                [](const SwitchesData& s) { return s.tick.confirmed; });
}

void TickGraph::add_sensor(ScriptedSensor& sensor) {
    using namespace tbb::flow;
    auto node = graph.node<function_node<TickerData, continue_msg, lightweight>>(unlimited, std::ref(sensor));
    make_edge(*ticker_node, *node);
}

void TickGraph::connect_() {
    using namespace tbb::flow;
    auto tick_collector = graph.node<function_node<TickerData, int, queueing>>(1, [this](const TickerData& t) {
        {
            std::lock_guard lock(mutex_);
            ticks_.push_back(t);
        }
        // Called after the lock is released, so the callback may call ticks(), which takes the
        // same mutex.
        on_collected(t);
        return 0;
    });
    // The edge sorts by itick, and concurrency 1 with a queue keeps that order in the list. Being
    // a limiter, the collector has to finish a tick before its ticket can go back.
    graph.make_seq_edge(*confirmed_ticker_node, *tick_collector, get_itick<TickerData>);
    graph.register_as_limiter(*tick_collector);

    auto switches_collector = graph.node<function_node<SwitchesData, int, queueing>>(1, [this](const SwitchesData& s) {
        std::lock_guard lock(mutex_);
        switches_.push_back(s);
        return 0;
    });
    graph.make_seq_edge(*confirmed_switches_node, *switches_collector, get_tick_itick<SwitchesData>);
    graph.register_as_limiter(*switches_collector);

    if (ticker_recorder_) {
        auto node = graph.node<function_node<TickerData, int, queueing>>(1, std::ref(*ticker_recorder_));
        graph.make_seq_edge(*confirmed_ticker_node, *node, get_itick<TickerData>);
        graph.register_as_limiter(*node);
    }
    if (switches_recorder_) {
        auto node = graph.node<function_node<SwitchesData, int, queueing>>(1, std::ref(*switches_recorder_));
        graph.make_seq_edge(*confirmed_switches_node, *node, get_tick_itick<SwitchesData>);
        graph.register_as_limiter(*node);
    }
    // Comes last, when the collectors and the recorders in use are registered as limiters.
    graph.connect_limiters(*ticker_base_node_);
    connected_ = true;
}

void TickGraph::run(std::function<bool()> stop_when, std::chrono::milliseconds timeout) {
    // A second run() must not add the collectors again, or ticks would be stored twice.
    if (!connected_) connect_();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    {
        const auto scoped_ticker = ticker_.scoped(*ticker_node);
        bool stop_asked = false;
        while (!ticker_.is_stopped()) {
            if (!stop_asked && (stop_when() || std::chrono::steady_clock::now() > deadline)) {
                // Asks the condition again to tell the two reasons for stopping apart: if it is
                // still false, the deadline ended the run and the test fails below.
                timed_out = !stop_when();
                ticker_.request_stop();
                stop_asked = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The source has stopped, but ticks may still be on their way; after this wait the result
    // lists are complete.
    graph.wait_for_all();
    EXPECT_FALSE(timed_out) << "the tick source did not reach the end of the test in time";
}

std::vector<TickerData> TickGraph::ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
}

std::vector<SwitchesData> TickGraph::switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
}

std::vector<TickerData> TickGraph::raw_ticks() const {
    std::lock_guard lock(mutex_);
    return raw_ticks_;
}

std::map<std::filesystem::path, std::string> snapshot(const std::filesystem::path& dir) {
    std::map<std::filesystem::path, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) files[entry.path()] = read_file(entry.path());
    }
    return files;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed assertion leaves this function only; the calling test goes on.
    ASSERT_TRUE(out.good()) << path;
}

TickerData make_tick(std::uint64_t itick, bool confirmed, double steady_seconds) {
    using namespace std::chrono;
    TickerData tick;
    // Ticks are 100 ms apart with a fixed 123 ns on top, so itick 2 has a fraction of .200000123
    // s. This shows whether nanoseconds survive being written and read.
    tick.sys_time = time_point<system_clock, nanoseconds>(seconds(1'714'637'730) + milliseconds(100) * itick +
                                                          nanoseconds(123));
    // A negative argument means the time is derived from the number: itick 1 gives 1000.1 s. A
    // negative steady time can therefore not be made here.
    const double steady = steady_seconds < 0 ? 1000.0 + 0.1 * static_cast<double>(itick) : steady_seconds;
    tick.steady_time = time_point<steady_clock, nanoseconds>(nanoseconds(static_cast<std::int64_t>(steady * 1e9)));
    tick.itick = itick;
    std::promise<bool> decision;
    // The decision is set before the tick is handed out, so reading confirmed does not block. The
    // shared state outlives the local promise.
    decision.set_value(confirmed);
    tick.confirmed = decision.get_future().share();
    return tick;
}

}  // namespace car::test
