/*
 * Turns the segment candidates of each tick into settled segments, holding a change back until
 * enough time and movement confirm it. Street, left and right candidates have a history each and
 * are decided independently, by continuation, by a confirmed run of equal candidates or by
 * time-out. A record leaves process() only when all three sides have decided its tick, so output
 * can lag behind input and one call can return none, one or several records. Every tick adds one
 * entry to each history and yields one decision per side, and this keeps the sides aligned.
 * Consecutive decisions for the same segment form one visit with a shared event id.
 */
#include "car/segment_module.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include <boost/geometry/algorithms/distance.hpp>
#include <boost/geometry/strategies/strategies.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "misc.h"

namespace car {

namespace {

// Two candidates (or a candidate and a decision) are the same when both are
// absent or both are present and equal segments.
template <typename S>
bool same_segment(const std::optional<S>& lhs, const std::optional<S>& rhs) {
    // Settles the absent cases first, so that the comparison below never dereferences an empty
    // optional.
    if (!lhs || !rhs) return !lhs && !rhs;
    return *lhs == *rhs;
}

// Reads the lower distance and checks it against the upper one. The negated comparison rejects
// equal values and also NaN, for which `min < max` is false.
double read_min_distance(const YAML::Node& config) {
    const auto min = m_setting("SegmentModule", config, "min_distance_from_segment_m");
    const auto max = m_setting("SegmentModule", config, "max_distance_from_segment_m");
    // The confidence divides by their difference.
    if (!(min < max)) {
        throw ConfigValueError(fmt::format(
            "[SegmentModule] The key `min_distance_from_segment_m` ({}) must be below `max_distance_from_segment_m` "
            "({}).",
            min, max));
    }
    return min;
}

}  // namespace

// Distance from the reading to the nearest part of the line, or nothing without a position. The
// point takes longitude first, then latitude.
std::optional<double> segment_distance_m(const GpsData& gps, const linestring_t& geom) {
    if (!gps.position) return std::nullopt;
    const point_t point(gps.position->longitude, gps.position->latitude);
    return boost::geometry::distance(point, geom);
}

// The lower distance goes through read_min_distance, so a wrongly ordered pair throws and no
// module is constructed.
SegmentModule::SegmentModule(const YAML::Node& config)
    : logger_("SegmentModule"),
      decision_min_duration_(int_setting_in_range("SegmentModule", config, "decision_min_duration_ms", 0)),
      decision_min_meters_(m_setting("SegmentModule", config, "decision_min_meters")),
      decision_timeout_(int_setting_in_range("SegmentModule", config, "decision_timeout_ms", 1)),
      min_distance_from_segment_m_(read_min_distance(config)),
      max_distance_from_segment_m_(m_setting("SegmentModule", config, "max_distance_from_segment_m")),
      no_segment_confidence_(unit_setting("SegmentModule", config, "no_segment_confidence")) {}

// Takes one tick in and returns the records that became complete, oldest first. The result is
// empty while any side is still waiting for a decision.
std::vector<SegmentData> SegmentModule::process(const SegmentPreprocessorData& in) {
    // One push here and one per history, even when a candidate is absent: pop_front pairs ticks
    // and decisions by position alone.
    ticks_.push(in.tick);
    street_segments_.segments.push_back(in.street_segment);
    street_segments_.ticks.push_back(in.tick);
    street_segments_.gps.push_back(in.gps);
    technical_segments_left_.segments.push_back(in.technical_segment_left);
    technical_segments_left_.ticks.push_back(in.tick);
    technical_segments_left_.gps.push_back(in.gps);
    technical_segments_right_.segments.push_back(in.technical_segment_right);
    technical_segments_right_.ticks.push_back(in.tick);
    technical_segments_right_.gps.push_back(in.gps);

    maybe_decide_front(in.tick, street_segments_);
    maybe_decide_front(in.tick, technical_segments_left_);
    maybe_decide_front(in.tick, technical_segments_right_);

    std::vector<SegmentData> out;
    // The side with the fewest decisions sets the number of records: with 3, 2 and 5 decided, two
    // records leave and 1, 0 and 3 decisions stay for later calls.
    while (all_fronts_decided()) {
        out.push_back(pop_front());
        const auto& record = out.back();
        // Logging comes before the published_ members are updated, because it compares the new
        // record with the one published before it.
        log_transition("street", published_street_, record.street_segment, record.tick.itick);
        log_transition("left", published_left_, record.technical_segment_left, record.tick.itick);
        log_transition("right", published_right_, record.technical_segment_right, record.tick.itick);
        published_street_ = record.street_segment;
        published_left_ = record.technical_segment_left;
        published_right_ = record.technical_segment_right;
    }
    return out;
}

// Decides as many of the oldest candidates as the data allows. Each pass either removes at least
// one entry or returns, so the loop ends. What stays in the history waits for later ticks.
template <typename T>
void SegmentModule::maybe_decide_front(const TickerData& tick, SegmentHistory<T>& history) {
    for (;;) {
        // The three containers describe the same readings by index, so they must have equal
        // lengths.
        ENSURE(history.ticks.size() == history.segments.size());
        ENSURE(history.gps.size() == history.segments.size());
        if (history.segments.empty()) return;

        // Continuation: the oldest candidate is the current decision (or no
        // segment after no segment).
        if (equal_segments(history.segments.front(), history.last_decided_segment)) {
            // The argument refers into the history itself; decide_as reads it for the last time
            // before it erases the entry.
            decide_as(history, 1, history.segments.front());
            continue;
        }

        // The trailing run of candidates equal to the newest one.
        const auto& newest = history.segments.back();
        // Signed, so that the index arithmetic below is not done in an unsigned type.
        const auto size = static_cast<long>(history.segments.size());
        long k = 1;
        while (k < size && same_segment(history.segments[static_cast<std::size_t>(size - k - 1)], newest)) ++k;
        // Number of entries before the run. For candidates A, B, C, C, C the size is 5, k is 3 and
        // u is 2, the index of the first C.
        const long u = size - k;

        // Time from the first entry of the run to the newest. A run of one entry has a span of
        // zero.
        const auto span = history.ticks.back().steady_time - history.ticks[static_cast<std::size_t>(u)].steady_time;
        const double spread =
            max_pair_meters(history.gps | std::views::drop(u) | std::views::reverse);
        // Both limits must be exceeded: time alone does not confirm a change while the car stands
        // still, nor does a jump in position within a short time.
        if (span > decision_min_duration_ && spread > decision_min_meters_) {
            const auto decision = newest;  // decide_as removes the entries it decides
            // After a decision for A, the candidates B, A, A, A with a confirmed run give u = 1,
            // and B is recorded as A, so the visit to A goes on without a break.
            if (history.last_decided_segment && decision && *decision == history.last_decided_segment->segment) {
                // A short deviation that ends on the current segment counts as it.
                decide_as(history, u, decision);
            } else {
                // Otherwise the unconfirmed entries before the run become no segment, which also
                // ends the current visit. With u = 0 nothing is decided here and the change is
                // direct.
                decide_as<T>(history, u, std::nullopt);
            }
            // u and k add up to the size, so the history is empty afterwards and there is nothing
            // left to loop for.
            decide_as(history, k, decision);
            return;
        }

        // Time-out: entries too old against the input tick are no segment.
        const auto limit = tick.steady_time - decision_timeout_;
        // Entries are in tick order, so counting stops at the first one that is recent enough.
        long n_old = 0;
        while (n_old < size && history.ticks[static_cast<std::size_t>(n_old)].steady_time < limit) ++n_old;
        if (n_old == 0) return;
        // This clears the last decision, so the next pass may find that the entries left, if
        // absent candidates, now continue "no segment".
        decide_as<T>(history, n_old, std::nullopt);
    }
}

// Moves the n oldest entries from the candidates to the decided list, all with the same decision;
// an empty decision means no segment. n may be zero, which changes nothing.
template <typename T>
void SegmentModule::decide_as(SegmentHistory<T>& history, long n,
                              const std::optional<typename T::SegmentType>& decision) {
    // Erasing past the end would be undefined behaviour, so n is checked against each container.
    ENSURE((long)history.segments.size() >= n);
    ENSURE((long)history.ticks.size() >= n);
    ENSURE((long)history.gps.size() >= n);
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (!decision) {
            // Forgetting the segment ends the visit: a later decision for the same segment gets a
            // new entry and a new event id.
            history.last_decided_segment.reset();
            history.decided_segments.emplace_back();
            continue;
        }
        const auto& tick = history.ticks[i];
        const auto& reading = history.gps[i];
        // Three entries decided as C after A give one new entry and two continuations, because
        // last_decided_segment is updated in each step.
        T record = history.last_decided_segment && history.last_decided_segment->segment == *decision
                       ? make_continuation(*history.last_decided_segment, tick, reading)
                       : make_entry(tick, reading, *decision);
        history.last_decided_segment = record;
        history.decided_segments.push_back(std::move(record));
    }
    // Erased only after the loop, since `decision` may refer to one of these entries.
    history.segments.erase(history.segments.begin(), history.segments.begin() + n);
    history.ticks.erase(history.ticks.begin(), history.ticks.begin() + n);
    history.gps.erase(history.gps.begin(), history.gps.begin() + n);
}

