#include "flow_graph.h"

#include <algorithm>

#include "ensure.h"

namespace car {

void LimiterAggregate::operator()(std::size_t i, OutputPortsType& ports) {
    ENSURE(i < counts_.size());
    ++counts_[i];
    if (std::all_of(counts_.begin(), counts_.end(), [](std::size_t c) { return c > 0; })) {
        for (auto& c : counts_) --c;
        std::get<0>(ports).try_put(tbb::flow::continue_msg{});
    }
}

namespace detail {

bool PutGate::enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++active_;
    return true;
}

void PutGate::leave() {
    std::lock_guard lock(mutex_);
    --active_;
    if (active_ == 0) left_.notify_all();
}

void PutGate::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    left_.wait(lock, [this] { return active_ == 0; });
}

}  // namespace detail

namespace {

// A graph with a task group context of its own that holds the floating-point
// settings of the thread that builds the graph from the start. A context
// without them gets them copied in by the library when its first task is
// spawned, on the spawning thread (a grabber's or the ticker's, putting from
// outside), while a thread waiting for the graph reads the same field: a data
// race inside the library. The graph keeps its context alive.
struct GraphAndContext {
    tbb::task_group_context context{tbb::task_group_context::bound, tbb::task_group_context::fp_settings};
    tbb::flow::graph graph{context};
};

std::shared_ptr<tbb::flow::graph> make_graph() {
    auto both = std::make_shared<GraphAndContext>();
    return {both, &both->graph};
}

}  // namespace

FlowGraph::FlowGraph() : graph_(make_graph()) {}

FlowGraph::~FlowGraph() {
    // No put from outside may start once the nodes begin to go.
    put_gate_->close();
    // Confirmable edges' threads use their node until they release the graph;
    // no node may go before they have.
    try {
        graph_->wait_for_all();
    } catch (...) {
    }
    limiter_nodes_.clear();
    nodes_.clear();
    graph_.reset();
}

void FlowGraph::wait_for_all() {
    graph_->wait_for_all();
}

void FlowGraph::connect_limiters(ContinueNode& dst_node) {
    LimiterAggregate limiter_agg(limiter_nodes_.size());
    auto agg_node = node<LimiterAggregate::NodeType>(std::size_t{1}, std::move(limiter_agg));
    for (const auto& converter_node : limiter_nodes_) tbb::flow::make_edge(*converter_node, *agg_node);
    tbb::flow::make_edge(tbb::flow::output_port<0>(*agg_node), dst_node);
}

}  // namespace car
