// Camera layer: runtime initialisation, discovery and device creation.

#include "camera/camera_runtime.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "camera/emulated_device.h"

namespace Pylon {
namespace {

// Guards init_count and runtime_root, which are read and changed only with this lock held.
std::mutex runtime_mutex;
int init_count = 0;
std::filesystem::path runtime_root;

// Returns a copy, so callers go on using the path after the lock is released. It throws while the
// use count is zero, even though runtime_root keeps its last value.
std::filesystem::path current_root() {
    std::lock_guard lock(runtime_mutex);
    if (init_count == 0) throw GenICam::GenericException("The camera runtime is not initialised.");
    return runtime_root;
}

}  // namespace

void PylonInitialize() {
    const char* root = std::getenv("PYLON_ROOT");
    if (root == nullptr || *root == '\0') {
        throw GenICam::GenericException("The camera runtime needs its root folder in PYLON_ROOT.");
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        throw GenICam::GenericException(fmt::format("Pylon root `{}` not found.", root));
    }
    std::lock_guard lock(runtime_mutex);
    // The checks above come before any change, so a failed call leaves count and root as they
    // were. A repeated call replaces the root with the current value of the environment variable.
    runtime_root = root;
    ++init_count;
}

void PylonTerminate(bool /*shut_down_logging*/) {
    std::lock_guard lock(runtime_mutex);
    if (init_count > 0) --init_count;
}

const std::string& CDeviceInfo::GetUserDefinedName() const {
    // The getters return references, so an empty record needs a string that outlives the call.
    static const std::string empty;
    return description_ ? description_->user_defined_name : empty;
}

const std::string& CDeviceInfo::GetSerialNumber() const {
    static const std::string empty;
    return description_ ? description_->serial : empty;
}

const std::string& CDeviceInfo::GetModelName() const {
    static const std::string empty;
    return description_ ? description_->model : empty;
}

Device::Device(std::shared_ptr<camera_emulation::DeviceState> state) : state_(std::move(state)) {}

Device::~Device() = default;

CTlFactory& CTlFactory::GetInstance() {
    static CTlFactory factory;
    return factory;
}

int CTlFactory::EnumerateDevices(DeviceInfoList_t& list, bool add_to_list) {
    const auto root = current_root();
    auto descriptions = camera_emulation::read_descriptions(root);
    // Cleared only after the file was read: if reading throws, the caller's list is unchanged.
    if (!add_to_list) list.clear();
    for (auto& description : descriptions) {
        CDeviceInfo info;
        // Only the pointers are moved out; the vector keeps its length, which is returned below.
        info.description_ = std::move(description);
        list.push_back(std::move(info));
    }
    return static_cast<int>(descriptions.size());
}

Device* CTlFactory::CreateDevice(const CDeviceInfo& info) {
    // Called just for its exception when the runtime is not initialised.
    current_root();
    if (!info.IsValid()) throw GenICam::GenericException("Cannot create a device from an empty device record.");
    return new Device(camera_emulation::create_device(info.description_));
}

}  // namespace Pylon
