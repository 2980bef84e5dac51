// The event-recording chains: the truck-image collector (after the control
// unit) and the unexpected-event packages (after the status records). Each
// chain joins the records of one tick, every edge in tick order, into one
// serial node whose body is the application's module (by reference); neither
// output has a successor.
#include "application_nodes.h"

#include "car/cam3d_base.h"
#include "car/camera_enhancer.h"
#include "car/camera_time_window.h"
#include "car/data_collector.h"
#include "car/debug_video.h"
#include "car/detector.h"
#include "car/gps_base.h"
#include "car/parking_sign_module.h"
#include "car/ticker_base.h"
#include "car/unexpected_event_writer.h"
#include "ensure.h"

namespace car {

// Only the two side cameras take part: each one's enhanced frame sits next to its detector's
// result, left on ports 0 and 1, right on ports 2 and 3, with the reading last. The source nodes
// must already exist in nodes when this runs, since the edges are made from them at once.
void Application::build_data_collector(Nodes& nodes) {
    using namespace tbb::flow;
    ENSURE(data_collector);
    ENSURE(nodes.camera_enhancer_front_left);
    ENSURE(nodes.camera_enhancer_front_right);
    ENSURE(nodes.detector_left);
    ENSURE(nodes.detector_right);
    ENSURE(nodes.gps);

    // A queueing join pairs its ports by arrival position and compares no ticks. If a detector's
    // record of tick 8 arrived ahead of tick 7, the tuple for tick 7 would carry the detections of
    // tick 8, and no error would show. The sequenced edges below prevent this, so a plain edge
    // must not replace one of them.
    auto data_collector_join_node = graph.node<join_node<DataCollector::InputTuple, queueing>>();
    graph.make_seq_edge(*nodes.camera_enhancer_front_left, input_port<0>(*data_collector_join_node),
                        get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.detector_left, input_port<1>(*data_collector_join_node), get_tick_itick<DetectorData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_right, input_port<2>(*data_collector_join_node),
                        get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.detector_right, input_port<3>(*data_collector_join_node), get_tick_itick<DetectorData>);
    graph.make_seq_edge(*nodes.gps, input_port<4>(*data_collector_join_node), get_tick_itick<GpsData>);

    // The node copies its body, so std::ref makes it run the application's own collector instead
    // of a copy with separate state. The collector must therefore outlive the graph's work.
    // Concurrency 1 keeps calls from overlapping.
    auto data_collector_node =
        graph.node<function_node<DataCollector::InputTuple, int, queueing>>(1, std::ref(*data_collector));
    make_edge(*data_collector_join_node, *data_collector_node);
}

void Application::build_unexpected_events(Nodes& nodes) {
    using namespace tbb::flow;
    // The three unexpected-event time windows, each behind its enhancer.
    const auto event_time_window_node = [this](std::optional<CameraTimeWindow>& time_window,
                                               const std::optional<CameraEnhancer>& camera_enhancer,
                                               const std::shared_ptr<Nodes::CameraEnhancerNode>& enhancer_node) {
        ENSURE(time_window);
        // The enhancer itself is only tested here; the frames come from its node, which runs its
        // own copy of the enhancer.
        ENSURE(camera_enhancer);
        ENSURE(enhancer_node);
        // The window goes on by reference into the node's body, which is why the lambda takes the
        // member by reference: a by-value parameter would leave the node pointing at a dead local.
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
    // Ports 2 to 4 share one record type, and so do 5 and 6. Swapping left and right there still
    // compiles and would silently mix up the sides, so the port numbers must follow the order of
    // the writer's InputTuple.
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

    // In an async_node the limit of 1 covers the body call alone; work handed on through the
    // gateway may still run after the call returns.
    auto unexpected_event_writer_node = graph.node<async_node<UnexpectedEventWriter::InputTuple, int, queueing>>(
        1, std::ref(*unexpected_event_writer));
    make_edge(*join, *unexpected_event_writer_node);
}

namespace {
// Key projections of the debug video's tracker and sign ports.
std::size_t debug_video_tracks_itick(const DebugVideo::TracksOfTick& tracks) { return tracks.first.itick; }
std::size_t debug_video_signs_itick(const DebugVideo::SignsOfTick& signs) { return std::get<0>(signs).itick; }
}  // namespace

void Application::build_debug_video(Nodes& nodes) {
    using namespace tbb::flow;
    // Without the debug video neither the join nor a limiter slot is made, so the number of slots
    // depends on this option.
    if (!debug_video) return;
    ENSURE(nodes.camera_enhancer_front_left);
    ENSURE(nodes.camera_enhancer_front_center);
    ENSURE(nodes.camera_enhancer_front_right);
    ENSURE(nodes.cam3d_left);
    ENSURE(nodes.cam3d_right);
    ENSURE(nodes.gps);
    ENSURE(nodes.tracker_left);
    ENSURE(nodes.tracker_right);
    ENSURE(nodes.parking_sign);

    auto join = graph.node<join_node<DebugVideo::InputTuple, queueing>>();
    graph.make_seq_edge(*nodes.camera_enhancer_front_left, input_port<0>(*join), get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_center, input_port<1>(*join), get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_right, input_port<2>(*join), get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.cam3d_left, input_port<3>(*join), get_tick_itick<Cam3dData>);
    graph.make_seq_edge(*nodes.cam3d_right, input_port<4>(*join), get_tick_itick<Cam3dData>);
    graph.make_seq_edge(*nodes.gps, input_port<5>(*join), get_tick_itick<GpsData>);
    // The template argument picks the tracker's output port: port 2 gives the tracks of a tick,
    // while port 0 carries finished vehicles to the merger.
    graph.make_seq_edge<2>(*nodes.tracker_left, input_port<6>(*join), debug_video_tracks_itick);
    graph.make_seq_edge<2>(*nodes.tracker_right, input_port<7>(*join), debug_video_tracks_itick);
    // Port 1 gives the signs of a tick; port 0 carries single sign posts to the evidence builder.
    graph.make_seq_edge<1>(*nodes.parking_sign, input_port<8>(*join), debug_video_signs_itick);

    auto debug_video_node =
        graph.node<function_node<DebugVideo::InputTuple, int, queueing>>(1, std::ref(*debug_video));
    make_edge(*join, *debug_video_node);
    // As a limiter, this node takes part in giving tickets back, so a slow debug video holds back
    // new ticks.
    graph.register_as_limiter(*debug_video_node);
}

}  // namespace car
