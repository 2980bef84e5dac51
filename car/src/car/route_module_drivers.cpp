// Route module: drivers, work periods, sign-in and sign-out, maintenance mode.
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "car/route_module.h"
#include "ensure.h"
#include "misc.h"

namespace car {

// ---- drivers ----------------------------------------------------------------

std::optional<DriversResponse> RouteModule::fetch_drivers() {
    // The result stays empty unless the whole body converts, so the caller needs only one check
    // for a failed exchange and an unreadable body.
    const auto id = new_request_id_();
    logger_.debug(id, "Fetching the list of drivers.");
    const Exchange exchange{.target = DRIVERS_ENDPOINT,
                            .transport_failure = "Boost error: Failed to get drivers: {}",
                            .unexpected_status = "Unexpected status code occurred when fetching drivers.",
                            .reading = "fetching drivers",
                            .parse_failure_line = false};
    const auto answer = exchange_(exchange, id);
    if (!answer) return std::nullopt;
    std::optional<DriversResponse> drivers;
    read_answer_(exchange, *answer, id, [&](const nlohmann::json& body) { drivers = body.get<DriversResponse>(); });
    return drivers;
}

// Drivers and shifts are replaced together under one lock, so a reader holding it does not see
// lists from two answers. Each list is a new const object: copies of drive_data_ taken earlier
// keep the old one. A failed fetch leaves the lists and last_driver_fetch_ alone.
CommStatus RouteModule::fetch_and_store_drivers() {
    auto response = fetch_drivers();
    if (!response) return CommStatus::Error;
    const auto l = lock();
    drive_data_.all_drivers = std::make_shared<const std::map<std::string, Driver>>(std::move(response->drivers));
    drive_data_.all_shifts = std::make_shared<const std::vector<nlohmann::json>>(std::move(response->shifts));
    last_driver_fetch_.store(std::chrono::steady_clock::now());
    return CommStatus::Ok;
}

// Keeps "nobody is signed in" (204, Inactive) apart from "could not find out" (Error).
// maybe_invalidate_driver signs the local driver out on the first, but must not do so on the
// second.
ActiveWorkPeriodResponse RouteModule::fetch_active_work_period() {
    const auto id = new_request_id_();
    logger_.debug(id, "Fetching the current driver.");
    const Exchange exchange{.target = ACTIVE_WORK_PERIOD_ENDPOINT,
                            .transport_failure = "Unexpected error occurred during fetching current driver: {}",
                            .unexpected_status = "Unexpected status code occurred during fetching current driver.",
                            .reading = "fetching current driver",
                            .also_taken = 204};
    const auto answer = exchange_(exchange, id);
    if (!answer) return {ActiveWorkPeriodStatus::Error, std::nullopt};
    if (answer->status == 204) {
        logger_.debug(id, "Backend reports no active driver.");
        return {ActiveWorkPeriodStatus::Inactive, std::nullopt};
    }
    std::optional<ActiveWorkPeriodData> data;
    read_answer_(exchange, *answer, id, [&](const nlohmann::json& body) {
        logger_.debug(id, "Driver fetched successfully.");
        ActiveWorkPeriodData period;
        period.driver = body.at("driver").get<Driver>();
        // A missing shift and a null one are treated alike: scheduled_shift keeps its default and
        // the driver is still accepted.
        if (body.contains("scheduled_shift") && !body.at("scheduled_shift").is_null()) {
            period.scheduled_shift = body.at("scheduled_shift");
        }
        // Handed over only once the whole period is read, so an exception halfway leaves data
        // empty and the result becomes Error.
        data = std::move(period);
    });
    if (!data) return {ActiveWorkPeriodStatus::Error, std::nullopt};
    return {ActiveWorkPeriodStatus::Active, std::move(data)};
}

// Brings the local driver and the backend's into line. When only one side has a driver, or the two
// ids differ, the driver is signed out on both sides; when they agree, only the shift is
// refreshed.
CommStatus RouteModule::maybe_invalidate_driver() {
    // The backend's answer tells of the driver signed in when it was asked: a
    // sign-in or sign-out that completes while the query is under way is newer
    // than the answer, which then changes nothing.
    std::optional<Driver> local;
    std::uint64_t sign_in = 0;
    {
        const auto l = lock();
        local = drive_data_.driver;
        // Counts sign-ins and sign-outs. Comparing the driver's id would miss someone who signed
        // out and in again: the id is the same, but the count has gone up by two.
        sign_in = driver_changes_;
    }
    const auto response = fetch_active_work_period();
    {
        const auto l = lock();
        // An Error is let through to the switch, so the caller learns of the failed query even
        // when the driver has changed as well.
        if (response.status != ActiveWorkPeriodStatus::Error && driver_changes_ != sign_in) {
            logger_.info("The driver changed while the work period was fetched; the answer is not applied.");
            return CommStatus::NoChange;
        }
    }
    switch (response.status) {
        case ActiveWorkPeriodStatus::Error:
            return CommStatus::Error;
        case ActiveWorkPeriodStatus::Inactive:
            if (local) {
                logger_.error("Backend reports no signed in driver, but we have `{}`, signing out.", local->id);
                // Passes on the count from before the query and not the present one, so a sign-in
                // that completes from here on also keeps the sign-out from being applied.
                return driver_sign_out_(sign_in);
            }
            return CommStatus::NoChange;
        case ActiveWorkPeriodStatus::Active: {
            ENSURE(response.data);
            const auto& backend_driver = response.data->driver;
            if (!local) {
                logger_.error("Backend reports signed in driver `{}` but we no driver, signing out backend.",
                              backend_driver.id);
                return driver_sign_out_(sign_in);
            }
            if (local->id != backend_driver.id) {
                logger_.error("Backend reports signed in driver `{}` but we have `{}`, signing out both.",
                              backend_driver.id, local->id);
                return driver_sign_out_(sign_in);
            }
            const auto l = lock();
            // The lock was released after the first check, so the count is compared again before
            // the shift is written; otherwise one driver's shift could end up beside another
            // driver.
            if (driver_changes_ != sign_in) return CommStatus::NoChange;
            drive_data_.scheduled_shift = response.data->scheduled_shift;
            return CommStatus::NoChange;
        }
    }
    throw std::runtime_error("[RouteModule] Invalid active work period status.");
}

// The backend decides: the local driver is replaced only after it has accepted the sign-in, and a
// failure keeps the present one. A driver who is already signed in does not block the request.
CommStatus RouteModule::driver_sign_in(std::int64_t driver_id) {
    const auto id = new_request_id_();
    logger_.info(id, "Driver sign-in requested.");
    {
        const auto l = lock();
        if (drive_data_.driver) {
            logger_.error(id, "Another driver already signed in `{}`, signing in `{}` anyway.", drive_data_.driver->id,
                          driver_id);
        }
    }
    auto driver = send_driver_sign_in(driver_id);
    if (!driver) return CommStatus::Error;
    const auto l = lock();
    drive_data_.driver = std::move(driver);
    // Raised under the same lock as the change of driver, so that a query or sign-out under way
    // sees that its picture is out of date.
    ++driver_changes_;
    dump_persistent_state();
    return CommStatus::Ok;
}

// Stores nothing itself. The driver is taken from the backend's answer and not made up from
// driver_id, so an answer without a readable driver counts as a failed sign-in.
std::optional<Driver> RouteModule::send_driver_sign_in(std::int64_t driver_id) {
    const auto id = new_request_id_();
    logger_.info(id, "Driver id `{}` is sending sign-in.", driver_id);
    const Exchange exchange{.verb = Exchange::Verb::Post,
                            .target = fmt::format(DRIVER_SIGN_IN_ENDPOINT, driver_id),
                            .transport_failure = "Unexpected error occurred during sending driver-sign-in: {}",
                            .unexpected_status = "Unexpected status code occurred during sending driver-sign-in.",
                            .reading = "signing in"};
    const auto answer = exchange_(exchange, id);
    if (!answer) return std::nullopt;
    std::optional<Driver> driver;
    read_answer_(exchange, *answer, id, [&](const nlohmann::json& body) {
        driver = body.at("driver").get<Driver>();
        logger_.info(id, "Driver sign-in successful.");
    });
    return driver;
}

// Reads the count before anything is sent, which ties the sign-out to the driver signed in at the
// time of the request.
CommStatus RouteModule::driver_sign_out() {
    std::uint64_t sign_in = 0;
    {
        const auto l = lock();
        sign_in = driver_changes_;
    }
    return driver_sign_out_(sign_in);
}

// sign_in is the value of driver_changes_ when the decision to sign out was made. The backend is
// told first, and if that fails nothing changes locally.
CommStatus RouteModule::driver_sign_out_(std::uint64_t sign_in) {
    const auto id = new_request_id_();
    logger_.info(id, "Driver sign-out requested.");
    if (!send_driver_sign_out()) return CommStatus::Error;
    // Done before the lock is taken, as it waits for the backend. Its result is not needed: when
    // it fails the old lists stay and the sign-out goes on.
    fetch_and_store_drivers();
    const auto l = lock();
    // A sign-in (or another sign-out) that completed during the exchange is
    // newer than this sign-out, which then leaves it in place, even when the
    // same driver signed in again.
    if (driver_changes_ != sign_in) {
        logger_.info(id, "The driver changed while signing out; the sign-out is not applied.");
        return CommStatus::NoChange;
    }
    // Pausing and clearing the driver happen under one lock, so no other holder of it sees the
    // drive running on without its driver in between. The check for Driving avoids the error that
    // pause logs in other states.
    if (drive_data_.state == DriveDataState::Driving) pause();
    drive_data_.driver.reset();
    ++driver_changes_;
    dump_persistent_state();
    return CommStatus::Ok;
}

bool RouteModule::send_driver_sign_out() {
    const auto id = new_request_id_();
    logger_.info(id, "Driver is sending sign-out.");
    const Exchange exchange{.verb = Exchange::Verb::Post,
                            .target = DRIVER_SIGN_OUT_ENDPOINT,
                            .transport_failure = "Unexpected error occurred during sending driver-sign-out: {}",
                            .unexpected_status = "Unexpected status code occurred during sending driver-sign-out."};
    if (!exchange_(exchange, id)) return false;
    logger_.info(id, "Driver sign-out successful.");
    return true;
}

// ---- maintenance mode -------------------------------------------------------

MaintenanceModeStatus RouteModule::fetch_maintenance_mode() {
    const auto id = new_request_id_();
    logger_.debug(id, "Fetching the maintenance mode.");
    const Exchange exchange{.target = MAINTENANCE_MODE_ENDPOINT,
                            .transport_failure = "Unexpected error occurred during fetching maintenance mode: {}",
                            .unexpected_status = "Unexpected status code occurred during fetching maintenance mode.",
                            .reading = "fetching maintenance mode"};
    const auto answer = exchange_(exchange, id);
    if (!answer) return MaintenanceModeStatus::Error;
    // Starts as Error and is set only by a readable answer, so a failed read is not taken for
    // "maintenance is off".
    auto status = MaintenanceModeStatus::Error;
    read_answer_(exchange, *answer, id, [&](const nlohmann::json& body) {
        // The whole body has to be a bare JSON true or false; a number, a string or an object is
        // rejected.
        if (!body.is_boolean()) throw std::runtime_error("not a boolean");
        logger_.debug(id, "Maintenance mode fetched successfully.");
        status = body.get<bool>() ? MaintenanceModeStatus::Active : MaintenanceModeStatus::Inactive;
    });
    return status;
}

// Maintenance is laid over the normal state: entering saves the state and leaving puts it back. An
// Error changes nothing, so an unreachable backend neither starts nor ends maintenance.
CommStatus RouteModule::maybe_switch_maintenance_mode() {
    const auto status = fetch_maintenance_mode();
    if (status == MaintenanceModeStatus::Error) return CommStatus::Error;
    const auto l = lock();
    if (status == MaintenanceModeStatus::Active) {
        if (drive_data_.state == DriveDataState::Maintenance) return CommStatus::NoChange;
        // Has to come before the state is saved. A drive in Driving becomes Paused, Paused is
        // saved, and the end of maintenance brings back Paused: the drive goes on only after an
        // unpause.
        if (drive_data_.state == DriveDataState::Driving) pause();
        logger_.info("Activating maintenance mode.");
        // A state saved earlier must have been used up by now, or it would be overwritten. The
        // branch for leaving clears it for that reason.
        ENSURE(!drive_data_.state_before_maintenance);
        drive_data_.state_before_maintenance = drive_data_.state;
        drive_data_.state = DriveDataState::Maintenance;
        notify_state_changed_();
        dump_persistent_state();
        return CommStatus::Ok;
    }
    if (status == MaintenanceModeStatus::Inactive) {
        if (drive_data_.state != DriveDataState::Maintenance) return CommStatus::NoChange;
        logger_.info("Deactivating maintenance mode.");
        ENSURE(drive_data_.state_before_maintenance);
        drive_data_.state = *drive_data_.state_before_maintenance;
        drive_data_.state_before_maintenance.reset();
        notify_state_changed_();
        dump_persistent_state();
        return CommStatus::Ok;
    }
    throw std::runtime_error("[RouteModule] Invalid maintenance mode status.");
}

}  // namespace car
