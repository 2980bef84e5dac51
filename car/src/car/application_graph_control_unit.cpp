// Chain 6, the roof control unit: per tick, the enhanced frames of the three
// area cameras and the drive state, each in tick order, joined into the
// control unit's serial node. The node's body is the application's
// ControlUnit itself (by reference); it returns at once, its requests run on
// threads of their own.
#include "application_nodes.h"

#include "car/control_unit.h"
#include "ensure.h"

namespace car {

void Application::build_control_unit(Nodes& nodes) {
    using namespace tbb::flow;
    ENSURE(control_unit);
    ENSURE(nodes.route);
    ENSURE(nodes.camera_enhancer_front_left);
    ENSURE(nodes.camera_enhancer_front_center);
    ENSURE(nodes.camera_enhancer_front_right);

    auto control_unit_join_node = graph.node<join_node<ControlUnit::Input, queueing>>();
    graph.make_seq_edge(*nodes.camera_enhancer_front_left, input_port<0>(*control_unit_join_node),
                        get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_center, input_port<1>(*control_unit_join_node),
                        get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_right, input_port<2>(*control_unit_join_node),
                        get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.route, input_port<3>(*control_unit_join_node), get_tick_itick<DriveData>);

    auto control_unit_node =
        graph.node<function_node<ControlUnit::Input, int, queueing>>(1, std::ref(*control_unit));
    make_edge(*control_unit_join_node, *control_unit_node);
}

}  // namespace car
