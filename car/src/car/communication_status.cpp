/*
 * Merges partial status updates into a cache and queues a full status record after each of them.
 * An update may bring only some of the parts, say GPS without segment; the others are sent with
 * their last known value. The mutex guards the cached parts from the merge until the record is
 * queued.
 */
#include "car/communication_status.h"

#include "misc.h"

namespace car {

namespace {
constexpr const char* STATUS_TERMINATION_ERROR = "[CommunicationStatus] Cannot call enqueue during termination";

template <typename T>
void merge_status_part(std::optional<T>& cache, const std::optional<T>& value) {
    // An absent value leaves the cache as it is, so a part once known is replaced but never
    // cleared.
    if (value) cache = value;
}
}  // namespace

CommunicationStatus::CommunicationStatus(const YAML::Node& config) : CommunicationBase(config, "status", true) {
    logger_ = Logger("CommunicationStatus");
    start();
}

CommunicationStatus::~CommunicationStatus() { stop(); }

int CommunicationStatus::operator()(const CommunicationStatusPreprocessorData& data) {
    refuse_after_stop(STATUS_TERMINATION_ERROR);
    // Held until the record is queued, so records enter the queue in the order in which their
    // updates were merged.
    const std::lock_guard l(mutex_);
    merge_status_part(gps_tick_, data.gps_tick);
    merge_status_part(gps_, data.gps);
    merge_status_part(segment_tick_, data.segment_tick);
    merge_status_part(segment_, data.segment);
    merge_status_part(route_tick_, data.route_tick);
    merge_status_part(drive_data_, data.drive_data);
    // Read from this update alone, not from the cache: without drive data in the update it is
    // false.
    const bool is_on_patrol = data.drive_data && data.drive_data->state == DriveDataState::Driving;
    enqueue_or_throw(STATUS_TERMINATION_ERROR, COMMUNICATION_STATUS_ENDPOINT, create_payload(is_on_patrol),
                     std::nullopt);
    return 0;
}

// Reads the cached members without locking; the caller must hold mutex_.
nlohmann::json CommunicationStatus::create_payload(bool is_on_patrol) const {
    nlohmann::json payload = nlohmann::json::object();
    // A segment counts as known only together with its tick, which supplies the timestamp.
    const bool segment_known = segment_ && segment_tick_;
    // Lacking any of these, the record has no "patrol_vehicle" key at all. "segment" and
    // "drive_data" are always present, if need be as empty objects.
    if (gps_ && gps_->position && gps_tick_) {
        nlohmann::json position = {
            {"confidence", gps_->confidence},
            {"latitude", gps_->position->latitude},
            {"longitude", gps_->position->longitude},
        };
        if (segment_known && segment_->street_segment && segment_->street_segment->distance_from_segment_m) {
            position["distance_from_segment_m"] = *segment_->street_segment->distance_from_segment_m;
        }
        payload["patrol_vehicle"] = {
            {"azimuth", radians_to_degrees(gps_->heading)},
            {"azimuth_confidence", gps_->confidence},
            {"is_on_patrol", is_on_patrol},
            {"position", std::move(position)},
            {"position_timestamp", to_iso(gps_tick_->sys_time)},
            {"velocity", gps_->velocity},
        };
    }
    nlohmann::json segment = nlohmann::json::object();
    if (segment_known) {
        segment["segment_timestamp"] = to_iso(segment_tick_->sys_time);
        // Street, left and right segment are independent of each other; an absent one just leaves
        // its key out.
        if (segment_->street_segment) {
            segment["street_segment_id"] = segment_->street_segment->segment.street_segment_id;
        }
        if (segment_->technical_segment_left) {
            segment["left_technical_segment_id"] = segment_->technical_segment_left->segment.technical_segment_id;
        }
        if (segment_->technical_segment_right) {
            segment["right_technical_segment_id"] = segment_->technical_segment_right->segment.technical_segment_id;
        }
    }
    payload["segment"] = std::move(segment);
    nlohmann::json drive = nlohmann::json::object();
    if (route_tick_ && drive_data_) {
        drive["state"] = to_string(drive_data_->state);
        drive["timestamp"] = to_iso(route_tick_->sys_time);
    }
    payload["drive_data"] = std::move(drive);
    return payload;
}

}  // namespace car
