#pragma once
// Owner of a oneTBB dataflow graph and the edge kinds the library lacks.
//
// FlowGraph owns the library graph and every node made through node(); nodes
// live until the FlowGraph goes. Beside plain edges (tbb::flow::make_edge on
// the handles that node() returns) it makes:
//   - sequenced edges (make_seq_edge): records reach the receiver in the order
//     of their running number, 0, 1, 2, ... without gaps (get_itick,
//     get_tick_itick, a member pointer or any callable gives the number);
//   - confirmable edges (make_confirmable_edge): a record passes once the
//     confirmation of its tick has resolved, and only if it resolved true;
//   - limiters (register_as_limiter(s), connect_limiters): one ticket goes to
//     the tick source each time every registered slot has signalled once more.
//
// The edges are generic over the record type: a record has a running number
// (`itick`, or `tick.itick`) and, for confirmable edges, a shared future of
// bool (`confirmed`, or another one that the caller's projection returns).
//
// Bodies: oneTBB stores node bodies by value. A module that several nodes
// share, or that is reached from outside the graph, is passed as
// std::ref(module); the module must then outlive the graph.
//
// Lifetime: every node shares the ownership of the library graph, so a node
// is always destroyed before its graph, whichever handle goes last, and only
// once no work of the graph is pending. Callbacks that put into a node from
// outside (FlowGraph::put_callback) may be called from any thread at any
// time: the FlowGraph's destruction first waits for the puts in progress and
// turns every later call into a no-op, so a put never reaches a node whose
// successors are gone. Release the owner's handles before the FlowGraph all
// the same: a node kept past it still points at successors that are gone.
//
// Threads: building (node, edges, limiters) happens on one thread before any
// record enters; wait_for_all is called from outside the graph's bodies.
// Bodies run on the library's workers; the only threads this module starts
// are the short-lived ones of confirmable edges, one per record.
//
// This header pulls in the oneTBB flow graph: include it only where a graph
// is built.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/flow_graph.h>

namespace car {

// Node priorities: ready work of a node with a higher value runs first.
inline constexpr tbb::flow::node_priority_t SENSOR_PRIORITY = 64;
inline constexpr tbb::flow::node_priority_t ROUTE_PRIORITY = 32;
inline constexpr tbb::flow::node_priority_t MODEL_PRIORITY = 16;

// Running number of a record that carries its own `itick`.
template <typename T>
std::size_t get_itick(const T& x) {
    return x.itick;
}

// Running number of a record bound to a tick: the `itick` of its `tick`.
template <typename T>
std::size_t get_tick_itick(const T& x) {
    return x.tick.itick;
}

namespace detail {

// Admits the puts of callbacks into a graph's nodes until the graph closes.
// Closing waits for the puts in progress; afterwards nothing is admitted.
class PutGate {
public:
    // False once closed; otherwise the put is counted until leave().
    bool enter();
    void leave();
    // Admits nothing more and waits until every admitted put has left.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable left_;
    std::size_t active_ = 0;
    bool closed_ = false;
};

// A node and a share of the graph it lives in. The graph is declared first,
// so the node is destroyed before the graph drops its last owner.
template <typename Node>
struct OwnedNode {
    template <typename... Args>
    explicit OwnedNode(std::shared_ptr<tbb::flow::graph> g, Args&&... args)
        : graph(std::move(g)), node(*graph, std::forward<Args>(args)...) {}
    OwnedNode(const OwnedNode&) = delete;
    OwnedNode& operator=(const OwnedNode&) = delete;
    // A record put through a handle that outlived its FlowGraph may still be
    // queued here: it finishes before the node goes. On an idle graph (the
    // FlowGraph has waited) this returns at once.
    ~OwnedNode() {
        try {
            graph->wait_for_all();
        } catch (...) {
        }
    }

    std::shared_ptr<tbb::flow::graph> graph;
    Node node;
};

template <typename Node>
concept HasOutputPorts = requires { typename Node::output_ports_type; };

// The sender behind output port Index of a multi-output node, or the node itself.
template <std::size_t Index, typename Node>
auto& sender_of(Node& n) {
    if constexpr (HasOutputPorts<Node>) {
        return tbb::flow::output_port<Index>(n);
    } else {
        static_assert(Index == 0, "a node with a single output has only port 0");
        return n;
    }
}

template <std::size_t Index, typename Node>
using sender_record_t = typename std::remove_reference_t<decltype(sender_of<Index>(std::declval<Node&>()))>::output_type;

}  // namespace detail

// Body of a limiter's converter node: maps any record to the slot index.
class to_constant {
public:
    explicit to_constant(std::size_t n) : n_(n) {}

