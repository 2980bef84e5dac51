#pragma once
// Whether the car has travelled far enough since the last accepted record for
// the next documentation panorama or export record to be due.
//
// Two estimates: the geodesic distance between the reading's position and the
// position of the last accepted record, where both are known, can veto (below
// "distance_lower_bound_m") or force (at or above "distance_upper_bound_m") a
// record; otherwise the speed decides: at v m/s a record is due
// "distance_target_m" / v seconds after the last accepted tick, and never at
// 0.1 m/s or less.
//
// The base of the documentation and export preprocessors, which update the
// two state members after each accepted record (their own minimum-interval
// check reads the same `last_tick_`). Section "distance_filter" of the
// owning preprocessor's section; all three keys are required. Not
// synchronised: each preprocessor runs one message at a time.

#include <chrono>
#include <optional>

#include "car/gps_base.h"
#include "data_types.h"

namespace YAML {
class Node;
}

namespace car {

class DistanceFilter {
public:
    // config: the "distance_filter" section. Throws the YAML library's error
    // for a missing or mistyped key.
    explicit DistanceFilter(const YAML::Node& config);

    // The decision for a tick at steady time `tick` with its reading `gps`;
    // changes nothing. A speed that is not a number is never due by time.
    bool is_far_enough(std::chrono::steady_clock::time_point tick, const GpsData& gps) const;

protected:
    // Position of the reading of the last accepted record; empty at start and
    // whenever that reading had none.
    std::optional<GpsPosition> last_position_;
    // Steady time of the last accepted tick; the clock's epoch at start.
    std::chrono::steady_clock::time_point last_tick_{};
    double distance_target_m_;
    double distance_lower_bound_m_;
    double distance_upper_bound_m_;
};

}  // namespace car
