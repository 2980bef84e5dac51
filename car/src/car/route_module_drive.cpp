// Route module: the scheduled drive, its start and pause, and the check of the
// held drive against the backend.
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "car/gps_base.h"
#include "car/route_module.h"
#include "ensure.h"
#include "geo_types.h"
#include "misc.h"

namespace car {
namespace {

// Built from the requested id and version, not from route_data, so it also works for a drive
// without its route plan: id 12 in version 3 gives "12:3". start_drive and finish_drive pass this
// text to their hooks, so both ends of one drive carry the same route text.
std::string route_module_route_text(const ScheduledDriveData& drive) {
    return fmt::format("{}:{}", drive.requested_route_id, drive.requested_route_version);
}

// A sign-out can complete while a start or finish is being reported, so the driver may be gone
// when the change is applied; "N/A" then takes the place of the name.
std::string route_module_driver_name(const DriveData& drive_data) {
    return drive_data.driver ? drive_data.driver->name : std::string("N/A");
}

// The states from which a drive may be finished.
bool route_module_finishable_state(DriveDataState state) {
    // Finished belongs here because update_route_idx sets it when the last segment is left,
    // without sending report-finished. The drive still needs finish_drive to be reported and
    // cleared.
    return state == DriveDataState::Driving || state == DriveDataState::Paused || state == DriveDataState::Finished;
}

}  // namespace

// Does not touch drive_data_; the callers apply the result under the lock. With
// fetch_route_plan=false the result has no route_data, which is enough to compare drives but not
// to store one. A switched-off fetch_route_ counts as Error and not as NoScheduledDrive, since the
// latter makes the callers drop the held drive.
ScheduledDriveResponse RouteModule::fetch_scheduled_drive(bool fetch_route_plan) {
    if (!fetch_route_) {
        logger_.warning("Will not fetch scheduled drive because `fetch_route_=false`");
        return {ScheduledDriveStatus::Error, std::nullopt};
    }
    const auto id = new_request_id_();
    logger_.debug(id, "Fetching a new scheduled drive");
    // Taken before the request goes out, so validate_drive gets the moment of asking, however long
    // the answer and the route fetch take.
    const sys_time_ns fetch_time = std::chrono::system_clock::now();
    // 204 is also taken so that it comes back as an answer and can be told from a failure below:
    // "no drive" clears the held drive, a failure leaves it alone.
    const Exchange exchange{.target = SCHEDULED_DRIVE_ENDPOINT,
                            .transport_failure = "Boost error: Failed to get current drive: {}",
                            .unexpected_status = "Unexpected status code occurred when fetching scheduled drive.",
                            .reading = "fetching scheduled drive",
                            .also_taken = 204,
                            .parse_failure_line = false,
                            .pause_after_transport_failure = true};
    const auto answer = exchange_(exchange, id);
    if (!answer) return {ScheduledDriveStatus::Error, std::nullopt};
    if (answer->status == 204) {
        logger_.debug(id, "No scheduled drive.");
        return {ScheduledDriveStatus::NoScheduledDrive, std::nullopt};
    }
    return read_scheduled_drive_(exchange, *answer, fetch_route_plan, id, fetch_time);
}

// Gives either a complete drive or Error: a rejected route or a failed validation yields no partly
// filled drive. A drive outside its time window, or with a drive type its route does not allow, is
// only logged and still returned.
ScheduledDriveResponse RouteModule::read_scheduled_drive_(const Exchange& exchange, const Answer& answer,
                                                          bool fetch_route_plan, const boost::uuids::uuid& request_id,
                                                          sys_time_ns fetch_time) {
    const ScheduledDriveResponse failed{ScheduledDriveStatus::Error, std::nullopt};
    ScheduledDriveData drive;
    // Leaving the reader early is an ordinary return, which does not mark the read as failed. This
    // flag carries the missing route out to the check after the read.
    bool route_failed = false;
    const bool read = read_answer_(exchange, answer, request_id, [&](const nlohmann::json& j) {
        drive.x_request_id = request_id;
        j.at("id").get_to(drive.drive_id);
        j.at("route_id").get_to(drive.requested_route_id);
        j.at("route_version").get_to(drive.requested_route_version);
        if (fetch_route_plan) {
            std::optional<RouteData> route;
            try {
                // The route is fetched in the middle of the reading because its id and version
                // come from this same body. An exception is treated like an empty result, so both
                // end in route_failed.
                route = fetch_route(drive.requested_route_id, drive.requested_route_version);
            } catch (const std::exception&) {
                // fetch_route has logged why the route was rejected.
            }
            if (!route) {
                logger_.error(request_id, "Failed to fetch route data: {}:{}", drive.requested_route_id,
                              drive.requested_route_version);
                route_failed = true;
                return;
            }
            drive.route_data = std::move(route);
        }
        j.at("billing_type").get_to(drive.billing_type);
        j.at("start_index").get_to(drive.start_idx);
        j.at("end_index").get_to(drive.end_idx);
        // get_ref throws when the value is not an array, so a lone string is rejected instead of
        // being looped over as a single element.
        for (const auto& type : j.at("drive_type").get_ref<const nlohmann::json::array_t&>()) {
            drive.drive_types.insert(type.get<DriveType>());
        }
        drive.start_after = read_iso_time(j.at("start_after").get<std::string>());
        drive.finish_before = read_iso_time(j.at("finish_before").get<std::string>());
    });
    if (!read || route_failed) return failed;
    if (!drive.validate_drive(fetch_time)) {
        logger_.critical(request_id, "Drive validation failed.");
        return failed;
    }
    // Not a failure, as a drive may be held ahead of its start. start_drive checks the window
    // again and refuses the start while it does not fit.
    if (!drive.is_drive_startable()) {
        logger_.info(request_id, "drive_id={} starts in the future or finishes in the past: start_after={}; finish_before={}",
                     drive.drive_id, to_iso(drive.start_after), to_iso(drive.finish_before));
    }
    if (drive.route_data) {
        for (const auto type : drive.drive_types) {
            if (!drive.route_data->allowed_drive_types.contains(type)) {
                logger_.warning(request_id, "drive_id={} on route_id={} is driving drive type {} which is not allowed",
                                drive.drive_id, drive.route_data->route_id, to_string(type));
            }
        }
    }
    return {ScheduledDriveStatus::ScheduledDrive, std::move(drive)};
}

// Fetches without the lock, then replaces the held drive in one locked step. An Error leaves
// drive_data_ as it was; a fetched drive sets the state to Fetched, the only one start_drive
// accepts.
CommStatus RouteModule::fetch_and_store_scheduled_drive() {
    auto response = fetch_scheduled_drive(true);
    switch (response.status) {
        case ScheduledDriveStatus::Error:
            logger_.error("Unable to fetch a new drive, backend or connection error occurred.");
            return CommStatus::Error;
        case ScheduledDriveStatus::NoScheduledDrive: {
            logger_.debug("Unable to fetch a new drive, no drive scheduled.");
            const auto l = lock();
            // Nothing new: the life cycle pauses instead of asking again at once.
            if (drive_data_.state == DriveDataState::NoScheduledDrive && !drive_data_.scheduled_drive) {
                return CommStatus::NoChange;
            }
            // Reached, for example, from Fetching after finish_drive: the first empty answer
            // settles the state and gives Ok, and the next one finds nothing to change and gives
            // NoChange.
            drive_data_.state = DriveDataState::NoScheduledDrive;
            reset_scheduled_drive();
            notify_state_changed_();
            dump_persistent_state();
            return CommStatus::Ok;
        }
        case ScheduledDriveStatus::ScheduledDrive: {
            ENSURE(response.drive_data);
            const auto l = lock();
            drive_data_.state = DriveDataState::Fetched;
            // Has to come before the new drive is stored, as it clears scheduled_drive too.
            // Without it the old current_idx would point into the new drive's route.
            reset_scheduled_drive();
            drive_data_.scheduled_drive = std::make_shared<const ScheduledDriveData>(std::move(*response.drive_data));
            notify_state_changed_();
            dump_persistent_state();
            const auto& drive = *drive_data_.scheduled_drive;
            // Holds because the fetch above asked for the route plan, and read_scheduled_drive_
            // answers Error when the route is missing.
            ENSURE(drive.route_data);
            logger_.info(drive.x_request_id, "Fetched drive_id=`{}`; route_id=`{}:{}`", drive.drive_id,
                         drive.route_data->route_id, drive.route_data->route_version);
            return CommStatus::Ok;
        }
    }
    throw std::runtime_error("[RouteModule] Invalid scheduled drive status.");
}

// Clears the held drive and its progress, but not the state, the driver or finished_drive. The
// callers set the state themselves, and those that want the drive reported afterwards copy it to
// finished_drive first. They already hold the lock, so lock() must let one thread take it again.
void RouteModule::reset_scheduled_drive() {
    const auto l = lock();
    drive_data_.scheduled_drive.reset();
    drive_data_.current_idx.reset();
    drive_data_.route_progress = 0.f;
    drive_data_.current_segment_direction_forward = true;
    drive_data_.drive_started_at.reset();
}

// Works in three steps: copy the data under the lock, report the start without it, then lock again
// and apply the start if the drive is still the same. Holding the lock during the exchange would
// stall the graph node, which needs it for each input, until the backend answers.
CommStatus RouteModule::start_drive() {
    const auto id = new_request_id_();
    logger_.info(id, "Drive start requested.");
    DriveData snapshot;
    {
        const auto l = lock();
        snapshot = drive_data_;
    }
    if (snapshot.state != DriveDataState::Fetched) {
        logger_.error(id, "Cannot start drive when state `{}` != Fetched.", to_string(snapshot.state));
        return CommStatus::BadRequest;
    }
    ENSURE(snapshot.scheduled_drive);
    // Stays valid even if drive_data_ is given another drive meanwhile, because the snapshot's
    // shared_ptr keeps this one alive.
    const auto& drive = *snapshot.scheduled_drive;
    if (!snapshot.driver) {
        logger_.warning(id, "Attempt to start drive {} without a signed in driver.", drive.drive_id);
        return CommStatus::BadRequest;
    }
    if (!drive.is_drive_startable()) {
        const auto now = to_iso(std::chrono::system_clock::now());
        logger_.warning(id,
                        "Cannot start past or future drive: drive_id={}; start_after={} > now={} or finish_before={} "
                        "< now={}",
                        drive.drive_id, to_iso(drive.start_after), now, to_iso(drive.finish_before), now);
        return CommStatus::BadRequest;
    }
    // The report goes out before the local change: when it fails, or the backend answers 409, the
    // state is still Fetched and the start can be requested again.
    if (!send_report_started(drive.drive_id)) return CommStatus::Error;
    const auto l = lock();
    // Only the start itself is applied: what changed meanwhile (a sign-in,
    // maintenance, a replaced drive) stays as it is now.
    if (drive_data_.state != DriveDataState::Fetched || drive_data_.scheduled_drive != snapshot.scheduled_drive) {
        logger_.error(id, "Drive drive_id={} changed while its start was reported (state `{}`); not started.",
                      drive.drive_id, to_string(drive_data_.state));
        return CommStatus::Error;
    }
    drive_data_.state = DriveDataState::Driving;
    drive_data_.drive_started_at = std::chrono::system_clock::now();
    on_drive_started(route_module_route_text(drive), route_module_driver_name(drive_data_));
    notify_state_changed_();
    dump_persistent_state();
    return CommStatus::Ok;
}

// A local change with no report to the backend, allowed from Driving only, so a second pause gives
// BadRequest. driver_sign_out_ and maybe_switch_maintenance_mode call it with the lock already
// held and check for Driving first.
CommStatus RouteModule::pause() {
    const auto l = lock();
    const auto id = new_request_id_();
    logger_.info(id, "Drive pause requested.");
    if (drive_data_.state != DriveDataState::Driving) {
        logger_.error(id, "Cannot pause drive when state `{}` != Driving", to_string(drive_data_.state));
        return CommStatus::BadRequest;
    }
    drive_data_.state = DriveDataState::Paused;
    notify_state_changed_();
    dump_persistent_state();
    return CommStatus::Ok;
}

// Unlike start_drive it asks for no driver, so a drive paused by a sign-out can go on without one;
// enqueue_skipped_positions_ has to allow for that.
CommStatus RouteModule::unpause() {
    const auto l = lock();
    const auto id = new_request_id_();
    logger_.info(id, "Drive unpause requested.");
    if (drive_data_.state != DriveDataState::Paused) {
        logger_.error(id, "Cannot unpause drive when state `{}` != Paused", to_string(drive_data_.state));
        return CommStatus::BadRequest;
    }
    drive_data_.state = DriveDataState::Driving;
    notify_state_changed_();
    dump_persistent_state();
    return CommStatus::Ok;
}

// Follows the same three steps as start_drive, but accepts a state that moved between Driving,
// Paused and Finished during the report. Success leaves the state at Fetching with no held drive.
CommStatus RouteModule::finish_drive() {
    const auto id = new_request_id_();
    logger_.info(id, "Drive finish requested.");
    DriveData snapshot;
    {
        const auto l = lock();
        snapshot = drive_data_;
    }
    if (!route_module_finishable_state(snapshot.state)) {
        logger_.error("Cannot finish drive when state `{}` != [Driving, Paused, Finished].", to_string(snapshot.state));
        return CommStatus::BadRequest;
    }
    ENSURE(snapshot.scheduled_drive);
    const auto& drive = *snapshot.scheduled_drive;
    if (!send_report_finished(drive.drive_id)) return CommStatus::Error;
    const auto l = lock();
    // Only the finish itself is applied, and only to the drive that was
    // reported while it may still be finished: a sign-in, a pause or the end
    // of the route meanwhile stays, maintenance or a replaced drive is not undone.
    if (!route_module_finishable_state(drive_data_.state) || drive_data_.scheduled_drive != snapshot.scheduled_drive) {
        logger_.error(id, "Drive drive_id={} changed while its finish was reported (state `{}`); not finished.",
                      drive.drive_id, to_string(drive_data_.state));
        return CommStatus::Error;
    }
    drive_data_.state = DriveDataState::Fetching;
    // Must be copied before the reset below clears scheduled_drive. select_reported_drive goes on
    // reporting this drive for a limited time, counted from drive_finished_at.
    drive_data_.finished_drive = drive_data_.scheduled_drive;
    drive_data_.drive_finished_at = std::chrono::system_clock::now();
    ENSURE(drive_data_.drive_started_at);
    // Wall-clock time with pauses included, as pause and unpause leave drive_started_at alone:
    // started at 10:00, paused for ten minutes and finished at 11:00 gives 3600 s.
    const double duration_s =
        std::chrono::duration<double>(*drive_data_.drive_finished_at - *drive_data_.drive_started_at).count();
    on_drive_finished(route_module_route_text(drive), route_module_driver_name(drive_data_), duration_s);
    // Comes after the duration is worked out, since it also clears drive_started_at.
    reset_scheduled_drive();
    notify_state_changed_();
    dump_persistent_state();
    return CommStatus::Ok;
}

bool RouteModule::send_report_finished(std::int64_t drive_id) {
    return send_report_(fmt::format(REPORT_FINISHED_ENDPOINT, drive_id), "report-finished",
                        "Unexpected status code occurred during sending report-finished.");
}

bool RouteModule::send_report_started(std::int64_t drive_id) {
    return send_report_(fmt::format(REPORT_STARTED_ENDPOINT, drive_id), "report-started",
                        "Unexpected status code occurred when sending report-started.");
}

// Shared by both reports. True means the backend accepted the report; a failed exchange and a 409
// both give false, and the callers then leave the drive as it is.
bool RouteModule::send_report_(std::string target, const std::string& report, const char* unexpected_status) {
    const auto id = new_request_id_();
    logger_.info(id, "Trying to send {}", report);
    // The doubled braces come out as a plain {} that is left for the error text: "report-started"
    // gives "Unexpected error occurred during sending report-started: {}". The string is a named
    // local because the exchange keeps only a pointer to its characters.
    const auto transport_failure = fmt::format("Unexpected error occurred during sending {}: {{}}", report);
    const Exchange exchange{.verb = Exchange::Verb::Post,
                            .target = std::move(target),
                            .transport_failure = transport_failure.c_str(),
                            .unexpected_status = unexpected_status,
                            .also_taken = 409};
    const auto answer = exchange_(exchange, id);
    if (!answer) return false;
    // "Report-started", "Report-finished" at the start of a line.
    auto title = report;
    // toupper is undefined for negative values, which a plain char can have, hence the cast. The
    // report name must not be empty; both callers pass a literal.
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    if (answer->status == 409) {
        logger_.error(id, "{}: inconsistent drive compared to backend.", title);
        return false;
    }
    logger_.info(id, "{} successful.", title);
    return true;
}

// ---- the reported drive ------------------------------------------------------

namespace {

// Whether the position lies in the drive's district (within the margin); a
// drive without a district, or with an empty one, contains every position.
bool route_module_in_district(const ScheduledDriveData& drive, const GpsPosition& position, double margin_m) {
    if (!drive.route_data || !drive.route_data->boundaries || drive.route_data->boundaries->empty()) return true;
    return in_polygon(position, *drive.route_data->boundaries, margin_m);
}

}  // namespace

// Picks the drive that a GPS position is attributed to, or null for none. During a drive the held
// one comes first if the position is in its district. Otherwise a recently finished drive is
// tried, then the held one.
std::shared_ptr<const ScheduledDriveData> RouteModule::select_reported_drive(const GpsData& gps_data) const {
    if (!gps_data.position) return nullptr;
    const auto& position = *gps_data.position;
    const auto l = lock();
    const auto& held = drive_data_.scheduled_drive;
    switch (drive_data_.state) {
        case DriveDataState::FetchingDrivers:
        case DriveDataState::Maintenance:
            return nullptr;
        case DriveDataState::Driving:
        case DriveDataState::Paused:
        case DriveDataState::Finished:
            ENSURE(drive_data_.scheduled_drive);
            // Outside the held drive's district the position may still belong to the drive
            // finished just before, so control falls through to that check.
            if (route_module_in_district(*held, position, district_polygon_margin_m_)) return held;
            [[fallthrough]];
        case DriveDataState::NoScheduledDrive:
        case DriveDataState::Fetching:
        case DriveDataState::Fetched: {
            if (const auto& finished = drive_data_.finished_drive) {
                ENSURE(drive_data_.drive_finished_at);
                const auto time_from_finish = gps_data.tick.sys_time - *drive_data_.drive_finished_at;
                // The limit itself is excluded: with a limit of 60 s, a tick 59 s after the finish
                // still gets the finished drive and one at 60 s does not. Until then a newly
                // fetched drive waits behind it wherever the position is in the finished drive's
                // district.
                if (time_from_finish < max_reporting_time_after_finish_ &&
                    route_module_in_district(*finished, position, district_polygon_margin_m_)) {
                    return finished;
                }
            }
            if (held && route_module_in_district(*held, position, district_polygon_margin_m_)) return held;
            return nullptr;
        }
        default:
            throw std::runtime_error("[RouteModule] Invalid state.");
    }
}

// Compares the held drive with the backend's, without fetching the route plan. A difference
// retires the held drive and sets the state to Fetching, as this answer has no route;
// fetch_and_store_scheduled_drive gets the drive again together with its route.
CommStatus RouteModule::maybe_invalidate_current_drive() {
    auto response = fetch_scheduled_drive(false);
    switch (response.status) {
        case ScheduledDriveStatus::NoScheduledDrive: {
            ENSURE(!response.drive_data);
            const auto l = lock();
            if (!drive_data_.scheduled_drive) return CommStatus::NoChange;
            const auto& held = *drive_data_.scheduled_drive;
            logger_.info("Backend has no scheduled drive, removing the current drive (drive_id={}; route=`{}:{}`).",
                         held.drive_id, held.requested_route_id, held.requested_route_version);
            drive_data_.state = DriveDataState::NoScheduledDrive;
            // The dropped drive is treated like a finished one, so positions from the time just
            // after it can still be attributed to it.
            drive_data_.finished_drive = drive_data_.scheduled_drive;
            drive_data_.drive_finished_at = std::chrono::system_clock::now();
            reset_scheduled_drive();
            notify_state_changed_();
            dump_persistent_state();
            return CommStatus::Ok;
        }
        case ScheduledDriveStatus::ScheduledDrive: {
            ENSURE(response.drive_data);
            const auto& fetched = *response.drive_data;
            const auto l = lock();
            const auto& held = drive_data_.scheduled_drive;
            if (held && *held == fetched) return CommStatus::NoChange;
            // "Updated" means the same drive_id with other contents, "New" another id or no held
            // drive. Logged before the reset, because held refers to the pointer which the reset
            // clears.
            logger_.info(fetched.x_request_id, "{} drive (drive_id={}; route_id=`{}:{}`) fetched from backend.",
                         held && held->drive_id == fetched.drive_id ? "Updated" : "New", fetched.drive_id,
                         fetched.requested_route_id, fetched.requested_route_version);
            drive_data_.state = DriveDataState::Fetching;
            if (held) {
                logger_.info(fetched.x_request_id, "Replacing the current drive (drive_id={}; route_id=`{}:{}`).",
                             held->drive_id, held->requested_route_id, held->requested_route_version);
                drive_data_.finished_drive = held;
                drive_data_.drive_finished_at = std::chrono::system_clock::now();
                reset_scheduled_drive();
            }
            notify_state_changed_();
            dump_persistent_state();
            return CommStatus::Ok;
        }
        case ScheduledDriveStatus::Error:
            // A failed query says nothing about the held drive, so it stays in place.
            return CommStatus::NoChange;
    }
    throw std::runtime_error("[RouteModule] Invalid scheduled drive status.");
}

}  // namespace car
