// The debug video, with "debug-video": per tick, the three enhanced frames,
// both depth frames, the reading, both trackers' active tracks and the
// parking-sign detections, each in tick order, joined into the debug video's
// serial node, which is a limiter slot of its own (after the trackers').
#include "application_nodes.h"

#include <atomic>
#include <memory>
#include <string>

#include "car/cam3d_base.h"
#include "car/camera_enhancer.h"
#include "car/debug_video.h"
#include "car/gps_base.h"
#include "car/parking_sign_module.h"
#include "car/ticker_base.h"
#include "ensure.h"

namespace car {

namespace {
// Key projections of the debug video's tracker and sign ports.
std::size_t debug_video_tracks_itick(const DebugVideo::TracksOfTick& tracks) { return tracks.first.itick; }
std::size_t debug_video_signs_itick(const DebugVideo::SignsOfTick& signs) { return std::get<0>(signs).itick; }
}  // namespace

void Application::build_debug_video(Nodes& nodes) {
    using namespace tbb::flow;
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
    graph.make_seq_edge<2>(*nodes.tracker_left, input_port<6>(*join), debug_video_tracks_itick);
    graph.make_seq_edge<2>(*nodes.tracker_right, input_port<7>(*join), debug_video_tracks_itick);
    graph.make_seq_edge<1>(*nodes.parking_sign, input_port<8>(*join), debug_video_signs_itick);

    // A video that cannot be written (a full disk) is logged once and its
    // frames dropped; the ticket still comes back.
    auto debug_video_node = graph.node<function_node<DebugVideo::InputTuple, int, queueing>>(
        1, [this, failed = std::make_shared<std::atomic<bool>>(false)](const DebugVideo::InputTuple& in) {
            try {
                return (*debug_video)(in);
            } catch (const std::exception& e) {
                if (!failed->exchange(true)) logger_.error("The debug video stops here: {}", std::string(e.what()));
                return 0;
            }
        });
    make_edge(*join, *debug_video_node);
    graph.register_as_limiter(*debug_video_node);
}

}  // namespace car
