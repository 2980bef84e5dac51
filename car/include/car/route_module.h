#pragma once
// Route module: the car's drive state, kept in step with the backend.
//
// RouteModule owns the one DriveData of the system (drive_data.h). Its
// life-cycle thread asks the backend, pass after pass, for the work period of
// the signed-in driver, the maintenance mode, the drivers list and the
// scheduled drive with its route, and moves the drive state accordingly. The
// drive state survives restarts in "route_module_state.json" in the state
// directory, rewritten after each change through "route_module_state.tmp.json"
// (written, synchronised, renamed), readable by its owner only.
//
// Routes are checked against the road network before they are accepted:
// every street segment must exist, be asked for with its own end nodes, be
// driven in a permitted direction and join the previous one.
//
// Threads: the life-cycle thread (started by start()), the driver-display
// server's workers (commands) and the graph's workers all work on the drive
// state under the recursive mutex (lock()). No backend request is made while
// it is held: a command copies the state, talks to the backend unlocked and
// commits under the lock. Every backend answer is outside input: an answer
// that cannot be read fails its one exchange (logged with the exchange's
// request identifier, result Error) and the thread goes on. The destructor
// stops the requests in flight and wakes the thread from its pauses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "car/drive_data.h"
#include "database.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class ReusableSyncHttpSession;
class CommunicationSegmentSkip;
struct GpsData;
struct SegmentData;

class RouteModule {
public:
    // Backend endpoints; "{}" is filled in with fmt-style formatting.
    static constexpr const char* SCHEDULED_DRIVE_ENDPOINT = "/api/patrol/scheduled-drive";
    static constexpr const char* GET_ROUTE_ENDPOINT = "/api/maps/routes/{}/{}";
    static constexpr const char* REPORT_STARTED_ENDPOINT = "/api/patrol/drives/{}/report-started";
    static constexpr const char* REPORT_FINISHED_ENDPOINT = "/api/patrol/drives/{}/report-finished";
    static constexpr const char* DRIVERS_ENDPOINT = "/api/patrol/drivers";
    static constexpr const char* DRIVER_SIGN_IN_ENDPOINT = "/api/patrol/driver-sign-in/{}";
    static constexpr const char* DRIVER_SIGN_OUT_ENDPOINT = "/api/patrol/driver-sign-out";
    static constexpr const char* ACTIVE_WORK_PERIOD_ENDPOINT = "/api/patrol/active-work-period";
    static constexpr const char* MAINTENANCE_MODE_ENDPOINT = "/api/patrol/maintenance-mode";

    // route_config: "route_module"; communication_config: "communication"
    // (backend host, port, user name, password, "timeouts" → "tcp_socket_ms");
    // database_config: "database". Every key is required (the YAML library's
    // error otherwise); pauses of 0 ms or less are refused naming the key.
    // Creates state_dir with its parents and loads the state file (a file
    // that cannot be used is logged, deleted and the module starts from
    // scratch), reports the state through on_state_changed and, with an
    // autostart driver, signs that driver in: a refused sign-in throws
    // "[RouteModule] Unable to sign-in autostart driver `{}`.".
    RouteModule(const YAML::Node& route_config, const YAML::Node& communication_config,
                const YAML::Node& database_config, const std::filesystem::path& state_dir,
                std::optional<int> autostart_driver_id,
                std::shared_ptr<CommunicationSegmentSkip> communication_segment_skip);
    // Stops the requests in flight, wakes and joins the life-cycle thread.
    ~RouteModule();
    RouteModule(const RouteModule&) = delete;
    RouteModule& operator=(const RouteModule&) = delete;

    // Reports the state through on_state_changed, then starts the life-cycle
    // thread. Called once.
    void start();

    std::unique_lock<std::recursive_mutex> lock() const;
    // The drive state, for a caller that holds lock().
    DriveData& drive_data();
    // The drive state's state, read under the lock; any thread.
    DriveDataState state() const;

    // ---- drivers and work periods ----
    // The drivers query; empty when it failed.
    std::optional<DriversResponse> fetch_drivers();
    // Stores the drivers list (no callback, no state-file write); Error when
    // the query failed.
    CommStatus fetch_and_store_drivers();
    ActiveWorkPeriodResponse fetch_active_work_period();
    // The life cycle's first step: the signed-in driver against the
    // backend's work period; a disagreement is resolved by signing out.
    CommStatus maybe_invalidate_driver();
    // Ok or Error; stores the backend's driver record.
    CommStatus driver_sign_in(std::int64_t driver_id);
    std::optional<Driver> send_driver_sign_in(std::int64_t driver_id);
    // Ok or Error; pauses a drive being driven and clears the driver. The
    // backend's answer applies to the sign-in current when the sign-out was
    // asked for; when a sign-in or sign-out completes during the exchange
    // (the same driver signing in again included), the answer changes nothing
    // here and the result is NoChange.
    CommStatus driver_sign_out();
    bool send_driver_sign_out();

