#pragma once
// Parking record submitter: sends one parking record to the backend for every
// parked vehicle that the vehicle evidence builder reports, and acts on the
// backend's verdict.
//
// The record carries the patrol car's position and motion, the parked
// vehicle's detection, plate, position and score, the package's manifest as
// one JSON text and the package's digest; the package stays in the car. It is
// posted to "/api/patrol/drives/<drive_id>/parking-record" with the vehicle's
// id as "x-request-id" on every attempt. The verdict of an answer 200:
//   "respects_restriction"     done, the package deleted;
//   "disrespects_restriction"  done, the package kept;
//   "not_submitted"            sent again later when the record has a
//                              package, otherwise done;
//   any other text, or a "status" that is no text: dropped, package kept;
//   a body that is not JSON or has no "status": sent again later.
// Other answers follow the engine (communication_base.h): 500 and above and
// answers not from the backend are retried, other statuses dropped. Nothing
// but "respects_restriction" removes a package.
//
// Threads: operator() runs on a graph worker (one call at a time) and only
// builds and queues the record; the answers are handled on the engine's
// network threads, where the package is deleted.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "car/communication_base.h"

namespace YAML {
class Node;
}

namespace car {

struct VehicleEvidenceData;

// The endpoint; the placeholder takes the record's drive_id in decimal.
inline constexpr std::string_view COMMUNICATION_PARKING_ENDPOINT = "/api/patrol/drives/{}/parking-record";

// The record's JSON payload.
nlohmann::json parking_record_payload(const VehicleEvidenceData& parking_data);

class CommunicationParking : public CommunicationBase {
public:
    // `config` is the section "communication"; starts the engine's threads.
    explicit CommunicationParking(const YAML::Node& config);
    // Stops the engine first (records still queued are dropped and counted).
    ~CommunicationParking() override;

    // The body of the parking node: builds the record and queues it; returns
    // 0. Once stop has begun it queues nothing and throws std::runtime_error
    // "[CommunicationParking] Cannot call enqueue during termination"; a
    // record without a car position fails ensure_error
    // "parking_data.patrol_vehicle_gps_data.position".
    int operator()(const VehicleEvidenceData& parking_data);

protected:
    void process_response(const HttpResponse& response, CommunicationQueueElement element) override;
};

}  // namespace car
