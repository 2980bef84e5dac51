#pragma once
// Pre-processing of the front side cameras' frames for the vehicle and plate
// detector: the top rows of the frame are cut away and the rest is scaled to
// the model's input size.
//
// One preprocessor serves both sides: it keeps no state, its call operator is
// const and runs on graph workers with unlimited concurrency.

#include <opencv2/core/mat.hpp>

#include "car/camera_base.h"
#include "car/frame_size.h"
#include "car/ticker_base.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// One frame ready for the detector.
struct DetectorPreprocessorData {
    // 8-bit BGR at the model's input size ("width" × "height"); empty when
    // the frame could not be cut.
    cv::Mat resized_image;
    TickerData tick;
};

class DetectorPreprocessor {
public:
    // config: the "detector" section ("width", "height", "y_offset"). Throws
    // the YAML library's exception for a missing or mistyped key and
    // std::invalid_argument naming the key for a width or height below 1 or
    // a negative "y_offset".
    explicit DetectorPreprocessor(const YAML::Node& config);

    // Cuts rows 0 to "y_offset" - 1 off the frame and resizes the rest to the
    // model size with area interpolation. A frame not taller than "y_offset"
    // (a recording of another size, say) is logged at error and handed on
    // without an image.
    DetectorPreprocessorData operator()(const CameraData& data) const;

    // Refuses a "y_offset" that leaves no row of the side cameras' `frames`
    // to search: ConfigValueError "[DetectorPreprocessor] The key `y_offset`
    // must lie in 0..<rows - 1> (...), got <value>.".
    void check_frames(const FrameSize& frames) const;

    const cv::Size& output_size() const { return output_size_; }

private:
    Logger logger_;
    cv::Size output_size_;
    int y_offset_;
};

}  // namespace car
