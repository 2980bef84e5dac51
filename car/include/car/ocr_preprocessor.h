#pragma once
// Plate straightening: upright grey plate images for the plate reader.
//
// For every plate detection of a frame the preprocessor cuts a padded crop of
// a fixed aspect ratio around the plate box, asks the corner model where the
// plate's four corners lie and whether the crop shows a plate at all, and
// warps that quadrilateral into a rectangle of the car plate size. A plate
// that overlaps a motorbike box is a two-row plate: it is warped to the
// motorbike plate size and cut into an upper and a lower strip that overlap
// by a margin. Without an inference function (mock accelerators) the grey
// crop is only scaled to the plate size.
//
// A plate whose straightening fails (the corner model's outputs are of the
// wrong size or not finite, or its inference fails or runs past its limit)
// gets no image, logged at error; the frame goes on.
//
// One preprocessor serves both sides: it keeps no state, its call operator is
// const and runs on graph workers with unlimited concurrency; the corner
// model's runs are serialised by its accelerator's lock.

#include <filesystem>
#include <optional>
#include <tuple>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "car/camera_base.h"
#include "car/detector.h"
#include "car/ticker_base.h"
#include "car/tpu_registry.h"
#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// The straightened plates of one frame.
struct OcrPreprocessorData {
    // One entry per plate detection, in detection order: no image (no plate
    // found), one image (a car plate) or two (upper and lower strip of a
    // motorbike plate). Every image is 8-bit single-channel.
    std::vector<std::vector<cv::Mat>> crops;
    TickerData tick;
};

// The plate of a grey crop straightened to `target`: the corner model's eight
// values (x and y of the top left, top right, bottom right and bottom left
// corner, as fractions of the crop's width and height) mapped onto the
// target's corners by a perspective warp (cubic, black outside the crop).
// The values must be finite.
cv::Mat warp_plate_corners(const cv::Mat& grey, const std::vector<float>& corners, const cv::Size& target);

class OcrPreprocessor {
public:
    struct PlateProcessingConfig {
        cv::Size car_size;   // straightened car plate
        cv::Size bike_size;  // straightened motorbike plate, before it is cut
        double ratio = 0.0;  // width / height of the crop around a plate box
        int padding = 0;     // pixels added on each side of the plate box
    };

    // config: the "ocr_preprocessor" section. Asks the registry for
    // PLATE_CORNERS with resource_dir joined with "model_path". Throws the
    // YAML library's exception for a missing or mistyped key,
    // std::invalid_argument naming the key for a size below 1, a ratio not
    // above 0, a negative padding, or a "motorbike_plate_margin" that would
    // reach outside the motorbike plate, and the registry's error when the
    // model cannot be loaded.
    OcrPreprocessor(const YAML::Node& config, const std::filesystem::path& resource_dir,
                    const TpuRegistry& tpu_registry);

    // The plates of one frame and its detections. Throws ensure_error when the
    // frame is empty or the two records belong to different ticks.
    OcrPreprocessorData operator()(const std::tuple<CameraData, DetectorData>& input) const;

    const cv::Size& output_size() const { return output_size_; }
    const PlateProcessingConfig& plate_config() const { return plate_config_; }

private:
    // The 0, 1 or 2 images of one plate box.
    std::vector<cv::Mat> detection_to_crops_(const cv::Mat& image, const std::vector<box>& motorbikes,
                                             const box& plate) const;
    // The straightened grey plate, or nothing when the corner model does not
    // take the crop for a plate.
    std::optional<cv::Mat> plate_transform_(const cv::Mat& image, const box& plate, bool motorbike) const;

    Logger logger_;
    cv::Size output_size_;  // each motorbike strip
    int motorbike_plate_margin_;
    PlateProcessingConfig plate_config_;
    infer_fn_t infer_fn_;
};

}  // namespace car
