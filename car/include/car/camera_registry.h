#pragma once
// Camera registry: prepares the camera runtime for the process and finds each
// roof camera by the user-defined name stored in the camera.
//
// Exists only while the application builds the live grabbers: it points the
// runtime at the "pylon-root" folder ("PYLON_ROOT", "GENICAM_GENTL64_PATH"),
// holds one use of the runtime, and hands each grabber a new, closed instant
// camera attached to the device of its sensor name. A lookup scans the device
// list up to "max_failures" + 1 times, waiting "camera_timeout_ms" before the
// first rescan and twice as long before each further one.
//
// Used from the constructing thread only. Errors: std::runtime_error
// "Pylon root `{}` not found." and "[CameraRegistry] Camera `{}` not found.";
// runtime errors (GenICam::GenericException) pass unchanged.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "camera/camera_runtime.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class CameraRegistry {
public:
    CameraRegistry(const YAML::Node& config, const std::filesystem::path& pylon_root);
    ~CameraRegistry();
    CameraRegistry(const CameraRegistry&) = delete;
    CameraRegistry& operator=(const CameraRegistry&) = delete;

    // Enumerates the reachable devices into the device list, replacing it.
    void refresh_device_list();

    // A new instant camera of type T attached to the first device whose
    // user-defined name equals friendly_name (the camera owns the device).
    template <typename T>
    std::unique_ptr<T> get(const std::string& friendly_name) {
        auto wait = camera_timeout_;
        for (int attempt = 0; attempt <= max_failures_; ++attempt) {
            if (const auto* info = find(friendly_name)) {
                return std::make_unique<T>(Pylon::CTlFactory::GetInstance().CreateDevice(*info));
            }
            if (attempt != max_failures_) {
                logger_.error("Camera `{}` not found, retry in {} seconds.", friendly_name,
                              std::chrono::duration<double>(wait).count());
                std::this_thread::sleep_for(wait);
                refresh_device_list();
                wait *= 2;
            }
        }
        throw std::runtime_error(fmt::format("[CameraRegistry] Camera `{}` not found.", friendly_name));
    }

private:
    const Pylon::CDeviceInfo* find(const std::string& friendly_name) const;

    Logger logger_;
    Pylon::DeviceInfoList_t lstDevices;
    std::chrono::milliseconds camera_timeout_;
    int max_failures_;
};

}  // namespace car
