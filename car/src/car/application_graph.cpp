// The processing graph of `car`, built once before the main loop starts the
// tick source. The steps run in this order: it fixes the order of the nodes,
// and registration order is the order of the limiter slots.
#include "application_nodes.h"

namespace car {

void Application::build_graph() {
    nodes_ = std::make_unique<Nodes>();
    Nodes& nodes = *nodes_;
    // Tick entry and confirmation, FPS monitor, RAM manager, switch.
    build_tick_entry(nodes);
    // Camera and depth-camera pipelines, enhancers, the trackers' time
    // windows, the GNSS/INS node.
    build_sensor_pipelines(nodes);
    // Segments and drive state.
    build_segments(nodes);
    // The raw receiver recorder, with "log-gps-raw".
    build_gps_raw_recorder(nodes);
    // The street-survey export and the documentation panoramas, each with
    // its two limiter slots (0 and 1, 2 and 3).
    build_tessaro(nodes);
    build_documentation(nodes);
    // Detection, plate reading and tracking, left then right; the trackers'
    // end-of-tick ports are their limiter slots.
    build_detection(nodes);
    // Parking signs, then the roof control unit, the truck-image collector
    // and the tracker merger.
    build_signs(nodes);
    build_control_unit(nodes);
    build_data_collector(nodes);
    build_tracker_merger(nodes);
    // Evidence and submitters of vehicles and sign posts; the route and
    // status records; then unexpected events and the driver display, then the
    // debug video with its limiter slot.
    build_evidence(nodes);
    build_route_records(nodes);
    build_status_records(nodes);
    build_unexpected_events(nodes);
    build_display(nodes);
    build_debug_video(nodes);
    build_stream_recorders(nodes);
    // Last: a slot registered after this would not be counted.
    graph.connect_limiters(*nodes.ticker_base);
}

}  // namespace car
