#pragma once
// The grabber of a camera slot when the system runs from a recording folder.
//
// Stands where the live grabber would stand, so the graph keeps its shape: for
// every tick it puts at once one CameraGrabberData without a grab result; the
// replay frame stage behind it reads the recorded frame itself. It takes no
// part in the tick rendezvous and ignores the camera mode. Called on the
// graph's worker that runs its (serial) node.

#include <yaml-cpp/node/node.h>

#include "car/camera_grabber_base.h"

namespace car {

class CameraGrabberReplay : public CameraGrabberBase {
public:
    // config ("replay" → "camera" or "cam3d") is not read.
    CameraGrabberReplay(const YAML::Node& config, RoofPosition roof_position);

    void operator()(const InputType& in, GatewayType& gateway) override;
    void change_mode(CameraMode mode) override;

private:
    RoofPosition roof_position_;
};

}  // namespace car
