#pragma once
// The live depth-camera frame stage: takes the range, intensity and
// confidence components of a depth camera's grab result and returns them as
// three 16-bit images, the range scaled to millimetres by the grabber's
// gray2mm (rounded, limited to 0..65535). The returned images own their
// pixels, so the grab result may be released at once.
//
// Section "cam3d": "width", "height" (int). Runs without a concurrency limit;
// calls share the settings that the constructor wrote and the frame pool,
// from which the three images take buffers used again once nothing holds
// them (a steady stream of frames causes no page faults).

#include <mutex>

#include <yaml-cpp/node/node.h>

#include "car/cam3d_base.h"
#include "car/frame_pool.h"
#include "logger.h"

namespace car {

class Cam3d : public Cam3dBase {
public:
    // frames_in_flight: the most depth frames held at once (the tickets in
    // flight and the one being taken), the size of each image's pool.
    Cam3d(const YAML::Node& config, double gray2mm, std::size_t frames_in_flight = DEFAULT_REPLAY_FRAMES_IN_FLIGHT);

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
    // Guards the pools; held only while buffers are taken.
    std::mutex pool_mutex_;
    FramePool range_pool_;
    FramePool intensity_pool_;
    FramePool confidence_pool_;
};

}  // namespace car
