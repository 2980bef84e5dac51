#pragma once
// Depth-camera frames: the record of one depth frame (range in millimetres,
// intensity, confidence; three 16-bit images of one size) and the interface
// of the stage that makes it from a grab (live extraction or replay).
//
// Cam3dData is a value; copies share the images' pixels as cv::Mat does. The
// stage is the body of the depth camera's graph node, with the concurrency
// that concurrency() returns; it receives its grabs in tick order.

#include <cstddef>

#include <opencv2/core/mat.hpp>

#include "car/camera_grabber_base.h"
#include "car/ticker_base.h"
#include "data_types.h"

namespace car {

struct Cam3dData {
    RoofPosition position = RoofPosition::FRONT_LEFT;
    cv::Mat range;       // CV_16UC1, millimetres
    cv::Mat intensity;   // CV_16UC1
    cv::Mat confidence;  // CV_16UC1
    TickerData tick;
};

class Cam3dBase {
public:
    Cam3dBase() = default;
    Cam3dBase(const Cam3dBase&) = delete;
    Cam3dBase& operator=(const Cam3dBase&) = delete;

    virtual Cam3dData operator()(const CameraGrabberData& in) = 0;
    // Concurrency limit of the node that runs the body (0: no limit).
    virtual std::size_t concurrency() const = 0;
    virtual ~Cam3dBase() = default;
};

}  // namespace car
