// Camera layer: instant cameras, their parameters and configurations.

#include "camera/instant_camera.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "camera/emulated_device.h"

namespace Pylon {

// ---- parameters -------------------------------------------------------------

bool ParameterBase::IsWritable() const { return camera_->parameter_writable(name_); }
bool ParameterBase::IsReadable() const { return camera_->parameter_readable(name_); }
// Parameter objects hold no value of their own: reads, writes and limits go to the camera under
// the parameter's name, so two objects with the same name see the same setting.
void ParameterBase::write(ParameterValue value) const { camera_->write_parameter(name_, std::move(value)); }
ParameterValue ParameterBase::read() const { return camera_->read_parameter(name_); }
double ParameterBase::limit(bool maximum) const { return camera_->parameter_limit(name_, maximum); }

// The integer is wrapped in a ParameterValue, whose held type has to match what GetValue later
// asks for. The verify flag has no effect here.
void IntegerParameter::SetValue(std::int64_t value, bool /*verify*/) { write(value); }
// std::get throws std::bad_variant_access if the value stored under this name is not held as a
// 64-bit integer. The float and boolean getters depend on their types in the same way.
std::int64_t IntegerParameter::GetValue(bool, bool) const { return std::get<std::int64_t>(read()); }
// Limits travel as double for integer and float parameters alike. The cast drops any fraction, and
// integers are exact up to 2^53.
std::int64_t IntegerParameter::GetMin() const { return static_cast<std::int64_t>(limit(false)); }
std::int64_t IntegerParameter::GetMax() const { return static_cast<std::int64_t>(limit(true)); }
// The limit is asked for at the moment of the call and then written like any other value, so the
// write can fail for the same reasons as SetValue.
void IntegerParameter::SetToMinimum() { SetValue(GetMin()); }
void IntegerParameter::SetToMaximum() { SetValue(GetMax()); }

void FloatParameter::SetValue(double value, bool /*verify*/) { write(value); }
double FloatParameter::GetValue(bool, bool) const { return std::get<double>(read()); }
double FloatParameter::GetMin() const { return limit(false); }
double FloatParameter::GetMax() const { return limit(true); }

void BooleanParameter::SetValue(bool value, bool /*verify*/) { write(value); }
bool BooleanParameter::GetValue(bool, bool) const { return std::get<bool>(read()); }

// ---- configurations ---------------------------------------------------------

void CConfigurationEventHandler::write(InstantCamera& camera, const char* name, ParameterValue value) {
    // Friendship is not inherited: InstantCamera befriends only the base class, so derived
    // configurations reach its private write_parameter through this helper.
    camera.write_parameter(name, std::move(value));
}

// Mode and source apply to the trigger chosen by the last TriggerSelector write, so the order of
// these lines is the set-up. The acquisition-start trigger is switched off first, leaving the
// frame-start trigger as the one that waits for software.
void SoftwareTriggerConfiguration::OnOpened(InstantCamera& camera) {
    write(camera, "TriggerSelector", std::string("AcquisitionStart"));
    write(camera, "TriggerMode", std::string("Off"));
    write(camera, "TriggerSelector", std::string("FrameStart"));
    write(camera, "TriggerMode", std::string("On"));
    // FrameStart is still selected here, so the source is set for that trigger.
    write(camera, "TriggerSource", std::string("Software"));
}

void DepthDefaultConfiguration::OnOpened(InstantCamera& camera) {
    // ComponentEnable acts on the selected component, so each pass has to select before it
    // enables.
    for (const char* component : {"Range", "Intensity", "Confidence"}) {
        write(camera, "ComponentSelector", std::string(component));
        write(camera, "ComponentEnable", true);
    }
    // Range is left selected, so a later access to ComponentEnable or PixelFormat concerns the
    // range component until someone selects another.
    write(camera, "ComponentSelector", std::string("Range"));
}

// ---- instant camera ---------------------------------------------------------

struct InstantCamera::Impl {
    Device* device = nullptr;
    ECleanup device_cleanup = Cleanup_Delete;
    std::shared_ptr<camera_emulation::DeviceState> state;
    std::vector<std::pair<CConfigurationEventHandler*, ECleanup>> configurations;

