#pragma once
// The drive records of the route module and the enumerations around them.
//
// DriveData is the drive state of the car: the route module owns one and
// publishes a copy per tick into the processing graph and to the driver's
// display, and its JSON form is the content of the route module's state file.
// ScheduledDriveData is one drive of the backend with its route (RouteData, a
// list of directed street segments of the road network with their technical
// segments and the route's district); Driver is one driver of the backend. The
// remaining records carry the results of the backend queries.
//
// All records are values. The parts that copies share (the drives, the
// route's lists, the district, the drivers list) are held through shared
// pointers to constant data and never change after they are built, so copies
// may be read on any thread.
//
// JSON: the to_json/from_json pairs below are the state file's form (keys in
// lexicographic order, as the JSON library writes them). Reading fails with
// the JSON library's error for a missing required key or a value of the
// wrong type, with std::invalid_argument for the version rule of DriveData,
// the segment-list rules of RouteData and a time text that cannot be read,
// with std::out_of_range for an enumeration text outside its table, and with
// the UUID reader's std::runtime_error for a malformed request identifier.
//
// This header stays free of the flow graph and OpenCV: most modules of the
// car include it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "car/ticker_base.h"
#include "data_types.h"
#include "geo_types.h"
#include "logger.h"
#include "road_network.h"

namespace car {

struct StreetSegmentMeta;

// Version of the state file's document; files of any other version are refused.
inline constexpr int STATE_VERSION = 14;

enum class DriveDataState : int {
    FetchingDrivers = 0,
    NoScheduledDrive = 1,
    Fetching = 2,
    Fetched = 3,
    Driving = 4,
    Paused = 5,
    Finished = 6,
    Maintenance = 7,
    NUM_CLASSES = 8,
};

// Result of every route-module command and life-cycle step.
enum class CommStatus : int {
    Error = 0,       // the backend or the connection failed
    BadRequest = 1,  // the command does not apply in the current state
    NoChange = 2,    // nothing had to be done
    Ok = 3,          // done
};

enum class DriveType : int {
    Statistical = 0,
    Evidence = 1,
    Documentation = 2,
    Testing = 3,
    Special = 4,
    NUM_CLASSES = 5,
};

enum class BillingType : int {
    Billable = 0,
    Nonbillable = 1,
    Development = 2,
    Replay = 3,
    NUM_CLASSES = 4,
};

enum class ScheduledDriveStatus : int {
    ScheduledDrive = 0,
    NoScheduledDrive = 1,
    Error = 2,
};

enum class ActiveWorkPeriodStatus : int {
    Active = 0,
    Inactive = 1,
    Error = 2,
};

enum class MaintenanceModeStatus : int {
    Active = 0,
    Inactive = 1,
    Error = 2,
};

// Text tables (see data_types.h): the state's enumerator names, the drive
// types "statistical" ... "special", the billing types "billable",
// "non_billable", "development", "replay".
extern const enum_str_map_t<DriveDataState> DriveDataState_str_map;
extern const enum_str_map_t<DriveType> DriveType_str_map;
extern const enum_str_map_t<BillingType> RouteType_str_map;
extern const enum_str_bimap_t<DriveDataState> DriveDataState_str_bimap;
extern const enum_str_bimap_t<DriveType> DriveType_str_bimap;
extern const enum_str_bimap_t<BillingType> RouteType_str_bimap;

// Text forms; each first checks that its table is complete (ensure_error)
// and throws std::out_of_range for a value or text outside the table.
const std::string& to_string(DriveDataState state);
const std::string& to_string(DriveType type);
const std::string& to_string(BillingType type);
DriveDataState drive_data_state_from_string(const std::string& text);
DriveType drive_type_from_string(const std::string& text);
BillingType billing_type_from_string(const std::string& text);

using sys_time_ns = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A driver known to the backend.
struct Driver {
    std::int64_t id{};
    std::string name;
    bool active{};

    friend bool operator==(const Driver&, const Driver&) = default;
};

// A street segment of the road network as a route drives it: forward from
// source_node_id to destination_node_id, or backward.
struct RouteStreetSegment : StreetSegment {
    RouteStreetSegment() = default;
    RouteStreetSegment(StreetSegment&& segment, bool direction_forward);

    // The node at which the route enters the segment, and the one at which it leaves it.
    const std::string& entry_node_id() const;
    const std::string& exit_node_id() const;

    bool direction_forward{};
};

// Whether curr_ss starts where prev_ss ends (exact node identifiers).
bool is_connection_valid(const RouteStreetSegment& prev_ss, const RouteStreetSegment& curr_ss);

// One route as the backend planned it, validated against the road network.
// street_segments and technical_segments are both set or both null, and then
// of equal length: index i of both is route position i.
struct RouteData {
    Logger logger_{"RouteData"};
    std::string route_id;
    std::string route_version;
    std::string planning_area_id;
    std::shared_ptr<const std::vector<RouteStreetSegment>> street_segments;
    std::shared_ptr<const std::vector<std::vector<TechnicalSegment>>> technical_segments;
    std::unordered_set<DriveType> allowed_drive_types;
    // The route's district in degrees; null when the backend gives none.
    std::shared_ptr<const multi_polygon_t> boundaries;
};

// A drive that the backend schedules for the car. The drive covers route
// positions start_idx .. end_idx - 1.
struct ScheduledDriveData {
    Logger logger_{"ScheduledDriveData"};
    std::string requested_route_id;
    std::string requested_route_version;
    // Request identifier of the query that fetched the drive; the drive's log
    // lines carry it.
    boost::uuids::uuid x_request_id{};
    std::optional<RouteData> route_data;
    std::int64_t drive_id{};
    std::unordered_set<DriveType> drive_types;
    BillingType billing_type{BillingType::Billable};
    sys_time_ns start_after{};
    sys_time_ns finish_before{};
    std::int64_t start_idx{};
    std::int64_t end_idx{};

