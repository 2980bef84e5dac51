#pragma once
// Depth-camera grabber and the set-up of one roof depth camera: opening with
// the depth default configuration, software-triggered 16-bit range output,
// the scale from range units to millimetres, and the software trigger with a
// minimum spacing of 33.5 ms between two triggers.
//
// Cam3dGrabber reads one of the two roof depth cameras ("Cam3d_FL",
// "Cam3d_FR") from the "cam3d" section; the camera mode does not affect it.
// gray2mm() gives the depth-frame converter its scale.
//
// Called with the grabber's camera mutex held (or from its constructor).
// Errors: camera-layer exceptions become std::runtime_error with the sensor
// name ("[Cam3d] `{}` initialization error: {}", "[{}] {}").

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "camera/instant_camera.h"
#include "car/pylon_camera_grabber.h"

namespace car {

class CameraRegistry;

// Least interval from the end of one depth trigger to the next trigger.
inline constexpr std::chrono::microseconds cam3d_trigger_spacing{33500};

struct OpenedCam3dCamera {
    std::unique_ptr<Pylon::CBlazeInstantCamera> camera;
    double gray2mm = 0;  // millimetres per range unit (scale of coordinate C)
};

// The camera of friendly_name from the registry, opened and configured:
// TriggerMode On, TriggerSource Software, FastMode, ConfidenceThreshold 0,
// range component as Coord3D_C16, coordinate C selected.
OpenedCam3dCamera open_cam3d_camera(CameraRegistry& registry, const std::string& friendly_name);

// Waits delay (when positive) and, after a previous trigger, until the
// spacing has passed since it; triggers and records the time in last_trigger_time.
void trigger_cam3d_camera(Pylon::CBlazeInstantCamera& camera, const std::string& friendly_name,
                          std::chrono::milliseconds delay,
                          std::optional<std::chrono::steady_clock::time_point>& last_trigger_time);

class Cam3dGrabber : public PylonCameraGrabber<Pylon::CBlazeInstantCamera> {
public:
    Cam3dGrabber(const YAML::Node& config, RoofPosition roof_position, CameraRegistry& cam_registry,
                 std::shared_ptr<TickerCallbacks> ticker_callbacks);
    ~Cam3dGrabber() override;

    void change_mode(CameraMode mode) override;
    void trigger(std::chrono::milliseconds delay) override;
    // Millimetres per range unit; "[Cam3dGrabber] gray2mm not initialized." before initialisation.
    double gray2mm() const;

private:
    void initialize(CameraRegistry& cam_registry);

    std::optional<double> gray2mm_;
    std::optional<std::chrono::steady_clock::time_point> last_trigger_time_;
};

}  // namespace car
