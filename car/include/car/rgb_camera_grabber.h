#pragma once
// Area-camera grabber and the set-up of one roof area camera:
// opening with the software-trigger configuration, the image and
// automatic-exposure parameters of a day or night parameter set, and the
// software trigger with its readiness wait.
//
// RgbCameraGrabber reads one of the three roof area cameras ("Camera_FL",
// "Camera_FC", "Camera_FR") from the "camera" section: it starts in
// "default_mode" and, when a tick carries another camera mode, reconfigures
// the camera after that tick's grab and asks for a graceful tick.
//
// Every parameter is written by its camera name, with verification, in the
// order the camera needs them. Called with the grabber's camera mutex held
// (or from its constructor); the functions keep no state.
//
// Errors: camera-layer exceptions become std::runtime_error with the sensor
// name ("Camera `{}` initialization error: {}", "Camera `{}` configuration
// error: {}", "[{}] {}"); failed checks throw ensure_error.

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "camera/instant_camera.h"
#include "car/pylon_camera_grabber.h"
#include "data_types.h"

namespace YAML {
class Node;
}

namespace car {

class CameraRegistry;

// One parameter set of an area camera ("camera" → "modes" → "day"/"night").
struct RgbModeConfig {
    struct WhiteBalance {
        std::string mode;  // "auto" or "manual"
        double red = 0;
        double green = 0;
        double blue = 0;
    };
    int brightness_target_value = 0;
    double exposure_time_min = 0;
    double exposure_time_max = 0;
    double gain_lower_limit = 0;
    double gain_upper_limit = 0;
    WhiteBalance white_balance;
    double gamma = 0;  // 0: sRGB gamma
    double saturation = 0;
    double black_level = 0;
};

// Every key of the record is required.
RgbModeConfig read_rgb_mode_config(const YAML::Node& node);
// The "modes" map, keyed by the camera mode its entry names.
std::unordered_map<CameraMode, RgbModeConfig> read_rgb_mode_configs(const YAML::Node& modes);

// The camera of friendly_name from the registry, with the software-trigger
// configuration registered, opened and able to wait for trigger readiness.
std::unique_ptr<Pylon::CBaslerUniversalInstantCamera> open_rgb_camera(CameraRegistry& registry,
                                                                       const std::string& friendly_name);

// Writes the full-sensor image area, the auto functions and the parameter set
// of mode (pixel format Mono8 at night, BayerRG8 by day). The camera must not
// be grabbing.
void configure_rgb_camera(Pylon::CBaslerUniversalInstantCamera& camera, const std::string& friendly_name,
                          const RgbModeConfig& config, CameraMode mode);

// Waits delay (when positive), then up to 250 ms for trigger readiness, and
// triggers; "[{}] Trigger timeout." when the camera does not become ready.
void trigger_rgb_camera(Pylon::CBaslerUniversalInstantCamera& camera, const std::string& friendly_name,
                        std::chrono::milliseconds delay);

class RgbCameraGrabber : public PylonCameraGrabber<Pylon::CBaslerUniversalInstantCamera> {
public:
    // Registers the sensor, finds, opens and configures the camera and starts grabbing.
    RgbCameraGrabber(const YAML::Node& config, RoofPosition roof_position, CameraRegistry& cam_registry,
                     std::shared_ptr<TickerCallbacks> ticker_callbacks);
    ~RgbCameraGrabber() override;

    void change_mode(CameraMode mode) override;
    void trigger(std::chrono::milliseconds delay) override;

private:
    void initialize(CameraRegistry& cam_registry);
    void configure(CameraMode mode);

    std::unordered_map<CameraMode, RgbModeConfig> mode_config_;
    CameraMode mode_;
};

}  // namespace car
