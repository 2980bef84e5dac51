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
    const auto id = new_request_id_();
    logger_.debug(id, "Fetching the list of drivers.");
    const auto answer = get_(DRIVERS_ENDPOINT, id, "Boost error: Failed to get drivers: {}");
    if (!answer) return std::nullopt;
    if (answer->status != 200) {
        logger_.error(id, "Unexpected status code occurred when fetching drivers. Status code `{}`. Response: `{}`.",
                      answer->status, log_excerpt(answer->body));
        return std::nullopt;
    }
    try {
        return parse_foreign_json(answer->body).get<DriversResponse>();
    } catch (const std::exception& e) {
        logger_.error(id, "Cannot read response body when fetching drivers: `{}`. What = {}", log_excerpt(answer->body),
                      log_excerpt(e.what()));
        return std::nullopt;
    }
}

CommStatus RouteModule::fetch_and_store_drivers() {
    auto response = fetch_drivers();
    if (!response) return CommStatus::Error;
    const auto l = lock();
    drive_data_.all_drivers = std::make_shared<const std::map<std::string, Driver>>(std::move(response->drivers));
    drive_data_.all_shifts = std::make_shared<const std::vector<nlohmann::json>>(std::move(response->shifts));
    last_driver_fetch_.store(std::chrono::steady_clock::now());
    return CommStatus::Ok;
}

ActiveWorkPeriodResponse RouteModule::fetch_active_work_period() {
    const auto id = new_request_id_();
    logger_.debug(id, "Fetching the current driver.");
    const auto answer =
        get_(ACTIVE_WORK_PERIOD_ENDPOINT, id, "Unexpected error occurred during fetching current driver: {}");
    if (!answer) return {ActiveWorkPeriodStatus::Error, std::nullopt};
    if (answer->status == 204) {
        logger_.debug(id, "Backend reports no active driver.");
        return {ActiveWorkPeriodStatus::Inactive, std::nullopt};
    }
    if (answer->status != 200) {
        logger_.error(id,
                      "Unexpected status code occurred during fetching current driver. Status code `{}`. Response: "
                      "`{}`.",
                      answer->status, log_excerpt(answer->body));
        return {ActiveWorkPeriodStatus::Error, std::nullopt};
    }
    nlohmann::json body;
    try {
        body = parse_foreign_json(answer->body);
    } catch (const nlohmann::json::exception&) {
        logger_.error(id, "Cannot parse response body when fetching current driver: `{}`.", log_excerpt(answer->body));
        return {ActiveWorkPeriodStatus::Error, std::nullopt};
    }
    logger_.debug(id, "Driver fetched successfully.");
    try {
        ActiveWorkPeriodData data;
        data.driver = body.at("driver").get<Driver>();
        if (body.contains("scheduled_shift") && !body.at("scheduled_shift").is_null()) {
            data.scheduled_shift = body.at("scheduled_shift");
        }
        return {ActiveWorkPeriodStatus::Active, std::move(data)};
    } catch (const std::exception& e) {
        logger_.error(id, "Cannot read response body when fetching current driver: `{}`. What = {}",
                      log_excerpt(answer->body), log_excerpt(e.what()));
        return {ActiveWorkPeriodStatus::Error, std::nullopt};
    }
}

CommStatus RouteModule::maybe_invalidate_driver() {
    // The backend's answer tells of the driver signed in when it was asked: a
    // sign-in or sign-out that completes while the query is under way is newer
    // than the answer, which then changes nothing.
    std::optional<Driver> local;
    {
        const auto l = lock();
        local = drive_data_.driver;
    }
    const auto response = fetch_active_work_period();
    {
        const auto l = lock();
        if (response.status != ActiveWorkPeriodStatus::Error && drive_data_.driver != local) {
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
                return driver_sign_out();
            }
            return CommStatus::NoChange;
        case ActiveWorkPeriodStatus::Active: {
            ENSURE(response.data);
            const auto& backend_driver = response.data->driver;
            if (!local) {
                logger_.error("Backend reports signed in driver `{}` but we no driver, signing out backend.",
                              backend_driver.id);
                return driver_sign_out();
            }
            if (local->id != backend_driver.id) {
                logger_.error("Backend reports signed in driver `{}` but we have `{}`, signing out both.",
                              backend_driver.id, local->id);
                return driver_sign_out();
            }
            const auto l = lock();
            if (drive_data_.driver != local) return CommStatus::NoChange;
            drive_data_.scheduled_shift = response.data->scheduled_shift;
            return CommStatus::NoChange;
        }
    }
    throw std::runtime_error("[RouteModule] Invalid active work period status.");
}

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
    dump_persistent_state();
    return CommStatus::Ok;
}

