// The graph owner: nodes, bodies, waiting, errors and lifetimes.

#include <atomic>
#include <stdexcept>

#include "flow_graph/graph_test_support.h"

namespace car::test {
namespace {

using tbb::flow::broadcast_node;
using tbb::flow::function_node;
using tbb::flow::serial;
using tbb::flow::unlimited;

// Exercises the owner of a flow graph: it makes nodes, waits for their work, passes on errors from
// bodies and decides how long nodes live. Records are put into a source or directly into a node,
// the graph is waited on or destroyed, and a collecting or counting body shows what arrived. The
// lifetime tests use inner blocks to end the owner while callbacks, handles or undecided records
// still exist. Sinks are declared outside those blocks, because bodies passed by std::ref do not
// keep them alive.
class GraphOwner : public AtParallelism {};
CAR_AT_PARALLELISM_LEVELS(GraphOwner);

TEST_P(GraphOwner, WaitOnAnEmptyOrIdleGraphReturnsAtOnce) {
    FlowGraph empty;
    empty.wait_for_all();

    FlowGraph graph;
    // The handle is dropped at once; an idle node must not hold up the wait, nor must a second
    // wait in a row.
    graph.node<broadcast_node<int>>();
    graph.wait_for_all();
    graph.wait_for_all();
}

TEST_P(GraphOwner, ABodyThatThrowsSurfacesItsErrorFromTheWait) {
    FlowGraph graph;
    auto worker = graph.node<function_node<int, int>>(unlimited, [](int x) {
        if (x == 3) throw std::runtime_error("[Worker] record 3 failed");
        return x;
    });
    for (int i = 0; i < 10; ++i) worker->try_put(i);
    try {
        graph.wait_for_all();
        // Reached when the wait swallowed the error. An exception of another type would escape the
        // catch and fail the test too.
        FAIL() << "the wait returned without the body's error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[Worker] record 3 failed");
    }
}

// A module whose state the application reads while nodes call it.
class CountingModule {
public:
    CountingModule() = default;
    // std::atomic cannot be copied, so the count is read and starts a new atomic. Without this
    // constructor the module could not be passed to a node by value.
    CountingModule(const CountingModule& other) : calls_(other.calls()) {}
    CountingModule& operator=(const CountingModule&) = delete;

    int operator()(int) {
        ++calls_;
        return 0;
    }
    int calls() const { return calls_; }

private:
    // Atomic because a body shared by reference can be called from several threads at once: an
    // unlimited node calls it in parallel, and serial limits one node, not two nodes with the same
    // body.
    std::atomic<int> calls_{0};
};

TEST_P(GraphOwner, BodiesByReferenceAreSharedAndBodiesByValueAreCopied) {
    CountingModule shared;
    CountingModule copied_from;
    FlowGraph graph;
    auto source = graph.node<broadcast_node<int>>();
    auto first = graph.node<function_node<int, int>>(unlimited, std::ref(shared), SENSOR_PRIORITY);
    auto second = graph.node<function_node<int, int>>(serial, std::ref(shared), MODEL_PRIORITY);
    auto own_copy = graph.node<function_node<int, int>>(serial, copied_from);
    for (auto* n : {first.get(), second.get(), own_copy.get()}) tbb::flow::make_edge(*source, *n);

    for (int i = 0; i < 20; ++i) source->try_put(i);
    graph.wait_for_all();

    // 20 records through two nodes that share one module make 40 calls. The by-value node counts
    // 20 in its own copy, which copy_body reads back, while the object it was copied from stays at
    // 0.
    EXPECT_EQ(shared.calls(), 40);
    EXPECT_EQ(copied_from.calls(), 0);
    EXPECT_EQ(tbb::flow::copy_body<CountingModule>(*own_copy).calls(), 20);
}

TEST_P(GraphOwner, ANodeWhoseHandleWasDroppedKeepsWorking) {
    Collector<int> sink;
    FlowGraph graph;
    auto source = graph.node<broadcast_node<int>>();
    {
        auto doubler = graph.node<function_node<int, int>>(unlimited, [](int x) { return 2 * x; });
        auto recorder = graph.node<function_node<int, int>>(serial, std::ref(sink));
        tbb::flow::make_edge(*source, *doubler);
        tbb::flow::make_edge(*doubler, *recorder);
    }
    source->try_put(21);
    graph.wait_for_all();
    // 21 doubled is 42: both nodes and their edges still work after the block has dropped the
    // handles.
    EXPECT_EQ(sink.items(), std::vector<int>{42});
}

TEST_P(GraphOwner, ACallbackIntoANodeDoesNothingOnceItsOwnerIsGone) {
    Collector<int> sink;
    std::function<void(const int&)> callback;
    {
        FlowGraph graph;
        auto recorder = graph.node<function_node<int, int>>(serial, std::ref(sink));
        callback = graph.put_callback<int>(recorder);
        callback(1);
        graph.wait_for_all();
    }
    // The graph is gone by now, so the callback has to notice that and return without touching the
    // node; the sink keeps its single record.
    callback(2);
    EXPECT_EQ(sink.items(), std::vector<int>{1});
}

// An owner that says when its destruction has begun: its own destructor runs
// before its FlowGraph's.
struct ObservedOwner {
    explicit ObservedOwner(std::atomic<bool>& going) : going_(going) {}
    ~ObservedOwner() { going_.store(true); }
    std::atomic<bool>& going_;
    FlowGraph graph;
};

// An entry node whose put is slow: once it has begun, it waits until its
// owner's destruction has begun, then a little longer.
struct SlowEntry : function_node<int, int> {
    template <typename... Args>
    explicit SlowEntry(tbb::flow::graph& g, Args&&... args) : function_node<int, int>(g, std::forward<Args>(args)...) {}

