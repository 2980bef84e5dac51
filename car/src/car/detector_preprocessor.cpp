/*
 * Turns a camera frame into the image a detector works on: the rows above a configured offset are
 * cut away and the rest is scaled to a fixed size. The constructor bounds the settings,
 * check_frames tests the offset against a frame size known ahead, and operator() repeats that test
 * on the real frame, because the size may not have been known before.
 */
#include "car/detector_preprocessor.h"

#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "cv_utils.h"
#include "car/config_value.h"

namespace car {
DetectorPreprocessor::DetectorPreprocessor(const YAML::Node& config)
    : logger_("DetectorPreprocessor"),
      output_size_(int_setting_at_least("DetectorPreprocessor", config, "width", 1), int_setting_at_least("DetectorPreprocessor", config, "height", 1)),
      y_offset_(int_setting_at_least("DetectorPreprocessor", config, "y_offset", 0)) {
    check_setting_in_range("DetectorPreprocessor", "width", output_size_.width, 1, MAX_SETTING_PX);
    check_setting_in_range("DetectorPreprocessor", "height", output_size_.height, 1, MAX_SETTING_PX);
    check_setting_in_range("DetectorPreprocessor", "y_offset", y_offset_, 0, MAX_SETTING_PX);
}

void DetectorPreprocessor::check_frames(const FrameSize& frames) const {
    if (!frames.known()) return;
    // The condition under which operator() searches a frame.
    check_setting_in_range("DetectorPreprocessor", "y_offset", y_offset_, 0, frames.height - 1,
                           fmt::format("the cut must leave a row of {}", frames.text()));
}

DetectorPreprocessorData DetectorPreprocessor::operator()(const CameraData& data) const {
    const cv::Mat& image = data.image;
    if (image.rows <= y_offset_ || image.cols < 1) {
        logger_.error("The frame of tick `{}` ({}x{}) is not taller than the y offset `{}`; it is not searched.",
                      data.tick.itick, image.cols, image.rows, y_offset_);
        // The empty image keeps its tick, so the result can still be matched to the frame it came
        // from.
        return DetectorPreprocessorData{cv::Mat(), data.tick};
    }
    // With a 1920x1200 frame and an offset of 400, the cut starts at row 400 and keeps 800 rows of
    // full width.
    const cv::Mat cut = cv_crop(image, cv::Rect(0, y_offset_, image.cols, image.rows - y_offset_));
    return DetectorPreprocessorData{cv_resize(cut, output_size_, cv::INTER_AREA), data.tick};
}

}  // namespace car
