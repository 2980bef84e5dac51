// Chain 10, the route records (segments entered and left): per tick, the
// confirmed tick, its reading, its segment decision and its drive state, each
// in tick order, joined into the route submitter's serial node. Not a
// limiter.
#include "application_nodes.h"

#include "car/communication_route.h"
#include "ensure.h"

namespace car {

void Application::build_route_records(Nodes& nodes) {
    using namespace tbb::flow;
    ENSURE(communication_route);
    ENSURE(nodes.confirmed_ticker_node);
    using Input = std::tuple<TickerData, GpsData, SegmentData, DriveData>;
    auto join = graph.node<join_node<Input, queueing>>();
    graph.make_seq_edge(*nodes.confirmed_ticker_node, input_port<0>(*join), get_itick<TickerData>);
    graph.make_seq_edge(*nodes.gps, input_port<1>(*join), get_tick_itick<GpsData>);
    graph.make_seq_edge(*nodes.segment, input_port<2>(*join), get_tick_itick<SegmentData>);
    graph.make_seq_edge(*nodes.route, input_port<3>(*join), get_tick_itick<DriveData>);
    auto node = graph.node<function_node<Input, int, queueing>>(
        1, [submitter = communication_route.get()](const Input& in) { return (*submitter)(in); });
    make_edge(*join, *node);
}

}  // namespace car
