#pragma once
// Skipped-segment submitter: reports to the backend the street segments of a
// scheduled route that the car did not drive.
//
// The route module decides that a segment was skipped (passed over when the
// car's street segment turns up further ahead in the route, or skipped by the
// driver on the display) and hands a SegmentSkipData to enqueue(), which
// builds the record and queues it on the submission engine
// (communication_base.h); delivery, retries and the deadline are the
// engine's. The application creates the submitter first among the modules
// and shares it with the route module; it is not a graph node.
//
// enqueue() returns at once and may be called from any thread (the route
// module's graph node and the display server's workers).

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/uuid/uuid.hpp>

#include "car/communication_base.h"

namespace YAML {
class Node;
}

namespace car {

// One skipped route segment, filled by the route module.
struct SegmentSkipData {
    std::int64_t scheduled_drive_id = 0;    // drive_id of the scheduled drive whose route holds the segment
    std::int64_t route_position_index = 0;  // index of the segment in the drive's route
    std::int64_t driver_id = 0;             // the signed-in driver
    std::chrono::system_clock::time_point skipped_at{};  // when the skip was decided
    bool skipped_manually = false;          // true: skipped by the driver; false: jumped over
    boost::uuids::uuid uuid{};              // the record's request identifier ("x-request-id")
};

// The endpoint; the placeholder takes scheduled_drive_id in decimal.
inline constexpr std::string_view COMMUNICATION_SKIPPED_ROUTE_SEGMENT_ENDPOINT =
    "/api/patrol/drives/{}/skipped-route-segment-record";

class CommunicationSegmentSkip : public CommunicationBase {
public:
    // `config` is the section "communication"; starts the engine's threads.
    explicit CommunicationSegmentSkip(const YAML::Node& config);
    // Stops the engine first (records still queued are dropped and counted).
    ~CommunicationSegmentSkip() override;

    // Queues one skipped-segment record with the record's uuid as request
    // identifier; returns at once. Once stop has begun it queues nothing, logs
    // the record as dropped and throws std::runtime_error
    // "[CommunicationSegmentSkip] Cannot call enqueue during termination".
    // A nil uuid fails the engine's check (ensure_error).
    void enqueue(const SegmentSkipData& segment_skip_data);
};

}  // namespace car
