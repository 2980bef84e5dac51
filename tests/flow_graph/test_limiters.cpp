// Limiters: one ticket per tick, issued once every slot has signalled.

#include <atomic>

#include "ensure.h"
#include "flow_graph/graph_test_support.h"

namespace car::test {
namespace {

using tbb::flow::broadcast_node;
using tbb::flow::continue_msg;
using tbb::flow::function_node;
using tbb::flow::multifunction_node;
using tbb::flow::serial;
using tbb::flow::unlimited;

class TicketCounter {
public:
    int operator()(continue_msg) {
        ++tickets_;
        return 0;
    }
    int tickets() const { return tickets_; }

private:
    std::atomic<int> tickets_{0};
};

class Limiters : public AtParallelism {};
CAR_AT_PARALLELISM_LEVELS(Limiters);

TEST_P(Limiters, OneTicketOnlyOnceEverySlotHasSignalledOnceMore) {
    using Tracker = multifunction_node<int, std::tuple<int, continue_msg>>;
    TicketCounter counter;
    FlowGraph graph;
    auto recorder = graph.node<broadcast_node<int>>();
    // A tracker-like node whose second port marks the end of a tick.
    auto tracker = graph.node<Tracker>(serial, [](int, Tracker::output_ports_type& ports) {
        std::get<1>(ports).try_put(continue_msg{});
    });
    auto photo = graph.node<broadcast_node<int>>();
    auto skip = graph.node<broadcast_node<int>>();
    auto tickets = graph.node<function_node<continue_msg, int>>(serial, std::ref(counter));
    graph.register_as_limiter(*recorder);
    graph.register_as_limiter<1>(*tracker);
    graph.register_as_limiters(*photo, *skip);
    graph.connect_limiters(*tickets);

    struct Step {
        std::shared_ptr<tbb::flow::receiver<int>> slot;
        int tickets_after;
    };
    const std::vector<Step> steps = {
        {recorder, 0}, {tracker, 0}, {photo, 1},                  // each slot once: one ticket
        {recorder, 1}, {recorder, 1}, {skip, 1}, {tracker, 2},    // the recorder runs ahead
        {photo, 2},    {tracker, 3},                              // its surplus serves the next tick
        {tracker, 3},  {skip, 3},                                 // now the recorder is behind
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        steps[i].slot->try_put(0);
        graph.wait_for_all();
        EXPECT_EQ(counter.tickets(), steps[i].tickets_after);
    }
}

TEST_P(Limiters, ASharedSkipOutputCountsOnceInEachOfItsSlots) {
    TicketCounter counter;
    FlowGraph graph;
    auto photo = graph.node<broadcast_node<int>>();
    auto json = graph.node<broadcast_node<int>>();
    auto skip = graph.node<broadcast_node<int>>();
    auto tickets = graph.node<function_node<continue_msg, int>>(serial, std::ref(counter));
    graph.register_as_limiters(*photo, *skip);
    graph.register_as_limiters(*json, *skip);
    graph.connect_limiters(*tickets);

    skip->try_put(0);
    graph.wait_for_all();
    EXPECT_EQ(counter.tickets(), 1);
    photo->try_put(0);
    graph.wait_for_all();
    EXPECT_EQ(counter.tickets(), 1);
    json->try_put(0);
    graph.wait_for_all();
    EXPECT_EQ(counter.tickets(), 2);
}

TEST_P(Limiters, SlotsSignallingConcurrentlyReturnExactlyOneTicketPerTick) {
    constexpr int ticks = 500;
    constexpr int slots = 4;
    TicketCounter counter;
    FlowGraph graph;
    std::vector<std::shared_ptr<function_node<int, int>>> limiters;
    for (int s = 0; s < slots; ++s) {
        limiters.push_back(graph.node<function_node<int, int>>(unlimited, [](int x) { return x; }));
        graph.register_as_limiter(*limiters.back());
    }
    auto tickets = graph.node<function_node<continue_msg, int>>(serial, std::ref(counter));
    graph.connect_limiters(*tickets);

    std::vector<std::thread> senders;
    for (int s = 0; s < slots; ++s) {
        senders.emplace_back([&, s] {
            for (int t = 0; t < ticks; ++t) limiters[static_cast<std::size_t>(s)]->try_put(t);
        });
    }
    for (auto& t : senders) t.join();
    graph.wait_for_all();

    EXPECT_EQ(counter.tickets(), ticks);
}

// Reaches the protected converter list to feed the aggregate an index that
// is no slot.
class GraphWithStraySlot : public FlowGraph {
public:
    std::shared_ptr<function_node<int, std::size_t, tbb::flow::lightweight>> add_stray_converter(std::size_t index) {
        auto converter = make_constant_node<int>(index);
        limiter_nodes_.push_back(converter);
        return converter;
    }
};

TEST_P(Limiters, ASignalOfAnUnknownSlotFailsTheCheckFromTheWait) {
    TicketCounter counter;
    GraphWithStraySlot graph;
    auto stray = graph.add_stray_converter(1);  // the only slot is 0
    auto tickets = graph.node<function_node<continue_msg, int>>(serial, std::ref(counter));
    graph.connect_limiters(*tickets);

    stray->try_put(0);
    try {
        graph.wait_for_all();
        FAIL() << "the wait returned without the check's error";
    } catch (const ensure_error& e) {
        EXPECT_NE(std::string(e.what()).find("`i < counts_.size()`"), std::string::npos) << e.what();
    }
    EXPECT_EQ(counter.tickets(), 0);
}

}  // namespace
}  // namespace car::test
