// Sequenced edges: records reach the receiver in the order of their number.

#include <algorithm>
#include <random>
#include <tuple>

#include "car/switches_base.h"
#include "flow_graph/graph_test_support.h"

namespace car::test {
namespace {

using tbb::flow::broadcast_node;
using tbb::flow::function_node;
using tbb::flow::multifunction_node;
using tbb::flow::serial;
using tbb::flow::unlimited;

const auto tick_number = [](const TickerData& t) -> std::uint64_t { return t.itick; };

class SequencedEdge : public AtParallelism {};
CAR_AT_PARALLELISM_LEVELS(SequencedEdge);

TEST_P(SequencedEdge, RecordsFinishedOutOfOrderArriveInNumberOrder) {
    constexpr std::uint64_t n = 300;
    Collector<TickerData> sink;
    FlowGraph graph;
    // Unlimited concurrency and uneven work: records finish in any order.
    auto worker = graph.node<function_node<TickerData, TickerData>>(unlimited, [](const TickerData& t) {
        std::this_thread::sleep_for(std::chrono::microseconds((t.itick * 7) % 5 * 40));
        return t;
    });
    auto recorder = graph.node<function_node<TickerData, int>>(serial, std::ref(sink));
    graph.make_seq_edge(*worker, *recorder, get_itick<TickerData>);

    auto order = iota_numbers(n);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (auto i : order) worker->try_put(make_tick(i, decided(true)));
    graph.wait_for_all();

    EXPECT_EQ(numbers_of<TickerData>(sink.items(), tick_number), iota_numbers(n));
}

TEST_P(SequencedEdge, HoldsRecordsUntilTheirPredecessorsAndDeliversEachNumberOnce) {
    Collector<TickerData> sink;
    FlowGraph graph;
    auto source = graph.node<broadcast_node<TickerData>>();
    auto recorder = graph.node<function_node<TickerData, int>>(serial, std::ref(sink));
    graph.make_seq_edge(*source, *recorder, get_itick<TickerData>);

    source->try_put(make_tick(2, decided(true)));
    source->try_put(make_tick(1, decided(true)));
    graph.wait_for_all();
    EXPECT_TRUE(sink.items().empty());

    source->try_put(make_tick(0, decided(true)));
    graph.wait_for_all();
    EXPECT_EQ(numbers_of<TickerData>(sink.items(), tick_number), (std::vector<std::uint64_t>{0, 1, 2}));

    source->try_put(make_tick(1, decided(true), 99));  // already delivered
    source->try_put(make_tick(3, decided(true)));
    graph.wait_for_all();
    EXPECT_EQ(numbers_of<TickerData>(sink.items(), tick_number), (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// A record that carries its own running number beside its tick's.
struct ChainRecord {
    TickerData tick;
    std::uint64_t itick = 0;
};

TEST_P(SequencedEdge, MemberPointerKeysByTheRecordsOwnNumber) {
    Collector<ChainRecord> sink;
    FlowGraph graph;
    auto source = graph.node<broadcast_node<ChainRecord>>();
    auto recorder = graph.node<function_node<ChainRecord, int>>(serial, std::ref(sink));
    graph.make_seq_edge(*source, *recorder, &ChainRecord::itick);

    // Own numbers 0, 1, 2 on ticks 5, 9, 14: keyed by the tick they would stall.
    source->try_put({make_tick(9, decided(true)), 1});
    source->try_put({make_tick(14, decided(true)), 2});
    source->try_put({make_tick(5, decided(true)), 0});
    graph.wait_for_all();

    const auto items = sink.items();
    EXPECT_EQ(numbers_of<ChainRecord>(items, [](const ChainRecord& r) { return r.itick; }),
              (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(numbers_of<ChainRecord>(items, [](const ChainRecord& r) { return r.tick.itick; }),
              (std::vector<std::uint64_t>{5, 9, 14}));
}

TEST_P(SequencedEdge, FromOutputPortCarriesOnlyThatPortAndLeavesTheOthersPlain) {
    using Splitter = multifunction_node<TickerData, std::tuple<SwitchesData, int>>;
    Collector<SwitchesData> switches_sink;
    Collector<int> side_sink;
    FlowGraph graph;
    auto splitter = graph.node<Splitter>(unlimited, [](const TickerData& t, Splitter::output_ports_type& ports) {
        std::get<0>(ports).try_put(SwitchesData{t, CameraMode{1}});
        std::get<1>(ports).try_put(static_cast<int>(t.itick));
    });
    auto switches_recorder = graph.node<function_node<SwitchesData, int>>(serial, std::ref(switches_sink));
    auto side_recorder = graph.node<function_node<int, int>>(serial, std::ref(side_sink));
    graph.make_seq_edge<0>(*splitter, *switches_recorder, get_tick_itick<SwitchesData>);
    tbb::flow::make_edge(tbb::flow::output_port<1>(*splitter), *side_recorder);

    for (std::uint64_t i : {3, 1, 0, 2}) splitter->try_put(make_tick(i, decided(true)));
    graph.wait_for_all();

    EXPECT_EQ(numbers_of<SwitchesData>(switches_sink.items(), [](const SwitchesData& s) { return s.tick.itick; }),
              (std::vector<std::uint64_t>{0, 1, 2, 3}));
    auto side = side_sink.items();
    std::sort(side.begin(), side.end());
    EXPECT_EQ(side, (std::vector<int>{0, 1, 2, 3}));
}

TEST_P(SequencedEdge, KeepsItsOwnCopyOfTheProjection) {
    Collector<TickerData> sink;
    FlowGraph graph;
    auto source = graph.node<broadcast_node<TickerData>>();
    auto recorder = graph.node<function_node<TickerData, int>>(serial, std::ref(sink));
    std::function<std::size_t(const TickerData&)> proj = get_itick<TickerData>;
    graph.make_seq_edge(*source, *recorder, proj);
    proj = [](const TickerData&) -> std::size_t { return 1000; };

    source->try_put(make_tick(1, decided(true)));
    source->try_put(make_tick(0, decided(true)));
    graph.wait_for_all();

    EXPECT_EQ(numbers_of<TickerData>(sink.items(), tick_number), (std::vector<std::uint64_t>{0, 1}));
}

}  // namespace
}  // namespace car::test