// The templates are defined in this source file, so the instantiations that other translation
// units may link against are listed here.
template void SegmentModule::decide_as(SegmentHistory<StreetSegmentMeta>&, long,
                                       const std::optional<DirectedStreetSegment>&);
template void SegmentModule::decide_as(SegmentHistory<TechnicalSegmentMeta>&, long,
                                       const std::optional<TechnicalSegment>&);
template void SegmentModule::maybe_decide_front(const TickerData&, SegmentHistory<StreetSegmentMeta>&);
template void SegmentModule::maybe_decide_front(const TickerData&, SegmentHistory<TechnicalSegmentMeta>&);

// Starts a visit: a fresh event id, the entry tick, and duration and covered distance at zero.
// Later records of the visit are built from this one by make_continuation.
StreetSegmentMeta SegmentModule::make_entry(const TickerData& entry_tick, const GpsData& gps,
                                            const DirectedStreetSegment& decision) {
    StreetSegmentMeta meta;
    meta.segment = decision;
    meta.gps = gps;
    meta.entry_tick = entry_tick;
    meta.in_event_id = uuid_generator_();
    meta.duration = std::chrono::nanoseconds{0};
    meta.covered_m = 0.0;
    meta.covered_ratio = 0.0;
    meta.distance_from_segment_m = segment_distance_m(gps, decision.geom);
    meta.confidence = segment_confidence(gps, decision.geom);
    return meta;
}

