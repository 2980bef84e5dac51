/*
 * Cuts each detected plate out of the camera image, straightens it and hands it on as grey crops:
 * one for a car, two overlapping rows for a motorbike. operator() gathers the motorbikes and calls
 * detection_to_crops_ for each plate; that decides between car and motorbike and has
 * plate_transform_ find the corners with the model and warp_plate_corners pull them onto an
 * upright rectangle. The output keeps the order of the plate detections, with an empty entry for a
 * plate that gave no image.
 */
#include "car/ocr_preprocessor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "cv_utils.h"
#include "ensure.h"
#include "misc.h"
#include "car/config_value.h"

namespace car {
namespace {

const std::string PLATE_MODEL_INPUT_NAME = "serving_default_input_1:0";
const std::string CORNERS_NAME = "StatefulPartitionedCall:0";
const std::string IS_PLATE_NAME = "StatefulPartitionedCall:1";
// Input size of the corner model.
const cv::Size CORNER_MODEL_SIZE(160, 100);
constexpr float MIN_PLATE_PROBABILITY = 0.5f;
// Widest width / height of a plate crop a setting may give.
constexpr double MAX_PLATE_RATIO = 1000.0;

OcrPreprocessor::PlateProcessingConfig read_plate(const YAML::Node& plate) {
    OcrPreprocessor::PlateProcessingConfig config;
    config.car_size = cv::Size(int_setting_at_least("OcrPreprocessor", plate, "car_width", 1), int_setting_at_least("OcrPreprocessor", plate, "car_height", 1));
    config.bike_size = cv::Size(int_setting_at_least("OcrPreprocessor", plate, "bike_width", 1), int_setting_at_least("OcrPreprocessor", plate, "bike_height", 1));
    config.ratio = plate["ratio"].as<double>();
    // Written as a negation so that a ratio that is not a number is refused too; a plain test for
    // ratio <= 0 would let it through.
    if (!(config.ratio > 0.0))
        throw std::invalid_argument(fmt::format("[OcrPreprocessor] \"ratio\" must be above 0, got {}.", config.ratio));
    config.padding = int_setting_at_least("OcrPreprocessor", plate, "padding", 0);
    check_setting_in_range("OcrPreprocessor", "ratio", config.ratio, 0.0, MAX_PLATE_RATIO);
    check_setting_in_range("OcrPreprocessor", "car_width", config.car_size.width, 1, MAX_SETTING_PX);
    check_setting_in_range("OcrPreprocessor", "car_height", config.car_size.height, 1, MAX_SETTING_PX);
    check_setting_in_range("OcrPreprocessor", "bike_width", config.bike_size.width, 1, MAX_SETTING_PX);
    check_setting_in_range("OcrPreprocessor", "bike_height", config.bike_size.height, 1, MAX_SETTING_PX);
    check_setting_in_range("OcrPreprocessor", "padding", config.padding, 0, MAX_SETTING_PX);
    return config;
}

// The strips reach h + m rows down and h - m rows up from the middle row h of
// the motorbike plate; both must stay inside it.
int checked_margin(const YAML::Node& config, const cv::Size& bike_size) {
    const auto margin = config["motorbike_plate_margin"].as<int>();
    // Integer division rounds an odd height down: 81 gives a half of 40, so margins from 0 to 40
    // are accepted.
    const int half = bike_size.height / 2;
    if (margin < 0 || margin > half || half + margin > bike_size.height)
        throw std::invalid_argument(fmt::format(
            "[OcrPreprocessor] \"motorbike_plate_margin\" must lie in 0 .. {} (half the \"bike_height\"), got {}.", half,
            margin));
    return margin;
}

}  // namespace

OcrPreprocessor::OcrPreprocessor(const YAML::Node& config, const std::filesystem::path& resource_dir,
                                 const TpuRegistry& tpu_registry)
    : logger_("OcrPreprocessor"),
      output_size_(int_setting_at_least("OcrPreprocessor", config, "width", 1), int_setting_at_least("OcrPreprocessor", config, "height", 1)),
      plate_config_(read_plate(config["plate"])) {
    check_setting_in_range("OcrPreprocessor", "width", output_size_.width, 1, MAX_SETTING_PX);
    check_setting_in_range("OcrPreprocessor", "height", output_size_.height, 1, MAX_SETTING_PX);
    // Needs bike_size, so it must run after plate_config_ has been read.
    motorbike_plate_margin_ = checked_margin(config, plate_config_.bike_size);
    const auto model_path = (resource_dir / config["model_path"].as<std::string>()).string();
    infer_fn_ = with_setting("OcrPreprocessor", "model_path",
                             [&] { return tpu_registry.get_infer_fn(model_path, InferenceType::PLATE_CORNERS); });
}

OcrPreprocessorData OcrPreprocessor::operator()(const std::tuple<CameraData, DetectorData>& input) const {
    const cv::Mat& image = std::get<CameraData>(input).image;
    const auto& detections = std::get<DetectorData>(input).detections;
    ENSURE(!image.empty());
    // Boxes fit only the image they were found in, so both inputs must carry the same tick.
    ENSURE(std::get<CameraData>(input).tick == std::get<DetectorData>(input).tick);

    // The motorbikes are gathered in a pass of their own because a plate may come before its
    // motorbike in the detections.
    std::vector<box> motorbikes;
    for (const auto& detection : detections) {
        if (detection.type == DetectionType::motorbike) motorbikes.push_back(detection.bbox);
    }

    OcrPreprocessorData output;
    output.tick = std::get<CameraData>(input).tick;
    for (const auto& detection : detections) {
        if (detection.type != DetectionType::plate) continue;
        // A failure costs this plate alone. When detection_to_crops_ throws, nothing has been
        // added yet, so crops.size() is this plate's index, and the empty entry keeps the later
        // plates in step.
        try {
            output.crops.push_back(detection_to_crops_(image, motorbikes, detection.bbox));
        } catch (const std::exception& e) {
            logger_.error("Plate {} of tick `{}` could not be straightened, it goes on without an image: {}",
                          output.crops.size(), output.tick.itick, e.what());
            output.crops.emplace_back();
        }
    }
    return output;
}

std::vector<cv::Mat> OcrPreprocessor::detection_to_crops_(const cv::Mat& image, const std::vector<box>& motorbikes,
                                                          const box& plate) const {
    // An overlap with one motorbike box is enough, however small.
    const bool motorbike =
        std::any_of(motorbikes.begin(), motorbikes.end(), [&](const box& bike) { return bike.iou(plate) > 0.0; });
    const auto straightened = plate_transform_(image, plate, motorbike);
    if (!straightened) return {};
    // A car plate goes out in one piece at car_size, while the two motorbike rows are resized to
    // output_size_.
    if (!motorbike) return {*straightened};

    const int rows = straightened->rows;
    const int cols = straightened->cols;
    // With 80 rows and a margin of 5, half is 40: the upper crop spans rows 0 to 45 and the lower
    // one 35 to 80. The 10 shared rows help keep characters whole when the gap between the text
    // rows is not exactly in the middle.
    const int half = rows / 2;
    const int margin = motorbike_plate_margin_;
    const cv::Mat upper = cv_crop(*straightened, box(0, 0, half + margin, cols));
    const cv::Mat lower = cv_crop(*straightened, box(half - margin, 0, rows, cols));
    return {cv_resize(upper, output_size_, cv::INTER_AREA), cv_resize(lower, output_size_, cv::INTER_AREA)};
}

// Returns nothing when the model finds no plate in the crop and throws when its output cannot be
// used. operator() ends up with an empty entry either way, but logs only the second case.
std::optional<cv::Mat> OcrPreprocessor::plate_transform_(const cv::Mat& image, const box& plate,
                                                         bool motorbike) const {
    const cv::Size target = motorbike ? plate_config_.bike_size : plate_config_.car_size;
    const cv::Mat crop = crop_and_pad(image, plate, plate_config_.padding, plate_config_.ratio);
    const cv::Mat grey = cv_cvt_color(crop, cv::COLOR_BGR2GRAY);
    // Without a model the crop is only scaled to the target size, not straightened.
    if (!infer_fn_) return cv_resize(grey, target, cv::INTER_AREA);

    // The model sees a copy scaled to its own input size, while the warp works on the grey crop
    // itself; this fits because the corners are fractions of width and height.
    const cv::Mat model_input = cv_resize(grey, CORNER_MODEL_SIZE, cv::INTER_AREA);
    const auto outputs = (*infer_fn_)(img_to_tf_dict(model_input, PLATE_MODEL_INPUT_NAME));
    const auto corners = model_output_floats(outputs, CORNERS_NAME, "OcrPreprocessor", "corner model");
    const auto is_plate = model_output_floats(outputs, IS_PLATE_NAME, "OcrPreprocessor", "corner model");
    // Must come before is_plate[0] is read, which would be out of bounds on an empty output.
    if (!(corners.size() == 8 && is_plate.size() == 1))
        throw std::runtime_error(fmt::format("[OcrPreprocessor] The corner model gave {} corner values and {} plate "
                                             "probabilities instead of 8 and 1.",
                                             corners.size(), is_plate.size()));
    // Not a plate (a probability that is not a number counts as none).
    if (!(is_plate[0] >= MIN_PLATE_PROBABILITY)) return std::nullopt;
    // Comes after the probability test, so the corners of a crop that is no plate cannot raise an
    // error here.
    if (!std::all_of(corners.begin(), corners.end(), [](float v) { return std::isfinite(v); }))
        throw std::runtime_error(
            fmt::format("[OcrPreprocessor] The corner model gave corners that are not finite: [{}].", fmt::join(corners, ", ")));

    return warp_plate_corners(grey, corners, target);
}

// Maps four corners, given as x, y pairs in fractions of the crop, onto the whole target
// rectangle. In a crop 200 pixels wide and 100 high, a first pair of 0.1, 0.2 is the point (20,
// 10) and lands on (0, 0).
cv::Mat warp_plate_corners(const cv::Mat& grey, const std::vector<float>& corners, const cv::Size& target) {
    ENSURE(corners.size() == 8);
    const auto width = static_cast<float>(grey.cols);
    const auto height = static_cast<float>(grey.rows);
    const std::vector<cv::Point2f> source = {{corners[0] * width, corners[1] * height},
                                             {corners[2] * width, corners[3] * height},
                                             {corners[4] * width, corners[5] * height},
                                             {corners[6] * width, corners[7] * height}};
    const auto tw = static_cast<float>(target.width);
    const auto th = static_cast<float>(target.height);
    // Top left, top right, bottom right, bottom left: the corners must come in this same order, or
    // the plate would come out turned or mirrored.
    const std::vector<cv::Point2f> destination = {{0.f, 0.f}, {tw, 0.f}, {tw, th}, {0.f, th}};
    const cv::Mat transform = cv_get_perspective_transform(source, destination, cv::DECOMP_LU);
    // Target pixels whose source lies outside the crop are filled with black.
    return cv_warp_perspective(grey, transform, target, cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar(0));
}

}  // namespace car
