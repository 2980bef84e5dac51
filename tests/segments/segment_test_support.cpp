/*
 * Builds the inputs of the segment tests by hand: segments, ticks, GPS readings and the
 * configuration. Streets and readings are laid out from the same start point and bearing, so a
 * reading's offsets give its place along a street and its distance from it. A tick from tick_at()
 * goes into reading(), which takes over its steady time.
 */
#include "segment_test_support.h"

#include <future>

#include "data_types.h"

namespace car::test {

DirectedStreetSegment street(const std::string& id, bool forward, double length_m) {
    DirectedStreetSegment s;
    s.street_segment_id = id;
    s.source_node_id = id + "_from";
    s.destination_node_id = id + "_to";
    s.street_name = "Street " + id;
    s.geom.push_back({kLineStart.longitude, kLineStart.latitude});
    // The drawn line is 2000 m long whatever length_m says, so a test can give a length that
    // differs from the geometry.
    const auto end = direct(kLineStart, 90.0, 2000.0);
    s.geom.push_back({end.longitude, end.latitude});
    s.is_bidirectional = true;
    s.length_m = length_m;
    s.direction_forward = forward;
    s.left_camera_enabled = true;
    s.right_camera_enabled = true;
    return s;
}

TechnicalSegment technical(const std::string& id) {
    TechnicalSegment t;
    t.technical_segment_id = id;
    t.street_name = "Street of " + id;
    // The parent street is fixed, so a test that needs it must create a street with the id "A".
    t.street_segment_id = "A";
    return t;
}

TickerData tick_at(std::uint64_t itick, std::int64_t ms) {
    TickerData tick;
    // Both clocks advance by the same ms from their own base, so 1500 gives one hour and 1.5 s
    // here.
    tick.steady_time = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>(
        std::chrono::hours(1) + std::chrono::milliseconds(ms));
    tick.sys_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(
        std::chrono::hours(24 * 365 * 56) + std::chrono::milliseconds(ms));
    tick.itick = itick;
    std::promise<bool> decided;
    // Set before the tick is handed out, so waiting on confirmed returns true at once.
    decided.set_value(true);
    tick.confirmed = decided.get_future().share();
    return tick;
}

GpsData reading(const TickerData& tick, std::optional<double> east_m, double north_m) {
    GpsData gps;
    gps.tick = tick;
    gps.steady_time = tick.steady_time;
    gps.heading = 1.5707963267948966;
    // Without east_m the north offset is ignored and the position, fix and confidence keep their
    // defaults.
    if (east_m) {
        const auto on_line = direct(kLineStart, 90.0, *east_m);
        // The offsets apply in turn: 500 and 4 mean 500 m along the line, then 4 m north from
        // there.
        gps.position = north_m == 0.0 ? on_line : direct(on_line, 0.0, north_m);
        gps.gps_fix = true;
        gps.confidence = 1.0;
    }
    return gps;
}

YAML::Node segment_config(int min_duration_ms, double min_meters, int timeout_ms, double min_distance_m,
                          double max_distance_m, double no_segment_confidence) {
    YAML::Node config;
    config["street_segment_max_dist"] = 15.0;
    config["street_segment_max_angle_degrees"] = 30.0;
    config["technical_segment_max_dist"] = 15.0;
    config["technical_segment_line_offset"] = 3.0;
    config["decision_min_duration_ms"] = min_duration_ms;
    config["decision_min_meters"] = min_meters;
    config["decision_timeout_ms"] = timeout_ms;
    config["min_distance_from_segment_m"] = min_distance_m;
    config["max_distance_from_segment_m"] = max_distance_m;
    config["no_segment_confidence"] = no_segment_confidence;
    return config;
}

}  // namespace car::test