    // The device state is closed before the configurations and the device are deleted. The state
    // pointer is empty when the constructor threw for a null device. Objects registered without
    // Cleanup_Delete stay with the caller.
    ~Impl() {
        if (state) state->close();
        for (auto& [configuration, cleanup] : configurations) {
            if (cleanup == Cleanup_Delete) delete configuration;
        }
        if (device_cleanup == Cleanup_Delete) delete device;
    }
};

InstantCamera::InstantCamera(Device* device, ECleanup cleanup, Kind kind) : impl_(std::make_unique<Impl>()) {
    // Device and cleanup mode are stored before anything can throw. If the constructor fails
    // later, impl_ is still destroyed and deletes the device as agreed.
    impl_->device = device;
    impl_->device_cleanup = cleanup;
    if (device == nullptr) throw GenICam::GenericException("An instant camera needs a device.");
    impl_->state = device->state_;
    const auto& description = impl_->state->description();
    const bool area = description.kind == camera_emulation::DeviceKind::Area;
    // The two sides are compared as "is area" flags. A depth device given to an AreaCamera yields
    // false against true and throws with "is a depth camera, not an area camera".
    if (area != (kind == Kind::Area)) {
        throw GenICam::GenericException(fmt::format("Camera `{}` is {} camera, not {} camera.", description.user_defined_name,
                                                    area ? "an area" : "a depth", area ? "a depth" : "an area"));
    }
}

// Defined here because the unique_ptr needs the complete Impl type to delete it.
InstantCamera::~InstantCamera() = default;

// With RegistrationMode_ReplaceAll the old configurations are deleted before the new one is
// stored, so the new pointer must not be one the camera already owns. A null configuration in that
// mode just empties the list. Registering does not apply anything; that happens at the next Open.
void InstantCamera::RegisterConfiguration(CConfigurationEventHandler* configuration, ERegistrationMode mode,
                                          ECleanup cleanup) {
    if (mode == RegistrationMode_ReplaceAll) {
        for (auto& [old, old_cleanup] : impl_->configurations) {
            if (old_cleanup == Cleanup_Delete) delete old;
        }
        impl_->configurations.clear();
    }
    if (configuration != nullptr) impl_->configurations.emplace_back(configuration, cleanup);
}

void InstantCamera::Open() {
    // Opening an open camera does nothing, and in particular does not run the configurations again
    // over settings changed since.
    if (impl_->state->is_open()) return;
    // The device is opened before the configurations run, since they write its parameters. They
    // run in order of registration, so a later one can override an earlier one.
    impl_->state->open();
    try {
        for (auto& entry : impl_->configurations) entry.first->OnOpened(*this);
    } catch (...) {
        // If a configuration throws, the camera is closed again and the exception passed on, so a
        // failed Open does not leave it open and half set up.
        impl_->state->close();
        throw;
    }
}

// The configurations stay registered, so reopening applies them again.
void InstantCamera::Close() { impl_->state->close(); }
bool InstantCamera::IsOpen() const { return impl_->state->is_open(); }

// The loop argument is ignored; results are fetched by calling RetrieveResult.
void InstantCamera::StartGrabbing(EGrabStrategy strategy, EGrabLoop /*loop*/) { impl_->state->start_grabbing(strategy); }
void InstantCamera::StopGrabbing() { impl_->state->stop_grabbing(); }
bool InstantCamera::IsGrabbing() const { return impl_->state->is_grabbing(); }

bool InstantCamera::RetrieveResult(unsigned int timeout_ms, CGrabResultPtr& result, ETimeoutHandling handling) {
    return impl_->state->retrieve(timeout_ms, result, handling);
}

void InstantCamera::ExecuteSoftwareTrigger() { impl_->state->execute_software_trigger(); }

bool InstantCamera::CanWaitForFrameTriggerReady() const {
    // This tells whether waiting is possible, not whether a trigger is ready: true for an open
    // area camera, false for a depth camera even when open.
    return impl_->state->description().kind == camera_emulation::DeviceKind::Area && impl_->state->is_open();
}

bool InstantCamera::WaitForFrameTriggerReady(unsigned int timeout_ms, ETimeoutHandling handling) {
    return impl_->state->wait_for_frame_trigger_ready(timeout_ms, handling);
}

bool InstantCamera::IsCameraDeviceRemoved() const { return impl_->state->is_removed(); }

CDeviceInfo InstantCamera::GetDeviceInfo() const {
    CDeviceInfo info;  // the record the device was created from
    // The info object shares the description held by the device state.
    info.description_ = impl_->state->description_shared();
    return info;
}

VersionInfo InstantCamera::GetSfncVersion() const { return impl_->state->description().sfnc; }

// Parameter objects and configurations both end up in these private functions, which makes them
// the one route by which this class reaches device settings by name.
void InstantCamera::write_parameter(const char* name, ParameterValue value) { impl_->state->write(name, std::move(value)); }
ParameterValue InstantCamera::read_parameter(const char* name) const { return impl_->state->read(name); }
double InstantCamera::parameter_limit(const char* name, bool maximum) const { return impl_->state->limit(name, maximum); }
bool InstantCamera::parameter_writable(const char* name) const { return impl_->state->writable(name); }
bool InstantCamera::parameter_readable(const char* name) const { return impl_->state->readable(name); }

}  // namespace Pylon
