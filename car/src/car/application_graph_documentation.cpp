// Chain 3, the documentation panoramas: every confirmed tick joined with the
// three front cameras' frames, its reading, its segment decision and its
// drive state goes to the serial documentation preprocessor; a documented
// tick becomes a panorama that the photo recorder stores and, in record
// order, the index recorder lists. Each tick is counted once by the photo
// recorder's slot and once by the index recorder's: either by the recorder
// or, for a tick not documented, by the preprocessor's skip port. With
// "documentation-debug" each panorama also goes, as an overlaid copy, into
// the debug video (no slot).
#include <atomic>
#include <memory>
#include <string>

#include "application_graph_photo_chain.h"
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

    using Chain =
        PhotoChainNodes<DocumentationPreprocessor::Input, DocumentationPreprocessorData, DocumentationData, queueing>;
    auto join = Chain::make_join(graph, nodes);
    graph.make_seq_edge(*nodes.segment, input_port<5>(*join), get_tick_itick<SegmentData>);
    graph.make_seq_edge(*nodes.route, input_port<6>(*join), get_tick_itick<DriveData>);
    // The photo recorder stores panoramas side by side.
    const auto chain = Chain::make(graph, *join, *documentation_preprocessor, *documentation, *documentation_recorder,
                                   unlimited, *documentation_json_recorder);

    // Slots 2 and 3.
    chain.register_limiters(graph);

    if (!documentation_debug) return;
    ENSURE(documentation_debug_recorder);
    auto debug_node = graph.node<function_node<DocumentationData, DocumentationData, queueing>>(
        unlimited, std::ref(*documentation_debug));
    make_edge(*chain.builder, *debug_node);
    // A panorama that could not be made has no frame to give.
    // A video that cannot be written (a full disk) is logged once and its
    // frames dropped.
    auto debug_recorder_node = graph.node<function_node<DocumentationData, int, queueing>>(
        1, [this, recorder = documentation_debug_recorder.get(),
            failed = std::make_shared<std::atomic<bool>>(false)](const DocumentationData& in) {
            if (in.image.empty()) return 0;
            try {
                return (*recorder)(in);
            } catch (const std::exception& e) {
                if (!failed->exchange(true)) {
                    logger_.error("The documentation debug video stops here: {}", std::string(e.what()));
                }
                return 0;
            }
        });
    graph.make_seq_edge(*debug_node, *debug_recorder_node, &DocumentationData::itick);
}

}  // namespace car
