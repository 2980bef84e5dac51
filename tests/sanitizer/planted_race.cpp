// A program with a deliberate data race, for the check that
// ThreadSanitizer, run with the options and suppressions that the tsan test
// preset gives every test, still reports our own code on each kind of thread
// that the car runs it on:
//
//   planted_race <kind> <raced|ordered>
//
// kind is where the other side of the race runs, as the car's code runs
// there: "streaming" (a buffer probe of a GStreamer pipeline, on a thread
// GStreamer started, like the video writer's callbacks), "worker" (a
// oneTBB flow-graph node body on one of the library's workers) or "thread"
// (a std::thread of our own). In each of a few rounds that side writes a
// value of planted_values and the main thread writes the same value
// afterwards. "raced": nothing orders the two writes (the main thread learns
// of the first through a relaxed counter, which orders nothing); "ordered":
// both writes hold one mutex.
//
// It exits 0 once every round's writes were made (a report ends it before,
// with ThreadSanitizer's own exit status under the preset's halt_on_error),
// 2 on a wrong command line, 3 when the other side did not run, or not on a
// thread of its own, within a minute.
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
// The race is planted once per round, each on a value of its own: the
// sanitizer misses an unordered pair now and then (seen: one race against
// a oneTBB worker went unreported in about one run in five), so the check
// expects one report of several rounds.
constexpr int ROUNDS = 8;

struct alignas(64) Planted {
    int value = 0;
};
Planted planted_values[ROUNDS];
bool ordered = false;
std::mutex order;
// The rounds the other side has written; relaxed, so that it orders nothing.
std::atomic<int> written{0};
std::atomic<bool> on_main_thread{false};
std::thread::id main_thread;

// Locked in the ordered runs only.
std::unique_lock<std::mutex> order_lock() {
    return ordered ? std::unique_lock(order) : std::unique_lock(order, std::defer_lock);
}

void mark_written(int round) {
    if (std::this_thread::get_id() == main_thread) on_main_thread.store(true, std::memory_order_relaxed);
    written.store(round + 1, std::memory_order_relaxed);
}

__attribute__((noinline)) void planted_write_on_streaming_thread(int round) {
    const auto lock = order_lock();
    ++planted_values[round].value;
}

__attribute__((noinline)) void planted_write_on_worker(int round) {
    const auto lock = order_lock();
    ++planted_values[round].value;
}

__attribute__((noinline)) void planted_write_on_plain_thread(int round) {
    const auto lock = order_lock();
    ++planted_values[round].value;
}

__attribute__((noinline)) void planted_write_on_main_thread(int round) {
    const auto lock = order_lock();
    ++planted_values[round].value;
}

// Waits (bounded) for the other side's write of the round, then makes the
// main thread's.
bool write_after_other_side(int round) {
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
    planted_write_on_main_thread(round);
    return true;
}

bool write_every_round_after_other_side() {
    for (int round = 0; round < ROUNDS; ++round) {
        if (!write_after_other_side(round)) return false;
    }
    return true;
}

// One round per buffer, on the pipeline's streaming thread.
GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer) {
    static int buffers = 0;
    const int round = buffers++;
    if (round < ROUNDS) {
        planted_write_on_streaming_thread(round);
        mark_written(round);
    }
    return GST_PAD_PROBE_OK;
}

bool race_with_streaming_thread() {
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
    made = made && write_every_round_after_other_side();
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

bool race_with_worker() {
    // A worker even on a machine of one core.
    const tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, 2);
    tbb::task_arena arena(2);
    bool made = false;
    arena.execute([&] {
        tbb::flow::graph graph;
        tbb::flow::function_node<int, tbb::flow::continue_msg> node(graph, tbb::flow::serial, [](int round) {
            planted_write_on_worker(round);
            mark_written(round);
            return tbb::flow::continue_msg();
        });
        made = true;
        for (int round = 0; made && round < ROUNDS; ++round) {
            node.try_put(round);
            made = write_after_other_side(round);
        }
        graph.wait_for_all();
    });
    return made;
}

bool race_with_plain_thread() {
    std::thread other([] {
        for (int round = 0; round < ROUNDS; ++round) {
            planted_write_on_plain_thread(round);
            mark_written(round);
        }
    });
    const bool made = write_every_round_after_other_side();
    other.join();
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 3 ? argv[1] : "";
    const std::string mode = argc == 3 ? argv[2] : "";
    if ((kind != "streaming" && kind != "worker" && kind != "thread") || (mode != "raced" && mode != "ordered")) {
        std::fprintf(stderr, "usage: planted_race streaming|worker|thread raced|ordered\n");
        return 2;
    }
    ordered = mode == "ordered";
    main_thread = std::this_thread::get_id();
    const bool made = kind == "streaming" ? race_with_streaming_thread()
                      : kind == "worker"  ? race_with_worker()
                                          : race_with_plain_thread();
    return made ? 0 : 3;
}
