#pragma once
// Route record submitter: tells the backend which street segments and which
// left and right technical segments the car enters and leaves.
//
// Once per confirmed tick the node body compares the tick's segment decision
// with that of the last earlier tick that had a GNSS/INS position; for each
// of the three slots (street, left, right) that changed it queues an OUT
// record for the segment left (a fresh request identifier, the visit's
// in_event_id in the payload) and an IN record for the segment entered (the
// visit's in_event_id as request identifier), posted to the tick's reported
// drive. Without a reported drive the changes are logged and not sent.
// Delivery, retries and the deadline are the engine's (communication_base.h).
//
// Threads: the body of a serial graph node (the last-tick pair needs no
// lock); the engine's own threads send.

#include <optional>
#include <string_view>
#include <tuple>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "car/communication_base.h"
#include "car/drive_data.h"
#include "car/segment_data.h"
#include "database.h"

namespace YAML {
class Node;
}

namespace car {

// The placeholder takes the reported drive's drive_id in decimal.
inline constexpr std::string_view COMMUNICATION_ROUTE_ENDPOINT = "/api/patrol/drives/{}/route-record";

class CommunicationRoute : public CommunicationBase {
public:
    static constexpr const char* STREET_IN = "STREET_IN";
    static constexpr const char* STREET_OUT = "STREET_OUT";
    static constexpr const char* TECHNICAL_IN = "SECTIONITEM_IN";
    static constexpr const char* TECHNICAL_OUT = "SECTIONITEM_OUT";

    // config: the section "communication"; database_config: "database" (a pool
    // "CommunicationRouteDatabase", no query is made). Starts the engine.
    CommunicationRoute(const YAML::Node& config, const YAML::Node& database_config);
    // Stops the engine first (records still queued are dropped and counted).
    ~CommunicationRoute() override;

    // The node body; returns 0. Once stop has begun it throws
    // std::runtime_error "Cannot call enqueue during Communication termination".
    int operator()(const std::tuple<TickerData, GpsData, SegmentData, DriveData>& current_data);

    // The change handling of one slot.
    void process_street_segment(const std::optional<StreetSegmentMeta>& last_street_segment,
                                const std::optional<StreetSegmentMeta>& current_street_segment,
                                const TickerData& ticker_data, const GpsData& patrol_car_data,
                                const std::optional<DriveData>& last_drive_data,
                                const DriveData& current_drive_data);
    void process_technical_segment(const std::optional<TechnicalSegmentMeta>& last_technical_segment,
                                   const std::optional<TechnicalSegmentMeta>& current_technical_segment,
                                   const TickerData& ticker_data, const GpsData& patrol_car_data,
                                   const std::optional<DriveData>& last_drive_data,
                                   const DriveData& current_drive_data);
    // The payload of one record; exactly one of ss and ts is set, and the
    // reading has a position (ensure_error otherwise).
    nlohmann::json create_payload(const TickerData& ticker_data, const GpsData& patrol_car_data,
                                  const std::string& event_type, const std::optional<StreetSegmentMeta>& ss,
                                  const std::optional<TechnicalSegmentMeta>& ts, const DriveData& drive_data) const;

private:
    boost::uuids::uuid new_out_id_();
    void send_(const DriveData& current_drive_data, const boost::uuids::uuid& request_id, nlohmann::json payload);

    Database db_;
    std::optional<SegmentData> last_segm_data_;
    std::optional<DriveData> last_drive_data_;
};

}  // namespace car
