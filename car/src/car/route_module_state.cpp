// Route module: the state file "route_module_state.json".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "car/route_module.h"
#include "misc.h"

namespace car {
namespace {

// Writes text to path, replacing its content; the file is readable and
// writable by its owner only, also when it existed before.
void route_module_write_private_file(const std::filesystem::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) throw std::runtime_error(fmt::format("Unable to open `{}`: {}", path.string(), std::strerror(errno)));
    const auto fail = [&](const char* what) {
        const auto error = std::string(std::strerror(errno));
        ::close(fd);
        throw std::runtime_error(fmt::format("Unable to {} `{}`: {}", what, path.string(), error));
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) fail("restrict");
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const auto written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0) throw std::runtime_error(fmt::format("Unable to close `{}`: {}", path.string(), std::strerror(errno)));
}

}  // namespace

void RouteModule::write_state_file_() const {
    const std::string text = nlohmann::json(drive_data_).dump() + "\n";
    route_module_write_private_file(persistent_state_path_tmp_, text);
    fsync(persistent_state_path_tmp_);
    std::filesystem::rename(persistent_state_path_tmp_, persistent_state_path_);
    fsync_directory(persistent_state_path_.parent_path());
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
