#pragma once
// Merger of both sides' finished parked vehicles.
//
// Both trackers put their finished vehicles into one merger, which holds each
// one back for "report_delay_s" and lets through one vehicle per plate text: a
// vehicle is dropped when a similar plate (at most "max_edit_distance" edits
// apart) was released with a tick within "window_size_s" of its own, or when
// a pending vehicle with a similar plate reads at least as confidently; a
// newcomer that reads more confidently replaces the pending similar vehicles.
// Each confirmed tick releases, in arrival order, the pending vehicles whose
// delay has passed, and forgets the released plates that no vehicle still to
// come can match: those whose tick is more than "window_size_s" before the
// earliest tick such a vehicle can carry. A vehicle reaches the merger when
// its track ends, with the tick of its best frame, which may lie minutes back
// when the patrol car waited beside it; so the trackers report after every
// tick the oldest best frame among their active tracks (vehicles_to_come),
// and the plates are kept back to it. With no track active and nothing
// pending, the plates of the last "report_delay_s" + "window_size_s" of
// ticks are kept. On request every released vehicle adds one line to a small
// prediction file (comma-separated, one side's four fields filled).
//
// Threads: the input body and the release body run in two graph nodes of
// concurrency 1 that may run at the same time, and the trackers report on
// their own graph workers; one mutex guards all state for the whole of each
// body, output and file writing included. The nodes refer to the
// application's object.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "car/track.h"
#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class TrackerMerger {
public:
    // config: the "tracker_merger" section ("window_size_s", "report_delay_s",
    // "max_edit_distance", "create_benchmark_file", "benchmark_filepath").
    // Creates (or empties) the prediction file and writes its header when
    // asked to. Throws the YAML library's exception for a missing or mistyped
    // key and std::runtime_error "Unable to open `path`." for a prediction
    // file that cannot be opened.
    explicit TrackerMerger(const YAML::Node& config);

    // Input body: takes one finished vehicle into the pending list or drops it.
    int operator()(const TrackerData& in);

    // Release body: out is the node's output-port tuple; port 0 receives every
    // vehicle whose delay passed by this confirmed tick.
    template <typename Ports>
    void operator()(const TickerData& tick, Ports& out) {
        release(tick, [&](const TrackerData& vehicle) { std::get<0>(out).try_put(vehicle); });
    }

    // The release step without a graph: emit receives each released vehicle,
    // before on_track_merged. Throws the stream's error when a prediction
    // line cannot be written.
    void release(const TickerData& tick, const std::function<void(const TrackerData&)>& emit);

    // A side's tracker after each of its ticks: a vehicle it has still to put
    // out carries a tick at earliest or later, and it has put out emitted
    // vehicles so far. Those may still be on their way to the input body:
    // until they have all arrived, the side's last report whose vehicles
    // had all arrived stands (it is no later, and it holds for them too).
    void vehicles_to_come(RoofPosition side, steady_time_ns earliest, std::uint64_t emitted);

    // The latest confirmed tick that drove the release, if any. The ticks run
    // ahead of the trackers by the ticks in flight, so a vehicle may arrive
    // after a tick that was already late enough for it. The application puts
    // this tick to the release once more when the graph has run dry at the
    // end of a run: what was due by then goes out, whatever the pool size.
    std::optional<TickerData> latest_tick() const;

    // Number of vehicles pending and of released plates kept, for diagnostics and tests.
    std::size_t pending() const;
    std::size_t reported() const;

    // Once per released vehicle, after it was put out.
    counter_fn_t on_track_merged = [] {};

private:
    // What the merger knows of one side's tracker.
    struct Side {
        std::uint64_t received = 0;  // vehicles of the side taken in by the input body
        // Its latest report: earliest tick to come and vehicles emitted.
        std::optional<std::pair<steady_time_ns, std::uint64_t>> report;
        // The earliest tick of its latest report whose vehicles have all arrived.
        std::optional<steady_time_ns> earliest;
    };

    bool similar_(const std::string& s1, const std::string& s2) const;
    bool similar_reported_(const TrackerData& in) const;
    void add_to_prediction_file_(const TrackerData& track);

    Logger logger_;
    std::multimap<steady_time_ns, std::string> reported_;
    std::vector<TrackerData> in_memory_;
    std::chrono::seconds window_size_s_;
    std::chrono::seconds report_delay_s_;
    int max_edit_distance_;
    bool create_benchmark_file_;
    std::filesystem::path benchmark_filepath_;
    std::ofstream benchmark_out_;
    mutable std::mutex mutex_;
    std::optional<steady_time_ns> now_;
    std::optional<TickerData> latest_tick_;
    std::map<RoofPosition, Side> sides_;
};

}  // namespace car
