#pragma once
// Status preprocessor: gathers the latest GNSS/INS reading, segment decision
// and drive state, each with the tick that brought it, and releases a
// snapshot of them at most once per "status_interval_ms" of tick steady time,
// or at once when the drive state changes (the first drive state counts as a
// change). A release carries the latest value of every part seen so far;
// parts are overwritten, never cleared.
//
// Threads: the shared body of three serial multifunction nodes (one per
// input kind) that may run at the same time; one mutex serialises them and
// the release is put on the node's port while it is held, so snapshots leave
// in the order they were made.

#include <chrono>
#include <mutex>
#include <optional>
#include <tuple>

#include "car/drive_data.h"
#include "car/gps_base.h"
#include "car/segment_data.h"
#include "car/ticker_base.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// The snapshot handed to the status submitter; every part is optional.
struct CommunicationStatusPreprocessorData {
    std::optional<TickerData> gps_tick;
    std::optional<GpsData> gps;
    std::optional<TickerData> segment_tick;
    std::optional<SegmentData> segment;
    std::optional<TickerData> route_tick;
    std::optional<DriveData> drive_data;
};

class CommunicationStatusPreprocessor {
public:
    // `config` is the section "communication" ("status_interval_ms", which
    // must be above 0).
    explicit CommunicationStatusPreprocessor(const YAML::Node& config);

    // The node bodies: store the part, then put a copy of the snapshot on
    // port 0 when it is due. `OutputPorts` is the node's port tuple.
    template <typename OutputPorts>
    void operator()(const std::tuple<TickerData, GpsData>& in, OutputPorts& out) {
        const std::lock_guard l(mutex_);
        if (store_(in)) release_(std::get<0>(in), std::get<0>(out));
    }
    template <typename OutputPorts>
    void operator()(const std::tuple<TickerData, SegmentData>& in, OutputPorts& out) {
        const std::lock_guard l(mutex_);
        if (store_(in)) release_(std::get<0>(in), std::get<0>(out));
    }
    template <typename OutputPorts>
    void operator()(const std::tuple<TickerData, DriveData>& in, OutputPorts& out) {
        const std::lock_guard l(mutex_);
        if (store_(in)) release_(std::get<0>(in), std::get<0>(out));
    }

private:
    // Each stores its part and tells whether a release is due (under mutex_).
    bool store_(const std::tuple<TickerData, GpsData>& in);
    bool store_(const std::tuple<TickerData, SegmentData>& in);
    bool store_(const std::tuple<TickerData, DriveData>& in);
    bool interval_passed_(const TickerData& tick) const;

    template <typename Port>
    void release_(const TickerData& tick, Port& port) {
        port.try_put(data_);
        last_sent_tick_ = tick.steady_time;
    }

    Logger logger_;
    std::mutex mutex_;
    std::chrono::milliseconds interval_;
    // Steady time of the tick whose input made the last release; the clock's epoch at first.
    decltype(TickerData::steady_time) last_sent_tick_{};
    CommunicationStatusPreprocessorData data_;
};

}  // namespace car
