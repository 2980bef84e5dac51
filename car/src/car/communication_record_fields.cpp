/*
 * Supplies the JSON pieces that several kinds of record have in common. A caller first puts
 * patrol_vehicle_record() into its payload and then lets add_street_visit_fields() extend it.
 */
#include "communication_record_fields.h"

#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "car/fps_monitor.h"
#include "car/gps_base.h"
#include "car/segment_data.h"
#include "misc.h"

namespace car {

nlohmann::json patrol_vehicle_record(const GpsData& gps, const std::string& timestamp, const FpsMonitorData& fps,
                                     bool is_on_patrol) {
    // The position is dereferenced untested, as the header's precondition allows. The same GPS
    // confidence is reported for position and azimuth.
    nlohmann::json position = {
        {"latitude", gps.position->latitude},
        {"longitude", gps.position->longitude},
        {"accuracy", gps.accuracy},
        {"confidence", gps.confidence},
        {"gps_status", gps.gps_status},
        {"sats_used", gps.sats_used},
        {"cno_mean", gps.cno_mean},
        {"rtk_differential_age", gps.rtk_differential_age},
    };
    return {
        {"position", std::move(position)},
        {"azimuth", radians_to_degrees(gps.heading)},
        {"azimuth_confidence", gps.confidence},
        {"velocity", gps.velocity},
        {"position_timestamp", timestamp},
        {"fps", fps.fps},
        {"is_on_patrol", is_on_patrol},
    };
}

void add_street_visit_fields(nlohmann::json& payload, const std::optional<boost::uuids::uuid>& street_in_id,
                             const SegmentData& patrol_segment_data) {
    if (street_in_id) payload["street_in_request_id"] = boost::uuids::to_string(*street_in_id);
    const auto& street_segment = patrol_segment_data.street_segment;
    // operator[] silently creates missing objects, so a payload without "patrol_vehicle" would get
    // one that holds nothing but this distance.
    if (street_segment && street_segment->distance_from_segment_m)
        payload["patrol_vehicle"]["position"]["street_segment_distance_m"] = *street_segment->distance_from_segment_m;
}

std::string compact_record_json(const nlohmann::json& value) {
    // An indent of -1 gives a single line, and false leaves non-ASCII characters unescaped. The
    // default error handler would throw on invalid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace car
