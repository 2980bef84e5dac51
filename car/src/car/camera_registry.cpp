#include "car/camera_registry.h"

#include <cstdlib>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/input_error.h"

namespace car {

namespace {
// The wait doubles before every further search: after this many, the longest
// first wait has grown to about 2^20 times MAX_SETTING_MS ms, still inside the
// range of a count of milliseconds.
constexpr int MAX_SEARCHES_AFTER_THE_FIRST = 20;
}  // namespace

CameraRegistry::CameraRegistry(const YAML::Node& config, const std::filesystem::path& pylon_root)
    : logger_("CameraRegistry"),
      camera_timeout_(ms_setting("CameraRegistry", config, "camera_timeout_ms", 0)),
      max_failures_(int_setting_in_range("CameraRegistry", config, "max_failures", 0, MAX_SEARCHES_AFTER_THE_FIRST)) {
    if (!std::filesystem::exists(pylon_root)) {
        throw InputError(fmt::format("Pylon root `{}` not found.", pylon_root.string()), pylon_root.string());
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
