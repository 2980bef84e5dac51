#pragma once
// The segment decision: smooths the per-tick candidates of the segment
// preprocessor (a street segment, a technical segment on the left and one on
// the right) into decided segments, one SegmentData per tick (segment_data.h).
//
// Each of the three sides keeps a history of undecided candidates and decides
// them from the oldest on:
// - a candidate equal to the side's last decision (or no segment after no
//   segment) is decided at once and continues the visit;
// - a change is accepted only once the newest candidate's trailing run spans
//   more than "decision_min_duration_ms" and its readings spread more than
//   "decision_min_meters" from the newest positioned one; the candidates
//   before the run are then decided as the current segment when the run
//   returns to it (a short deviation), otherwise as no segment;
// - candidates older than "decision_timeout_ms" against the newest tick are
//   decided as no segment, one by one as they age.
// A decided tick becomes a visit record: a new visit (new `in_event_id`,
// duration and covered distance 0) or the continuation of the side's current
// one. A SegmentData leaves once all three sides of its tick are decided, so
// the output is one record per input, in tick order, delayed by up to the
// time-out.
//
// The street confidence falls linearly from 1 at "min_distance_from_segment_m"
// from the segment's line to "no_segment_confidence" (its floor) at
// "max_distance_from_segment_m"; without a position or a street segment it is
// "no_segment_confidence".
//
// Configuration: the section "segment_module" (shared with the
// preprocessor): "decision_min_duration_ms" (int), "decision_min_meters"
// (double), "decision_timeout_ms" (int), "min_distance_from_segment_m",
// "max_distance_from_segment_m", "no_segment_confidence" (doubles). A minimum
// distance not below the maximum is refused at construction.
//
// The body of a serial node: one call at a time, in tick order; no locks.
// Entering and leaving a segment is logged at info level (with the visit's
// identifier as the request id) as the records leave.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <queue>
#include <ranges>
#include <tuple>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "car/gps_base.h"
#include "car/segment_data.h"
#include "car/segment_preprocessor.h"
#include "car/ticker_base.h"
#include "data_types.h"
#include "ensure.h"
#include "geo_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// The undecided candidates of one side and its decisions not yet published.
template <typename T>
struct SegmentHistory {
    // Undecided candidates, oldest first, with their ticks and readings
    // (entry i of each belongs to one tick).
    std::deque<std::optional<typename T::SegmentType>> segments;
    std::deque<TickerData> ticks;
    std::deque<GpsData> gps;
    // Decided ticks not yet published, oldest first; absent = no segment.
    std::deque<std::optional<T>> decided_segments;
    // The side's most recent decision; absent at start and after no segment.
    std::optional<T> last_decided_segment;
};

// Metres between the reading's position and the line (geodesic, WGS 84);
// absent without a position.
std::optional<double> segment_distance_m(const GpsData& gps, const linestring_t& geom);

// How far the readings of a run (newest first) spread from the first of them
// that has a position: the largest distance from it to any positioned
// reading; 0 when none has a position. The range must not be empty.
template <std::ranges::forward_range R>
double max_pair_meters(R&& gps_rng) {
    namespace rg = std::ranges;
    ENSURE(!rg::empty(gps_rng));
    std::optional<GpsPosition> reference;
    double result = 0.0;
    for (const GpsData& reading : gps_rng) {
        if (!reading.position) continue;
        if (!reference) {
            reference = *reading.position;
            continue;
        }
        const double d = distance(*reference, *reading.position);
        if (d > result) result = d;
    }
    return result;
}

class SegmentModule {
public:
    explicit SegmentModule(const YAML::Node& config);

    // Node body: puts the records that the input completes, oldest first, into
    // output port 0 (a oneTBB multifunction node's output ports).
    template <typename OutputPorts>
    void operator()(const SegmentPreprocessorData& in, OutputPorts& out) {
        for (const auto& record : process(in)) std::get<0>(out).try_put(record);
    }

    // The records that the input completes, oldest first (none, one or several).
    std::vector<SegmentData> process(const SegmentPreprocessorData& in);

    // max(no_segment_confidence, the linear fall-off between the two
    // distances); no_segment_confidence without a position.
    double segment_confidence(const GpsData& gps, const linestring_t& geom) const;

    // The first tick of a new visit.
    StreetSegmentMeta make_entry(const TickerData& entry_tick, const GpsData& gps,
                                 const DirectedStreetSegment& decision);
    TechnicalSegmentMeta make_entry(const TickerData& entry_tick, const GpsData& gps, const TechnicalSegment& decision);
    // A later tick of previous's visit.
    StreetSegmentMeta make_continuation(const StreetSegmentMeta& previous, const TickerData& tick,
                                        const GpsData& gps) const;
    TechnicalSegmentMeta make_continuation(const TechnicalSegmentMeta& previous, const TickerData& tick,
                                           const GpsData& gps) const;

    bool all_fronts_decided() const;
    // The oldest unpublished tick with its three decisions; all fronts must be decided.
    SegmentData pop_front();

    // Decides the n oldest undecided entries of history as decision.
    template <typename T>
    void decide_as(SegmentHistory<T>& history, long n, const std::optional<typename T::SegmentType>& decision);
    // Decides what the history's candidates allow after the input tick.
    template <typename T>
    void maybe_decide_front(const TickerData& tick, SegmentHistory<T>& history);

private:
    // Logs the entering and leaving of a segment on one side as its records leave.
    template <typename T>
    void log_transition(const char* side, const std::optional<T>& previous, const std::optional<T>& current,
                        std::uint64_t itick) const;

    Logger logger_;
    std::queue<TickerData> ticks_;
    SegmentHistory<StreetSegmentMeta> street_segments_;
    SegmentHistory<TechnicalSegmentMeta> technical_segments_left_;
    SegmentHistory<TechnicalSegmentMeta> technical_segments_right_;
    std::chrono::milliseconds decision_min_duration_;
    double decision_min_meters_;
    std::chrono::milliseconds decision_timeout_;
    double min_distance_from_segment_m_;
    double max_distance_from_segment_m_;
    double no_segment_confidence_;
    boost::uuids::random_generator uuid_generator_;
    // The last published decision of each side, for the transition log.
    std::optional<StreetSegmentMeta> published_street_;
    std::optional<TechnicalSegmentMeta> published_left_;
    std::optional<TechnicalSegmentMeta> published_right_;
};

}  // namespace car
