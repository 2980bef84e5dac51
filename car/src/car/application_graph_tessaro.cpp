// Chain 2, the street-survey export: every confirmed tick joined with the
// three front cameras' frames, its reading and its drive state goes to the
// serial export preprocessor; an exported tick becomes an image record that
// the photo recorder and, in record order, the metadata recorder store. The
// receiver's acceleration samples enter here too, outside the tick stream,
// and end in the acceleration recorder. Each tick is counted once by the
// photo recorder's slot and once by the metadata recorder's: either by the
// recorder or, for a tick not exported, by the preprocessor's skip port.
#include "application_graph_photo_chain.h"
#include "application_nodes.h"

#include "car/photo_recorder.h"
#include "car/tessaro.h"
#include "car/tessaro_acceleration_recorder.h"
#include "car/tessaro_json_recorder.h"
#include "car/tessaro_preprocessor.h"
#include "ensure.h"

namespace car {

void Application::build_tessaro(Nodes& nodes) {
    using namespace tbb::flow;
    if (!tessaro) return;
    ENSURE(tessaro_preprocessor);
    ENSURE(tessaro_recorder);
    ENSURE(tessaro_json_recorder);
    ENSURE(nodes.confirmed_ticker_node);
    ENSURE(nodes.camera_enhancer_front_left);
    ENSURE(nodes.camera_enhancer_front_center);
    ENSURE(nodes.camera_enhancer_front_right);
    ENSURE(nodes.gps);
    ENSURE(nodes.route);

    using Chain = PhotoChainNodes<TessaroPreprocessor::Input, TessaroPreprocessorData, TessaroData, lightweight>;
    auto join = Chain::make_join(graph, nodes);
    graph.make_seq_edge(*nodes.route, input_port<5>(*join), get_tick_itick<DriveData>);
    // The photo recorder runs one call at a time.
    const auto chain = Chain::make(graph, *join, *tessaro_preprocessor, *tessaro, *tessaro_recorder, 1,
                                   *tessaro_json_recorder);

    auto acc_preprocessor_node =
        graph.node<function_node<AccelerationData, TessaroPreprocessorAccelerationData, queueing>>(
            1, std::ref(*tessaro_preprocessor));
    // Holds the node weakly and stops putting once the graph is being
    // destroyed: the receiver's thread may still deliver a sample then.
    gps->on_acceleration_data = graph.put_callback<AccelerationData>(acc_preprocessor_node);
    auto acc_node = graph.node<function_node<TessaroPreprocessorAccelerationData, TessaroAccelerationData, queueing>>(
        unlimited, std::ref(*tessaro));
    make_edge(*acc_preprocessor_node, *acc_node);
    auto acc_recorder_node = graph.node<async_node<TessaroAccelerationData, int, lightweight>>(
        1, std::ref(*tessaro_acceleration_recorder));
    make_edge(*acc_node, *acc_recorder_node);

    // Slots 0 and 1.
    chain.register_limiters(graph);
}

}  // namespace car
