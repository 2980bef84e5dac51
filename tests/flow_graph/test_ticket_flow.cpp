// A tick source paced by tickets through confirmable edges, sequenced edges
// and limiters, as the application wires it.

#include <atomic>

#include "flow_graph/fake_ticker.h"
#include "flow_graph/graph_test_support.h"

namespace car::test {
namespace {

using tbb::flow::broadcast_node;
using tbb::flow::continue_msg;
using tbb::flow::function_node;
using tbb::flow::multifunction_node;
using tbb::flow::serial;

class TicketFlow : public AtParallelism {};
CAR_AT_PARALLELISM_LEVELS(TicketFlow);

TEST_P(TicketFlow, StopsAfterItsTicketsUntilTicketsComeBack) {
    constexpr std::size_t tickets = 3;
    FakeTicker ticker(tickets, 100, [](std::size_t attempt) { return attempt % 3 != 1; });
    FlowGraph graph;
    auto raw = graph.node<broadcast_node<TickerData>>();
    auto confirmed = graph.node<broadcast_node<TickerData>>();
    auto finished = graph.node<broadcast_node<int>>();  // the one limiter, signalled by the test
    auto ticket_node = graph.node<function_node<continue_msg, int>>(serial, std::ref(ticker));
    graph.make_confirmable_edge(*raw, *confirmed);
    graph.register_as_limiter(*finished);
    graph.connect_limiters(*ticket_node);

    ticker.start(*raw);
    ASSERT_TRUE(wait_until(graph, [&] { return ticker.waiting_for_ticket(); }));
    EXPECT_EQ(ticker.confirmed(), tickets);  // skipped ticks gave their tickets back

    finished->try_put(0);
    finished->try_put(0);
    ASSERT_TRUE(wait_until(graph, [&] { return ticker.waiting_for_ticket() && ticker.confirmed() == tickets + 2; }));
    EXPECT_EQ(ticker.confirmed(), tickets + 2);

    ticker.stop();
    graph.wait_for_all();
}

TEST_P(TicketFlow, TicksInFlightNeverExceedTheTicketsAndEveryTicketComesBack) {
    constexpr std::size_t tickets = 4;
    constexpr std::size_t ticks = 120;
    using Tracker = multifunction_node<TickerData, std::tuple<int, continue_msg>>;
    std::atomic<std::size_t> recorded{0};
    std::atomic<std::size_t> tracked{0};
    Collector<TickerData> recorder_body;
    FakeTicker ticker(
        tickets, ticks, [](std::size_t attempt) { return attempt % 5 != 2; },
        [&] { return std::min(recorded.load(), tracked.load()); });
    FlowGraph graph;
    auto raw = graph.node<broadcast_node<TickerData>>();
    auto confirmed = graph.node<broadcast_node<TickerData>>();
    // A slow serial recorder and a tracker whose second port ends its tick.
    auto recorder = graph.node<function_node<TickerData, int>>(serial, [&](const TickerData& t) {
        if (t.itick % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
        recorder_body(t);
        ++recorded;
        return 0;
    });
    auto tracker = graph.node<Tracker>(serial, [&](const TickerData&, Tracker::output_ports_type& ports) {
        ++tracked;
        std::get<1>(ports).try_put(continue_msg{});
    });
    auto ticket_node = graph.node<function_node<continue_msg, int>>(serial, std::ref(ticker));
    graph.make_confirmable_edge(*raw, *confirmed);
    graph.make_seq_edge(*confirmed, *recorder, get_itick<TickerData>);
    graph.make_seq_edge(*confirmed, *tracker, get_itick<TickerData>);
    graph.register_as_limiter(*recorder);
    graph.register_as_limiter<1>(*tracker);
    graph.connect_limiters(*ticket_node);

    ticker.start(*raw);
    ASSERT_TRUE(wait_until(graph, [&] { return ticker.done(); }));
    ticker.stop();
    graph.wait_for_all();

    EXPECT_LE(ticker.max_in_flight(), tickets);
    EXPECT_EQ(ticker.tickets(), tickets);
    EXPECT_EQ(numbers_of<TickerData>(recorder_body.items(), [](const TickerData& t) { return t.itick; }),
              iota_numbers(ticks));
}

}  // namespace
}  // namespace car::test
