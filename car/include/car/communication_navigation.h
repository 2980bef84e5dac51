#pragma once
// Unexpected-event submitter: sends the backend a record for each unexpected
// event that the driver reports on the display.
//
// The driver-display server owns it (built from the section "communication")
// and calls unexpected_event() while it answers the display's report; the
// same request identifier names the event package that the unexpected-event
// writer produces. The record is queued on the submission engine
// (communication_base.h), which delivers, retries and expires it.
//
// unexpected_event() returns at once and may be called from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "car/communication_base.h"

namespace YAML {
class Node;
}

namespace car {

// The endpoint; the placeholder takes the drive identifier in decimal.
inline constexpr std::string_view COMMUNICATION_NAVIGATION_UNEXPECTED_EVENT_ENDPOINT =
    "/api/patrol/drives/{}/unexpected-event";

class CommunicationNavigation : public CommunicationBase {
public:
    // `config` is the section "communication"; starts the engine's threads.
    explicit CommunicationNavigation(const YAML::Node& config);
    // Stops the engine first (records still queued are dropped and counted).
    ~CommunicationNavigation() override;

    // Queues one unexpected-event record: "timestamp" (UTC text of `t`),
    // "type" (`event_type`) and, with a navigation document, "navigation_data"
    // (the document as compact JSON text inside a JSON string). The request
    // identifier is `x_request_id`. Throws the JSON library's type_error when
    // the document holds invalid UTF-8, ensure_error for a nil identifier, and
    // std::runtime_error "[CommunicationNavigation] Cannot call unexpected_event
    // during termination" (the record logged as dropped) once stop has begun;
    // nothing is queued then.
    void unexpected_event(std::chrono::system_clock::time_point t, const boost::uuids::uuid& x_request_id,
                          const std::optional<nlohmann::json>& navigation_json, std::int64_t drive_id,
                          const std::string& event_type);
};

}  // namespace car
