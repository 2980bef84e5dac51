/*
 * Builds the fixtures the route-module tests run on: hand-made segments, routes and drives, the
 * JSON documents a scripted backend serves, and the state file a module starts from. A typical
 * test makes a drive with open_drive, wraps it with drive_state and passes it to make_module,
 * which writes the state file before the module is constructed. drive_document renders the same
 * drive as backend JSON, so the held drive and the served one can be made equal or deliberately
 * different. RouteBackend answers requests from a table filled in advance, falling back to 404.
 * The module's callbacks append to vectors under one mutex, and tests read them as copies.
 */
#include "route_test_support.h"

#include <fstream>
#include <thread>
#include <utility>

#include <boost/geometry/io/wkt/read.hpp>

#include "misc.h"
#include "support/test_env.h"

namespace car::test {

// The value is calendar arithmetic and reads no clock, so records built from it are the same in
// each run. An offset of minus one hour gives 05:30:00Z, and one of eight hours gives 14:30:00Z on
// the same day.
sys_time_ns fixed_time(std::chrono::seconds offset) {
    return sys_time_ns(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(6) +
                       std::chrono::minutes(30)) +
           offset;
}

RouteStreetSegment route_segment(const std::string& id, const std::string& source, const std::string& destination,
                                 bool bidirectional, bool forward, double length_m) {
    StreetSegment segment;
    segment.street_segment_id = id;
    segment.source_node_id = source;
    segment.destination_node_id = destination;
    // 0.002 degrees of longitude at latitude 50.08 is about 143 m, which agrees with the default
    // length_m. Passing another length_m leaves the geometry as it is.
    segment.geom = linestring_t{{14.42, 50.08}, {14.422, 50.08}};
    segment.is_bidirectional = bidirectional;
    segment.street_name = "Vodickova";
    segment.length_m = length_m;
    segment.is_blocked = false;
    return {std::move(segment), forward};
}

RouteData sample_route(std::vector<RouteStreetSegment> segments, bool with_district) {
    RouteData route;
    route.route_id = "r-1";
    route.route_version = "v1";
    route.planning_area_id = "pa-7";
    // The outer index runs parallel to segments: technical[i] belongs to segments[i]. The loop has
    // to finish before segments is moved into the route below.
    std::vector<std::vector<TechnicalSegment>> technical;
    for (const auto& segment : segments) {
        TechnicalSegment ts;
        ts.technical_segment_id = "ts_" + segment.street_segment_id;
        // The ring ends on its first point, as a closed WKT ring must. It lies 0.00003 to 0.00008
        // degrees of latitude north of the segment's line, roughly 3 to 9 m beside it.
        boost::geometry::read_wkt("MULTIPOLYGON(((14.4202 50.08003,14.4202 50.08008,14.4218 50.08008,14.4202 50.08003)))",
                                  ts.geom);
        ts.street_name = segment.street_name;
        ts.code = 101;
        ts.parking_type = 1;
        ts.street_segment_id = segment.street_segment_id;
        technical.push_back({ts});
    }
    route.street_segments = std::make_shared<const std::vector<RouteStreetSegment>>(std::move(segments));
    route.technical_segments = std::make_shared<const std::vector<std::vector<TechnicalSegment>>>(std::move(technical));
    route.allowed_drive_types = {DriveType::Evidence};
    if (with_district) {
        multi_polygon_t district;
        // This box encloses the line that route_segment draws, and it is the same text that
        // route_document serves, so a hand-built route and a fetched one describe the same
        // district.
        boost::geometry::read_wkt("MULTIPOLYGON(((14.41 50.07,14.41 50.09,14.43 50.09,14.43 50.07,14.41 50.07)))",
                                  district);
        route.boundaries = std::make_shared<const multi_polygon_t>(std::move(district));
    }
    return route;
}

ScheduledDriveData sample_drive(std::int64_t drive_id, std::int64_t start_idx, std::int64_t end_idx,
                                std::optional<RouteData> route) {
    ScheduledDriveData drive;
    // The requested id and version are set even when route is nullopt, so a drive can name a route
    // it does not hold. They match what sample_route puts into the route itself.
    drive.requested_route_id = "r-1";
    drive.requested_route_version = "v1";
    drive.x_request_id = boost::uuids::uuid{{0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f, 0xa1, 0x65, 0x70, 0x86,
                                             0x77, 0x28, 0x95, 0x0e}};
    drive.route_data = std::move(route);
    drive.drive_id = drive_id;
    drive.drive_types = {DriveType::Evidence};
    drive.billing_type = BillingType::Nonbillable;
    // The window is 05:30Z to 14:30Z on the fixed day. Code that compares it with the current time
    // needs open_drive instead, which replaces both ends.
    drive.start_after = fixed_time(-std::chrono::hours(1));
    drive.finish_before = fixed_time(std::chrono::hours(8));
    drive.start_idx = start_idx;
    drive.end_idx = end_idx;
    return drive;
}

RouteModuleConfig route_module_config(std::uint16_t port, int tcp_socket_ms, int pause_ms) {
    // Copies of a YAML::Node refer to the same data, so building fresh nodes per call keeps a
    // test's edits to its configuration away from other modules.
    RouteModuleConfig c;
    c.route["timeouts"]["on_session_error_ms"] = pause_ms;
    c.route["timeouts"]["on_loop_ms"] = pause_ms;
    // 600000 ms is ten minutes, far beyond the 20-second default waits of these helpers.
    c.route["driver_fetch_interval_ms"] = 600000;
    c.route["max_subroute_skipped_length_m"] = 100.0;
    c.route["max_nearby_future_street_segment_length_m"] = 30.0;
    c.route["max_reporting_time_after_finish_s"] = 60;
    c.route["fetch_route"] = true;
    c.route["district_polygon_margin_m"] = 25.0;
    c.communication["host"] = "localhost";
    c.communication["port"] = static_cast<int>(port);
    c.communication["username"] = "example-car";
    c.communication["password"] = "example-password";
    c.communication["timeouts"]["tcp_socket_ms"] = tcp_socket_ms;
    c.database["connection_string"] = database_url();
    c.database["schema"] = "Road Net";
    return c;
}

nlohmann::json drivers_document() {
    // A brace list made up of string-and-value pairs becomes a JSON object, so drivers is keyed by
    // the id as text while the inner id stays a number. The extra brace level makes shifts an
    // array of one object. The two drivers carry the same values as JANA and PETR.
    return {{"drivers", {{"7", {{"id", 7}, {"name", "Jana"}, {"active", true}}},
                         {"9", {{"id", 9}, {"name", "Petr"}, {"active", false}}}}},
            {"shifts", {{{"id", 1}, {"from", "06:00"}}}}};
}

nlohmann::json scheduled_drive_document(std::int64_t drive_id, const std::string& route_id,
                                        const std::string& route_version) {
    // Both ends derive from one clock reading, so the window is nine hours long and now lies one
    // hour inside it.
    const auto now = std::chrono::system_clock::now();
    return {{"id", drive_id},
            {"route_id", route_id},
            {"route_version", route_version},
            {"billing_type", "billable"},
            {"start_index", 0},
            {"end_index", 2},
            {"drive_type", {"evidence"}},
            {"start_after", to_iso(now - std::chrono::hours(1))},
            {"finish_before", to_iso(now + std::chrono::hours(8))}};
}

// The first step exits at n2, where the second enters, so the plan is connected. Its ids and nodes
// match the two segments that open_drive builds by hand.
nlohmann::json route_document(const std::string& route_id, const std::string& route_version) {
    return {{"id", route_id},
            {"version", route_version},
            {"planning_area_id", "pa-7"},
            {"allowed_drive_types", {"evidence", "documentation"}},
            {"district_boundaries_wkt", "MULTIPOLYGON(((14.41 50.07,14.41 50.09,14.43 50.09,14.43 50.07,14.41 50.07)))"},
            {"route_plan",
             {{{"street_segment_id", "ss_a1"}, {"entrance_node_id", "n1"}, {"exit_node_id", "n2"}},
              {{"street_segment_id", "ss_a2"}, {"entrance_node_id", "n2"}, {"exit_node_id", "n3"}}}}};
}

// The body may be a bare value as well as an object: json_answer(false) sends the text false,
// which is how the maintenance answer is scripted.
PeerAnswer json_answer(const nlohmann::json& body, unsigned status) {
    PeerAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = body.dump();
    return answer;
}

PeerAnswer status_answer(unsigned status, std::string body) {
    PeerAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// table_ is declared before peer_ and so is built first; its lambda merely captures this and must
// not run until peer_ exists. The responder is installed last, once the standing answers are in
// the table. Destruction runs the other way, so peer_ goes before the table its responder uses.
// The captured this is also why the class cannot be copied.
RouteBackend::RouteBackend(BackendPeerOptions options)
    : table_([this] { return peer_.requests(); }), peer_(std::move(options)) {
    table_.always("GET /api/patrol/drivers", json_answer(drivers_document()));
    table_.always("GET /api/patrol/active-work-period", status_answer(204));
    table_.always("GET /api/patrol/maintenance-mode", json_answer(false));
    table_.always("GET /api/patrol/scheduled-drive", status_answer(204));
    peer_.set_responder([this](const ReceivedRequest& request, std::size_t) { return answer_(request); });
}

PeerAnswer RouteBackend::answer_(const ReceivedRequest& request) {
    PeerAnswer answer = table_.next(request).value_or(status_answer(404, "no such thing"));
    // A 204 carries no body; one would be read as the start of the next answer.
    if (answer.status == 204) answer.body.clear();
    return answer;
}

ScheduledDriveData open_drive(std::int64_t drive_id, std::chrono::seconds opens_in, std::chrono::seconds closes_in) {
    auto drive = sample_drive(drive_id, 0, 2,
                              sample_route({route_segment("ss_a1", "n1", "n2", false, true),
                                            route_segment("ss_a2", "n2", "n3", true, true)}));
    // Whole seconds, as the backend's texts carry them.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    // Replaces the fixed window from sample_drive. A fraction of a second kept here would be lost
    // in drive_document's text, and the held drive would then differ from the one the backend
    // sends.
    drive.start_after = now + opens_in;
    drive.finish_before = now + closes_in;
    return drive;
}

nlohmann::json drive_document(const ScheduledDriveData& drive) {
    // Starting from an explicit array makes a drive without types serialize as [] and not as null.
    nlohmann::json types = nlohmann::json::array();
    for (const auto type : drive.drive_types) types.push_back(to_string(type));
    return {{"id", drive.drive_id},
            {"route_id", drive.requested_route_id},
            {"route_version", drive.requested_route_version},
            {"billing_type", to_string(drive.billing_type)},
            {"start_index", drive.start_idx},
            {"end_index", drive.end_idx},
            {"drive_type", types},
            {"start_after", to_iso(drive.start_after)},
            {"finish_before", to_iso(drive.finish_before)}};
}

DriveData drive_state(DriveDataState state, const std::optional<ScheduledDriveData>& drive, std::optional<Driver> driver) {
    DriveData d;
    d.state = state;
    // The drive is copied, so one fixture can serve several modules. With nullopt the pointer
    // stays empty.
    if (drive) d.scheduled_drive = std::make_shared<const ScheduledDriveData>(*drive);
    const bool started = state == DriveDataState::Driving || state == DriveDataState::Paused ||
                         state == DriveDataState::Finished;
    // A start five minutes back gives a finish a positive duration to measure.
    if (started) d.drive_started_at = std::chrono::system_clock::now() - std::chrono::minutes(5);
    d.driver = std::move(driver);
    return d;
}

nlohmann::json driver_document(const Driver& driver) {
    return {{"driver", {{"id", driver.id}, {"name", driver.name}, {"active", driver.active}}}};
}

void write_state_file(const std::filesystem::path& state_dir, const DriveData& drive_data) {
    std::filesystem::create_directories(state_dir);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // module constructed next reads the whole file.
    std::ofstream(state_dir / "route_module_state.json") << nlohmann::json(drive_data).dump() << "\n";
}

// A missing file gives nullopt, while content that is not JSON throws from parse and so fails the
// calling test.
std::optional<nlohmann::json> read_state_file(const std::filesystem::path& state_dir) {
    const auto path = state_dir / "route_module_state.json";
    if (!std::filesystem::exists(path)) return std::nullopt;
    return nlohmann::json::parse(read_file(path));
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout,
// and once more after the last sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The callbacks capture the fixture, so the module must be destroyed before it. Modules made in
// one test append to the same vectors, which is why tests compare sizes before and after a
// command.
std::unique_ptr<RouteModule> RouteModuleTest::make_module(const RouteModuleConfig& c, std::optional<int> autostart) {
    auto module = std::make_unique<RouteModule>(c.route, c.communication, c.database, state_dir(), autostart, nullptr);
    module->on_state_changed = [this](DriveData d) {
        const std::lock_guard lock(mutex_);
        reports_.push_back(std::move(d));
    };
    module->on_drive_started = [this](const std::string& route, const std::string& driver) {
        const std::lock_guard lock(mutex_);
        // The empty duration is what tells a start from a finish in drive_events_.
        drive_events_.push_back({route, driver, std::nullopt});
    };
    module->on_drive_finished = [this](const std::string& route, const std::string& driver, double duration_s) {
        const std::lock_guard lock(mutex_);
        drive_events_.push_back({route, driver, duration_s});
    };
    return module;
}

// Returns a copy made under the lock, so the caller can walk it while the module's thread goes on
// reporting.
std::vector<DriveData> RouteModuleTest::reports() const {
    const std::lock_guard lock(mutex_);
    return reports_;
}

std::vector<DriveDataState> RouteModuleTest::reported_states() const {
    const std::lock_guard lock(mutex_);
    std::vector<DriveDataState> states;
    for (const auto& r : reports_) states.push_back(r.state);
    return states;
}

std::vector<RouteModuleTest::DriveEvent> RouteModuleTest::drive_events() const {
    const std::lock_guard lock(mutex_);
    return drive_events_;
}

}  // namespace car::test
