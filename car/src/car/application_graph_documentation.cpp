// Chain 3, the documentation panoramas: every confirmed tick joined with the
// three front cameras' frames, its reading, its segment decision and its
// drive state goes to the serial documentation preprocessor; a documented
// tick becomes a panorama that the photo recorder stores and, in record
// order, the index recorder lists. Each tick is counted once by the photo
// recorder's slot and once by the index recorder's: either by the recorder
// or, for a tick not documented, by the preprocessor's skip port. With
// "documentation-debug" each panorama also goes, as an overlaid copy, into
// the debug video (no slot).
#include "application_nodes.h"

#include "car/documentation.h"
#include "car/documentation_debug.h"
#include "car/documentation_json_recorder.h"
#include "car/documentation_preprocessor.h"
#include "car/photo_recorder.h"
#include "car/video_recorder.h"
#include "ensure.h"

namespace car {

void Application::build_documentation(Nodes& nodes) {
    using namespace tbb::flow;
    if (!documentation) return;
    ENSURE(documentation_preprocessor);
    ENSURE(documentation_recorder);
    ENSURE(documentation_json_recorder);
    ENSURE(nodes.confirmed_ticker_node);
    ENSURE(nodes.camera_enhancer_front_left);
    ENSURE(nodes.camera_enhancer_front_center);
    ENSURE(nodes.camera_enhancer_front_right);
    ENSURE(nodes.gps);
    ENSURE(nodes.segment);
    ENSURE(nodes.route);

    using Input = DocumentationPreprocessor::Input;
    auto join = graph.node<join_node<Input, queueing>>();
    graph.make_seq_edge(*nodes.confirmed_ticker_node, input_port<0>(*join), get_itick<TickerData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_left, input_port<1>(*join), get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_center, input_port<2>(*join), get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.camera_enhancer_front_right, input_port<3>(*join), get_tick_itick<CameraEnhancerData>);
    graph.make_seq_edge(*nodes.gps, input_port<4>(*join), get_tick_itick<GpsData>);
    graph.make_seq_edge(*nodes.segment, input_port<5>(*join), get_tick_itick<SegmentData>);
    graph.make_seq_edge(*nodes.route, input_port<6>(*join), get_tick_itick<DriveData>);

    auto preprocessor_node =
        graph.node<multifunction_node<Input, std::tuple<DocumentationPreprocessorData, int>, queueing>>(
            1, std::ref(*documentation_preprocessor));
    make_edge(*join, *preprocessor_node);
    auto documentation_node = graph.node<function_node<DocumentationPreprocessorData, DocumentationData, queueing>>(
        unlimited, std::ref(*documentation));
    make_edge(output_port<0>(*preprocessor_node), *documentation_node);
    auto recorder_node =
        graph.node<async_node<DocumentationData, int, queueing>>(unlimited, std::ref(*documentation_recorder));
    make_edge(*documentation_node, *recorder_node);
    auto json_recorder_node =
        graph.node<async_node<DocumentationData, int, queueing>>(1, std::ref(*documentation_json_recorder));
    // In the records' own order: the index lists the panoramas in it.
    graph.make_seq_edge(*documentation_node, *json_recorder_node, &DocumentationData::itick);

    // Slots 2 and 3.
    graph.register_as_limiters(*recorder_node, output_port<1>(*preprocessor_node));
    graph.register_as_limiters(*json_recorder_node, output_port<1>(*preprocessor_node));

    if (!documentation_debug) return;
    ENSURE(documentation_debug_recorder);
    auto debug_node = graph.node<function_node<DocumentationData, DocumentationData, queueing>>(
        unlimited, std::ref(*documentation_debug));
    make_edge(*documentation_node, *debug_node);
    // A panorama that could not be made has no frame to give.
    auto debug_recorder_node = graph.node<function_node<DocumentationData, int, queueing>>(
        1, [recorder = documentation_debug_recorder.get()](const DocumentationData& in) {
            return in.image.empty() ? 0 : (*recorder)(in);
        });
    graph.make_seq_edge(*debug_node, *debug_recorder_node, &DocumentationData::itick);
}

}  // namespace car
