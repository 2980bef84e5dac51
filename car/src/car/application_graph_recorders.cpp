// The stream recorders of a recording run, each a limiter slot of its own.
#include "application_nodes.h"

#include <type_traits>

#include "car/cam3d_recorder.h"
#include "car/multi_video_recorder.h"
#include "ensure.h"

namespace car {

void Application::build_stream_recorders(Nodes& nodes) {
    using namespace tbb::flow;
    // Stream recorders, each registered as a limiter at once.
    if (camera_front_left_recorder) {
        const auto recorder_node = [&](auto& recorder, auto& source, auto key) {
            using Record = typename std::decay_t<decltype(*source)>::output_type;
            ENSURE(recorder);
            auto node = graph.node<function_node<Record, int, queueing>>(1, std::ref(*recorder));
            graph.make_seq_edge(*source, *node, key);
            graph.register_as_limiter(*node);
        };
        recorder_node(camera_front_left_recorder, nodes.camera_front_left, get_tick_itick<CameraData>);
        recorder_node(camera_front_center_recorder, nodes.camera_front_center, get_tick_itick<CameraData>);
        recorder_node(camera_front_right_recorder, nodes.camera_front_right, get_tick_itick<CameraData>);
        recorder_node(cam3d_left_recorder, nodes.cam3d_left, get_tick_itick<Cam3dData>);
        recorder_node(cam3d_right_recorder, nodes.cam3d_right, get_tick_itick<Cam3dData>);
        recorder_node(gps_recorder, nodes.gps, get_tick_itick<GpsData>);
    }
    if (ticker_recorder || switches_recorder) {
        ENSURE(ticker_recorder);
        auto ticker_recorder_node = graph.node<function_node<TickerData, int, queueing>>(1, std::ref(*ticker_recorder));
        graph.make_seq_edge(*nodes.confirmed_ticker_node, *ticker_recorder_node, get_itick<TickerData>);
        graph.register_as_limiter(*ticker_recorder_node);

        ENSURE(switches_recorder);
        auto switches_recorder_node =
            graph.node<function_node<SwitchesData, int, queueing>>(1, std::ref(*switches_recorder));
        graph.make_seq_edge(*nodes.confirmed_switches_node, *switches_recorder_node, get_tick_itick<SwitchesData>);
        graph.register_as_limiter(*switches_recorder_node);
    }
}

}  // namespace car
