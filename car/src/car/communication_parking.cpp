/*
 * Builds the JSON record of a parked vehicle, queues it under its drive's endpoint and decides
 * from the reply what becomes of the queued element. The call operator checks for a stop and for a
 * GPS position, has the payload built by a free function and queues it with the path of the
 * evidence package, if there is one. When the reply comes, process_response() either ends the
 * element, removes its package or queues it again. The vehicle's id serves as request id
 * throughout, so the log lines of one record can be matched.
 */
#include "car/communication_parking.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "car/evidence_vehicle.h"
#include "communication_record_fields.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace communication_parking_detail {

constexpr const char* PARKING_TERMINATION_ERROR = "[CommunicationParking] Cannot call enqueue during termination";

nlohmann::json parking_point(const GpsPosition& position) {
    return {{"latitude", position.latitude}, {"longitude", position.longitude}};
}

}  // namespace communication_parking_detail

// The caller must make sure that the GPS data holds a position: patrol_vehicle_record()
// dereferences it without a test. The evidence package, in contrast, is optional here.
nlohmann::json parking_record_payload(const VehicleEvidenceData& parking_data) {
    using communication_parking_detail::parking_point;
    const GpsData& gps = parking_data.patrol_vehicle_gps_data;
    const VehicleDetectionData& vehicle = parking_data.parked_vehicle;
    const std::string timestamp = to_iso(parking_data.timestamp);

    // Both start as empty objects, not as null, so a record without a package carries {} in these
    // two fields.
    nlohmann::json image_metadata = nlohmann::json::object();
    nlohmann::json detection_image_confidences = nlohmann::json::object();
    if (parking_data.evidence_package) {
        for (const auto& [path, meta] : parking_data.evidence_package->image_metadata) {
            // JSON keys must be text, hence path.string(). The path is used as it stands, not cut
            // down to the file name.
            image_metadata[path.string()] = meta;
        }
        for (const auto& [path, quality] : parking_data.evidence_package->detection_image_confidences) {
            detection_image_confidences[path.string()] = quality;
        }
    }

    // A braced list becomes a JSON object only while each of its entries is a pair that starts
    // with a string; one entry of another shape would turn the whole list into an array. The one
    // timestamp serves both as the time of the detection and as that of the patrol car's position.
    nlohmann::json payload = {
        {"patrol_vehicle", patrol_vehicle_record(gps, timestamp, parking_data.fps_data, parking_data.is_on_patrol)},
        {"parked_vehicle",
         {
             {"best_detection_image_name", vehicle.best_detection_image_name.string()},
             {"detection_timestamp", timestamp},
             {"detection_confidence", vehicle.detection_confidence},
             {"vehicle_bbox", vehicle.vehicle_bbox},
             {"vehicle_type", vehicle.vehicle_type},
             {"vehicle_type_confidence", vehicle.vehicle_type_confidence},
             {"axis",
              {
                  {"front_center", parking_point(vehicle.front_center)},
                  {"rear_center", parking_point(vehicle.rear_center)},
                  {"relative_confidence", vehicle.position_confidences.relative},
                  {"absolute_confidence", vehicle.position_confidences.absolute},
                  {"confidence", vehicle.position_confidences.final},
              }},
             {"plate_bbox", vehicle.plate_bbox},
             {"plate", vehicle.plate},
             {"plate_confidence", vehicle.plate_confidence},
             {"plate_ratio_confidence", vehicle.plate_ratio_confidence},
             {"image_metadata", std::move(image_metadata)},
             {"detection_image_confidences", std::move(detection_image_confidences)},
             {"camera_vehicle_angle_diff", vehicle.camera_vehicle_angle_diff},
             {"camera_mode", parking_data.camera_mode},
         }},
        {"aggregated_score",
         {{"score", parking_data.aggregated_score.score}, {"version", parking_data.aggregated_score.version}}},
        {"manifest", compact_record_json(parking_data.manifest)},
    };
    // These two keys are present in either case, with null when there is no package. The segment
    // ids below are handled differently: an unknown id leaves its key out.
    if (parking_data.evidence_package) {
        payload["hash"] = parking_data.evidence_package->hash;
        payload["algorithm"] = parking_data.evidence_package->algorithm;
    } else {
        payload["hash"] = nullptr;
        payload["algorithm"] = nullptr;
    }
    if (parking_data.street_segment_id) payload["street_segment_id"] = *parking_data.street_segment_id;
    if (parking_data.technical_segment_id) payload["technical_segment_id"] = *parking_data.technical_segment_id;
    // Must come after the payload is built, because it writes into the position inside
    // "patrol_vehicle".
    add_street_visit_fields(payload, parking_data.street_in_id, parking_data.patrol_segment_data);
    return payload;
}

