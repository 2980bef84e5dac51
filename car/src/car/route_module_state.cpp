// Route module: the state file "route_module_state.json".
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "car/route_module.h"
#include "misc.h"

namespace car {
void RouteModule::write_state_file_() const {
    const std::string text = nlohmann::json(drive_data_).dump() + "\n";
    // The file is readable and writable by its owner only, also when it
    // existed before.
    replace_file(persistent_state_path_, text, persistent_state_path_tmp_,
                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void RouteModule::dump_persistent_state() const {
    const auto l = lock();
    try {
        write_state_file_();
    } catch (const std::exception& e) {
        // The state in memory stays; the next change writes the file again.
        logger_.error("Cannot write persistent state `{}`. What = {}", persistent_state_path_.string(), e.what());
    }
}

void RouteModule::load_persistent_state() {
    const auto l = lock();
    std::error_code ec;
    if (!std::filesystem::exists(persistent_state_path_, ec)) {
        logger_.info("Persistent state not found. Starting from scratch.");
        return;
    }
    logger_.info("Persistent state found.");
    try {
        DriveData loaded;
        from_json(json_from_file(persistent_state_path_), loaded);
        check_drive_data_invariants(loaded);
        drive_data_ = std::move(loaded);
        return;
    } catch (const nlohmann::json::exception& e) {
        logger_.error(
            "Either cannot parse persistent state JSON or it doesn't contain all mandatory fields. Starting from "
            "scratch. What = {}",
            e.what());
    } catch (const std::exception& e) {
        // Versions, broken relations between fields, texts outside their
        // tables, unreadable identifiers or times, a file that cannot be read.
        logger_.error("Invalid content of persistent state (STATE_VERSION etc). What = {}", e.what());
    }
    try {
        delete_persistent_state();
    } catch (const std::exception& e) {
        logger_.error("Cannot delete persistent state `{}`. What = {}", persistent_state_path_.string(), e.what());
    }
}

void RouteModule::delete_persistent_state() const {
    const auto l = lock();
    std::filesystem::remove(persistent_state_path_);
}

}  // namespace car