// The values follow the field order of TechnicalSegmentMeta, so reordering its fields affects this
// list.
TechnicalSegmentMeta SegmentModule::make_entry(const TickerData& entry_tick, const GpsData& gps,
                                               const TechnicalSegment& decision) {
    return {decision, gps, entry_tick, uuid_generator_(), std::chrono::nanoseconds{0}};
}

// Next record of a running visit. Entry tick and event id are carried over, the duration is
// measured afresh from the entry tick, and the covered distance grows by the step between the two
// readings.
StreetSegmentMeta SegmentModule::make_continuation(const StreetSegmentMeta& previous, const TickerData& tick,
                                                   const GpsData& gps) const {
    double covered = previous.covered_m;
    // A reading without a position adds nothing, and the next step measures from it.
    if (previous.gps.position && gps.position) covered += distance(*previous.gps.position, *gps.position);
    StreetSegmentMeta meta;
    meta.segment = previous.segment;
    meta.gps = gps;
    meta.entry_tick = previous.entry_tick;
    meta.in_event_id = previous.in_event_id;
    meta.duration = tick.steady_time - previous.entry_tick.steady_time;
    meta.covered_m = covered;
    // The small addend avoids a division by zero for a segment of zero length. 35 m covered on a
    // 100 m segment gives about 0.35; the ratio is not capped and can exceed 1.
    meta.covered_ratio = covered / (previous.segment.length_m + 1e-9);
    meta.distance_from_segment_m = segment_distance_m(gps, previous.segment.geom);
    meta.confidence = segment_confidence(gps, previous.segment.geom);
    return meta;
}