    template <typename T>
    std::size_t operator()(const T&) const {
        return n_;
    }

private:
    std::size_t n_;
};

// Body of the limiter aggregate: counts signals per slot and puts one ticket
// on its output each time every slot holds at least one count.
class LimiterAggregate {
public:
    using NodeType = tbb::flow::multifunction_node<std::size_t, std::tuple<tbb::flow::continue_msg>, tbb::flow::lightweight>;
    using OutputPortsType = NodeType::output_ports_type;

    explicit LimiterAggregate(std::size_t slots) : counts_(slots, 0) {}

    // Throws ensure_error when i is not a slot.
    void operator()(std::size_t i, OutputPortsType& ports);

private:
    std::vector<std::size_t> counts_;
};

// Body of a confirmable edge's asynchronous node. For each record it keeps the
// graph busy, waits on the record's confirmation in a thread of its own and
// hands the record on only when the confirmation is true.
template <typename T>
class ForwardConfirmed {
public:
    using NodeType = tbb::flow::async_node<T, T, tbb::flow::lightweight>;
    using GatewayType = typename NodeType::gateway_type;

    std::function<std::shared_future<bool>(const T&)> confirmed_proj;

    void operator()(const T& x, GatewayType& gateway) {
        gateway.reserve_wait();
        try {
            std::thread([this, x, &gateway] {
                // A confirmation without a value (an exception, a destroyed
                // producer) throws here and ends the process: every emitted
                // tick must be resolved.
                if (confirmed_proj(x).get()) gateway.try_put(x);
                gateway.release_wait();
            }).detach();
        } catch (...) {
            gateway.release_wait();
            throw;
        }
    }
};

class FlowGraph {
public:
    // Receiver of returned tickets (one continue_msg per ticket).
    using ContinueNode = tbb::flow::receiver<tbb::flow::continue_msg>;

    FlowGraph();
    FlowGraph(const FlowGraph&) = delete;
    FlowGraph& operator=(const FlowGraph&) = delete;
    // Turns its put callbacks into no-ops (waiting for a put in progress),
    // waits until the graph is idle (an error left by a body is dropped here:
    // it belongs to the owner's own wait_for_all), then destroys the limiter
    // list, the nodes and the graph.
    ~FlowGraph();

    // Blocks until no body runs or is queued and no asynchronous work holds a
    // reservation (confirmable edges included). Rethrows an exception that
    // escaped a node body since the last wait.
    void wait_for_all();

    // Creates a Node on the graph with args after the graph (concurrency, body,
    // optional priority; a sequencer's key; nothing for joins and broadcasts),
    // keeps it alive until the FlowGraph goes and returns a handle to it.
    template <typename Node, typename... Args>
    std::shared_ptr<Node> node(Args&&... args) {
        auto owned = std::make_shared<detail::OwnedNode<Node>>(graph_, std::forward<Args>(args)...);
        std::shared_ptr<Node> handle(owned, &owned->node);
        nodes_.push_back(handle);
        return handle;
    }

    // Connects the sender (output port OutPortIndex of a multi-output node) to
    // dst_node through a sequencer keyed by proj: a plain or member function,
    // a pointer to a numeric member or any callable; the edge keeps its own
    // copy. A number already delivered or already waiting is dropped; a
    // missing number holds back every later record.
    template <std::size_t OutPortIndex = 0, typename SrcNode, typename DstNode,
              typename Proj = std::function<std::size_t(const detail::sender_record_t<OutPortIndex, SrcNode>&)>>
    void make_seq_edge(SrcNode& src_node, DstNode& dst_node, Proj proj) {
        using SrcOut = detail::sender_record_t<OutPortIndex, SrcNode>;
        auto key = [proj = std::move(proj)](const SrcOut& x) -> std::size_t {
            return static_cast<std::size_t>(std::invoke(proj, x));
        };
        auto seq_node = node<tbb::flow::sequencer_node<SrcOut>>(std::move(key));
        tbb::flow::make_edge(detail::sender_of<OutPortIndex>(src_node), *seq_node);
        tbb::flow::make_edge(*seq_node, dst_node);
    }

