// The stream recorders of a recording run, each a limiter slot of its own,
// each behind the recording's guard.
#include "application_nodes.h"

#include <type_traits>

#include "car/cam3d_recorder.h"
#include "car/multi_video_recorder.h"
#include "ensure.h"

namespace car {

void Application::build_stream_recorders(Nodes& nodes) {
    using namespace tbb::flow;
    // The eight recorders exist together, with "record"; each is tested,
    // given its node fed in tick order and registered as a limiter at once
    // (slots in this order, after the debug video's).
    if (!camera_front_left_recorder) return;
    const auto recorder_node = [&](auto& recorder, auto& source, auto key) {
        using Record = typename std::decay_t<decltype(*source)>::output_type;
        // A stream that cannot be written stops the whole recording, never
        // the node: the record is dropped and the ticket comes back.
        auto node = graph.node<function_node<Record, int, queueing>>(
            1, [this, &stream = *recorder](const Record& record) { return recording_guard_.record(stream, record); });
        graph.make_seq_edge(*source, *node, key);
        graph.register_as_limiter(*node);
    };
    ENSURE(camera_front_left_recorder);
    recorder_node(camera_front_left_recorder, nodes.camera_front_left, get_tick_itick<CameraData>);
    ENSURE(camera_front_center_recorder);
    recorder_node(camera_front_center_recorder, nodes.camera_front_center, get_tick_itick<CameraData>);
    ENSURE(camera_front_right_recorder);
    recorder_node(camera_front_right_recorder, nodes.camera_front_right, get_tick_itick<CameraData>);
    ENSURE(cam3d_left_recorder);
    recorder_node(cam3d_left_recorder, nodes.cam3d_left, get_tick_itick<Cam3dData>);
    ENSURE(cam3d_right_recorder);
    recorder_node(cam3d_right_recorder, nodes.cam3d_right, get_tick_itick<Cam3dData>);
    ENSURE(gps_recorder);
    recorder_node(gps_recorder, nodes.gps, get_tick_itick<GpsData>);
    ENSURE(ticker_recorder);
    recorder_node(ticker_recorder, nodes.confirmed_ticker_node, get_itick<TickerData>);
    ENSURE(switches_recorder);
    recorder_node(switches_recorder, nodes.confirmed_switches_node, get_tick_itick<SwitchesData>);
}

}  // namespace car
