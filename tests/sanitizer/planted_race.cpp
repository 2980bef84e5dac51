// A program with a deliberate fault of our own code between two threads, for
// the check that ThreadSanitizer, run with the options and suppressions that
// a tsan test preset gives every test, still reports our own code on each
// kind of thread that the car runs it on:
//
//   planted_race <fault> <kind> <raced|ordered>
//
// kind is where the other side of the fault runs, as the car's code runs
// there: "streaming" (a buffer probe of a GStreamer pipeline, on a thread
// GStreamer started, like the video writer's callbacks), "worker" (a
// oneTBB flow-graph node body on one of the library's workers) or "thread"
// (a std::thread of our own). In each of a few rounds that side acts first
// and the main thread acts afterwards; the main thread learns of the other
// side's act through a relaxed counter, which orders nothing.
//
// fault is what the two sides do, each round on a variable of its own:
//   "write":      both write the same value. Ordered: both hold one mutex.
//   "delete":     the other side writes an object that the main thread then
//                 deletes (the sanitizer raises this in the intercepted free).
//                 Ordered: both hold one mutex.
//   "lock-order": the other side locks two mutexes in one order, the main
//                 thread in the other (a lock-order inversion, raised in the
//                 intercepted lock; nothing deadlocks, since the other side
//                 has let go of both before the main thread starts).
//                 Ordered: the main thread locks them in the same order.
//
// It exits 0 once every round was made (a report ends it before, with
// ThreadSanitizer's own exit status under the presets' halt_on_error), 2 on a
// wrong command line, 3 when the other side did not run, or not on a thread
// of its own, within a minute.
//
// The program links no default sanitizer options: what it runs with comes
// from the environment only, as for the car.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <gst/gst.h>
#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

namespace {

constexpr auto OTHER_SIDE_LIMIT = std::chrono::seconds(60);
// The fault is planted once per round, each on a variable of its own: the
// sanitizer misses an unordered pair of accesses now and then (seen: one race
// against a oneTBB worker went unreported in about one run in five), so the
// check expects one report of several rounds.
constexpr int ROUNDS = 8;

struct alignas(64) Planted {
    int value = 0;
};
Planted planted_values[ROUNDS];
Planted* planted_objects[ROUNDS];
std::mutex planted_mutexes[ROUNDS][2];

enum class Fault { write, remove, lock_order };
Fault fault = Fault::write;
bool ordered = false;
std::mutex order;
// The rounds the other side has made; relaxed, so that it orders nothing.
std::atomic<int> written{0};
std::atomic<bool> on_main_thread{false};
std::thread::id main_thread;

// Locked in the ordered runs only.
std::unique_lock<std::mutex> order_lock() {
    return ordered ? std::unique_lock(order) : std::unique_lock(order, std::defer_lock);
}

__attribute__((noinline)) void write_planted_value(int round) {
    const auto lock = order_lock();
    ++planted_values[round].value;
}

__attribute__((noinline)) void write_planted_object(int round) {
    const auto lock = order_lock();
    ++planted_objects[round]->value;
}

__attribute__((noinline)) void delete_planted_object(int round) {
    const auto lock = order_lock();
    delete planted_objects[round];
    planted_objects[round] = nullptr;
}

__attribute__((noinline)) void lock_planted_mutexes_in_order(int round) {
    const std::lock_guard first(planted_mutexes[round][0]);
    const std::lock_guard second(planted_mutexes[round][1]);
}

__attribute__((noinline)) void lock_planted_mutexes_in_reverse(int round) {
    const std::lock_guard first(planted_mutexes[round][1]);
    const std::lock_guard second(planted_mutexes[round][0]);
}

void other_side_acts(int round) {
    switch (fault) {
    case Fault::write: write_planted_value(round); break;
    case Fault::remove: write_planted_object(round); break;
    case Fault::lock_order: lock_planted_mutexes_in_order(round); break;
    }
    if (std::this_thread::get_id() == main_thread) on_main_thread.store(true, std::memory_order_relaxed);
    written.store(round + 1, std::memory_order_relaxed);
}

__attribute__((noinline)) void planted_on_streaming_thread(int round) { other_side_acts(round); }

__attribute__((noinline)) void planted_on_worker(int round) { other_side_acts(round); }

__attribute__((noinline)) void planted_on_plain_thread(int round) { other_side_acts(round); }

__attribute__((noinline)) void planted_on_main_thread(int round) {
    switch (fault) {
    case Fault::write: write_planted_value(round); break;
    case Fault::remove: delete_planted_object(round); break;
    case Fault::lock_order:
        if (ordered) {
            lock_planted_mutexes_in_order(round);
        } else {
            lock_planted_mutexes_in_reverse(round);
        }
        break;
    }
}

// Waits (bounded) for the other side's act of the round, then makes the
// main thread's.
bool act_after_other_side(int round) {
    const auto deadline = std::chrono::steady_clock::now() + OTHER_SIDE_LIMIT;
    while (written.load(std::memory_order_relaxed) <= round) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "planted_race: the other side did not run round %d within %lld s\n", round,
                         static_cast<long long>(OTHER_SIDE_LIMIT.count()));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (on_main_thread.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "planted_race: the other side ran on the main thread\n");
        return false;
    }
    planted_on_main_thread(round);
    return true;
}