    // Connects src_node to dst_node through an asynchronous node that passes a
    // record once the future that confirmed_proj gives for it yields true and
    // drops it when it yields false. The default reads the record's own
    // `confirmed`. The edge does not keep order.
    template <typename SrcNode, typename DstNode, typename SrcOut = typename SrcNode::output_type,
              typename ConfirmedProj = std::function<std::shared_future<bool>(const SrcOut&)>>
    void make_confirmable_edge(SrcNode& src_node, DstNode& dst_node,
                               ConfirmedProj confirmed_proj = [](const SrcOut& x) { return x.confirmed; }) {
        ForwardConfirmed<SrcOut> body{std::move(confirmed_proj)};
        auto confirm_node =
            node<typename ForwardConfirmed<SrcOut>::NodeType>(tbb::flow::unlimited, std::move(body));
        tbb::flow::make_edge(src_node, *confirm_node);
        tbb::flow::make_edge(*confirm_node, dst_node);
    }

    // Registers the sender (output port OutPortIndex of a multi-output node)
    // as the next limiter slot: each of its messages counts one finished tick.
    template <std::size_t OutPortIndex = 0, typename SrcNode>
    void register_as_limiter(SrcNode& src_node) {
        using SrcOut = detail::sender_record_t<OutPortIndex, SrcNode>;
        auto converter_node = make_constant_node<SrcOut>(limiter_nodes_.size());
        tbb::flow::make_edge(detail::sender_of<OutPortIndex>(src_node), *converter_node);
        limiter_nodes_.push_back(converter_node);
    }

    // Registers two senders of one record type as one slot: a message from
    // either counts for it.
    template <typename SrcNode1, typename SrcNode2>
    void register_as_limiters(SrcNode1& src_node1, SrcNode2& src_node2) {
        using SrcOut = detail::sender_record_t<0, SrcNode1>;
        static_assert(std::is_same_v<SrcOut, detail::sender_record_t<0, SrcNode2>>,
                      "the two senders of one limiter slot carry the same record type");
        auto converter_node = make_constant_node<SrcOut>(limiter_nodes_.size());
        tbb::flow::make_edge(detail::sender_of<0>(src_node1), *converter_node);
        tbb::flow::make_edge(detail::sender_of<0>(src_node2), *converter_node);
        limiter_nodes_.push_back(converter_node);
    }

    // Joins every slot registered so far into one serial aggregate whose
    // tickets go to dst_node. Called once, after all registrations.
    void connect_limiters(ContinueNode& dst_node);

    // A callback that puts its argument into node (a node of this graph)
    // while this FlowGraph exists and does nothing once its destruction has
    // begun. Safe to call from any thread, also while the FlowGraph is being
    // destroyed: the destruction waits for a put in progress. It holds the
    // node weakly, so it never keeps a node alive past its graph.
    template <typename T, typename Node>
    std::function<void(const T&)> put_callback(const std::shared_ptr<Node>& node) const {
        return [gate = put_gate_, weak = std::weak_ptr<Node>(node)](const T& x) {
            if (!gate->enter()) return;
            struct Leave {
                detail::PutGate& gate;
                ~Leave() { gate.leave(); }
            } leave{*gate};
            if (auto n = weak.lock()) n->try_put(x);
        };
    }

protected:
    template <typename T>
    std::shared_ptr<tbb::flow::function_node<T, std::size_t, tbb::flow::lightweight>> make_constant_node(std::size_t n) {
        return node<tbb::flow::function_node<T, std::size_t, tbb::flow::lightweight>>(tbb::flow::unlimited,
                                                                                        to_constant(n));
    }

    std::shared_ptr<tbb::flow::graph> graph_;
    std::vector<std::shared_ptr<tbb::flow::graph_node>> nodes_;
    std::vector<std::shared_ptr<tbb::flow::sender<std::size_t>>> limiter_nodes_;
    std::shared_ptr<detail::PutGate> put_gate_ = std::make_shared<detail::PutGate>();
};

}  // namespace car
