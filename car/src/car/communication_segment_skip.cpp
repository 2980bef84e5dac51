/*
 * Queues a JSON record for a route segment that was skipped, be it manually or not. The data's own
 * uuid becomes the request id, and no evidence package goes along.
 */
#include "car/communication_segment_skip.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "misc.h"

namespace car {

namespace {
constexpr const char* SEGMENT_SKIP_TERMINATION_ERROR = "[CommunicationSegmentSkip] Cannot call enqueue during termination";
}  // namespace

CommunicationSegmentSkip::CommunicationSegmentSkip(const YAML::Node& config)
    : CommunicationBase(config, "segment-skip", false) {
    logger_ = Logger("CommunicationSegmentSkip");
    start();
}

CommunicationSegmentSkip::~CommunicationSegmentSkip() { stop(); }

void CommunicationSegmentSkip::enqueue(const SegmentSkipData& segment_skip_data) {
    // Comes before the payload, so a call after the stop does no needless work and is reported
    // under the id of the skipped segment.
    refuse_after_stop(SEGMENT_SKIP_TERMINATION_ERROR, segment_skip_data.uuid, "Skipped segment");
    nlohmann::json payload = {
        {"driver_id", segment_skip_data.driver_id},
        {"route_position_index", segment_skip_data.route_position_index},
        {"scheduled_drive_id", segment_skip_data.scheduled_drive_id},
        {"skipped_at", to_iso(segment_skip_data.skipped_at)},
        {"skipped_manually", segment_skip_data.skipped_manually},
    };
    logger_.debug(segment_skip_data.uuid, "Sending skipped segment.");
    // The scheduled drive id is used twice, as part of the endpoint and as a field of the payload,
    // so both name the same drive.
    const auto endpoint =
        fmt::format(fmt::runtime(COMMUNICATION_SKIPPED_ROUTE_SEGMENT_ENDPOINT), segment_skip_data.scheduled_drive_id);
    enqueue_or_throw(SEGMENT_SKIP_TERMINATION_ERROR, endpoint, segment_skip_data.uuid, std::move(payload),
                     std::nullopt);
}

}  // namespace car
