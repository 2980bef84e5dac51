#pragma once
// Runs a recorder as the serial body of an asynchronous node, as the car
// does, and counts the messages on its output.

#include <atomic>
#include <functional>
#include <memory>

#include <oneapi/tbb/flow_graph.h>

#include "car/receiver_gateway.h"
#include "flow_graph.h"
#include "support/bounded_wait.h"

namespace car::test {

template <typename Input, typename Recorder>
class RecorderGraph {
public:
    explicit RecorderGraph(Recorder& recorder) {
        node_ = graph_.node<Node>(tbb::flow::serial, [&recorder](const Input& in, receiver_gateway<int>& gateway) {
            recorder(in, gateway);
        });
        sink_ = graph_.node<tbb::flow::function_node<int, int>>(tbb::flow::serial, [this](int) {
            ++messages_;
            return 0;
        });
        tbb::flow::make_edge(*node_, *sink_);
    }

    void put(const Input& in) { node_->try_put(in); }
    // Waits for the graph, pending flushes included.
    void wait() {
        car::test::run_bounded([this] { graph_.wait_for_all(); }, "the recorder graph to finish its work");
    }
    int messages() const { return messages_; }

private:
    using Node = tbb::flow::async_node<Input, int>;
    std::atomic<int> messages_{0};
    FlowGraph graph_;
    std::shared_ptr<Node> node_;
    std::shared_ptr<tbb::flow::function_node<int, int>> sink_;
};

}  // namespace car::test
