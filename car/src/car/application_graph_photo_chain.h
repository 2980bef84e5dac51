#pragma once
// The shape that the street-survey export and the documentation panoramas
// share: every confirmed tick joined with the three front cameras' enhanced
// frames, its reading and the chain's own further inputs goes to the serial
// preprocessor, which either passes the tick's input on (port 0) or skips the
// tick (port 1); the chain's builder (unlimited concurrency) makes the record,
// which the photo recorder stores and, in the records' own order, the JSON
// recorder lists. Each tick counts once in each recorder's limiter slot:
// either by the recorder or by the preprocessor's skip port.
#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>

#include "application_nodes.h"

namespace car {

template <typename Input, typename PreprocessorData, typename Data, typename JsonRecorderPolicy>
struct PhotoChainNodes {
    using JoinNode = tbb::flow::join_node<Input, tbb::flow::queueing>;
    using PreprocessorNode =
        tbb::flow::multifunction_node<Input, std::tuple<PreprocessorData, int>, tbb::flow::queueing>;
    using BuilderNode = tbb::flow::function_node<PreprocessorData, Data, tbb::flow::queueing>;
    using RecorderNode = tbb::flow::async_node<Data, int, tbb::flow::queueing>;
    using JsonRecorderNode = tbb::flow::async_node<Data, int, JsonRecorderPolicy>;

    std::shared_ptr<PreprocessorNode> preprocessor;
    std::shared_ptr<BuilderNode> builder;
    std::shared_ptr<RecorderNode> recorder;
    std::shared_ptr<JsonRecorderNode> json_recorder;

    // The join with its first five ports fed in tick order: the confirmed
    // tick, the front-left, front-centre and front-right enhanced frames and
    // the reading. The caller feeds the chain's further ports.
    static std::shared_ptr<JoinNode> make_join(FlowGraph& graph, Application::Nodes& nodes) {
        using namespace tbb::flow;
        auto join = graph.node<JoinNode>();
        graph.make_seq_edge(*nodes.confirmed_ticker_node, input_port<0>(*join), get_itick<TickerData>);
        graph.make_seq_edge(*nodes.camera_enhancer_front_left, input_port<1>(*join),
                            get_tick_itick<CameraEnhancerData>);
        graph.make_seq_edge(*nodes.camera_enhancer_front_center, input_port<2>(*join),
                            get_tick_itick<CameraEnhancerData>);
        graph.make_seq_edge(*nodes.camera_enhancer_front_right, input_port<3>(*join),
                            get_tick_itick<CameraEnhancerData>);
        graph.make_seq_edge(*nodes.gps, input_port<4>(*join), get_tick_itick<GpsData>);
        return join;
    }

    // The nodes behind the join, each made and fed in this order; the bodies
    // are the application's modules (by reference). recorder_concurrency is
    // the photo recorder's (0: unlimited).
    template <typename Preprocessor, typename Builder, typename Recorder, typename JsonRecorder>
    static PhotoChainNodes make(FlowGraph& graph, JoinNode& join, Preprocessor& preprocessor, Builder& builder,
                                Recorder& recorder, std::size_t recorder_concurrency, JsonRecorder& json_recorder) {
        using namespace tbb::flow;
        PhotoChainNodes chain;
        chain.preprocessor = graph.node<PreprocessorNode>(1, std::ref(preprocessor));
        make_edge(join, *chain.preprocessor);
        chain.builder = graph.node<BuilderNode>(unlimited, std::ref(builder));
        make_edge(output_port<0>(*chain.preprocessor), *chain.builder);
        chain.recorder = graph.node<RecorderNode>(recorder_concurrency, std::ref(recorder));
        make_edge(*chain.builder, *chain.recorder);
        chain.json_recorder = graph.node<JsonRecorderNode>(1, std::ref(json_recorder));
        // In the records' own order, so that the JSON file lists them in it.
        graph.make_seq_edge(*chain.builder, *chain.json_recorder, &Data::itick);
        return chain;
    }

    // The chain's two limiter slots: the photo recorder's, then the JSON
    // recorder's, each shared with the preprocessor's skip port.
    void register_limiters(FlowGraph& graph) const {
        using namespace tbb::flow;
        graph.register_as_limiters(*recorder, output_port<1>(*preprocessor));
        graph.register_as_limiters(*json_recorder, output_port<1>(*preprocessor));
    }
};

}  // namespace car
