#pragma once
// Status record submitter: the car's periodic status (last position,
// heading, speed and confidence, the segments it is on, the drive state) to
// "/api/patrol/status".
//
// The node body merges each snapshot of the status preprocessor
// (communication_status_preprocessor.h) into caches that only grow: a part
// once seen stays in every later record until a newer value replaces it.
// Each record gets a fresh request identifier. The engine runs in sequential
// mode: one status record in flight at a time, a record to retry goes first
// again, so the backend receives them in order.
//
// Threads: the body of a serial graph node; the engine's own threads send.

#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "car/communication_base.h"
#include "car/communication_status_preprocessor.h"

namespace YAML {
class Node;
}

namespace car {

inline constexpr std::string_view COMMUNICATION_STATUS_ENDPOINT = "/api/patrol/status";

class CommunicationStatus : public CommunicationBase {
public:
    // `config` is the section "communication"; starts the engine.
    explicit CommunicationStatus(const YAML::Node& config);
    // Stops the engine first (records still queued are dropped and counted).
    ~CommunicationStatus() override;

    // Merges the snapshot and queues one status record; returns 0. Once stop
    // has begun it throws std::runtime_error "[CommunicationStatus] Cannot
    // call enqueue during termination" and leaves the caches as they are.
    int operator()(const CommunicationStatusPreprocessorData& data);

    // The payload of the caches; is_on_patrol from the snapshot being merged.
    nlohmann::json create_payload(bool is_on_patrol) const;

private:
    std::mutex mutex_;
    std::optional<TickerData> gps_tick_;
    std::optional<GpsData> gps_;
    std::optional<TickerData> segment_tick_;
    std::optional<SegmentData> segment_;
    std::optional<TickerData> route_tick_;
    std::optional<DriveData> drive_data_;
};

}  // namespace car
