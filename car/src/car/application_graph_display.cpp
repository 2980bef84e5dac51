// Chain 13, the driver display: three sinks of the driver-display server,
// each fed in tick order. The position join takes the confirmed tick and the
// receiver's reading, the camera join the tick, the three enhanced area
// frames and the two depth frames; the drive state goes straight to its sink.
// All three bodies are the one NavigationApi of the application (by
// reference); they only store the latest records under the server's locks.
#include "application_nodes.h"

#include "car/navigation_api.h"
#include "ensure.h"

namespace car {

void Application::build_display(Nodes& nodes) {
    using namespace tbb::flow;
    ENSURE(navigation_api);
    ENSURE(nodes.confirmed_ticker_node);
    ENSURE(nodes.gps);
    ENSURE(nodes.route);
    ENSURE(nodes.camera_enhancer_front_left);
    ENSURE(nodes.camera_enhancer_front_center);
    ENSURE(nodes.camera_enhancer_front_right);
    ENSURE(nodes.cam3d_left);
    ENSURE(nodes.cam3d_right);

    auto navigation_api_join_node = graph.node<join_node<NavigationApi::GpsInput, queueing>>();
    auto navigation_api_camera_join_node = graph.node<join_node<NavigationApi::CamerasInput, queueing>>();
    graph.make_seq_edge(*nodes.confirmed_ticker_node, input_port<0>(*navigation_api_join_node), get_itick<TickerData>);
    graph.make_seq_edge(*nodes.confirmed_ticker_node, input_port<0>(*navigation_api_camera_join_node),
                        get_itick<TickerData>);
    graph.make_seq_edge(*nodes.gps, input_port<1>(*navigation_api_join_node), get_tick_itick<GpsData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_left, input_port<1>(*navigation_api_camera_join_node),
                        get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_center, input_port<2>(*navigation_api_camera_join_node),
                        get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_right, input_port<3>(*navigation_api_camera_join_node),
                        get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.cam3d_left, input_port<4>(*navigation_api_camera_join_node),
                        get_tick_itick<Cam3dData>);
    graph.make_seq_edge(*nodes.cam3d_right, input_port<5>(*navigation_api_camera_join_node),
                        get_tick_itick<Cam3dData>);

    auto navigation_api_node_gps = graph.node<function_node<NavigationApi::GpsInput, int, queueing>>(
        1, std::ref(*navigation_api), ROUTE_PRIORITY);
    auto navigation_api_node_route =
        graph.node<function_node<DriveData, int, queueing>>(1, std::ref(*navigation_api), ROUTE_PRIORITY);
    auto navigation_api_node_cameras =
        graph.node<function_node<NavigationApi::CamerasInput, int, queueing>>(1, std::ref(*navigation_api));
    make_edge(*navigation_api_join_node, *navigation_api_node_gps);
    make_edge(*navigation_api_camera_join_node, *navigation_api_node_cameras);
    graph.make_seq_edge(*nodes.route, *navigation_api_node_route, get_tick_itick<DriveData>);
}

}  // namespace car
