#pragma once
// Area-camera frames: the record of one converted frame and the interface of
// the stage that makes it from a grab (live conversion or replay).
//
// CameraData is a value; copies share the image's pixels as cv::Mat does.
// The stage is the body of the camera's graph node, with the concurrency that
// concurrency() returns; it receives its grabs in tick order.

#include <cstddef>

#include <opencv2/core/mat.hpp>

#include "car/camera_grabber_base.h"
#include "car/ticker_base.h"
#include "data_types.h"

namespace car {

struct CameraData {
    RoofPosition position = RoofPosition::FRONT_LEFT;
    // 8-bit BGR (CV_8UC3), in the camera's mounted orientation.
    cv::Mat image;
    TickerData tick;
};

class CameraBase {
public:
    CameraBase() = default;
    CameraBase(const CameraBase&) = delete;
    CameraBase& operator=(const CameraBase&) = delete;

    virtual CameraData operator()(const CameraGrabberData& in) = 0;
    // Concurrency limit of the node that runs the body (0: no limit).
    virtual std::size_t concurrency() const = 0;
    virtual ~CameraBase() = default;
};

}  // namespace car