bool act_every_round_after_other_side() {
    for (int round = 0; round < ROUNDS; ++round) {
        if (!act_after_other_side(round)) return false;
    }
    return true;
}

// One round per buffer, on the pipeline's streaming thread.
GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer) {
    static int buffers = 0;
    const int round = buffers++;
    if (round < ROUNDS) planted_on_streaming_thread(round);
    return GST_PAD_PROBE_OK;
}

bool plant_on_streaming_thread() {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    const std::string description = "videotestsrc num-buffers=" + std::to_string(ROUNDS) + " ! fakesink name=sink";
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline == nullptr || error != nullptr) {
        std::fprintf(stderr, "planted_race: no pipeline: %s\n", error != nullptr ? error->message : "");
        return false;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &on_buffer, nullptr, nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
    bool made = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
    made = made && act_every_round_after_other_side();
    if (made) {
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* end = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (end != nullptr) gst_message_unref(end);
        gst_object_unref(bus);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return made;
}

bool plant_on_worker() {
    // A worker even on a machine of one core.
    const tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, 2);
    tbb::task_arena arena(2);
    bool made = false;
    arena.execute([&] {
        tbb::flow::graph graph;
        tbb::flow::function_node<int, tbb::flow::continue_msg> node(graph, tbb::flow::serial, [](int round) {
            planted_on_worker(round);
            return tbb::flow::continue_msg();
        });
        made = true;
        for (int round = 0; made && round < ROUNDS; ++round) {
            node.try_put(round);
            made = act_after_other_side(round);
        }
        graph.wait_for_all();
    });
    return made;
}

bool plant_on_plain_thread() {
    std::thread other([] {
        for (int round = 0; round < ROUNDS; ++round) planted_on_plain_thread(round);
    });
    const bool made = act_every_round_after_other_side();
    other.join();
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string fault_name = argc == 4 ? argv[1] : "";
    const std::string kind = argc == 4 ? argv[2] : "";
    const std::string mode = argc == 4 ? argv[3] : "";
    if ((fault_name != "write" && fault_name != "delete" && fault_name != "lock-order") ||
        (kind != "streaming" && kind != "worker" && kind != "thread") || (mode != "raced" && mode != "ordered")) {
        std::fprintf(stderr, "usage: planted_race write|delete|lock-order streaming|worker|thread raced|ordered\n");
        return 2;
    }
    fault = fault_name == "write" ? Fault::write : fault_name == "delete" ? Fault::remove : Fault::lock_order;
    ordered = mode == "ordered";
    main_thread = std::this_thread::get_id();
    // Made before any other thread starts, so their allocation orders before
    // every access.
    for (auto& object : planted_objects) object = new Planted;
    const bool made = kind == "streaming" ? plant_on_streaming_thread()
                      : kind == "worker"  ? plant_on_worker()
                                          : plant_on_plain_thread();
    for (auto* object : planted_objects) delete object;
    return made ? 0 : 3;
}
