#pragma once
// The decided street and technical segments of a tick, as the segment module
// publishes them and the route module, the trackers, the evidence builders,
// the record submitters and the documentation chain read them.
//
// StreetSegmentMeta and TechnicalSegmentMeta are one tick of one visit of a
// segment: the segment (a street segment with the direction the car drives it
// and its camera flags, or a technical segment), the tick's reading, the tick
// at which the visit began, the visit's identifier `in_event_id` (a random
// UUID drawn when the visit begins, the same on every later tick of the
// visit) and how long, and for a street segment how far and how close to its
// line, the car has driven in it. SegmentData is the decision of one tick: its
// street segment and the technical segments on its left and on its right, each
// absent when none is decided, and the tick's confidence.
//
// equal_segments() tells whether two ticks are on the same segment: street
// segments compare by identifier and direction, technical segments by
// identifier; the visit's identifier and counters are not compared, so two
// visits of one segment are equal, and two absent segments are equal too.
//
// Plain values without locks; copy and move are member-wise. Light to include:
// no flow graph, no image library, no database library.

#include <chrono>
#include <concepts>
#include <optional>

#include <boost/uuid/uuid.hpp>

#include "car/gps_base.h"
#include "car/ticker_base.h"
#include "road_network.h"

namespace car {

// One tick of a visit of a street segment.
struct StreetSegmentMeta {
    using SegmentType = DirectedStreetSegment;

    // The street segment with the direction in which the car drives it and
    // whether the left and right cameras are to be used on it.
    DirectedStreetSegment segment;
    // The reading of the tick this record describes.
    GpsData gps;
    // The tick at which the visit began.
    TickerData entry_tick;
    boost::uuids::uuid in_event_id{};
    // steady_time of this record's tick minus that of entry_tick; 0 on the
    // visit's first tick.
    std::chrono::nanoseconds duration{};
    // Metres driven in the visit so far: the sum of the distances between the
    // positions of consecutive decided readings.
    double covered_m = 0.0;
    // covered_m / (the segment's length_m + 1e-9); may exceed 1.
    double covered_ratio = 0.0;
    // Metres between this tick's position and the segment's line; absent when
    // the reading has no position.
    std::optional<double> distance_from_segment_m;
    // 0 to 1: how well this tick's position fits the segment.
    double confidence = 0.0;
};

// One tick of a visit of a technical segment.
struct TechnicalSegmentMeta {
    using SegmentType = TechnicalSegment;

    TechnicalSegment segment;
    GpsData gps;
    TickerData entry_tick;
    boost::uuids::uuid in_event_id{};
    std::chrono::nanoseconds duration{};
};

// The decision of one confirmed tick.
struct SegmentData {
    TickerData tick;
    // The street segment's confidence when one is decided, otherwise the
    // configured "no_segment_confidence".
    double confidence = 0.0;
    std::optional<StreetSegmentMeta> street_segment;
    std::optional<TechnicalSegmentMeta> technical_segment_left;
    std::optional<TechnicalSegmentMeta> technical_segment_right;
};

// The visit records of both kinds.
template <typename T>
concept SegmentMeta = requires(const T& meta) {
    typename T::SegmentType;
    { meta.segment == meta.segment } -> std::convertible_to<bool>;
};

// True when both are absent, or both are present on equal segments.
template <SegmentMeta T>
bool equal_segments(const std::optional<T>& lhs, const std::optional<T>& rhs) {
    if (!lhs || !rhs) return !lhs && !rhs;
    return lhs->segment == rhs->segment;
}

// The same between a segment (a candidate or a decision) and a visit record.
template <SegmentMeta T>
bool equal_segments(const std::optional<typename T::SegmentType>& lhs, const std::optional<T>& rhs) {
    if (!lhs || !rhs) return !lhs && !rhs;
    return *lhs == rhs->segment;
}

template <SegmentMeta T>
bool equal_segments(const std::optional<T>& lhs, const std::optional<typename T::SegmentType>& rhs) {
    return equal_segments(rhs, lhs);
}

}  // namespace car
