// Graph step: vehicle and plate detection and plate reading of the front-left
// and the front-right camera. Each frame goes through the shared detector
// preprocessor to its side's detector; the frame and its detections, joined in
// tick order, go through the shared plate straightening to its side's plate
// reader. The detector and plate-reader nodes are handed on to the trackers.
#include "application_nodes.h"

#include "car/detector.h"
#include "car/detector_preprocessor.h"
#include "car/ocr.h"
#include "car/ocr_preprocessor.h"
#include "ensure.h"

namespace car {

void Application::build_detection(Nodes& nodes) {
    using namespace tbb::flow;

    // One side; returns its detector and plate-reader nodes.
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

    ENSURE(detector_preprocessor);
    ENSURE(detector_left);
    ENSURE(ocr_preprocessor);
    ENSURE(ocr_left);
    ENSURE(nodes.camera_front_left);
    std::tie(nodes.detector_left, nodes.ocr_left) = build_side(*nodes.camera_front_left, *detector_left, *ocr_left);

    ENSURE(detector_preprocessor);
    ENSURE(detector_right);
    ENSURE(ocr_preprocessor);
    ENSURE(ocr_right);
    ENSURE(nodes.camera_front_right);
    std::tie(nodes.detector_right, nodes.ocr_right) = build_side(*nodes.camera_front_right, *detector_right, *ocr_right);
}

}  // namespace car
