// Cost of the flow graph's edge kinds per record, beside the same shapes built
// by hand on the library, and of one tick through a chain with a limiter.
//
//   bench_flow_graph [--benchmark_filter=...]
//
// "per_record" (and "per_tick") is the time of one record (tick) through the edge.

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "car/ticker_base.h"
#include "flow_graph.h"

namespace {

using car::FlowGraph;
using car::TickerData;
using tbb::flow::broadcast_node;
using tbb::flow::continue_msg;
using tbb::flow::function_node;
using tbb::flow::serial;
using tbb::flow::unlimited;

constexpr int batch = 1000;

// A pool of tickets (GCC 12's std::counting_semaphore can miss a wake-up).
class TicketPool {
public:
    explicit TicketPool(std::ptrdiff_t n) : n_(n) {}
    void acquire() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return n_ > 0; });
        --n_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++n_;
        }
        cv_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::ptrdiff_t n_;
};

TickerData tick_numbered(std::uint64_t itick) {
    TickerData t;
    t.itick = itick;
    return t;
}

std::shared_future<bool> decided(bool value) {
    std::promise<bool> p;
    p.set_value(value);
    return p.get_future().share();
}

void set_per_record(benchmark::State& state, int records_per_iteration, const char* name = "per_record") {
    state.counters[name] = benchmark::Counter(records_per_iteration,
                                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * records_per_iteration);
}

// Producer of unlimited concurrency (records finish out of order), a
// sequenced edge, a serial consumer.
void BM_SequencedEdge(benchmark::State& state) {
    FlowGraph graph;
    std::uint64_t consumed = 0;
    auto producer = graph.node<function_node<TickerData, TickerData>>(unlimited, [](const TickerData& t) { return t; });
    auto consumer = graph.node<function_node<TickerData, int>>(serial, [&](const TickerData&) {
        ++consumed;
        return 0;
    });
    graph.make_seq_edge(*producer, *consumer, car::get_itick<TickerData>);
    std::uint64_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) producer->try_put(tick_numbered(next++));
        graph.wait_for_all();
    }
    if (consumed != next) state.SkipWithError("records lost");
    set_per_record(state, batch);
}
BENCHMARK(BM_SequencedEdge)->UseRealTime();

// The same shape on the library alone: function node -> sequencer node -> serial function node.
void BM_HandBuiltSequencer(benchmark::State& state) {
    tbb::flow::graph g;
    std::uint64_t consumed = 0;
    function_node<TickerData, TickerData> producer(g, unlimited, [](const TickerData& t) { return t; });
    tbb::flow::sequencer_node<TickerData> sequencer(g, [](const TickerData& t) -> std::size_t { return t.itick; });
    function_node<TickerData, int> consumer(g, serial, [&](const TickerData&) {
        ++consumed;
        return 0;
    });
    tbb::flow::make_edge(producer, sequencer);
    tbb::flow::make_edge(sequencer, consumer);
    std::uint64_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) producer.try_put(tick_numbered(next++));
        g.wait_for_all();
    }
    if (consumed != next) state.SkipWithError("records lost");
    set_per_record(state, batch);
}
BENCHMARK(BM_HandBuiltSequencer)->UseRealTime();

// Records of decided ticks through a confirmable edge (one thread start each).
void BM_ConfirmableEdge(benchmark::State& state) {
    constexpr int records = 100;
    FlowGraph graph;
    std::atomic<int> passed{0};
    auto raw = graph.node<broadcast_node<TickerData>>();
    auto confirmed = graph.node<function_node<TickerData, int>>(serial, [&](const TickerData&) {
        ++passed;
        return 0;
    });
    graph.make_confirmable_edge(*raw, *confirmed);
    const auto yes = decided(true);
    for (auto _ : state) {
        for (int i = 0; i < records; ++i) {
            auto t = tick_numbered(static_cast<std::uint64_t>(i));
            t.confirmed = yes;
            raw->try_put(t);
        }
        graph.wait_for_all();
    }
    if (passed != static_cast<int>(state.iterations()) * records) state.SkipWithError("records lost");
    set_per_record(state, records);
}
BENCHMARK(BM_ConfirmableEdge)->UseRealTime();

