#include "car/camera.h"

#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "cv_utils.h"
#include "ensure.h"

namespace car {

Camera::Camera(const YAML::Node& config, RoofPosition position)
    : logger_("Camera"),
      width_(config["width"].as<int>()),
      height_(config["height"].as<int>()),
      rotate_(config["rotate"][RoofPosition_str_bimap.left.at(position)].as<int>()) {
    formatConverter_.OutputPixelFormat = Pylon::PixelType_BGR8packed;
}

CameraData Camera::operator()(const CameraGrabberData& in) {
    ENSURE(in.grab_result_ptr->GrabSucceeded());
    const auto width = static_cast<int>(in.grab_result_ptr->GetWidth());
    const auto height = static_cast<int>(in.grab_result_ptr->GetHeight());
    Pylon::Image converted;
    formatConverter_.Convert(converted, in.grab_result_ptr);
    const cv::Mat view(height, width, CV_8UC3, converted.GetBuffer());
    cv::Mat image = cv_rotate(view, rotate_);
    // The converted buffer goes with this call: never hand out a view of it.
    if (image.data == view.data) image = image.clone();
    if (image.cols != width_ || image.rows != height_) {
        throw std::runtime_error(fmt::format(
            "[Camera] Image width or height do not match the requested size (requested: {}x{}, got: {}x{}).", width_,
            height_, image.cols, image.rows));
    }
    return CameraData{in.position, std::move(image), in.tick};
}

}  // namespace car
