/*
 * Builds the JSON record of a detected sign post and queues it together with the path of its
 * evidence package. The call operator checks for a stop and for the data a record needs, then has
 * a free function build the payload. The sign post's evidence id is the request id, while the
 * drive id goes into the endpoint.
 */
#include "car/communication_sign_post.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "car/evidence_sign_post.h"
#include "communication_record_fields.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace communication_sign_post_detail {

constexpr const char* SIGNPOST_TERMINATION_ERROR = "[CommunicationSignPost] Cannot call enqueue during termination";

}  // namespace communication_sign_post_detail

nlohmann::json sign_post_record_payload(const SignPostEvidenceData& evidence_data) {
    const GpsData& gps = evidence_data.patrol_vehicle_gps_data;
    // Tested here as well as in the call operator, because this function can be called on its own
    // and patrol_vehicle_record() dereferences the position.
    ENSURE(gps.position);
    const std::string timestamp = to_iso(evidence_data.timestamp);

    nlohmann::json image_metadata = nlohmann::json::object();
    // Paths become text, as JSON keys must be strings; without images the field is an empty
    // object.
    for (const auto& [path, meta] : evidence_data.image_metadata) image_metadata[path.string()] = meta;
    nlohmann::json confidence_data = nlohmann::json::object();
    for (const auto& [path, confidence] : evidence_data.confidence_data) confidence_data[path.string()] = confidence;
    nlohmann::json camera_mode;
    // The record has one camera mode, taken from the first entry in the container's order. Without
    // images it stays null.
    if (!evidence_data.image_metadata.empty()) camera_mode = evidence_data.image_metadata.begin()->second.camera_mode;

    nlohmann::json payload = {
        {"sign_post_id", evidence_data.signpost_id},
        {"detection_timestamp", timestamp},
        {"patrol_vehicle", patrol_vehicle_record(gps, timestamp, evidence_data.fps_data, evidence_data.is_on_patrol)},
        {"hash", evidence_data.signpost.hash},
        {"algorithm", evidence_data.signpost.algorithm},
        {"street_segment_ids", evidence_data.street_segment_ids},
        {"technical_segment_ids", evidence_data.technical_segment_ids},
        {"image_metadata", std::move(image_metadata)},
        {"confidence_data", std::move(confidence_data)},
        {"camera_mode", std::move(camera_mode)},
        {"manifest", compact_record_json(evidence_data.manifest)},
    };
    // Needs the finished payload, since the street distance goes into the position inside
    // "patrol_vehicle".
    add_street_visit_fields(payload, evidence_data.street_in_id, evidence_data.patrol_segment_data);
    return payload;
}

CommunicationSignPost::CommunicationSignPost(const YAML::Node& config) : CommunicationBase(config, "signpost", false) {
    logger_ = Logger("CommunicationSignPost");
    start();
}

CommunicationSignPost::~CommunicationSignPost() { stop(); }

int CommunicationSignPost::operator()(const SignPostEvidenceData& evidence_data) {
    using communication_sign_post_detail::SIGNPOST_TERMINATION_ERROR;
    const boost::uuids::uuid& id = evidence_data.signpost.id;
    refuse_after_stop(SIGNPOST_TERMINATION_ERROR, id, "Sign-post record");
    ENSURE(evidence_data.patrol_vehicle_gps_data.position);
    // The payload function would accept an empty image list, but a record that is sent must have
    // at least one image and thus a camera mode.
    ENSURE(!evidence_data.image_metadata.empty());
    nlohmann::json payload = sign_post_record_payload(evidence_data);
    logger_.debug(id, "Sending parking-sign record. Signpost-id=`{}`", evidence_data.signpost_id);
    const std::string endpoint = fmt::format(fmt::runtime(COMMUNICATION_SIGNPOST_ENDPOINT), evidence_data.drive_id);
    enqueue_or_throw(SIGNPOST_TERMINATION_ERROR, endpoint, id, std::move(payload), evidence_data.evidence_package_path);
    return 0;
}

}  // namespace car