    // Equal when everything but x_request_id and route_data is: a drive
    // fetched again without its route equals the held one with its route.
    bool operator==(const ScheduledDriveData& other) const;

    // Checks a freshly fetched drive against the fetch time and its route;
    // the first failed rule is logged at error level with x_request_id.
    // Never throws.
    bool validate_drive(sys_time_ns fetch_time) const;
    // start_after < now < finish_before (system clock, both strict).
    bool is_drive_startable() const;
};

// The drive state of the car; one copy is published per tick.
struct DriveData {
    Logger logger_{"DriveData"};
    DriveDataState state{DriveDataState::FetchingDrivers};
    // The state to return to when maintenance mode ends; set exactly in Maintenance.
    std::optional<DriveDataState> state_before_maintenance;
    // The tick of a published copy; default in the route module's own copy.
    TickerData tick;
    // The drive held now (fetched, driving, paused, or finished and not yet reported).
    std::shared_ptr<const ScheduledDriveData> scheduled_drive;
    // The last drive that stopped being the held one (finished or replaced).
    std::shared_ptr<const ScheduledDriveData> finished_drive;
    // In a published copy: the drive that the records of its tick belong to.
    std::shared_ptr<const ScheduledDriveData> reported_drive;
    // Route position of the held drive that the car drives; unset until the
    // car first reaches a position of the drive.
    std::optional<std::int32_t> current_idx;
    float route_progress{0.f};
    bool current_segment_direction_forward{true};
    std::optional<Driver> driver;  // the signed-in driver
    // The shift of the driver's active work period, as the backend gives it.
    std::optional<nlohmann::json> scheduled_shift;
    std::shared_ptr<const std::map<std::string, Driver>> all_drivers;
    std::shared_ptr<const std::vector<nlohmann::json>> all_shifts;
    std::optional<sys_time_ns> drive_started_at;
    std::optional<sys_time_ns> drive_finished_at;  // when finished_drive stopped being held

    // Whether the decided street segment of a tick is the current segment of
    // the route: only while Driving, with current_idx set, for the held drive
    // reported for the tick, in the direction last advanced to.
    bool is_on_route(const StreetSegmentMeta& ss_actual) const;
    bool is_on_route(const DirectedStreetSegment& ss_actual) const;
};

// Checks what the records' construction cannot: the relations between the
// fields of a DriveData read from a file. Throws std::invalid_argument naming
// the first broken rule: Maintenance exactly with a state before it (and that
// state not Maintenance); a held drive with its route in Fetched, Driving,
// Paused and Finished (by the state before maintenance in Maintenance), and a
// start time in the last three; a held drive's positions inside its route;
// current_idx only with a held drive and within its positions; finished_drive
// and drive_finished_at only together.
void check_drive_data_invariants(const DriveData& drive_data);

// Answer of the drivers query; "drivers" keyed as the backend keys them.
struct DriversResponse {
    std::map<std::string, Driver> drivers;
    std::vector<nlohmann::json> shifts;
};

struct ScheduledDriveResponse {
    ScheduledDriveStatus status{ScheduledDriveStatus::Error};
    std::optional<ScheduledDriveData> drive_data;  // present exactly with ScheduledDrive
};

struct ActiveWorkPeriodData {
    Driver driver;
    std::optional<nlohmann::json> scheduled_shift;
};

struct ActiveWorkPeriodResponse {
    ActiveWorkPeriodStatus status{ActiveWorkPeriodStatus::Error};
    std::optional<ActiveWorkPeriodData> data;
};

// Called with a copy of the drive state after each of its changes.
using on_state_changed_fn_t = std::function<void(DriveData)>;

// Reads the system's time text ("%FT%T%Ez", as to_iso writes it); throws std::invalid_argument
// "Unreadable time `{}`." for any other text and for a time that is not usable (usable_time.h).
sys_time_ns read_iso_time(const std::string& text);

void to_json(nlohmann::json& j, const DriveDataState& state);
void from_json(const nlohmann::json& j, DriveDataState& state);
void to_json(nlohmann::json& j, const DriveType& type);
void from_json(const nlohmann::json& j, DriveType& type);
void to_json(nlohmann::json& j, const BillingType& type);
void from_json(const nlohmann::json& j, BillingType& type);
void to_json(nlohmann::json& j, const Driver& driver);
void from_json(const nlohmann::json& j, Driver& driver);
void from_json(const nlohmann::json& j, DriversResponse& response);
void to_json(nlohmann::json& j, const RouteStreetSegment& segment);
void from_json(const nlohmann::json& j, RouteStreetSegment& segment);
void to_json(nlohmann::json& j, const RouteData& route);
void from_json(const nlohmann::json& j, RouteData& route);
void to_json(nlohmann::json& j, const ScheduledDriveData& drive);
void from_json(const nlohmann::json& j, ScheduledDriveData& drive);
void to_json(nlohmann::json& j, const DriveData& drive_data);
void from_json(const nlohmann::json& j, DriveData& drive_data);

}  // namespace car