    // ---- maintenance mode ----
    MaintenanceModeStatus fetch_maintenance_mode();
    // Enters Maintenance (pausing a drive being driven) or returns to the
    // state before it, as the backend says.
    CommStatus maybe_switch_maintenance_mode();

    // ---- scheduled drive ----
    // The backend's scheduled drive, validated; with fetch_route_plan its
    // route is fetched and required. Any failure (transport, status,
    // unreadable answer, rejected route, invalid drive) gives Error.
    ScheduledDriveResponse fetch_scheduled_drive(bool fetch_route_plan);
    // Stores the scheduled drive with its route (Fetched) or, when none is
    // scheduled, NoScheduledDrive; NoChange when nothing is scheduled and
    // nothing was held or fetched.
    CommStatus fetch_and_store_scheduled_drive();
    // Clears the held drive and its progress (under the lock).
    void reset_scheduled_drive();
    // Reports the start of the held drive and, when the backend accepts,
    // moves Fetched to Driving. Ok, BadRequest or Error.
    CommStatus start_drive();
    // Reports the finish of the held drive (Driving, Paused or Finished) and,
    // when the backend accepts, moves it to the finished drive and the state
    // to Fetching. Ok, BadRequest or Error.
    CommStatus finish_drive();
    // Driving to Paused (no backend call); Ok or BadRequest.
    CommStatus pause();
    // Paused to Driving (no backend call); Ok or BadRequest.
    CommStatus unpause();
    bool send_report_started(std::int64_t drive_id);
    bool send_report_finished(std::int64_t drive_id);

    // ---- route ----
    // The route of the backend, validated against the road network. Empty
    // when the request failed or the answer's status is not 200; throws when
    // the answer is a route that cannot be accepted (its reason logged with
    // the fetch's request identifier first). Uses no lock.
    std::optional<RouteData> fetch_route(const std::string& requested_route_id,
                                         const std::string& requested_route_version);

    // ---- the reported drive and the held drive against the backend ----
    // The drive that the records of the reading's tick belong to: the held
    // drive inside its district, else, for max_reporting_time_after_finish_s
    // after its end, the finished drive inside its district, else none.
    std::shared_ptr<const ScheduledDriveData> select_reported_drive(const GpsData& gps_data) const;
    // Ok when the backend withdrew or replaced the held drive (it becomes the
    // finished drive), NoChange otherwise; never Error.
    CommStatus maybe_invalidate_current_drive();

    // ---- state file ----
    // Writes the file; a failure is logged and the state in memory stays.
    void dump_persistent_state() const;
    // Reads the file into the drive state; called once by the constructor.
    void load_persistent_state();
    // Removes the final file.
    void delete_persistent_state() const;

    const std::filesystem::path& persistent_state_path() const { return persistent_state_path_; }

    // ---- progress along the route (route_module_progress.cpp) ----
    // The graph node's body: follows the car along the held drive's route
    // with the tick's decided street segment (in Driving only), then returns
    // a copy of the drive state stamped with the segment decision's tick and
    // the drive that the tick's records belong to. Holds the lock throughout;
    // one call at a time.
    DriveData operator()(const std::tuple<GpsData, SegmentData>& input);
    // The route segments right after the current position into which the car
    // may jump: consecutive segments whose lengths, each capped at
    // "max_nearby_future_street_segment_length_m", add up to at most
    // "max_subroute_skipped_length_m". ensure_error without a held drive
    // with its route.
    std::vector<RouteStreetSegment> nearby_future_segments() const;
    // The driver's skip of the current segment (Driving or Paused, otherwise
    // BadRequest): one skipped-segment record for the current position, the
    // position moves on by one; reaching or skipping the last position
    // finishes the drive. ensure_error without a held drive or a signed-in
    // driver, before anything changes.
    CommStatus skip_current_segment();

private:
    // One tick's step along the route (under the lock).
    void update_route_idx(const SegmentData& segm_data);
    // Queues one skipped-segment record per position in [first, last] of the
    // held drive for the signed-in driver; with no driver signed in, logs an
    // error and queues none.
    void enqueue_skipped_positions_(std::int64_t first, std::int64_t last, bool skipped_manually,
                                    const boost::uuids::uuid& request_id);

public:
    // Called with a copy of the drive state after each change, with the lock
    // held, on the thread that made it.
    on_state_changed_fn_t on_state_changed = [](DriveData) {};
    // Route text "{id}:{version}" and the driver's name when a drive starts.
    counter_param2_fn_t on_drive_started = [](const std::string&, const std::string&) {};
    // Route text, driver's name and the drive's duration in seconds when a drive finishes.
    summary_param2_fn_t on_drive_finished = [](const std::string&, const std::string&, double) {};

private:
    struct Answer {
        unsigned status = 0;
        std::string body;
    };

