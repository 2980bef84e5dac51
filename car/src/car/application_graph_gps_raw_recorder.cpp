// The raw receiver recorder, with "log-gps-raw": per tick, the reading, the
// segment decision and the drive state, each in tick order, joined into the
// recorder's serial node. Not a limiter.
#include "application_nodes.h"

#include "car/gps_raw_recorder.h"
#include "ensure.h"

namespace car {

void Application::build_gps_raw_recorder(Nodes& nodes) {
    using namespace tbb::flow;
    if (!gps_raw_recorder) return;
    ENSURE(nodes.gps);
    ENSURE(nodes.segment);
    ENSURE(nodes.route);
    using Input = std::tuple<GpsData, SegmentData, DriveData>;
    auto join = graph.node<join_node<Input, queueing>>();
    graph.make_seq_edge(*nodes.gps, input_port<0>(*join), get_tick_itick<GpsData>);
    graph.make_seq_edge(*nodes.segment, input_port<1>(*join), get_tick_itick<SegmentData>);
    graph.make_seq_edge(*nodes.route, input_port<2>(*join), get_tick_itick<DriveData>);
    auto node = graph.node<function_node<Input, int, queueing>>(
        1, [recorder = gps_raw_recorder.get()](const Input& in) { return (*recorder)(in); });
    make_edge(*join, *node);
}

}  // namespace car
