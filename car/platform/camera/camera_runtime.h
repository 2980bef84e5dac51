#pragma once
// Camera layer: the process-wide runtime (reference-counted initialisation),
// device discovery and device creation.
//
// The runtime lives in the folder named by the environment variable
// "PYLON_ROOT". Its devices are the emulated cameras described by the file
// "emulated_cameras.json" in that folder (see camera_emulation.h); a folder
// without that file has no devices. Discovery re-reads the file on every
// enumeration, so a camera added to it is found by the next scan.
//
// Errors are thrown as GenICam::GenericException. Any thread may call these;
// the runtime's state is guarded internally.

#include <memory>
#include <string>
#include <vector>

#include "camera/genicam_exception.h"

namespace camera_emulation {
struct DeviceDescription;
class DeviceState;
}  // namespace camera_emulation

namespace Pylon {

// Starts (or counts one more use of) the runtime. Throws when "PYLON_ROOT" is
// unset or names no existing folder ("Pylon root `{}` not found.").
void PylonInitialize();
// Ends one use of the runtime; the last one shuts it down. Extra calls do nothing.
void PylonTerminate(bool shut_down_logging = true);

// One discovered device. Copies share the description read at enumeration.
class CDeviceInfo {
public:
    CDeviceInfo() = default;
    const std::string& GetUserDefinedName() const;
    const std::string& GetSerialNumber() const;
    const std::string& GetModelName() const;
    bool IsValid() const { return description_ != nullptr; }

private:
    friend class CTlFactory;
    friend class InstantCamera;
    std::shared_ptr<const camera_emulation::DeviceDescription> description_;
};

using DeviceInfoList_t = std::vector<CDeviceInfo>;

// A device created from its discovery record; owned by the instant camera it
// is attached to (or by the caller until then).
class Device {
public:
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

private:
    friend class CTlFactory;
    friend class InstantCamera;
    explicit Device(std::shared_ptr<camera_emulation::DeviceState> state);
    std::shared_ptr<camera_emulation::DeviceState> state_;
};

// Discovery and creation of devices. Requires an initialised runtime.
class CTlFactory {
public:
    static CTlFactory& GetInstance();

    // Replaces `list` (or appends to it) with the devices reachable now, in
    // the order of the description file; returns their number.
    int EnumerateDevices(DeviceInfoList_t& list, bool add_to_list = false);

    // Creates the device of `info`; its images and frames are loaded here.
    Device* CreateDevice(const CDeviceInfo& info);

private:
    CTlFactory() = default;
};

}  // namespace Pylon
