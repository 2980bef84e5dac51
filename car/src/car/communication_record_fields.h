#pragma once
// Fields that the parking and the sign-post records share: the patrol car's
// position and motion, the visit of the street segment the car was on, and
// the compact JSON text of the package's manifest.

#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json_fwd.hpp>

namespace car {

struct FpsMonitorData;
struct GpsData;
struct SegmentData;

// The record's "patrol_vehicle" object; `gps` must hold a position.
nlohmann::json patrol_vehicle_record(const GpsData& gps, const std::string& timestamp, const FpsMonitorData& fps,
                                     bool is_on_patrol);

// Adds "street_in_request_id" (when the car was on a visited street segment)
// and the car's distance from that segment to a record built with
// patrol_vehicle_record().
void add_street_visit_fields(nlohmann::json& payload, const std::optional<boost::uuids::uuid>& street_in_id,
                             const SegmentData& patrol_segment_data);

// Compact JSON for record fields and log lines; invalid UTF-8 is replaced,
// never thrown.
std::string compact_record_json(const nlohmann::json& value);

}  // namespace car
