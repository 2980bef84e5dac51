#pragma once
// The live area-camera frame stage: turns a camera's grab result into an
// 8-bit BGR CameraData in the camera's mounted orientation.
//
// Any pixel type the camera delivers (colour-filter or single-channel) is
// converted to BGR, turned by the camera's "rotate" angle and checked against
// the required size after rotation. The returned image owns its pixels, so
// the grab result may be released at once.
//
// Section "camera": "width", "height" (int, the size after rotation) and
// "rotate" (map from the short position name to 0, 90, 180 or 270). Runs
// without a concurrency limit; calls share only the converter's settings.

#include <yaml-cpp/node/node.h>

#include "camera/image_conversion.h"
#include "car/camera_base.h"
#include "logger.h"

namespace car {

class Camera : public CameraBase {
public:
    // Stores the settings only: an unsupported angle fails at the first frame.
    Camera(const YAML::Node& config, RoofPosition position);

    // ensure_error for a failed grab; std::runtime_error "[Camera] Unsupported
    // rotation angle {}." and "[Camera] Image width or height do not match the
    // requested size (requested: {}x{}, got: {}x{}).".
    CameraData operator()(const CameraGrabberData& in) override;
    std::size_t concurrency() const override { return 0; }

private:
    Logger logger_;
    int width_;
    int height_;
    int rotate_;
    Pylon::CImageFormatConverter formatConverter_;
};

}  // namespace car
