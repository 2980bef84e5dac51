// Graph entry: ticks and their confirmation, the switch, the FPS monitor and
// RAM manager, the five camera pipelines, the enhancers, the time windows and
// the GNSS/INS node.
#include "application_nodes.h"

#include "car/camera_enhancer.h"
#include "car/camera_time_window.h"
#include "car/ram_manager.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "ensure.h"

namespace car {

template <typename CameraNode, typename Camera>
std::shared_ptr<CameraNode> make_camera_node(FlowGraph& graph, Application::Nodes& nodes,
                                             CameraGrabberBase& camera_grabber, Camera& camera) {
    using namespace tbb::flow;
    ENSURE(nodes.ticker_node);
    ENSURE(nodes.switches_node);
    auto join = graph.node<join_node<CameraGrabberBase::InputType, queueing>>();
    make_edge(*nodes.ticker_node, input_port<0>(*join));
    make_edge(*nodes.switches_node, input_port<1>(*join));
    auto grabber_node = graph.node<async_node<CameraGrabberBase::InputType, CameraGrabberData, lightweight>>(
        1, std::ref(camera_grabber), SENSOR_PRIORITY);
    make_edge(*join, *grabber_node);
    auto camera_node = graph.node<CameraNode>(camera.concurrency(), std::ref(camera));  // 0: unlimited
    if (camera.concurrency() > 1) {
        make_edge(output_port<0>(*grabber_node), *camera_node);
    } else {
        graph.make_seq_edge(*grabber_node, *camera_node, get_tick_itick<CameraGrabberData>);
    }
    return camera_node;
}

namespace {

// The enhancer stage behind an area camera: each frame paired with the
// confirmed switch state of its tick; the node runs its own copy of the
// enhancer.
std::shared_ptr<Application::Nodes::CameraEnhancerNode> make_camera_enhancer_node(
    FlowGraph& graph, Application::Nodes& nodes, CameraEnhancer& camera_enhancer,
    Application::Nodes::CameraNode& camera_node) {
    using namespace tbb::flow;
    ENSURE(nodes.confirmed_switches_node);
    auto join = graph.node<join_node<std::tuple<CameraData, SwitchesData>, queueing>>();
    graph.make_seq_edge(camera_node, input_port<0>(*join), get_tick_itick<CameraData>);
    graph.make_seq_edge(*nodes.confirmed_switches_node, input_port<1>(*join), get_tick_itick<SwitchesData>);
    // The node runs a copy taken now: later changes to the member do not reach it.
    // One frame at a time, in tick order: the image-quality state (the step
    // period, the last image, the rolling means) follows the frames, so
    // frames taken in any other order would give one recording other
    // qualities, and so other records, on every replay. The body is light:
    // the enhanced image is made on demand, and the quality model runs once
    // a period.
    auto enhancer_node = graph.node<Application::Nodes::CameraEnhancerNode>(serial, CameraEnhancer(camera_enhancer));
    make_edge(*join, *enhancer_node);
    return enhancer_node;
}

}  // namespace

std::shared_ptr<Application::Nodes::TimeWindowNode> make_time_window_node(
    FlowGraph& graph, CameraTimeWindow& time_window, Application::Nodes::CameraEnhancerNode& enhancer_node) {
    auto node = graph.node<Application::Nodes::TimeWindowNode>(1, std::ref(time_window));
    graph.make_seq_edge(enhancer_node, *node, get_tick_itick<CameraEnhancerData>);
    return node;
}

void Application::build_tick_entry(Nodes& nodes) {
    using namespace tbb::flow;

    // Ticket sink: no input edge until the limiters are connected, last.
    nodes.ticker_base = graph.node<function_node<continue_msg, int, queueing>>(
        unlimited, [this](continue_msg msg) { return (*ticker)(msg); });

    nodes.ticker_node = graph.node<broadcast_node<TickerData>>();
    nodes.confirmed_ticker_node = graph.node<broadcast_node<TickerData>>();
    graph.make_confirmable_edge(*nodes.ticker_node, *nodes.confirmed_ticker_node);

    ENSURE(fps_monitor);
    nodes.fps_monitor = graph.node<function_node<TickerData, FpsMonitorData, lightweight>>(1, std::ref(*fps_monitor));
    make_edge(*nodes.confirmed_ticker_node, *nodes.fps_monitor);

    ENSURE(ram_manager);
    auto ram_manager_node =
        graph.node<function_node<TickerData, int, queueing>>(ram_manager->concurrency(), std::ref(*ram_manager));
    graph.make_confirmable_edge(*nodes.ticker_node, *ram_manager_node);

    ENSURE(switches);
    nodes.switches_node = graph.node<function_node<TickerData, SwitchesData, lightweight>>(
        switches->concurrency(), std::ref(*switches), SENSOR_PRIORITY);
    make_edge(*nodes.ticker_node, *nodes.switches_node);
    nodes.confirmed_switches_node = graph.node<broadcast_node<SwitchesData>>();
    graph.make_confirmable_edge(*nodes.switches_node, *nodes.confirmed_switches_node,
                                [](const SwitchesData& s) { return s.tick.confirmed; });
}

void Application::build_sensor_pipelines(Nodes& nodes) {
    using namespace tbb::flow;
    using CameraNode = Nodes::CameraNode;
    using Cam3dNode = Nodes::Cam3dNode;

    ENSURE(camera_grabber_front_left);
    ENSURE(camera_front_left);
    nodes.camera_front_left =
        make_camera_node<CameraNode>(graph, nodes, *camera_grabber_front_left, *camera_front_left);
    ENSURE(camera_grabber_front_center);
    ENSURE(camera_front_center);
    nodes.camera_front_center =
        make_camera_node<CameraNode>(graph, nodes, *camera_grabber_front_center, *camera_front_center);
    ENSURE(camera_grabber_front_right);
    ENSURE(camera_front_right);
    nodes.camera_front_right =
        make_camera_node<CameraNode>(graph, nodes, *camera_grabber_front_right, *camera_front_right);
    ENSURE(cam3d_grabber_left);
    ENSURE(cam3d_left);
    nodes.cam3d_left = make_camera_node<Cam3dNode>(graph, nodes, *cam3d_grabber_left, *cam3d_left);
    ENSURE(cam3d_grabber_right);
    ENSURE(cam3d_right);
    nodes.cam3d_right = make_camera_node<Cam3dNode>(graph, nodes, *cam3d_grabber_right, *cam3d_right);

    ENSURE(camera_enhancer_front_left);
    ENSURE(camera_front_left);
    nodes.camera_enhancer_front_left =
        make_camera_enhancer_node(graph, nodes, *camera_enhancer_front_left, *nodes.camera_front_left);
    ENSURE(camera_enhancer_front_center);
    ENSURE(camera_front_center);
    nodes.camera_enhancer_front_center =
        make_camera_enhancer_node(graph, nodes, *camera_enhancer_front_center, *nodes.camera_front_center);
    ENSURE(camera_enhancer_front_right);
    ENSURE(camera_front_right);
    nodes.camera_enhancer_front_right =
        make_camera_enhancer_node(graph, nodes, *camera_enhancer_front_right, *nodes.camera_front_right);

    // The trackers' time windows; the other five come with the chains that use them.
    ENSURE(camera_time_window_front_left);
    ENSURE(camera_enhancer_front_left);
    nodes.camera_time_window_front_left =
        make_time_window_node(graph, *camera_time_window_front_left, *nodes.camera_enhancer_front_left);
    ENSURE(camera_time_window_front_right);
    ENSURE(camera_enhancer_front_right);
    nodes.camera_time_window_front_right =
        make_time_window_node(graph, *camera_time_window_front_right, *nodes.camera_enhancer_front_right);

    ENSURE(gps);
    nodes.gps = graph.node<async_node<TickerData, GpsData, lightweight>>(1, std::ref(*gps), SENSOR_PRIORITY);
    make_edge(*nodes.ticker_node, *nodes.gps);
}

// The pipelines of an area camera and of a depth camera, also built by the
// calibration program for its side.
template std::shared_ptr<Application::Nodes::CameraNode> make_camera_node<Application::Nodes::CameraNode, CameraBase>(
    FlowGraph&, Application::Nodes&, CameraGrabberBase&, CameraBase&);
template std::shared_ptr<Application::Nodes::Cam3dNode> make_camera_node<Application::Nodes::Cam3dNode, Cam3dBase>(
    FlowGraph&, Application::Nodes&, CameraGrabberBase&, Cam3dBase&);

}  // namespace car
