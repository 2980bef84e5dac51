#pragma once
// Signpost record submitter: sends one sign-post record to the backend for
// every sign post that the signpost evidence builder reports.
//
// The record carries the patrol car's position and motion (as the parking
// record does), the sign post's identifier, the street and technical segments
// it belongs to, the per-image metadata and confidences, the package's
// manifest as one JSON text and the package's digest. It is posted to
// "/api/patrol/drives/<drive_id>/sign-post-record" with the sign-post
// detection's id as "x-request-id" on every attempt. Answers follow the
// engine (communication_base.h): 200 ends the record, 500 and above, answers
// not from the backend and transport failures are retried, other statuses
// dropped. The evidence package stays on disk in every case.
//
// Threads: operator() runs on a graph worker (one call at a time) and only
// builds and queues the record; answers are handled on the engine's network
// threads.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "car/communication_base.h"

namespace YAML {
class Node;
}

namespace car {

struct SignPostEvidenceData;

// The endpoint; the placeholder takes the record's drive_id in decimal.
inline constexpr std::string_view COMMUNICATION_SIGNPOST_ENDPOINT = "/api/patrol/drives/{}/sign-post-record";

// The record's JSON payload (needs a car position).
nlohmann::json sign_post_record_payload(const SignPostEvidenceData& evidence_data);

class CommunicationSignPost : public CommunicationBase {
public:
    // `config` is the section "communication"; starts the engine's threads.
    explicit CommunicationSignPost(const YAML::Node& config);
    // Stops the engine first (records still queued are dropped and counted).
    ~CommunicationSignPost() override;

    // The body of the sign-post node: builds the record and queues it;
    // returns 0. Once stop has begun it queues nothing and throws
    // std::runtime_error "[CommunicationSignPost] Cannot call enqueue during
    // termination"; a record without a car position or without image
    // metadata fails ensure_error.
    int operator()(const SignPostEvidenceData& evidence_data);
};

}  // namespace car
