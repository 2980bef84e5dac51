#pragma once
// Helpers of the tick and recording tests: captured log messages, scripted
// sensors that take part in the tick rendezvous, a graph of the tick and
// switch streams shaped as the application builds it, and folder snapshots.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "car/jsonl_recorder.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "car/ticker_callbacks.h"
#include "flow_graph.h"
#include "support/test_env.h"

namespace car::test {

// Sends every log line of the process into a scratch folder while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // The "message" of every line logged so far at the given level or above.
    std::vector<std::string> messages(const std::string& level = "debug") const;

private:
    TempDir dir_;
};

// A sensor of the rendezvous: registers under its name, receives every raw
// tick, and on a thread of its own confirms it as its script says, then waits
// for the tick's decision, as a grabber does.
class ScriptedSensor {
public:
    struct Step {
        bool ok = true;
        std::chrono::milliseconds delay{0};
    };
    // Gets the number of the emission (0, 1, ... over all raw ticks) and the tick.
    using Script = std::function<Step(std::uint64_t emission, const TickerData& tick)>;

    struct Seen {
        TickerData tick;
        bool graceful = false;
        bool decision = false;
    };

    ScriptedSensor(std::string name, std::shared_ptr<TickerCallbacks> callbacks, Script script);
    ~ScriptedSensor();

    // Body of its node on the raw tick stream.
    tbb::flow::continue_msg operator()(const TickerData& tick);
    std::vector<Seen> seen() const;

private:
    void work_();

    std::string name_;
    std::shared_ptr<TickerCallbacks> callbacks_;
    Script script_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::optional<TickerData>> queue_;
    std::vector<Seen> seen_;
    std::uint64_t emissions_ = 0;
    std::thread worker_;
};

// The tick entry of the application's graph: raw tick node, confirmable edge
// to the confirmed tick node, switch node with its confirmable edge, the tick
// and switch recorders when given (sequenced, limiters), and collectors of
// the confirmed streams in tick order (limiters too, in place of the
// trackers). The limiter aggregate returns tickets to the tick source.
class TickGraph {
public:
    TickGraph(TickerBase& ticker, SwitchesBase& switches, JsonlRecorder<TickerData>* ticker_recorder = nullptr,
              JsonlRecorder<SwitchesData>* switches_recorder = nullptr);

    // Adds a scripted sensor on the raw tick stream (before run()).
    void add_sensor(ScriptedSensor& sensor);
    // Observes every confirmed tick as it is collected (limiter thread).
    std::function<void(const TickerData&)> on_collected = [](const TickerData&) {};

    // Runs the main loop as the application does: inside a ScopedTicker until
    // the tick source stops by itself or until stop_when() holds, then drains.
    void run(std::function<bool()> stop_when = [] { return false; },
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::vector<TickerData> ticks() const;
    std::vector<SwitchesData> switches() const;
    std::vector<TickerData> raw_ticks() const;

    FlowGraph graph;
    std::shared_ptr<tbb::flow::broadcast_node<TickerData>> ticker_node;
    std::shared_ptr<tbb::flow::broadcast_node<TickerData>> confirmed_ticker_node;
    std::shared_ptr<tbb::flow::function_node<TickerData, SwitchesData, tbb::flow::lightweight>> switches_node;
    std::shared_ptr<tbb::flow::broadcast_node<SwitchesData>> confirmed_switches_node;

private:
    void connect_();

    TickerBase& ticker_;
    JsonlRecorder<TickerData>* ticker_recorder_;
    JsonlRecorder<SwitchesData>* switches_recorder_;
    std::shared_ptr<tbb::flow::function_node<tbb::flow::continue_msg, int, tbb::flow::queueing>> ticker_base_node_;
    mutable std::mutex mutex_;
    std::vector<TickerData> ticks_;
    std::vector<SwitchesData> switches_;
    std::vector<TickerData> raw_ticks_;
    bool connected_ = false;
};

// Every regular file under dir with its bytes, for "nothing changed" checks.
std::map<std::filesystem::path, std::string> snapshot(const std::filesystem::path& dir);

void write_file(const std::filesystem::path& path, const std::string& text);

// A configuration node from YAML text.
inline YAML::Node yaml(const std::string& text) { return YAML::Load(text); }

// An empty configuration section.
inline const YAML::Node kNoConfig;

// A tick with the given number and decision, times derived from the number.
TickerData make_tick(std::uint64_t itick, bool confirmed = true, double steady_seconds = -1.0);

}  // namespace car::test
