// Chain 11, the status records: the reading, the segment decision and the
// drive state of every tick, each joined with the confirmed tick in tick
// order, pass the shared status preprocessor and meet in the status
// submitter's serial node. Not a limiter.
#include "application_nodes.h"

#include "car/communication_status.h"
#include "car/communication_status_preprocessor.h"
#include "ensure.h"

namespace car {

namespace application_graph_status_records_detail {

// The join of one status input: the confirmed tick with one stream (from
// `source`), both in tick order.
template <typename Record, typename Source>
std::shared_ptr<tbb::flow::join_node<std::tuple<TickerData, Record>, tbb::flow::queueing>> make_status_join(
    FlowGraph& graph, Application::Nodes& nodes, Source& source) {
    using namespace tbb::flow;
    auto join = graph.node<join_node<std::tuple<TickerData, Record>, queueing>>();
    graph.make_seq_edge(*nodes.confirmed_ticker_node, input_port<0>(*join), get_itick<TickerData>);
    graph.make_seq_edge(source, input_port<1>(*join), get_tick_itick<Record>);
    return join;
}

// The serial node of one status input around the shared preprocessor, fed by its join.
template <typename Record>
std::shared_ptr<tbb::flow::multifunction_node<std::tuple<TickerData, Record>,
                                              std::tuple<CommunicationStatusPreprocessorData>, tbb::flow::queueing>>
make_status_input(FlowGraph& graph, tbb::flow::join_node<std::tuple<TickerData, Record>, tbb::flow::queueing>& join,
                  CommunicationStatusPreprocessor& preprocessor) {
    using namespace tbb::flow;
    using Input = std::tuple<TickerData, Record>;
    using Node = multifunction_node<Input, std::tuple<CommunicationStatusPreprocessorData>, queueing>;
    auto node = graph.node<Node>(1, [p = &preprocessor](const Input& in, typename Node::output_ports_type& ports) {
        (*p)(in, ports);
    });
    make_edge(join, *node);
    return node;
}

}  // namespace application_graph_status_records_detail

void Application::build_status_records(Nodes& nodes) {
    using namespace tbb::flow;
    using application_graph_status_records_detail::make_status_input;
    using application_graph_status_records_detail::make_status_join;
    ENSURE(communication_status_preprocessor);
    ENSURE(nodes.confirmed_ticker_node);
    ENSURE(nodes.gps);
    ENSURE(nodes.segment);
    ENSURE(nodes.route);
    auto gps_join = make_status_join<GpsData>(graph, nodes, *nodes.gps);
    auto segment_join = make_status_join<SegmentData>(graph, nodes, *nodes.segment);
    auto route_join = make_status_join<DriveData>(graph, nodes, *nodes.route);
    ENSURE(communication_status_preprocessor);
    ENSURE(communication_status);
    auto gps_input = make_status_input<GpsData>(graph, *gps_join, *communication_status_preprocessor);
    auto segment_input = make_status_input<SegmentData>(graph, *segment_join, *communication_status_preprocessor);
    auto route_input = make_status_input<DriveData>(graph, *route_join, *communication_status_preprocessor);
    auto status_node = graph.node<function_node<CommunicationStatusPreprocessorData, int, queueing>>(
        1, [submitter = communication_status.get()](const CommunicationStatusPreprocessorData& data) {
            return (*submitter)(data);
        });
    make_edge(output_port<0>(*gps_input), *status_node);
    make_edge(output_port<0>(*segment_input), *status_node);
    make_edge(output_port<0>(*route_input), *status_node);
}

}  // namespace car
