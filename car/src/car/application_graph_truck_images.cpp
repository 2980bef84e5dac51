// Chain 7, the truck-image collector: per tick, the enhanced front-left frame
// with the left detections, the enhanced front-right frame with the right
// detections and the reading, each in tick order, joined into the
// collector's serial node. The body is the application's DataCollector (by
// reference); the node's output has no successor.
#include "application_nodes.h"

#include "car/camera_enhancer.h"
#include "car/data_collector.h"
#include "car/detector.h"
#include "car/gps_base.h"
#include "ensure.h"

namespace car {

void Application::build_data_collector(Nodes& nodes) {
    using namespace tbb::flow;
    ENSURE(data_collector);
    ENSURE(nodes.camera_enhancer_front_left);
    ENSURE(nodes.camera_enhancer_front_right);
    ENSURE(nodes.detector_left);
    ENSURE(nodes.detector_right);
    ENSURE(nodes.gps);

    auto data_collector_join_node = graph.node<join_node<DataCollector::InputTuple, queueing>>();
    graph.make_seq_edge(*nodes.camera_enhancer_front_left, input_port<0>(*data_collector_join_node),
                        get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.detector_left, input_port<1>(*data_collector_join_node), get_tick_itick<DetectorData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_right, input_port<2>(*data_collector_join_node),
                        get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.detector_right, input_port<3>(*data_collector_join_node), get_tick_itick<DetectorData>);
    graph.make_seq_edge(*nodes.gps, input_port<4>(*data_collector_join_node), get_tick_itick<GpsData>);

    auto data_collector_node =
        graph.node<function_node<DataCollector::InputTuple, int, queueing>>(1, std::ref(*data_collector));
    make_edge(*data_collector_join_node, *data_collector_node);
}

}  // namespace car
