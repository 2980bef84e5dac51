#include "car/camera_registry.h"

#include <cstdlib>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

namespace car {

CameraRegistry::CameraRegistry(const YAML::Node& config, const std::filesystem::path& pylon_root)
    : logger_("CameraRegistry"),
      camera_timeout_(config["camera_timeout_ms"].as<std::int64_t>()),
      max_failures_(config["max_failures"].as<int>()) {
    if (!std::filesystem::exists(pylon_root)) {
        throw std::runtime_error(fmt::format("Pylon root `{}` not found.", pylon_root.string()));
    }
    ::setenv("PYLON_ROOT", pylon_root.c_str(), 1);
    const auto gentl = (pylon_root / "lib/gentlproducer/gtl").string() + ":" + (pylon_root / "lib/pylonCXP/bin").string();
    ::setenv("GENICAM_GENTL64_PATH", gentl.c_str(), 1);
    Pylon::PylonInitialize();
    try {
        refresh_device_list();
    } catch (...) {
        Pylon::PylonTerminate(true);
        throw;
    }
}

CameraRegistry::~CameraRegistry() {
    Pylon::PylonTerminate(true);
    lstDevices.clear();
}

void CameraRegistry::refresh_device_list() {
    logger_.debug("Listing network cameras.");
    Pylon::CTlFactory::GetInstance().EnumerateDevices(lstDevices);
}

const Pylon::CDeviceInfo* CameraRegistry::find(const std::string& friendly_name) const {
    for (const auto& info : lstDevices) {
        if (info.GetUserDefinedName() == friendly_name) return &info;
    }
    return nullptr;
}

}  // namespace car