    // Hides the base's try_put instead of overriding it, since that one is not virtual. It is
    // reached only through the type SlowEntry, which the callback made from this handle has to
    // keep.
    bool try_put(const int& x) {
        // A promise can be set only once, so a second put that got this far would throw.
        in_put->set_value();
        while (!owner_going->load()) std::this_thread::yield();
        // Long enough for the other nodes to go, were the put not waited for.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return function_node<int, int>::try_put(x);
    }

    // Both pointers are filled in after construction and have to be set before the first put,
    // which dereferences them.
    std::promise<void>* in_put = nullptr;
    std::atomic<bool>* owner_going = nullptr;
};

TEST_P(GraphOwner, ACallbackRacingTheOwnersDestructionNeverReachesAGoneNode) {
    Collector<int> sink;
    std::atomic<bool> owner_going{false};
    std::promise<void> in_put;
    std::function<void(const int&)> callback;
    std::thread caller;
    {
        ObservedOwner owner(owner_going);
        auto entry = owner.graph.node<SlowEntry>(serial, [](int x) { return x; });
        entry->in_put = &in_put;
        entry->owner_going = &owner_going;
        auto recorder = owner.graph.node<function_node<int, int>>(serial, std::ref(sink));
        tbb::flow::make_edge(*entry, *recorder);
        callback = owner.graph.put_callback<int>(entry);
        caller = std::thread([&] { callback(7); });
        // Holds the block open until the put has begun; otherwise the owner could be gone before
        // the callback started and there would be no race to test.
        in_put.get_future().wait();
    }  // destroyed while the put is in progress
    caller.join();
    // After the owner is gone this must do nothing, while the 7 that was already under way has to
    // arrive complete.
    callback(8);
    EXPECT_EQ(sink.items(), std::vector<int>{7});
}

TEST_P(GraphOwner, AHandleHeldPastItsOwnerIsReleasedSafely) {
    Collector<int> sink;
    std::shared_ptr<function_node<int, int>> held;
    {
        FlowGraph graph;
        held = graph.node<function_node<int, int>>(serial, std::ref(sink));
    }
    // The node and its graph are still there; a record put now finishes before
    // the node goes, and the node goes before its graph.
    held->try_put(1);
    // Dropping the last handle has to wait for the record just put: the sink is checked right
    // after, with no wait on the graph.
    held.reset();
    EXPECT_EQ(sink.items(), std::vector<int>{1});
}

TEST_P(GraphOwner, DestroyingTheOwnerWaitsForRecordsAtConfirmableEdges) {
    Collector<TickerData> sink;
    std::promise<bool> promise;
    std::thread resolver;
    {
        FlowGraph graph;
        auto raw = graph.node<broadcast_node<TickerData>>();
        auto confirmed = graph.node<function_node<TickerData, int>>(serial, std::ref(sink));
        graph.make_confirmable_edge(*raw, *confirmed);
        raw->try_put(make_tick(0, promise.get_future().share()));
        // Decides the tick about 20 ms later, while the graph's destructor is already running. Had
        // the destructor not waited, the record would be lost and the sink empty.
        resolver = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            promise.set_value(true);
        });
    }
    resolver.join();
    EXPECT_EQ(sink.items().size(), 1u);
}

}  // namespace
}  // namespace car::test
