// Chain 5, parking signs: the front-left and front-right frames, enhanced,
// feed the parking-sign time windows; their windows, the GNSS/INS reading,
// segments, drive state, camera mode and tick rate of every tick are joined
// in tick order into the parking-sign module (concurrency 1, model
// priority). Its sign posts (port 0) go on to the signpost evidence of chain
// 9; its detections of each tick (port 1) feed only the debug video. No node
// here is a limiter.
#include "application_nodes.h"

#include "car/camera_time_window.h"
#include "car/parking_sign_module.h"
#include "ensure.h"

namespace car {

void Application::build_signs(Nodes& nodes) {
    using namespace tbb::flow;

    ENSURE(parking_sign_time_window_front_left);
    ENSURE(camera_enhancer_front_left);
    ENSURE(nodes.camera_enhancer_front_left);
    auto time_window_left =
        make_time_window_node(graph, *parking_sign_time_window_front_left, *nodes.camera_enhancer_front_left);
    ENSURE(parking_sign_time_window_front_right);
    ENSURE(camera_enhancer_front_right);
    ENSURE(nodes.camera_enhancer_front_right);
    auto time_window_right =
        make_time_window_node(graph, *parking_sign_time_window_front_right, *nodes.camera_enhancer_front_right);

    ENSURE(nodes.confirmed_switches_node);
    ENSURE(parking_sign_module);
    ENSURE(nodes.gps);
    ENSURE(nodes.segment);
    ENSURE(nodes.route);
    ENSURE(nodes.fps_monitor);
    auto join = graph.node<join_node<ParkingSignModule::InputType, queueing>>();
    graph.make_seq_edge(*time_window_left, input_port<0>(*join), get_tick_itick<CameraTimeWindowData>);
    graph.make_seq_edge(*time_window_right, input_port<1>(*join), get_tick_itick<CameraTimeWindowData>);
    graph.make_seq_edge(*nodes.gps, input_port<2>(*join), get_tick_itick<GpsData>);
    graph.make_seq_edge(*nodes.segment, input_port<3>(*join), get_tick_itick<SegmentData>);
    graph.make_seq_edge(*nodes.route, input_port<4>(*join), get_tick_itick<DriveData>);
    graph.make_seq_edge(*nodes.confirmed_switches_node, input_port<5>(*join), get_tick_itick<SwitchesData>);
    graph.make_seq_edge(*nodes.fps_monitor, input_port<6>(*join), get_tick_itick<FpsMonitorData>);
    nodes.parking_sign = graph.node<Nodes::ParkingSignNode>(1, std::ref(*parking_sign_module), MODEL_PRIORITY);
    make_edge(*join, *nodes.parking_sign);
}

}  // namespace car