std::optional<Driver> RouteModule::send_driver_sign_in(std::int64_t driver_id) {
    const auto id = new_request_id_();
    logger_.info(id, "Driver id `{}` is sending sign-in.", driver_id);
    const auto answer = post_(fmt::format(DRIVER_SIGN_IN_ENDPOINT, driver_id), id,
                              "Unexpected error occurred during sending driver-sign-in: {}");
    if (!answer) return std::nullopt;
    if (answer->status != 200) {
        logger_.error(id,
                      "Unexpected status code occurred during sending driver-sign-in. Status code `{}`. Payload: `{}`. "
                      "Response: `{}`.",
                      answer->status, "{}", log_excerpt(answer->body));
        return std::nullopt;
    }
    nlohmann::json body;
    try {
        body = parse_foreign_json(answer->body);
    } catch (const nlohmann::json::exception&) {
        logger_.error(id, "Cannot parse response body when signing in: `{}`.", log_excerpt(answer->body));
        return std::nullopt;
    }
    try {
        auto driver = body.at("driver").get<Driver>();
        logger_.info(id, "Driver sign-in successful.");
        return driver;
    } catch (const std::exception& e) {
        logger_.error(id, "Cannot read response body when signing in: `{}`. What = {}", log_excerpt(answer->body),
                      log_excerpt(e.what()));
        return std::nullopt;
    }
}

CommStatus RouteModule::driver_sign_out() {
    const auto id = new_request_id_();
    logger_.info(id, "Driver sign-out requested.");
    if (!send_driver_sign_out()) return CommStatus::Error;
    fetch_and_store_drivers();
    const auto l = lock();
    if (drive_data_.state == DriveDataState::Driving) pause();
    drive_data_.driver.reset();
    dump_persistent_state();
    return CommStatus::Ok;
}

bool RouteModule::send_driver_sign_out() {
    const auto id = new_request_id_();
    logger_.info(id, "Driver is sending sign-out.");
    const auto answer =
        post_(DRIVER_SIGN_OUT_ENDPOINT, id, "Unexpected error occurred during sending driver-sign-out: {}");
    if (!answer) return false;
    if (answer->status != 200) {
        logger_.error(id,
                      "Unexpected status code occurred during sending driver-sign-out. Status code `{}`. Payload: "
                      "`{}`. Response: `{}`.",
                      answer->status, "{}", log_excerpt(answer->body));
        return false;
    }
    logger_.info(id, "Driver sign-out successful.");
    return true;
}

// ---- maintenance mode -------------------------------------------------------

MaintenanceModeStatus RouteModule::fetch_maintenance_mode() {
    const auto id = new_request_id_();
    logger_.debug(id, "Fetching the maintenance mode.");
    const auto answer =
        get_(MAINTENANCE_MODE_ENDPOINT, id, "Unexpected error occurred during fetching maintenance mode: {}");
    if (!answer) return MaintenanceModeStatus::Error;
    if (answer->status != 200) {
        logger_.error(id,
                      "Unexpected status code occurred during fetching maintenance mode. Status code `{}`. Response: "
                      "`{}`.",
                      answer->status, log_excerpt(answer->body));
        return MaintenanceModeStatus::Error;
    }
    nlohmann::json body;
    try {
        body = parse_foreign_json(answer->body);
    } catch (const nlohmann::json::exception&) {
        logger_.error(id, "Cannot parse response body when fetching maintenance mode: `{}`.",
                      log_excerpt(answer->body));
        return MaintenanceModeStatus::Error;
    }
    if (!body.is_boolean()) {
        logger_.error(id, "Cannot read response body when fetching maintenance mode: `{}`. What = not a boolean",
                      log_excerpt(answer->body));
        return MaintenanceModeStatus::Error;
    }
    logger_.debug(id, "Maintenance mode fetched successfully.");
    return body.get<bool>() ? MaintenanceModeStatus::Active : MaintenanceModeStatus::Inactive;
}

CommStatus RouteModule::maybe_switch_maintenance_mode() {
    const auto status = fetch_maintenance_mode();
    if (status == MaintenanceModeStatus::Error) return CommStatus::Error;
    const auto l = lock();
    if (status == MaintenanceModeStatus::Active) {
        if (drive_data_.state == DriveDataState::Maintenance) return CommStatus::NoChange;
        if (drive_data_.state == DriveDataState::Driving) pause();
        logger_.info("Activating maintenance mode.");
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
