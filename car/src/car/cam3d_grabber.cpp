/*
 * Opens a depth camera for software triggering and fires it with a minimum spacing between
 * triggers. Two free functions do the device work, and the grabber class supplies them with its
 * camera, name and last trigger time. GenICam exceptions from opening and triggering leave as
 * std::runtime_error with the camera's name in the text.
 */
#include "car/cam3d_grabber.h"

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "car/camera_registry.h"
#include "car/ticker_callbacks.h"

namespace car {

OpenedCam3dCamera open_cam3d_camera(CameraRegistry& registry, const std::string& friendly_name) {
    OpenedCam3dCamera opened;
    try {
        opened.camera = registry.get<Pylon::CBlazeInstantCamera>(friendly_name);
        auto& camera = *opened.camera;
        // Cleanup_Delete hands the configuration object to pylon, which deletes it. It is
        // registered before Open so that it takes part in the opening.
        camera.RegisterConfiguration(new Pylon::CBlazeDefaultConfiguration, Pylon::RegistrationMode_ReplaceAll,
                                     Pylon::Cleanup_Delete);
        camera.Open();
        camera.TriggerMode.SetValue(Pylon::TriggerMode_On);
        camera.TriggerSource.SetValue(Pylon::TriggerSource_Software);
        camera.FastMode.SetValue(true);
        camera.ConfidenceThreshold.SetValue(0);
        camera.ComponentSelector.SetValue(Pylon::ComponentSelector_Range);
        camera.PixelFormat.SetValue(Pylon::PixelFormat_Coord3D_C16);
        camera.Scan3dCoordinateSelector.SetValue(Pylon::Scan3dCoordinateSelector_CoordinateC);
        // The scale belongs to the coordinate chosen by the selector, so the selector has to be
        // set first.
        opened.gray2mm = camera.Scan3dCoordinateScale.GetValue();
    } catch (const GenICam::GenericException& e) {
        throw std::runtime_error("[Cam3d] `" + friendly_name + "` initialization error: " + e.description());
    }
    return opened;
}

void trigger_cam3d_camera(Pylon::CBlazeInstantCamera& camera, const std::string& friendly_name,
                          std::chrono::milliseconds delay,
                          std::optional<std::chrono::steady_clock::time_point>& last_trigger_time) {
    // The delay counts towards the spacing. If the spacing were 60 ms, the last trigger 45 ms ago
    // and the delay 10 ms, the thread would sleep 10 ms and then the remaining 5 ms.
    if (delay > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(delay);
    if (last_trigger_time) {
        const auto allowed = *last_trigger_time + cam3d_trigger_spacing;
        if (std::chrono::steady_clock::now() < allowed) std::this_thread::sleep_until(allowed);
    }
    try {
        camera.ExecuteSoftwareTrigger();
    } catch (const GenICam::GenericException& e) {
        throw std::runtime_error(fmt::format("[{}] {}", friendly_name, e.what()));
    }
    // Taken after the command has returned; a trigger that throws leaves the earlier time in
    // place.
    last_trigger_time = std::chrono::steady_clock::now();
}

Cam3dGrabber::Cam3dGrabber(const YAML::Node& config, RoofPosition roof_position, CameraRegistry& cam_registry,
                           std::shared_ptr<TickerCallbacks> ticker_callbacks)
    : PylonCameraGrabber(config, roof_position, std::move(ticker_callbacks)) {
    // The name comes first because the logger, the sensor registration and the registry lookup use
    // it. Grabbing resumes last, once the camera is open.
    friendly_name_ = format("Cam3d_{}", roof_position);
    logger_ = Logger(friendly_name_);
    ticker_callbacks_->register_sensor(friendly_name_);
    initialize(cam_registry);
    resume();
}

// Stops here because a base destructor could no longer reach this class's overrides.
Cam3dGrabber::~Cam3dGrabber() { stop(); }

void Cam3dGrabber::initialize(CameraRegistry& cam_registry) {
    auto opened = open_cam3d_camera(cam_registry, friendly_name_);
    camera_ = std::move(opened.camera);
    gray2mm_ = opened.gray2mm;
}

double Cam3dGrabber::gray2mm() const {
    if (!gray2mm_) throw std::runtime_error("[Cam3dGrabber] gray2mm not initialized.");
    return *gray2mm_;
}

void Cam3dGrabber::change_mode(CameraMode /*mode*/) {}

void Cam3dGrabber::trigger(std::chrono::milliseconds delay) {
    trigger_cam3d_camera(*camera_, friendly_name_, delay, last_trigger_time_);
}

}  // namespace car
