/*
 * Converts a grabbed camera frame to a BGR image that owns its pixels, turned by the angle
 * configured for the camera's roof position. Without rotation the converter writes straight into
 * the output buffer; otherwise it fills a scratch image that is then rotated into the output. One
 * mutex guards both pools, while converting and rotating run outside it.
 */
#include "car/camera.h"

#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "cv_utils.h"
#include "ensure.h"

namespace car {

namespace {

// Conversions in progress at once that keep their scratch image pooled.
constexpr std::size_t CONVERSIONS_POOLED = 4;

// The target must already be allocated, in one continuous block. Its byte count is the limit given
// to the converter: 1920x1080 in three channels is 6220800 bytes.
void convert_into(const Pylon::CImageFormatConverter& converter, const Pylon::CGrabResultPtr& grab, cv::Mat& image) {
    converter.Convert(image.data, image.total() * image.elemSize(), grab);
}

// The camera's clockwise rotation under "rotate": a quarter turn or none.
int read_rotation(const YAML::Node& config, RoofPosition position) {
    const auto& name = RoofPosition_str_bimap.left.at(position);
    const auto value = config["rotate"][name].as<int>();
    if (value != 0 && value != 90 && value != 180 && value != 270)
        throw ConfigValueError(
            fmt::format("[Camera] The key `rotate` → `{}` must be 0, 90, 180 or 270, got {}.", name, value));
    return value;
}

}  // namespace

Camera::Camera(const YAML::Node& config, RoofPosition position, std::size_t frames_in_flight)
    : logger_("Camera"),
      width_(px_setting("Camera", config, "width", 1)),
      height_(px_setting("Camera", config, "height", 1)),
      rotate_(read_rotation(config, position)),
      frames_(frames_in_flight),
      converted_(CONVERSIONS_POOLED) {
    // Three packed bytes per pixel, which is the layout of the CV_8UC3 buffers acquired below.
    formatConverter_.OutputPixelFormat = Pylon::PixelType_BGR8packed;
}

CameraData Camera::operator()(const CameraGrabberData& in) {
    ENSURE(in.grab_result_ptr->GrabSucceeded());
    const auto width = static_cast<int>(in.grab_result_ptr->GetWidth());
    const auto height = static_cast<int>(in.grab_result_ptr->GetHeight());
    const bool quarter_turn = rotate_ == 90 || rotate_ == 270;
    cv::Mat image;
    if (rotate_ == 0) {
        // The frame owns its pixels (a pool buffer, never the grab's).
        {
            const std::lock_guard lock(pool_mutex_);
            image = frames_.acquire(height, width, CV_8UC3);
        }
        convert_into(formatConverter_, in.grab_result_ptr, image);
    } else {
        cv::Mat converted;
        {
            const std::lock_guard lock(pool_mutex_);
            converted = converted_.acquire(height, width, CV_8UC3);
            // A quarter turn swaps the sides: a grab 1920 wide and 1080 high needs 1920 rows and
            // 1080 columns.
            image = quarter_turn ? frames_.acquire(width, height, CV_8UC3) : frames_.acquire(height, width, CV_8UC3);
        }
        convert_into(formatConverter_, in.grab_result_ptr, converted);
        cv_rotate(converted, rotate_, image);  // an unsupported angle raises here
    }
    // Compared after the rotation, so the configured size is that of the turned image: for that
    // grab, width 1080 and height 1920.
    if (image.cols != width_ || image.rows != height_) {
        throw std::runtime_error(fmt::format(
            "[Camera] Image width or height do not match the requested size (requested: {}x{}, got: {}x{}).", width_,
            height_, image.cols, image.rows));
    }
    return CameraData{in.position, std::move(image), in.tick};
}

}  // namespace car
