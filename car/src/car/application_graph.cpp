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
    // The raw receiver recorder goes here.
    // The street-survey export and the documentation panoramas, each with
    // its two limiter slots (0 and 1, 2 and 3).
    build_tessaro(nodes);
    build_documentation(nodes);
    // Detection, plate reading and tracking, left then right; the trackers'
    // end-of-tick ports are their limiter slots.
    build_detection(nodes);
    // Parking signs, then the roof control unit.
    build_signs(nodes);
    build_control_unit(nodes);
    // The data collector goes here; then the tracker merger.
    build_tracker_merger(nodes);
    // Evidence and submitters: the vehicles' go here, then the sign posts'.
    build_signpost_evidence(nodes);
    // Then route and status records, unexpected
    // events, driver display and the debug video, each chain followed by its
    // limiter registrations.
    build_stream_recorders(nodes);
    // Last: a slot registered after this would not be counted.
    graph.connect_limiters(*nodes.ticker_base);
}

}  // namespace car
