#pragma once
// The live depth-camera frame stage: takes the range, intensity and
// confidence components of a depth camera's grab result and returns them as
// three 16-bit images, the range scaled to millimetres by the grabber's
// gray2mm (rounded, limited to 0..65535). The returned images own their
// pixels, so the grab result may be released at once.
//
// Section "cam3d": "width", "height" (int). Runs without a concurrency limit;
// calls share only settings that the constructor wrote.

#include <yaml-cpp/node/node.h>

#include "car/cam3d_base.h"
#include "logger.h"

namespace car {

class Cam3d : public Cam3dBase {
public:
    Cam3d(const YAML::Node& config, double gray2mm);

    // std::runtime_error "[Cam3d] Invalid component." for an invalid component
    // or a range, intensity or confidence component that is missing or holds
    // fewer pixels than the range's size; "[Cam3d] Image width or height do
    // not match the requested size (requested: {}x{}, got: {}x{}).".
    Cam3dData operator()(const CameraGrabberData& in) override;
    std::size_t concurrency() const override { return 0; }

private:
    Logger logger_;
    int width_;
    int height_;
    double gray2mm_;
};

}  // namespace car
