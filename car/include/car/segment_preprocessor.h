#pragma once
// For every confirmed tick, the street segment that the car drives and the
// technical segments (parking sections) on its left and on its right, looked
// up in the road network: the raw candidates of one tick, which the segment
// module (segment_module.h) turns into decisions.
//
// A tick costs one query without a position (none at all), one when no street
// segment is near, and three otherwise: the street segment along the heading,
// then the two side queries at once, each on a thread of its own.
//
// Bad input never leaves the body: a reading without a position, one far from
// every street (or whose heading matches no street), and a failing or
// unreachable database all give empty candidates for that tick, with a log
// line (the first failure of a run of failed ticks at error level, the
// following ones at debug, and the recovery at info, so that a database that
// is down does not flood the error log).
//
// Configuration: the section "segment_module" (shared with the segment
// module) with the doubles "technical_segment_max_dist" (metres),
// "technical_segment_line_offset" (metres), "street_segment_max_dist"
// (metres) and "street_segment_max_angle_degrees" (degrees), and the section
// "database" for its own connection pool "SegmentPreprocessorDatabase".
//
// The body keeps no state between ticks but the failure count, so its node
// runs with unlimited concurrency; a sequenced edge restores tick order
// behind it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <tuple>

#include "car/gps_base.h"
#include "car/ticker_base.h"
#include "database.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// The candidates of one tick.
struct SegmentPreprocessorData {
    // The tick's reading.
    GpsData gps;
    // The nearest street segment along the heading, with the direction in
    // which the car drives it; absent when none was found or without a position.
    std::optional<DirectedStreetSegment> street_segment;
    // The technical segment of that street segment on the car's left; absent
    // when none was found or without a street candidate.
    std::optional<TechnicalSegment> technical_segment_left;
    // The same on the car's right.
    std::optional<TechnicalSegment> technical_segment_right;
    // The confirmed tick.
    TickerData tick;
};

class SegmentPreprocessor {
public:
    // config: the "segment_module" section; db_config: the "database" section.
    // A missing or mistyped key raises the YAML library's error. Opens no
    // connection yet.
    SegmentPreprocessor(const YAML::Node& config, const YAML::Node& db_config);

    // The candidates of the joined tick and reading; never throws because of
    // the reading or the database (see above). Safe to call from several
    // threads at once.
    SegmentPreprocessorData operator()(const std::tuple<TickerData, GpsData>& in);

private:
    // The three queries of one positioned reading; raises what the database raises.
    SegmentPreprocessorData query(const TickerData& tick, const GpsData& gps);

    Logger logger_;
    Database db_;
    double technical_segment_max_dist_;
    double technical_segment_line_offset_;
    double street_segment_max_dist_;
    double street_segment_max_angle_degrees_;
    // Ticks in a row whose queries failed.
    std::atomic<std::uint64_t> failed_ticks_{0};
};

}  // namespace car
