/*
 * Turns each incoming tick into grabber data that carries the roof position and an empty second
 * field, with no camera involved.
 */
#include "car/camera_grabber_replay.h"

namespace car {

CameraGrabberReplay::CameraGrabberReplay(const YAML::Node& /*config*/, RoofPosition roof_position)
    : roof_position_(roof_position) {}

void CameraGrabberReplay::operator()(const InputType& in, GatewayType& gateway) {
    gateway.try_put(CameraGrabberData{roof_position_, {}, std::get<TickerData>(in)});
}

void CameraGrabberReplay::change_mode(CameraMode /*mode*/) {}

}  // namespace car
