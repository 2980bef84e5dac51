/*
 * Compares the street and technical segments of each call with those of the call before and queues
 * a record for each exit and entry. The call operator runs the comparison for the street, the left
 * and the right technical segment, then stores the current data for the next call. Each comparison
 * builds its payload with create_payload() and passes it to send_(), which needs a reported drive
 * for the endpoint. An entry is sent under the segment's own event id, and the later exit names
 * that id, which ties the two records together.
 */
#include "car/communication_route.h"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "ensure.h"
#include "misc.h"

namespace car {

namespace {
constexpr const char* ROUTE_TERMINATION_ERROR = "Cannot call enqueue during Communication termination";
}  // namespace

CommunicationRoute::CommunicationRoute(const YAML::Node& config, const YAML::Node& database_config)
    : CommunicationBase(config, "route", false), db_(database_config, "CommunicationRouteDatabase") {
    logger_ = Logger("CommunicationRoute");
    start();
}

// Stopping is done here because db_ and the other members of this class are gone by the time the
// base destructor runs.
CommunicationRoute::~CommunicationRoute() { stop(); }

boost::uuids::uuid CommunicationRoute::new_out_id_() {
    // The generator changes its state with each id, so the lock lets one thread at a time use it.
    const std::lock_guard uuid_lock(uuid_mutex_);
    return uuid_generator_();
}

// Calls must come in the order of the drive, since each one is compared with the stored data of
// its predecessor.
int CommunicationRoute::operator()(const std::tuple<TickerData, GpsData, SegmentData, DriveData>& current_data) {
    refuse_after_stop(ROUTE_TERMINATION_ERROR);
    const auto& [ticker_data, gps, segm_data, drive_data] = current_data;
    GpsData patrol_car_data = gps;
    // Leaves the stored data untouched as well. If the car goes from A to B while the position is
    // missing, exit and entry are both reported at the next call that has a position.
    if (!patrol_car_data.position) return 0;
    // Works on the copy, so the caller's data keeps its value. A GPS confidence of 0.8 and a
    // segment confidence of 0.5 are reported as 0.4.
    patrol_car_data.confidence *= segm_data.confidence;

    // On the first call nothing is stored yet, so a segment found then yields an entry without an
    // exit.
    const auto last_street = last_segm_data_ ? last_segm_data_->street_segment : std::nullopt;
    process_street_segment(last_street, segm_data.street_segment, ticker_data, patrol_car_data, last_drive_data_,
                           drive_data);
    const auto last_left = last_segm_data_ ? last_segm_data_->technical_segment_left : std::nullopt;
    process_technical_segment(last_left, segm_data.technical_segment_left, ticker_data, patrol_car_data,
                              last_drive_data_, drive_data);
    const auto last_right = last_segm_data_ ? last_segm_data_->technical_segment_right : std::nullopt;
    process_technical_segment(last_right, segm_data.technical_segment_right, ticker_data, patrol_car_data,
                              last_drive_data_, drive_data);
    // Stored only after all three comparisons, which need the old values. If one of them throws,
    // the old data stays and the next call compares with it again.
    last_segm_data_ = segm_data;
    last_drive_data_ = drive_data;
    return 0;
}

void CommunicationRoute::send_(const DriveData& current_drive_data, const boost::uuids::uuid& request_id,
                               nlohmann::json payload) {
    // The drive id for the endpoint comes from here; callers test for it before they call.
    ENSURE(current_drive_data.reported_drive);
    const auto endpoint =
        fmt::format(fmt::runtime(COMMUNICATION_ROUTE_ENDPOINT), current_drive_data.reported_drive->drive_id);
    enqueue_or_throw(ROUTE_TERMINATION_ERROR, endpoint, request_id, std::move(payload), std::nullopt);
}

// Reports the exit before the entry, so a change from A to B queues "out of A" first and "into B"
// second. Both records carry the tick and position of the current call, because the change is
// noticed only now.
void CommunicationRoute::process_street_segment(const std::optional<StreetSegmentMeta>& last_street_segment,
                                                const std::optional<StreetSegmentMeta>& current_street_segment,
                                                const TickerData& ticker_data, const GpsData& patrol_car_data,
                                                const std::optional<DriveData>& last_drive_data,
                                                const DriveData& current_drive_data) {
    if (equal_segments(last_street_segment, current_street_segment)) return;
    if (last_street_segment) {
        // The exit is an event of its own and gets a new id. The entry below reuses in_event_id,
        // to which the exit's payload refers.
        const auto id = new_out_id_();
        const auto& left = last_street_segment->segment;
        logger_.info(id, "Exiting street segment {} (`{}`), forward={}", left.street_name, left.street_segment_id,
                     left.direction_forward);
        // Without a reported drive there is no endpoint to send to, so the change is only logged.
        if (current_drive_data.reported_drive) {
            // Holds because the call operator stores segment and drive data together: a last
            // segment implies last drive data.
            ENSURE(last_drive_data);
            // The endpoint follows the current drive, while the payload uses the last drive data,
            // so route position and patrol state are those that applied on the segment just left.
            send_(current_drive_data, id,
                  create_payload(ticker_data, patrol_car_data, STREET_OUT, last_street_segment, std::nullopt,
                                 *last_drive_data));
        }
    }
    if (current_street_segment) {
        const auto& entered = current_street_segment->segment;
        logger_.info(current_street_segment->in_event_id, "Entering a new street segment {} (`{}`) forward={}",
                     entered.street_name, entered.street_segment_id, entered.direction_forward);
        if (current_drive_data.reported_drive) {
            send_(current_drive_data, current_street_segment->in_event_id,
                  create_payload(ticker_data, patrol_car_data, STREET_IN, current_street_segment, std::nullopt,
                                 current_drive_data));
        }
    }
}

// Works like process_street_segment(), but is called once for each side. A segment that passes
// from the left side to the right is therefore an exit in one call and an entry in the other.
void CommunicationRoute::process_technical_segment(const std::optional<TechnicalSegmentMeta>& last_technical_segment,
                                                   const std::optional<TechnicalSegmentMeta>& current_technical_segment,
                                                   const TickerData& ticker_data, const GpsData& patrol_car_data,
                                                   const std::optional<DriveData>& last_drive_data,
                                                   const DriveData& current_drive_data) {
    if (equal_segments(last_technical_segment, current_technical_segment)) return;
    if (last_technical_segment) {
        const auto id = new_out_id_();
        const auto& left = last_technical_segment->segment;
        logger_.info(id, "Exiting technical segment {} (`{}`)", left.street_name, left.technical_segment_id);
        if (current_drive_data.reported_drive) {
            ENSURE(last_drive_data);
            send_(current_drive_data, id,
                  create_payload(ticker_data, patrol_car_data, TECHNICAL_OUT, std::nullopt, last_technical_segment,
                                 *last_drive_data));
        }
    }
    if (current_technical_segment) {
        const auto& entered = current_technical_segment->segment;
        logger_.info(current_technical_segment->in_event_id, "Entering a new technical segment {} (`{}`)",
                     entered.street_name, entered.technical_segment_id);
        if (current_drive_data.reported_drive) {
            send_(current_drive_data, current_technical_segment->in_event_id,
                  create_payload(ticker_data, patrol_car_data, TECHNICAL_IN, std::nullopt, current_technical_segment,
                                 current_drive_data));
        }
    }
}

// Takes either a street or a technical segment, never both and never none. The street variant
// carries much more: direction, coverage, entry time and place on the route.
nlohmann::json CommunicationRoute::create_payload(const TickerData& ticker_data, const GpsData& patrol_car_data,
                                                  const std::string& event_type,
                                                  const std::optional<StreetSegmentMeta>& ss,
                                                  const std::optional<TechnicalSegmentMeta>& ts,
                                                  const DriveData& drive_data) const {
    ENSURE(patrol_car_data.position);
    // Comparing the two flags for inequality acts as an exclusive or: 1 and 0 pass, 0 and 0 or 1
    // and 1 fail.
    ENSURE(ss.has_value() != ts.has_value());
    const auto timestamp = to_iso(ticker_data.sys_time);
    nlohmann::json position = {
        {"latitude", patrol_car_data.position->latitude},
        {"longitude", patrol_car_data.position->longitude},
        {"confidence", patrol_car_data.confidence},
    };
    nlohmann::json payload = {
        {"route_record_type", event_type},
        {"detection_timestamp", timestamp},
    };
    if (ts) payload["technical_segment_id"] = ts->segment.technical_segment_id;
    if (ss) {
        payload["street_segment_id"] = ss->segment.street_segment_id;
        payload["is_reverse_drive"] = !ss->segment.direction_forward;
        payload["covered_m"] = ss->covered_m;
        payload["covered_ratio"] = ss->covered_ratio;
        payload["entrance_timestamp"] = to_iso(ss->entry_tick.sys_time);
        const bool on_route = drive_data.is_on_route(*ss);
        payload["is_on_route"] = on_route;
        // current_idx is not tested here, so is_on_route() may return true only while it holds a
        // value.
        if (on_route) payload["route_position_index"] = *drive_data.current_idx;
        if (ss->distance_from_segment_m) position["street_segment_distance_m"] = *ss->distance_from_segment_m;
    }
    // Only exits name the entry they belong to; for an entry, that id is already the request id.
    if (event_type == STREET_OUT) {
        ENSURE(ss);
        payload["in_event_id"] = boost::uuids::to_string(ss->in_event_id);
    } else if (event_type == TECHNICAL_OUT) {
        ENSURE(ts);
        payload["in_event_id"] = boost::uuids::to_string(ts->in_event_id);
    }
    // Comes last because position is moved away here; the street distance had to be added to it
    // before.
    payload["patrol_vehicle"] = {
        {"position", std::move(position)},
        {"azimuth", radians_to_degrees(patrol_car_data.heading)},
        {"azimuth_confidence", patrol_car_data.confidence},
        {"position_timestamp", timestamp},
        {"is_on_patrol", drive_data.state == DriveDataState::Driving},
    };
    return payload;
}

}  // namespace car
