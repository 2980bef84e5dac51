// Chain 8, the tracker merger: the finished parked vehicles of both trackers
// enter one input node in the order they finish; every confirmed tick, in
// tick order, drives the output node, which releases the vehicles whose report
// delay has passed. Both nodes share the application's merger, which guards
// its own state. After each tick both trackers also tell the merger how far
// back their active tracks reach, so that it keeps the released plates those
// tracks can still match.
#include "application_nodes.h"

#include "car/tracker.h"
#include "car/tracker_merger.h"
#include "ensure.h"

namespace car {

void Application::build_tracker_merger(Nodes& nodes) {
    using namespace tbb::flow;
    ENSURE(tracker_merger);
    auto tracker_merger_in_node = graph.node<function_node<TrackerData, int, queueing>>(1, std::ref(*tracker_merger));
    ENSURE(nodes.tracker_left);
    ENSURE(nodes.tracker_right);
    make_edge(output_port<0>(*nodes.tracker_left), *tracker_merger_in_node);
    make_edge(output_port<0>(*nodes.tracker_right), *tracker_merger_in_node);
    ENSURE(tracker_left && tracker_right);
    for (Tracker* tracker : {tracker_left.get(), tracker_right.get()}) {
        tracker->on_vehicles_to_come = [merger = tracker_merger.get(), side = tracker->roof_position()](
                                           steady_time_ns earliest, std::uint64_t emitted) {
            merger->vehicles_to_come(side, earliest, emitted);
        };
    }

    ENSURE(nodes.confirmed_ticker_node);
    nodes.tracker_merger_out =
        graph.node<Nodes::TrackerMergerOutNode>(1, std::ref(*tracker_merger));
    graph.make_seq_edge(*nodes.confirmed_ticker_node, *nodes.tracker_merger_out, get_itick<TickerData>);
}

}  // namespace car
