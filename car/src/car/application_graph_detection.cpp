// Graph step: vehicle and plate detection, plate reading and tracking of the
// front-left and then the front-right camera. Each frame goes through the
// shared detector preprocessor to its side's detector; the frame and its
// detections, joined in tick order, go through the shared plate straightening
// to its side's plate reader. The side's tracker joins, in tick order, the
// time window, depth frame, plate readings, detections, GNSS/INS reading,
// drive state, segments and tick rate of every tick; its end-of-tick port is
// the side's limiter slot (left first), registered right after its join edge.
#include "application_nodes.h"

#include "car/detector.h"
#include "car/detector_preprocessor.h"
#include "car/ocr.h"
#include "car/ocr_preprocessor.h"
#include "car/tracker.h"
#include "ensure.h"

namespace car {

void Application::build_detection(Nodes& nodes) {
    using namespace tbb::flow;

    // One side's detection and plate reading; returns its detector and plate-reader nodes.
    const auto build_side = [this](Nodes::CameraNode& camera_node, Detector& detector, Ocr& ocr) {
        auto detector_preprocessor_node = graph.node<function_node<CameraData, DetectorPreprocessorData, queueing>>(
            unlimited, std::cref(*detector_preprocessor));
        make_edge(camera_node, *detector_preprocessor_node);
        auto detector_node = graph.node<Nodes::DetectorNode>(1, std::ref(detector), MODEL_PRIORITY);
        make_edge(*detector_preprocessor_node, *detector_node);

        auto ocr_join_node = graph.node<join_node<std::tuple<CameraData, DetectorData>, queueing>>();
        graph.make_seq_edge(camera_node, input_port<0>(*ocr_join_node), get_tick_itick<CameraData>);
        graph.make_seq_edge(*detector_node, input_port<1>(*ocr_join_node), get_tick_itick<DetectorData>);
        auto ocr_preprocessor_node =
            graph.node<function_node<std::tuple<CameraData, DetectorData>, OcrPreprocessorData, queueing>>(
                unlimited, std::cref(*ocr_preprocessor));
        make_edge(*ocr_join_node, *ocr_preprocessor_node);
        auto ocr_node = graph.node<Nodes::OcrNode>(1, std::ref(ocr), MODEL_PRIORITY);
        make_edge(*ocr_preprocessor_node, *ocr_node);
        return std::pair(detector_node, ocr_node);
    };

    // One side's tracker behind its readings; its port 1 becomes the next limiter slot.
    const auto build_tracker = [this, &nodes](Tracker& tracker, Nodes::TimeWindowNode& time_window_node,
                                              Nodes::Cam3dNode& cam3d_node, Nodes::OcrNode& ocr_node,
                                              Nodes::DetectorNode& detector_node) {
        auto join = graph.node<join_node<Tracker::InputTuple, queueing>>();
        graph.make_seq_edge(time_window_node, input_port<0>(*join), get_tick_itick<CameraTimeWindowData>);
        graph.make_seq_edge(cam3d_node, input_port<1>(*join), get_tick_itick<Cam3dData>);
        graph.make_seq_edge(ocr_node, input_port<2>(*join), get_tick_itick<OcrData>);
        graph.make_seq_edge(detector_node, input_port<3>(*join), get_tick_itick<DetectorData>);
        graph.make_seq_edge(*nodes.gps, input_port<4>(*join), get_tick_itick<GpsData>);
        graph.make_seq_edge(*nodes.route, input_port<5>(*join), get_tick_itick<DriveData>);
        graph.make_seq_edge(*nodes.segment, input_port<6>(*join), get_tick_itick<SegmentData>);
        graph.make_seq_edge(*nodes.fps_monitor, input_port<7>(*join), get_tick_itick<FpsMonitorData>);
        auto tracker_node = graph.node<Nodes::TrackerNode>(1, std::ref(tracker));
        make_edge(*join, *tracker_node);
        graph.register_as_limiter<1>(*tracker_node);
        return tracker_node;
    };

    ENSURE(nodes.gps);
    ENSURE(nodes.route);
    ENSURE(nodes.segment);
    ENSURE(nodes.fps_monitor);

    ENSURE(detector_preprocessor);
    ENSURE(detector_left);
    ENSURE(ocr_preprocessor);
    ENSURE(ocr_left);
    ENSURE(tracker_left);
    ENSURE(nodes.camera_front_left);
    ENSURE(nodes.cam3d_left);
    ENSURE(nodes.camera_time_window_front_left);
    std::tie(nodes.detector_left, nodes.ocr_left) = build_side(*nodes.camera_front_left, *detector_left, *ocr_left);
    nodes.tracker_left = build_tracker(*tracker_left, *nodes.camera_time_window_front_left, *nodes.cam3d_left,
                                       *nodes.ocr_left, *nodes.detector_left);

    ENSURE(detector_preprocessor);
    ENSURE(detector_right);
    ENSURE(ocr_preprocessor);
    ENSURE(ocr_right);
    ENSURE(tracker_right);
    ENSURE(nodes.camera_front_right);
    ENSURE(nodes.cam3d_right);
    ENSURE(nodes.camera_time_window_front_right);
    std::tie(nodes.detector_right, nodes.ocr_right) = build_side(*nodes.camera_front_right, *detector_right, *ocr_right);
    nodes.tracker_right = build_tracker(*tracker_right, *nodes.camera_time_window_front_right, *nodes.cam3d_right,
                                        *nodes.ocr_right, *nodes.detector_right);
}

}  // namespace car
