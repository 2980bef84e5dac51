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
// without a concurrency limit; calls share the converter's settings and the
// frame pools.
//
// The frames come from a pool of buffers used again once nothing holds them
// (as many as frames can be in flight), so a steady stream of frames causes
// no page faults: without rotation the grab result is converted straight into
// the returned frame; with one it is converted into a pooled scratch image
// and turned into the returned frame.

#include <mutex>

#include <yaml-cpp/node/node.h>

#include "camera/image_conversion.h"
#include "car/camera_base.h"
#include "car/frame_pool.h"
#include "logger.h"

namespace car {

class Camera : public CameraBase {
public:
    // Stores the settings only: an unsupported angle fails at the first frame.
    // frames_in_flight: the most frames held at once (the tickets in flight
    // and the one being converted), the size of the frame pool.
    Camera(const YAML::Node& config, RoofPosition position,
           std::size_t frames_in_flight = DEFAULT_REPLAY_FRAMES_IN_FLIGHT);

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
    // Guards both pools; held only while a buffer is taken.
    std::mutex pool_mutex_;
    FramePool frames_;
    // Converted images before their rotation, one per call in progress.
    FramePool converted_;
};

}  // namespace car