CommunicationParking::CommunicationParking(const YAML::Node& config) : CommunicationBase(config, "parking", false) {
    // The logger is set before start(), so whatever start() sets going already finds the name of
    // this class.
    logger_ = Logger("CommunicationParking");
    start();
}

CommunicationParking::~CommunicationParking() { stop(); }

// Takes the record's data by reference and copies what the queue needs, so the caller's evidence
// data stays unchanged. The result is 0 whenever the call returns; a refusal shows as an
// exception.
int CommunicationParking::operator()(const VehicleEvidenceData& parking_data) {
    using communication_parking_detail::PARKING_TERMINATION_ERROR;
    const boost::uuids::uuid& id = parking_data.parked_vehicle.id;
    refuse_after_stop(PARKING_TERMINATION_ERROR, id, "Parking record");
    // Guards the unchecked dereference of the position while the payload is built.
    ENSURE(parking_data.patrol_vehicle_gps_data.position);
    std::optional<std::filesystem::path> package_path;
    // Without a package the path stays empty, and process_response() later uses just that to tell
    // whether asking again makes sense.
    if (parking_data.evidence_package) package_path = parking_data.evidence_package->path;
    nlohmann::json payload = parking_record_payload(parking_data);
    logger_.debug(id, "Sending parking record. LP=`{}`", parking_data.parked_vehicle.plate);
    const std::string endpoint = fmt::format(fmt::runtime(COMMUNICATION_PARKING_ENDPOINT), parking_data.drive_id);
    enqueue_or_throw(PARKING_TERMINATION_ERROR, endpoint, id, std::move(payload), std::move(package_path));
    return 0;
}

// Sorts the reply by HTTP code first and, for 200, by the text in "status". A reply that cannot be
// read or has no status puts the element back in the queue; a verdict ends it. The element is
// owned here, so a return without passing it on discards it.
void CommunicationParking::process_response(const HttpResponse& response, CommunicationQueueElement element) {
    const std::optional<unsigned> code = backend_status(response, element);
    // Without a code there is nothing to evaluate, and this method does no more with the element.
    if (!code) return;
    const boost::uuids::uuid id = element.x_request_id;
    if (*code == 200) {
        logger_.debug(id, "Parking record sent successfully");
        nlohmann::json body;
        try {
            // A body that is not valid JSON says nothing about the record itself, so the element
            // is tried again rather than dropped.
            body = parse_foreign_json(response.body());
        } catch (const nlohmann::json::parse_error& e) {
            logger_.error(id, "JSON parsing error during processing the parking record response. Error: {}",
                          log_excerpt(e.what()));
            reenqueue(std::move(element));
            return;
        }
        // Protects the lookup below: on a non-const value, operator[] would add a missing key as
        // null, and on an array it would throw.
        if (!body.is_object() || !body.contains("status")) {
            logger_.error(id, "Response JSON doesn't contain field 'status'. Will try later.");
            reenqueue(std::move(element));
            return;
        }
        const nlohmann::json& status = body["status"];
        // A status that is no text is an answer this car does not understand:
        // logged like an unknown text and not sent again.
        const std::string status_text = status.is_string() ? status.get<std::string>() : compact_record_json(status);
        if (status.is_string() && status_text == "respects_restriction") {
            logger_.debug(id, "Parking record RESPECT");
            // The one verdict after which the evidence package is given up as well.
            remove_package(std::move(element));
            return;
        }
        // The element ends here, but remove_package() is not called, so the package is left alone.
        if (status.is_string() && status_text == "disrespects_restriction") {
            logger_.debug(id, "Parking record NORESPECT`");
            return;
        }
        if (status.is_string() && status_text == "not_submitted") {
            // Only a record with a package is sent again to ask for the verdict. One without a
            // package is finished at this point.
            if (element.evidence_package_path) {
                logger_.debug(id, "Parking record response not ready yet. Will try later.");
                reenqueue(std::move(element));
            } else {
                logger_.debug(id, "Parking record response not ready yet. No need to retry.");
            }
            return;
        }
        logger_.error(id, "Invalid status response: `{}`. Will not try again.", log_excerpt(status_text));
    }
    // Reached by codes other than 200 and also by a 200 whose status is none of the three known
    // texts.
    retry_or_drop(response, std::move(element), "Parking record");
}

}  // namespace car
