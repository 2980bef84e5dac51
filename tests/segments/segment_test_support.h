#pragma once
// Helpers of the segment tests: hand-made street and technical segments along
// a straight east-west line, ticks and readings at given times and places, and
// the segment module's configuration.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "car/gps_base.h"
#include "car/segment_preprocessor.h"
#include "car/ticker_base.h"
#include "road_network.h"

namespace car::test {

// West end of the test line (lat 50.08, as the fixture road network).
inline constexpr GpsPosition kLineStart{14.40, 50.08};

// A street segment whose line runs 2 km east from kLineStart.
DirectedStreetSegment street(const std::string& id, bool forward = true, double length_m = 2000.0);
TechnicalSegment technical(const std::string& id);

// Tick number itick at steady time ms milliseconds (from an arbitrary start),
// its decision already made.
TickerData tick_at(std::uint64_t itick, std::int64_t ms);

// A reading for tick: metres east of kLineStart along the line and metres north
// of it; no position when east_m is absent.
GpsData reading(const TickerData& tick, std::optional<double> east_m, double north_m = 0.0);

// The "segment_module" section with the given decision settings and the
// preprocessor's keys.
YAML::Node segment_config(int min_duration_ms = 1000, double min_meters = 5.0, int timeout_ms = 5000,
                          double min_distance_m = 2.0, double max_distance_m = 10.0,
                          double no_segment_confidence = 0.2);

}  // namespace car::test