    // One exchange with the backend: its request and the wording of its log
    // lines, which name the exchange.
    struct Exchange {
        enum class Verb { Get, Post };  // a POST sends the empty object "{}"
        Verb verb = Verb::Get;
        std::string target;
        // A transport failure, logged by the call pattern; one "{}" for the error's text.
        const char* transport_failure = "";
        // The first sentence of the error line for a status the exchange does
        // not take, which goes on with the status code, the payload (POST) and
        // the response body.
        const char* unexpected_status = "";
        // "Cannot parse response body when {reading}: ..." and "Cannot read
        // response body when {reading}: ...".
        const char* reading = "";
        // A status the caller takes besides 200 (204, 409); 0 for none.
        unsigned also_taken = 0;
        // Without a line of its own, a body that is no JSON is logged as unreadable.
        bool parse_failure_line = true;
        // After a transport failure, sleep timeout_on_session_error_ before returning.
        bool pause_after_transport_failure = false;
    };

    boost::uuids::uuid new_request_id_();
    // Sends the exchange's request through the session. The answer when its
    // status is 200 or the one the exchange also takes; otherwise nothing,
    // logged: a transport failure by the call pattern, another status at
    // error level. A call after stop gives nothing either.
    std::optional<Answer> exchange_(const Exchange& exchange, const boost::uuids::uuid& request_id);
    // The answer's body parsed as foreign JSON and handed to read. False when
    // the body is no JSON or read throws; logged at error level with the
    // body's excerpt (and read's error).
    bool read_answer_(const Exchange& exchange, const Answer& answer, const boost::uuids::uuid& request_id,
                      const std::function<void(const nlohmann::json&)>& read);
    template <typename Call>
    std::optional<Answer> call_(Call&& call, const boost::uuids::uuid& request_id, const char* failure_format);

    std::optional<RouteData> fetch_route_checked_(const std::string& requested_route_id,
                                          const std::string& requested_route_version,
                                          const boost::uuids::uuid& request_id);
    // One drive report ("report-started", "report-finished") to target: true
    // when the backend accepts it (200), false when it refuses (409, logged)
    // or the exchange fails.
    bool send_report_(std::string target, const std::string& report, const char* unexpected_status);
    ScheduledDriveResponse read_scheduled_drive_(const Exchange& exchange, const Answer& answer, bool fetch_route_plan,
                                                 const boost::uuids::uuid& request_id, sys_time_ns fetch_time);

    void lifecycle_();
    CommStatus lifecycle_pass_(DriveDataState state);
    // The sign-out, applied only while driver_changes_ is still sign_in.
    CommStatus driver_sign_out_(std::uint64_t sign_in);
    // Sleeps for the pause or until the module stops.
    void sleep_(std::chrono::milliseconds pause);
    void notify_state_changed_();
    void write_state_file_() const;

    Logger logger_;
    Database db_;
    mutable std::recursive_mutex mutex_;
    std::chrono::milliseconds timeout_tcp_;
    std::shared_ptr<ReusableSyncHttpSession> http_session_;
    std::shared_ptr<CommunicationSegmentSkip> communication_segment_skip_;
    std::chrono::milliseconds timeout_on_session_error_;
    std::chrono::milliseconds timeout_on_loop_;
    std::atomic<std::chrono::steady_clock::time_point> last_driver_fetch_{};
    std::chrono::milliseconds driver_fetch_interval_;
    double max_subroute_skipped_length_m_;
    double max_nearby_future_street_segment_length_m_;
    std::chrono::seconds max_reporting_time_after_finish_;
    bool fetch_route_;
    boost::uuids::random_generator uuid_generator_;
    std::mutex uuid_mutex_;  // the generator is not safe for concurrent use
    std::filesystem::path persistent_state_path_;
    std::filesystem::path persistent_state_path_tmp_;
    double district_polygon_margin_m_;
    std::optional<int> autostart_driver_id_;
    std::atomic<bool> terminate_{false};
    std::mutex sleep_mutex_;
    std::condition_variable sleep_cv_;
    std::thread worker_;
    std::atomic<bool> worker_done_{false};
    std::string last_unknown_segment_warning_id_;
    DriveData drive_data_;
    // Completed sign-ins and sign-outs, under the lock: an exchange that
    // started before the latest one is older than the driver held now, even
    // when that is the same driver again.
    std::uint64_t driver_changes_ = 0;
};

}  // namespace car
