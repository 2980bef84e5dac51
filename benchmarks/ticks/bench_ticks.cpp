// Replays a recording of 100,000 ticks as fast as possible through the raw
// tick node, its confirmable edge, a sequenced edge and the tick recorder,
// whose output returns the tickets, as the application wires them.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/jsonl_recorder.h"
#include "car/ticker_replay.h"
#include "flow_graph.h"

namespace {

constexpr std::uint64_t kTicks = 100'000;

// Writes one JSON line per tick into a folder named by the process id, so two runs at once don't
// share files; the caller removes it. Both clocks advance 100 ms per tick, so tick 99,999 lies
// 9,999.9 s after the first.
std::filesystem::path make_recording() {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("bench_ticks_" + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / "ticker.jsonl");
    const auto sys_start = std::chrono::system_clock::now();
    const auto steady_start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kTicks; ++i) {
        car::TickerData tick;
        tick.sys_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(sys_start + std::chrono::milliseconds(100 * i));
        tick.steady_time = steady_start + std::chrono::milliseconds(100 * i);
        tick.itick = i;
        std::promise<bool> decision;
        // Set before the tick is serialised, so a read of the shared future finds true at once
        // instead of blocking.
        decision.set_value(true);
        tick.confirmed = decision.get_future().share();
        out << nlohmann::json(tick).dump() << '\n';
    }
    // The stream closes on return, which flushes the last buffered lines before a replay opens the
    // file.
    return dir;
}

void BM_ReplayTicksThroughRecorder(benchmark::State& state) {
    using namespace tbb::flow;
    const auto dir = make_recording();
    YAML::Node config;
    config["skip_tick"] = 0;
    config["real_time"] = false;
    config["initial_tickets"] = state.range(0);
    for (auto _ : state) {
        car::TickerReplay ticker(config, dir, "ticker.jsonl");
        car::JsonlRecorder<car::TickerData> recorder(YAML::Node(), dir / "out", "ticker.jsonl");
        {
            // Declared after the ticker and the recorder, so it is destroyed before them: its node
            // bodies hold references to both.
            car::FlowGraph graph;
            auto ticker_base_node = graph.node<function_node<continue_msg, int, queueing>>(
                unlimited, [&ticker](continue_msg msg) { return ticker(msg); });
            auto ticker_node = graph.node<broadcast_node<car::TickerData>>();
            auto confirmed_ticker_node = graph.node<broadcast_node<car::TickerData>>();
            graph.make_confirmable_edge(*ticker_node, *confirmed_ticker_node);
            // The node copies its body; std::ref keeps it on this one recorder, called for one
            // tick at a time.
            auto recorder_node = graph.node<function_node<car::TickerData, int, queueing>>(1, std::ref(recorder));
            graph.make_seq_edge(*confirmed_ticker_node, *recorder_node, car::get_itick<car::TickerData>);
            graph.register_as_limiter(*recorder_node);
            graph.connect_limiters(*ticker_base_node);
            {
                const auto scoped = ticker.scoped(*ticker_node);
                while (!ticker.is_stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Ticks can still be in flight when the source reports its stop; waiting here keeps
            // their work inside the timing.
            graph.wait_for_all();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTicks));
    std::filesystem::remove_all(dir);
}

// Wall time is measured because the main thread mostly sleeps while workers run the graph. A
// replay taking 2 s reports 50,000 items per second.
BENCHMARK(BM_ReplayTicksThroughRecorder)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
