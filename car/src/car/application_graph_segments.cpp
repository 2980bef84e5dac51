// Chain 1, segments and drive state: every confirmed tick joined with its
// GNSS/INS reading goes to the segment preprocessor (unlimited concurrency,
// its database queries run side by side), whose candidates reach the serial
// segment module in tick order again.
#include "application_nodes.h"

#include "car/segment_module.h"
#include "car/segment_preprocessor.h"
#include "ensure.h"

namespace car {

void Application::build_segments(Nodes& nodes) {
    using namespace tbb::flow;
    ENSURE(confirmed_ticker_node);
    ENSURE(segment_preprocessor);
    ENSURE(segment_module);
    // The route module's check joins these once it exists.

    auto segment_join_node = graph.node<join_node<std::tuple<TickerData, GpsData>, queueing>>();
    graph.make_seq_edge(*confirmed_ticker_node, input_port<0>(*segment_join_node), get_itick<TickerData>);
    ENSURE(nodes.gps);
    graph.make_seq_edge(*nodes.gps, input_port<1>(*segment_join_node), get_tick_itick<GpsData>);

    auto segment_preprocessor_node = graph.node<function_node<std::tuple<TickerData, GpsData>, SegmentPreprocessorData,
                                                              queueing>>(unlimited, std::ref(*segment_preprocessor),
                                                                         ROUTE_PRIORITY);
    make_edge(*segment_join_node, *segment_preprocessor_node);

    nodes.segment = graph.node<Nodes::SegmentNode>(1, std::ref(*segment_module), ROUTE_PRIORITY);
    // Restores tick order behind the unlimited preprocessor.
    graph.make_seq_edge(*segment_preprocessor_node, *nodes.segment, get_tick_itick<SegmentPreprocessorData>);

    // The route join (the reading and the segment decision of each tick, both
    // in tick order) and the route node, whose drive state the later chains
    // read, follow here with the route module.
}

}  // namespace car
