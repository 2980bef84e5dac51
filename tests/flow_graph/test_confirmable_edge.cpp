// Confirmable edges: a record passes once its tick is confirmed, never when skipped.

#include <algorithm>
#include <atomic>

#include "car/switches_base.h"
#include "flow_graph/graph_test_support.h"

namespace car::test {
namespace {

using tbb::flow::broadcast_node;
using tbb::flow::function_node;
using tbb::flow::serial;

// Sends ticks, and records that carry a tick, through a confirmable edge and looks at what comes
// out behind it. A record waits at the edge for its tick's shared future: true lets it through to
// the serial collecting node, false drops it. Waiting on the graph has to cover records that are
// still undecided. The tests run at several parallelism levels, and late decisions come from a
// separate thread, because the test's own thread is busy in the wait.
class ConfirmableEdge : public AtParallelism {};
CAR_AT_PARALLELISM_LEVELS(ConfirmableEdge);

// The order of the members matters: the node holds a reference to sink, so sink is declared before
// graph and outlives it, and the nodes are made from a graph that already exists.
struct Edge {
    Collector<TickerData> sink;
    FlowGraph graph;
    std::shared_ptr<broadcast_node<TickerData>> raw = graph.node<broadcast_node<TickerData>>();
    std::shared_ptr<function_node<TickerData, int>> confirmed =
        graph.node<function_node<TickerData, int>>(serial, std::ref(sink));

    Edge() { graph.make_confirmable_edge(*raw, *confirmed); }

    std::vector<std::uint64_t> passed() const {
        auto n = numbers_of<TickerData>(sink.items(), [](const TickerData& t) { return t.itick; });
        // Sorted because records that waited for a decision may arrive in a different order than
        // they were put.
        std::sort(n.begin(), n.end());
        return n;
    }
};

TEST_P(ConfirmableEdge, PassesConfirmedTicksAndDropsSkippedOnes) {
    Edge edge;
    // Ticks 0 to 7; the odd ones are skipped. Ticks 0 to 3 are decided before
    // they arrive, ticks 4 to 7 only afterwards, from another thread.
    std::vector<std::promise<bool>> later(4);
    for (std::uint64_t i = 0; i < 4; ++i) edge.raw->try_put(make_tick(i, decided(i % 2 == 0)));
    // Tick i belongs to promise i - 4, so ticks 4 and 6 are confirmed and 5 and 7 skipped.
    for (std::uint64_t i = 4; i < 8; ++i) edge.raw->try_put(make_tick(i, later[i - 4].get_future().share()));
    std::thread resolver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (std::uint64_t i = 4; i < 8; ++i) later[i - 4].set_value(i % 2 == 0);
    });
    edge.graph.wait_for_all();
    resolver.join();

    EXPECT_EQ(edge.passed(), (std::vector<std::uint64_t>{0, 2, 4, 6}));
}

TEST_P(ConfirmableEdge, WaitForAllReturnsOnlyAfterAPendingTickIsResolved) {
    // A skipped tick has to end the wait just as a confirmed one does, though nothing reaches the
    // sink.
    for (bool decision : {false, true}) {
        SCOPED_TRACE(decision);
        Edge edge;
        std::promise<bool> promise;
        std::atomic<bool> resolved{false};
        edge.raw->try_put(make_tick(0, promise.get_future().share()));
        std::thread resolver([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // Set before the promise: once the decision is visible the wait may return at once,
            // and the flag must already be true by then.
            resolved = true;
            promise.set_value(decision);
        });
        edge.graph.wait_for_all();
        EXPECT_TRUE(resolved);
        EXPECT_EQ(edge.sink.items().size(), decision ? 1u : 0u);
        resolver.join();
    }
}

TEST_P(ConfirmableEdge, ANumberSkippedThenConfirmedLeavesOnceWithTheConfirmedTick) {
    Edge edge;
    std::promise<bool> first;
    std::promise<bool> second;
    edge.raw->try_put(make_tick(0, first.get_future().share(), 1));
    first.set_value(false);
    edge.raw->try_put(make_tick(0, second.get_future().share(), 2));
    second.set_value(true);
    edge.graph.wait_for_all();

    const auto items = edge.sink.items();
    ASSERT_EQ(items.size(), 1u);
    // The expected tick has an empty future, so the comparison rests on number and time: 2 s marks
    // the second emission, 1 s the skipped one.
    EXPECT_EQ(items[0], make_tick(0, {}, 2));
}

TEST_P(ConfirmableEdge, SwitchRecordIsJudgedByItsTick) {
    Collector<SwitchesData> sink;
    FlowGraph graph;
    auto switches = graph.node<broadcast_node<SwitchesData>>();
    auto confirmed = graph.node<function_node<SwitchesData, int>>(serial, std::ref(sink));
    // A switch record is not itself a tick, so the edge is told where to find the future that
    // decides it.
    graph.make_confirmable_edge(*switches, *confirmed, [](const SwitchesData& s) { return s.tick.confirmed; });

    switches->try_put(SwitchesData{make_tick(0, decided(false)), CameraMode{0}});
    switches->try_put(SwitchesData{make_tick(0, decided(true)), CameraMode{1}});
    graph.wait_for_all();

    const auto items = sink.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].camera_mode, CameraMode{1});
}

}  // namespace
}  // namespace car::test