// One finished tick reported by each of three limiter slots, through the
// aggregate to the ticket receiver.
void BM_LimiterRoundTrip(benchmark::State& state) {
    FlowGraph graph;
    std::uint64_t tickets = 0;
    std::vector<std::shared_ptr<broadcast_node<int>>> slots;
    for (int s = 0; s < 3; ++s) {
        slots.push_back(graph.node<broadcast_node<int>>());
        graph.register_as_limiter(*slots.back());
    }
    auto ticket_node = graph.node<function_node<continue_msg, int>>(serial, [&](continue_msg) {
        ++tickets;
        return 0;
    });
    graph.connect_limiters(*ticket_node);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            for (auto& s : slots) s->try_put(0);
        graph.wait_for_all();
    }
    if (tickets != static_cast<std::uint64_t>(state.iterations()) * batch) state.SkipWithError("tickets lost");
    set_per_record(state, batch, "per_tick");
}
BENCHMARK(BM_LimiterRoundTrip)->UseRealTime();

// A full tick as the vehicle program runs it: the tick source takes a ticket,
// emits the tick, decides it; a confirmable edge, then ten serial nodes joined
// by sequenced edges, the last one a limiter whose ticket returns to the
// source. range(0) is the number of tickets: 1 gives the latency of one tick,
// more let ticks overlap. range(1) = 0 leaves the confirmable edge out (the
// tick goes straight to the confirmed tick node), to show its share.
void BM_TickThroughChain(benchmark::State& state) {
    const auto ticket_count = static_cast<std::ptrdiff_t>(state.range(0));
    const bool with_confirmation = state.range(1) != 0;
    TicketPool pool(ticket_count);
    FlowGraph graph;
    auto raw = graph.node<broadcast_node<TickerData>>();
    auto confirmed = graph.node<broadcast_node<TickerData>>();
    if (with_confirmation) graph.make_confirmable_edge(*raw, *confirmed);
    std::shared_ptr<function_node<TickerData, TickerData>> previous;
    for (int i = 0; i < 10; ++i) {
        auto step = graph.node<function_node<TickerData, TickerData>>(serial, [](const TickerData& t) { return t; });
        if (previous) {
            graph.make_seq_edge(*previous, *step, car::get_itick<TickerData>);
        } else {
            graph.make_seq_edge(*confirmed, *step, car::get_itick<TickerData>);
        }
        previous = step;
    }
    graph.register_as_limiter(*previous);
    auto ticket_node = graph.node<function_node<continue_msg, int>>(serial, [&](continue_msg) {
        pool.release();
        return 0;
    });
    graph.connect_limiters(*ticket_node);

    // As in the vehicle program, a main loop waits on the graph while the tick
    // source runs: the library guarantees that queued tasks run only while
    // some thread waits on the graph, and without it a tick can stall.
    std::atomic<bool> stop{false};
    std::thread main_loop([&] {
        while (!stop) graph.wait_for_all();
    });

    auto& entry = with_confirmation ? *raw : *confirmed;
    std::uint64_t itick = 0;
    for (auto _ : state) {
        pool.acquire();
        std::promise<bool> promise;
        auto t = tick_numbered(itick++);
        t.confirmed = promise.get_future().share();
        entry.try_put(t);
        promise.set_value(true);
    }
    for (std::ptrdiff_t i = 0; i < ticket_count; ++i) pool.acquire();
    stop = true;
    main_loop.join();
    graph.wait_for_all();
    set_per_record(state, 1, "per_tick");
}
BENCHMARK(BM_TickThroughChain)->ArgsProduct({{1, 4}, {1, 0}})->ArgNames({"tickets", "confirm"})->UseRealTime();

// What one record at a confirmable edge pays for on its own: starting and
// detaching a thread that signals back.
void BM_ThreadStart(benchmark::State& state) {
    TicketPool done(0);
    for (auto _ : state) {
        std::thread([&] { done.release(); }).detach();
        done.acquire();
    }
    set_per_record(state, 1, "per_thread");
}
BENCHMARK(BM_ThreadStart)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