TechnicalSegmentMeta SegmentModule::make_continuation(const TechnicalSegmentMeta& previous, const TickerData& tick,
                                                      const GpsData& gps) const {
    return {previous.segment, gps, previous.entry_tick, previous.in_event_id,
            tick.steady_time - previous.entry_tick.steady_time};
}

// Falls linearly from 1 at the lower distance to 0 at the upper one, but never below
// no_segment_confidence_. With limits of 2 m and 10 m, a distance of 4 m gives (10 - 4) / (10 - 2)
// = 0.75.
double SegmentModule::segment_confidence(const GpsData& gps, const linestring_t& geom) const {
    if (!gps.position) return no_segment_confidence_;
    const auto distance_m = segment_distance_m(gps, geom);
    ENSURE(distance_m);
    const double c = clamp_0_1((max_distance_from_segment_m_ - *distance_m) /
                               (max_distance_from_segment_m_ - min_distance_from_segment_m_));
    return std::max(no_segment_confidence_, c);
}

bool SegmentModule::all_fronts_decided() const {
    return !street_segments_.decided_segments.empty() && !technical_segments_left_.decided_segments.empty() &&
           !technical_segments_right_.decided_segments.empty();
}

// Joins the oldest tick with the oldest decision of each side and removes all four together, which
// keeps the queues aligned. All three sides must have a decision.
SegmentData SegmentModule::pop_front() {
    ENSURE(all_fronts_decided());
    SegmentData data;
    data.tick = ticks_.front();
    auto& street = street_segments_.decided_segments.front();
    // Read before the move below, while the street record still holds its value.
    data.confidence = street ? street->confidence : no_segment_confidence_;
    data.street_segment = std::move(street);
    data.technical_segment_left = std::move(technical_segments_left_.decided_segments.front());
    data.technical_segment_right = std::move(technical_segments_right_.decided_segments.front());
    ticks_.pop();
    street_segments_.decided_segments.pop_front();
    technical_segments_left_.decided_segments.pop_front();
    technical_segments_right_.decided_segments.pop_front();
    return data;
}

// Reports the end of one visit and the start of the next. When both records are absent, nothing is
// logged.
template <typename T>
void SegmentModule::log_transition(const char* side, const std::optional<T>& previous, const std::optional<T>& current,
                                   std::uint64_t itick) const {
    // Visits are compared by event id, not by segment, so leaving a segment and entering it again
    // is reported.
    const bool same_visit = previous && current && previous->in_event_id == current->in_event_id;
    if (same_visit) return;
    if (previous) {
        // Chosen at compile time, because the covered distance exists only in the street record.
        if constexpr (std::is_same_v<T, StreetSegmentMeta>) {
            logger_.info(previous->in_event_id, "Left street segment {} (`{}`) at tick `{}` after {:.1f} m.",
                         previous->segment.street_name, previous->segment.street_segment_id, itick,
                         previous->covered_m);
        } else {
            logger_.info(previous->in_event_id, "Left technical segment {} (`{}`) on the {} at tick `{}`.",
                         previous->segment.street_name, previous->segment.technical_segment_id, side, itick);
        }
    }
    if (current) {
        if constexpr (std::is_same_v<T, StreetSegmentMeta>) {
            logger_.info(current->in_event_id, "Entered street segment {} (`{}`) forward={} at tick `{}`.",
                         current->segment.street_name, current->segment.street_segment_id,
                         current->segment.direction_forward, itick);
        } else {
            logger_.info(current->in_event_id, "Entered technical segment {} (`{}`) on the {} at tick `{}`.",
                         current->segment.street_name, current->segment.technical_segment_id, side, itick);
        }
    }
}

}  // namespace car
