/*
 * Holds the rules of the drive state and its conversion to text and JSON and back. The enum tables
 * feed two-way maps, which the string functions use and, through them, the JSON functions. Reading
 * throws on missing required keys, unknown names and a different STATE_VERSION, but it does not
 * check that the fields fit together: that is the separate job of check_drive_data_invariants,
 * which throws, and of validate_drive, which logs and returns false for a fetched drive.
 */
#include "car/drive_data.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <date/date.h>
#include <fmt/format.h>

#include "car/segment_data.h"
#include "ensure.h"
#include "misc.h"
#include "usable_time.h"

namespace car {
namespace {

// The three table checks run at every conversion between enum and text, so an enum value added
// without a row in its table is noticed at the first use of the table.
void check_drive_data_state_table() {
    ensure_complete_enum_table(DriveDataState_str_map, DriveDataState::NUM_CLASSES, "DriveDataState");
}

void check_drive_type_table() { ensure_complete_enum_table(DriveType_str_map, DriveType::NUM_CLASSES, "DriveType"); }

void check_billing_type_table() {
    ensure_complete_enum_table(RouteType_str_map, BillingType::NUM_CLASSES, "BillingType");
}

std::string uuid_text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

boost::uuids::uuid read_uuid(const nlohmann::json& j) { return boost::uuids::string_generator()(j.get<std::string>()); }

sys_time_ns read_time(const nlohmann::json& j) { return read_iso_time(j.get<std::string>()); }

std::string time_text(sys_time_ns tp) { return to_iso(tp); }

std::unordered_set<DriveType> read_drive_types(const nlohmann::json& j) {
    std::unordered_set<DriveType> types;
    // Asking for the array type makes a value that is not an array throw. Names listed twice
    // collapse into one entry, and an unknown name throws.
    for (const auto& text : j.get_ref<const nlohmann::json::array_t&>()) types.insert(text.get<DriveType>());
    return types;
}

nlohmann::json drive_types_json(const std::unordered_set<DriveType>& types) {
    auto j = nlohmann::json::array();
    // A set has no fixed order, so equal sets may be written as differently ordered arrays.
    for (const auto type : types) j.push_back(type);
    return j;
}

// Being noreturn, this lets callers use a pointer or optional right after the test that reports it
// missing.
[[noreturn]] void broken(const std::string& rule) {
    throw std::invalid_argument(fmt::format("Broken drive state: {}", rule));
}

// The positions of a held drive lie inside its route.
void check_drive_positions(const ScheduledDriveData& drive, const char* which) {
    // end_idx is exclusive: start_idx 2 and end_idx 5 cover positions 2, 3 and 4. A drive without
    // any position is refused as well.
    if (drive.start_idx < 0 || drive.start_idx >= drive.end_idx) {
        broken(fmt::format("{} drive_id={} has start_idx={}, end_idx={}.", which, drive.drive_id, drive.start_idx,
                           drive.end_idx));
    }
    // end_idx may equal the number of segments, because it is one past the last position. A drive
    // without a route is not compared.
    if (drive.route_data && drive.route_data->street_segments &&
        drive.end_idx > static_cast<std::int64_t>(drive.route_data->street_segments->size())) {
        broken(fmt::format("{} drive_id={} has end_idx={} beyond its route of {} street segments.", which,
                           drive.drive_id, drive.end_idx, drive.route_data->street_segments->size()));
    }
}

}  // namespace

// These names are also the ones stored in JSON, so renaming one makes states written earlier
// unreadable.
const enum_str_map_t<DriveDataState> DriveDataState_str_map{
    {DriveDataState::FetchingDrivers, "FetchingDrivers"}, {DriveDataState::NoScheduledDrive, "NoScheduledDrive"},
    {DriveDataState::Fetching, "Fetching"},               {DriveDataState::Fetched, "Fetched"},
    {DriveDataState::Driving, "Driving"},                 {DriveDataState::Paused, "Paused"},
    {DriveDataState::Finished, "Finished"},               {DriveDataState::Maintenance, "Maintenance"},
};

const enum_str_map_t<DriveType> DriveType_str_map{
    {DriveType::Statistical, "statistical"}, {DriveType::Evidence, "evidence"},
    {DriveType::Documentation, "documentation"}, {DriveType::Testing, "testing"},
    {DriveType::Special, "special"},
};

const enum_str_map_t<BillingType> RouteType_str_map{
    {BillingType::Billable, "billable"},
    {BillingType::Nonbillable, "non_billable"},
    {BillingType::Development, "development"},
    {BillingType::Replay, "replay"},
};

// The two-way maps are built from the tables above. Within one source file globals are set up in
// the order they are defined, so these must stay below the tables.
const enum_str_bimap_t<DriveDataState> DriveDataState_str_bimap = make_enum_str_bimap(DriveDataState_str_map);
const enum_str_bimap_t<DriveType> DriveType_str_bimap = make_enum_str_bimap(DriveType_str_map);
const enum_str_bimap_t<BillingType> RouteType_str_bimap = make_enum_str_bimap(RouteType_str_map);

const std::string& to_string(DriveDataState state) {
    check_drive_data_state_table();
    // The reference points into a global map and stays valid after the call; a value without an
    // entry throws std::out_of_range.
    return DriveDataState_str_bimap.left.at(state);
}

const std::string& to_string(DriveType type) {
    check_drive_type_table();
    return DriveType_str_bimap.left.at(type);
}

const std::string& to_string(BillingType type) {
    check_billing_type_table();
    return RouteType_str_bimap.left.at(type);
}

DriveDataState drive_data_state_from_string(const std::string& text) {
    check_drive_data_state_table();
    // The text has to match a name exactly, including case; anything else throws std::out_of_range
    // instead of giving a default state.
    return DriveDataState_str_bimap.right.at(text);
}

DriveType drive_type_from_string(const std::string& text) {
    check_drive_type_table();
    return DriveType_str_bimap.right.at(text);
}

BillingType billing_type_from_string(const std::string& text) {
    check_billing_type_table();
    return RouteType_str_bimap.right.at(text);
}

sys_time_ns read_iso_time(const std::string& text) {
    const auto read = usable_sys_time(text, true);
    // Turns the missing result into an exception, so that a reader of stored state cannot go on
    // with a made-up time.
    if (!read) throw std::invalid_argument(fmt::format("Unreadable time `{}`.", text));
    return *read;
}

// ---- route segments ---------------------------------------------------------

RouteStreetSegment::RouteStreetSegment(StreetSegment&& segment, bool direction_forward)
    : StreetSegment(std::move(segment)), direction_forward(direction_forward) {}

// The nodes are stored for one fixed direction. A segment from A to B that is driven backwards is
// entered at B and left at A.
const std::string& RouteStreetSegment::entry_node_id() const {
    return direction_forward ? source_node_id : destination_node_id;
}

const std::string& RouteStreetSegment::exit_node_id() const {
    return direction_forward ? destination_node_id : source_node_id;
}

bool is_connection_valid(const RouteStreetSegment& prev_ss, const RouteStreetSegment& curr_ss) {
    // For example, A to B driven forward leaves at B, and a segment stored as C to B but driven
    // backwards enters at B, so the two connect.
    return prev_ss.exit_node_id() == curr_ss.entry_node_id();
}

// ---- drives -------------------------------------------------------------------

bool ScheduledDriveData::operator==(const ScheduledDriveData& other) const {
    // The request id and the route data are left out, so the same drive fetched again under
    // another request compares as equal.
    return requested_route_id == other.requested_route_id &&
           requested_route_version == other.requested_route_version && drive_id == other.drive_id &&
           drive_types == other.drive_types && billing_type == other.billing_type &&
           start_after == other.start_after && finish_before == other.finish_before &&
           start_idx == other.start_idx && end_idx == other.end_idx;
}

// Judges a fetched drive and logs just the first rule it breaks. The time is passed in, so all
// comparisons use one moment.
bool ScheduledDriveData::validate_drive(sys_time_ns fetch_time) const {
    // A drive that ends exactly at the fetch time still passes this test.
    if (finish_before < fetch_time) {
        logger_.error(x_request_id, "Fetched drive_id={} with finish_before={} < now={}", drive_id,
                      to_iso(finish_before), to_iso(fetch_time));
        return false;
    }
    if (finish_before < start_after) {
        logger_.error(x_request_id, "Fetched drive_id={} with finish_before={} < start_after={}", drive_id,
                      to_iso(finish_before), to_iso(start_after));
        return false;
    }
    if (start_idx >= end_idx) {
        logger_.error(x_request_id, "start_idx={} >= end_idx={} (drive_id={})", start_idx, end_idx, drive_id);
        return false;
    }
    if (start_idx < 0) {
        logger_.error(x_request_id, "start_idx={} < 0 (drive_id={})", start_idx, drive_id);
        return false;
    }
    if (route_data) {
        // A route without a segment list counts as length 0. The checks above leave end_idx at 1
        // or more, so such a route is refused, while a drive with no route data at all is
        // accepted.
        const auto length = route_data->street_segments ? route_data->street_segments->size() : std::size_t{0};
        if (end_idx > static_cast<std::int64_t>(length)) {
            logger_.error(x_request_id, "end_idx={} >= route_plan_length={} (drive_id={})", end_idx, length, drive_id);
            return false;
        }
    }
    return true;
}

bool ScheduledDriveData::is_drive_startable() const {
    const auto now = std::chrono::system_clock::now();
    // Both limits are exclusive, and the current time is read on each call, so the answer can
    // change between two calls.
    return start_after < now && now < finish_before;
}

bool DriveData::is_on_route(const StreetSegmentMeta& ss_actual) const { return is_on_route(ss_actual.segment); }

bool DriveData::is_on_route(const DirectedStreetSegment& ss_actual) const {
    if (!current_idx) return false;
    // Positions count in the held drive's route only.
    if (!reported_drive || reported_drive != scheduled_drive) return false;
    if (state != DriveDataState::Driving) return false;
    const auto& route = reported_drive->route_data;
    if (!route || !route->street_segments) return false;
    const auto idx = *current_idx;
    // The index is tested against the whole route here, not against the start and end of the
    // drive; this keeps the access below in range.
    if (idx < 0 || static_cast<std::size_t>(idx) >= route->street_segments->size()) return false;
    const auto& current = (*route->street_segments)[static_cast<std::size_t>(idx)];
    // The direction comes from the drive state and not from the route's segment, so the right
    // street driven the wrong way is off the route.
    return current.street_segment_id == ss_actual.street_segment_id &&
           current_segment_direction_forward == ss_actual.direction_forward;
}

// Throws std::invalid_argument at the first broken rule and changes nothing. The order matters:
// later tests rely on earlier ones having ruled out missing values.
void check_drive_data_invariants(const DriveData& d) {
    if (d.state == DriveDataState::Maintenance) {
        if (!d.state_before_maintenance) broken("Maintenance without state_before_maintenance.");
        // Maintenance must not hide another maintenance, because the state behind it is used below
        // to decide what the drive needs.
        if (*d.state_before_maintenance == DriveDataState::Maintenance) {
            broken("Maintenance with state_before_maintenance Maintenance.");
        }
    } else if (d.state_before_maintenance) {
        broken(fmt::format("state_before_maintenance set in state `{}`.", to_string(d.state)));
    }
    // Maintenance is judged by the state it interrupted: with Driving behind it, the drive, its
    // route and the start time are still required.
    const auto effective = d.state == DriveDataState::Maintenance ? *d.state_before_maintenance : d.state;
    const bool holds_drive = effective == DriveDataState::Fetched || effective == DriveDataState::Driving ||
                             effective == DriveDataState::Paused || effective == DriveDataState::Finished;
    if (holds_drive) {
        if (!d.scheduled_drive) broken(fmt::format("No scheduled_drive in state `{}`.", to_string(effective)));
        if (!d.scheduled_drive->route_data || !d.scheduled_drive->route_data->street_segments) {
            broken(fmt::format("The scheduled drive has no route in state `{}`.", to_string(effective)));
        }
        // A fetched drive has not begun yet, so it is the one drive-holding state that may lack a
        // start time.
        if (effective != DriveDataState::Fetched && !d.drive_started_at) {
            broken(fmt::format("No drive_started_at in state `{}`.", to_string(effective)));
        }
    }
    // Positions are checked whenever a drive is present, even in states that do not need one.
    if (d.scheduled_drive) check_drive_positions(*d.scheduled_drive, "The scheduled");
    if (d.current_idx) {
        if (!d.scheduled_drive) broken("current_idx set without a scheduled drive.");
        // The current position follows the same exclusive end: with start_idx 2 and end_idx 5 it
        // may be 2, 3 or 4, and 5 is refused.
        if (*d.current_idx < d.scheduled_drive->start_idx || *d.current_idx >= d.scheduled_drive->end_idx) {
            broken(fmt::format("current_idx={} outside the drive's positions {}..{}.", *d.current_idx,
                               d.scheduled_drive->start_idx, d.scheduled_drive->end_idx - 1));
        }
    }
    // Both are set or neither is; a finished drive without its time is refused, and so is a time
    // without its drive.
    if (static_cast<bool>(d.finished_drive) != d.drive_finished_at.has_value()) {
        broken("finished_drive and drive_finished_at are not set together.");
    }
}

// ---- JSON -------------------------------------------------------------------------

void to_json(nlohmann::json& j, const DriveDataState& state) { j = to_string(state); }
void from_json(const nlohmann::json& j, DriveDataState& state) {
    // Goes through the name table, so a number or an unknown name throws and the old value of
    // state stays.
    state = drive_data_state_from_string(j.get<std::string>());
}
void to_json(nlohmann::json& j, const DriveType& type) { j = to_string(type); }
void from_json(const nlohmann::json& j, DriveType& type) { type = drive_type_from_string(j.get<std::string>()); }
void to_json(nlohmann::json& j, const BillingType& type) { j = to_string(type); }
void from_json(const nlohmann::json& j, BillingType& type) { type = billing_type_from_string(j.get<std::string>()); }

void to_json(nlohmann::json& j, const Driver& driver) {
    j = nlohmann::json{{"id", driver.id}, {"name", driver.name}, {"active", driver.active}};
}

void from_json(const nlohmann::json& j, Driver& driver) {
    j.at("id").get_to(driver.id);
    j.at("name").get_to(driver.name);
    j.at("active").get_to(driver.active);
}

void from_json(const nlohmann::json& j, DriversResponse& response) {
    // Reads into a local object first, so a missing key or a wrong type throws without leaving the
    // response half filled.
    DriversResponse read;
    for (const auto& [key, value] : j.at("drivers").get_ref<const nlohmann::json::object_t&>()) {
        read.drivers.emplace(key, value.get<Driver>());
    }
    // Shifts are kept as raw JSON; their contents are not examined here.
    for (const auto& shift : j.at("shifts").get_ref<const nlohmann::json::array_t&>()) read.shifts.push_back(shift);
    response = std::move(read);
}

void to_json(nlohmann::json& j, const RouteStreetSegment& segment) {
    // The cast selects the overload of the base class; without it the function would call itself
    // without end. The direction is then added to the same object.
    to_json(j, static_cast<const StreetSegment&>(segment));
    j["direction_forward"] = segment.direction_forward;
}

void from_json(const nlohmann::json& j, RouteStreetSegment& segment) {
    // Same cast as when writing: the base part is read by its own overload, and then the direction
    // is required on top.
    from_json(j, static_cast<StreetSegment&>(segment));
    j.at("direction_forward").get_to(segment.direction_forward);
}

void to_json(nlohmann::json& j, const RouteData& route) {
    j = nlohmann::json{{"route_id", route.route_id},
                       {"route_version", route.route_version},
                       {"planning_area_id", route.planning_area_id},
                       {"allowed_drive_types", drive_types_json(route.allowed_drive_types)}};
    // The two lists belong together by index, so they are written as a pair or not at all. A
    // mismatch is stopped here, before a state is stored that could not be read back.
    if (route.street_segments) {
        ENSURE(route.technical_segments);
        ENSURE(route.street_segments->size() == route.technical_segments->size());
        j["street_segments"] = *route.street_segments;
        j["technical_segments"] = *route.technical_segments;
    }
    if (route.boundaries) j["boundaries"] = *route.boundaries;
}

void from_json(const nlohmann::json& j, RouteData& route) {
    j.at("route_id").get_to(route.route_id);
    j.at("route_version").get_to(route.route_version);
    j.at("planning_area_id").get_to(route.planning_area_id);
    route.allowed_drive_types = read_drive_types(j.at("allowed_drive_types"));
    // A missing list leaves the member as it was, so the route passed in should be freshly made
    // for an absent key to mean no list.
    if (j.contains("street_segments")) {
        if (!j.contains("technical_segments")) throw std::invalid_argument("Missing technical_segments");
        auto street_segments = j.at("street_segments").get<std::vector<RouteStreetSegment>>();
        auto technical_segments = j.at("technical_segments").get<std::vector<std::vector<TechnicalSegment>>>();
        // Each street segment needs its own inner list of technical segments, which may be empty:
        // 3 street segments go with 3 inner lists.
        if (street_segments.size() != technical_segments.size()) {
            throw std::invalid_argument(
                fmt::format("Number of loaded street segments {} != {} number of loaded technical segments.",
                            street_segments.size(), technical_segments.size()));
        }
        // The lists are held as shared constant data, so copying the route does not copy its
        // segments, and holders cannot change them for one another.
        route.street_segments = std::make_shared<const std::vector<RouteStreetSegment>>(std::move(street_segments));
        route.technical_segments =
            std::make_shared<const std::vector<std::vector<TechnicalSegment>>>(std::move(technical_segments));
    }
    if (j.contains("boundaries")) {
        route.boundaries = std::make_shared<const multi_polygon_t>(j.at("boundaries").get<multi_polygon_t>());
    }
}

void to_json(nlohmann::json& j, const ScheduledDriveData& drive) {
    j = nlohmann::json{{"requested_route_id", drive.requested_route_id},
                       {"requested_route_version", drive.requested_route_version},
                       {"x_request_id", uuid_text(drive.x_request_id)},
                       {"drive_id", drive.drive_id},
                       {"drive_type", drive_types_json(drive.drive_types)},
                       {"billing_type", drive.billing_type},
                       {"start_after", time_text(drive.start_after)},
                       {"finish_before", time_text(drive.finish_before)},
                       {"start_idx", drive.start_idx},
                       {"end_idx", drive.end_idx}};
    // The route is optional and its key is left out when there is none; reading treats the missing
    // key the same way.
    if (drive.route_data) j["route"] = *drive.route_data;
}

// Reads the fields as they come and does not compare positions or times with each other.
void from_json(const nlohmann::json& j, ScheduledDriveData& drive) {
    j.at("requested_route_id").get_to(drive.requested_route_id);
    j.at("requested_route_version").get_to(drive.requested_route_version);
    if (j.contains("route")) drive.route_data = j.at("route").get<RouteData>();
    drive.x_request_id = read_uuid(j.at("x_request_id"));
    j.at("drive_id").get_to(drive.drive_id);
    drive.drive_types = read_drive_types(j.at("drive_type"));
    j.at("billing_type").get_to(drive.billing_type);
    drive.start_after = read_time(j.at("start_after"));
    drive.finish_before = read_time(j.at("finish_before"));
    j.at("start_idx").get_to(drive.start_idx);
    j.at("end_idx").get_to(drive.end_idx);
}

void to_json(nlohmann::json& j, const DriveData& d) {
    // The version is written into the state because reading accepts exactly this one. Raising it
    // makes all states stored before unreadable.
    j = nlohmann::json{{"STATE_VERSION", STATE_VERSION},
                       {"state", d.state},
                       {"route_progress", d.route_progress},
                       {"current_segment_direction_forward", d.current_segment_direction_forward}};
    // From here on a key is written only when its value is set, so a missing key stands for an
    // unset value and not for an error.
    if (d.state_before_maintenance) j["state_before_maintenance"] = *d.state_before_maintenance;
    if (d.scheduled_drive) j["scheduled_drive"] = *d.scheduled_drive;
    if (d.finished_drive) j["finished_drive"] = *d.finished_drive;
    if (d.current_idx) j["current_idx"] = *d.current_idx;
    if (d.driver) j["driver"] = *d.driver;
    if (d.all_drivers) j["all_drivers"] = *d.all_drivers;
    if (d.all_shifts) j["all_shifts"] = *d.all_shifts;
    if (d.drive_started_at) j["drive_started_at"] = time_text(*d.drive_started_at);
    if (d.drive_finished_at) j["drive_finished_at"] = time_text(*d.drive_finished_at);
}

void from_json(const nlohmann::json& j, DriveData& d) {
    if (!j.contains("STATE_VERSION")) {
        throw std::invalid_argument("State file doesn't contain STATE_VERSION. It is either too old or corrupted.");
    }
    // Checked before any other field is read, so a state in another layout is refused with a clear
    // message and not by some missing key later.
    const auto version = j.at("STATE_VERSION").get<int>();
    if (version != STATE_VERSION) {
        throw std::invalid_argument(
            fmt::format("State file STATE_VERSION {} != {} required STATE_VERSION.", version, STATE_VERSION));
    }
    // Fields are filled in place and absent optional keys are skipped, so the object should be
    // fresh; after an exception it may be partly filled.
    j.at("state").get_to(d.state);
    j.at("route_progress").get_to(d.route_progress);
    j.at("current_segment_direction_forward").get_to(d.current_segment_direction_forward);
    if (j.contains("state_before_maintenance")) {
        d.state_before_maintenance = j.at("state_before_maintenance").get<DriveDataState>();
    }
    if (j.contains("scheduled_drive")) {
        d.scheduled_drive = std::make_shared<const ScheduledDriveData>(j.at("scheduled_drive").get<ScheduledDriveData>());
    }
    if (j.contains("finished_drive")) {
        // The finished drive gets an object of its own, even if it was the same object as the
        // scheduled drive when the state was written.
        d.finished_drive = std::make_shared<const ScheduledDriveData>(j.at("finished_drive").get<ScheduledDriveData>());
    }
    if (j.contains("current_idx")) d.current_idx = j.at("current_idx").get<std::int32_t>();
    if (j.contains("driver")) d.driver = j.at("driver").get<Driver>();
    if (j.contains("all_drivers")) {
        d.all_drivers = std::make_shared<const std::map<std::string, Driver>>(
            j.at("all_drivers").get<std::map<std::string, Driver>>());
    }
    if (j.contains("all_shifts")) {
        // Requires an array and copies its elements, so the shifts outlive the JSON they were read
        // from.
        d.all_shifts = std::make_shared<const std::vector<nlohmann::json>>(
            j.at("all_shifts").get_ref<const nlohmann::json::array_t&>());
    }
    // An absent time stays unset, but a time that is present and unreadable throws.
    if (j.contains("drive_started_at")) d.drive_started_at = read_time(j.at("drive_started_at"));
    if (j.contains("drive_finished_at")) d.drive_finished_at = read_time(j.at("drive_finished_at"));
}

}  // namespace car
