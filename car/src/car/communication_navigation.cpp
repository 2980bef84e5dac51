/*
 * Turns an unexpected event of a drive into a JSON record and queues it through CommunicationBase,
 * with the drive id in the endpoint and the caller's request id on the element.
 */
#include "car/communication_navigation.h"

#include <fmt/format.h>

#include "misc.h"

namespace car {

namespace {
constexpr const char* NAVIGATION_TERMINATION_ERROR =
    "[CommunicationNavigation] Cannot call unexpected_event during termination";
}  // namespace

CommunicationNavigation::CommunicationNavigation(const YAML::Node& config)
    : CommunicationBase(config, "navigation", false) {
    logger_ = Logger("CommunicationNavigation");
    start();
}

CommunicationNavigation::~CommunicationNavigation() { stop(); }

void CommunicationNavigation::unexpected_event(std::chrono::system_clock::time_point t,
                                               const boost::uuids::uuid& x_request_id,
                                               const std::optional<nlohmann::json>& navigation_json,
                                               std::int64_t drive_id, const std::string& event_type) {
    // Tested before the payload is built; enqueue_or_throw() gets the same message, since a stop
    // can still come in between.
    refuse_after_stop(NAVIGATION_TERMINATION_ERROR, x_request_id, "Unexpected event");
    nlohmann::json payload = {{"timestamp", to_iso(t)}, {"type", event_type}};
    // Travels as text, not as a nested object; invalid UTF-8 throws here.
    if (navigation_json) payload["navigation_data"] = navigation_json->dump();
    // The pattern is not checked at compile time; one that does not fit throws fmt::format_error
    // here, before anything is queued.
    const auto endpoint = fmt::format(fmt::runtime(COMMUNICATION_NAVIGATION_UNEXPECTED_EVENT_ENDPOINT), drive_id);
    enqueue_or_throw(NAVIGATION_TERMINATION_ERROR, endpoint, x_request_id, std::move(payload), std::nullopt);
}

}  // namespace car
