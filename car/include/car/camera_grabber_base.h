#pragma once
// One grab of one roof camera and the interface of the grabbers.
//
// A grabber is the body of an asynchronous graph node: per tick it receives
// the tick paired with that tick's camera-mode record and reports its
// CameraGrabberData through the node's gateway, possibly after it returned.
// The live grabbers fill `grab_result_ptr`; the replay grabber leaves it
// empty. CameraGrabberData is a value; copies share the one grab result.

#include <tuple>

#include "camera/grab_result.h"
#include "car/receiver_gateway.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "data_types.h"

namespace car {

struct CameraGrabberData {
    RoofPosition position = RoofPosition::FRONT_LEFT;
    // The camera's grab result; empty in replay.
    Pylon::CGrabResultPtr grab_result_ptr;
    TickerData tick;
};

class CameraGrabberBase {
public:
    using InputType = std::tuple<TickerData, SwitchesData>;
    using GatewayType = receiver_gateway<CameraGrabberData>;

    CameraGrabberBase() = default;
    CameraGrabberBase(const CameraGrabberBase&) = delete;
    CameraGrabberBase& operator=(const CameraGrabberBase&) = delete;

    // Node body: grabs for the tick of in and reports through gateway.
    virtual void operator()(const InputType& in, GatewayType& gateway) = 0;
    // Applies the camera mode to the camera.
    virtual void change_mode(CameraMode mode) = 0;
    virtual ~CameraGrabberBase() = default;
};

}  // namespace car
