// Chain 12, the unexpected-event packages: the three unexpected-event time
// windows, each behind its enhancer, then, per tick and each in tick order,
// the confirmed tick, its reading, the three windows and both depth frames
// joined into the writer's serial asynchronous node. The body is the
// application's UnexpectedEventWriter (by reference); the node's output has
// no successor.
#include "application_nodes.h"

#include "car/cam3d_base.h"
#include "car/camera_enhancer.h"
#include "car/camera_time_window.h"
#include "car/gps_base.h"
#include "car/ticker_base.h"
#include "car/unexpected_event_writer.h"
#include "ensure.h"

namespace car {

void Application::build_unexpected_events(Nodes& nodes) {
    using namespace tbb::flow;
    // The three unexpected-event time windows, each behind its enhancer.
    const auto event_time_window_node = [this](std::optional<CameraTimeWindow>& time_window,
                                               const std::optional<CameraEnhancer>& camera_enhancer,
                                               const std::shared_ptr<Nodes::CameraEnhancerNode>& enhancer_node) {
        ENSURE(time_window);
        ENSURE(camera_enhancer);
        ENSURE(enhancer_node);
        return make_time_window_node(graph, *time_window, *enhancer_node);
    };
    auto unexpected_event_time_window_front_left_node =
        event_time_window_node(unexpected_event_time_window_front_left, camera_enhancer_front_left,
                               nodes.camera_enhancer_front_left);
    auto unexpected_event_time_window_front_center_node =
        event_time_window_node(unexpected_event_time_window_front_center, camera_enhancer_front_center,
                               nodes.camera_enhancer_front_center);
    auto unexpected_event_time_window_front_right_node =
        event_time_window_node(unexpected_event_time_window_front_right, camera_enhancer_front_right,
                               nodes.camera_enhancer_front_right);

    ENSURE(unexpected_event_writer);
    ENSURE(nodes.confirmed_ticker_node);
    ENSURE(nodes.gps);
    ENSURE(nodes.cam3d_left);
    ENSURE(nodes.cam3d_right);
    auto join = graph.node<join_node<UnexpectedEventWriter::InputTuple, queueing>>();
    graph.make_seq_edge(*nodes.confirmed_ticker_node, input_port<0>(*join), get_itick<TickerData>);
    graph.make_seq_edge(*nodes.gps, input_port<1>(*join), get_tick_itick<GpsData>);
    graph.make_seq_edge(*unexpected_event_time_window_front_left_node, input_port<2>(*join),
                        get_tick_itick<CameraTimeWindowData>);
    graph.make_seq_edge(*unexpected_event_time_window_front_center_node, input_port<3>(*join),
                        get_tick_itick<CameraTimeWindowData>);
    graph.make_seq_edge(*unexpected_event_time_window_front_right_node, input_port<4>(*join),
                        get_tick_itick<CameraTimeWindowData>);
    graph.make_seq_edge(*nodes.cam3d_left, input_port<5>(*join), get_tick_itick<Cam3dData>);
    graph.make_seq_edge(*nodes.cam3d_right, input_port<6>(*join), get_tick_itick<Cam3dData>);

    auto unexpected_event_writer_node = graph.node<async_node<UnexpectedEventWriter::InputTuple, int, queueing>>(
        1, std::ref(*unexpected_event_writer));
    make_edge(*join, *unexpected_event_writer_node);
}

}  // namespace car
