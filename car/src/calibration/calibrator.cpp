#include "calibration/calibrator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"

namespace car {

namespace {

// Point pairs that determine a homography.
constexpr int MIN_HOMOGRAPHY_POINTS = 4;

// SIFT as the calibration has always used it: no feature limit, 3 layers per
// octave, contrast threshold 0.04, edge threshold 10, sigma 1.6 (no precise
// upscaling, which this OpenCV does not offer).
constexpr int SIFT_FEATURES = 0;
constexpr int SIFT_OCTAVE_LAYERS = 3;
constexpr double SIFT_CONTRAST_THRESHOLD = 0.04;
constexpr double SIFT_EDGE_THRESHOLD = 10;
constexpr double SIFT_SIGMA = 1.6;

constexpr double RANSAC_REPROJECTION_THRESHOLD = 5.0;
constexpr int RANSAC_MAX_ITERATIONS = 2000;
constexpr double RANSAC_CONFIDENCE = 0.995;

// Largest deviation from the identity of a homography times its inverse.
constexpr double INVERSE_TOLERANCE = 1e-6;
// Smallest ratio of the least to the largest singular value: below it the
// homography squeezes the image onto a line (or a point) and its inverse is
// noise. A real camera-to-depth homography in pixels is many orders above.
constexpr double MIN_SINGULAR_VALUE_RATIO = 1e-12;

int non_negative(const YAML::Node& config, const char* key) {
    const auto value = config[key].as<int>();
    if (value < 0) {
        throw std::runtime_error(fmt::format("[Calibrator] The key `{}` must not be negative (got {}).", key, value));
    }
    return value;
}

}  // namespace

Calibrator::Calibrator(const YAML::Node& config)
    : logger_("Calibrator"),
      min_matches_(int_setting_in_range("Calibrator", config, "min_matches", MIN_HOMOGRAPHY_POINTS)),
      max_matches_(non_negative(config, "max_matches")) {}

void Calibrator::check_can_fit() const {
    // At most "max_matches" matches are kept: fewer than are needed for a fit
    // would never fit.
    if (max_matches_ < min_matches_)
        throw ConfigValueError(fmt::format(
            "[Calibrator] The key `max_matches` must be at least `min_matches` ({}), the matches a fit needs (got {}).",
            min_matches_, max_matches_));
}

std::optional<cv::Mat> Calibrator::invert_homography(const cv::Mat& h) {
    if (h.rows != 3 || h.cols != 3 || h.type() != CV_64FC1 || !cv::checkRange(h)) return std::nullopt;
    cv::Mat singular_values;
    cv::SVD::compute(h, singular_values, cv::SVD::NO_UV);
    const double largest = singular_values.at<double>(0);
    if (!(largest > 0.0) || singular_values.at<double>(2) / largest < MIN_SINGULAR_VALUE_RATIO) return std::nullopt;
    cv::Mat inverse;
    if (cv::invert(h, inverse, cv::DECOMP_LU) == 0.0 || !cv::checkRange(inverse)) return std::nullopt;
    const cv::Mat product = inverse * h;
    if (!cv::checkRange(product) || cv::norm(product - cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF) > INVERSE_TOLERANCE) {
        return std::nullopt;
    }
    return inverse;
}

CalibratorData Calibrator::operator()(const std::tuple<TickerData, CameraData, Cam3dData>& in) const {
    const auto& [tick, camera, cam3d] = in;
    CalibratorData result;
    result.tick = tick;
    if (camera.image.empty() || camera.image.type() != CV_8UC3 || cam3d.intensity.empty() ||
        cam3d.intensity.type() != CV_16UC1) {
        logger_.error("Tick `{}`: unusable frames (camera {}x{} of type {}, depth intensity {}x{} of type {}).",
                      tick.itick, camera.image.cols, camera.image.rows, camera.image.type(), cam3d.intensity.cols,
                      cam3d.intensity.rows, cam3d.intensity.type());
        return result;
    }

    cv::Mat cam3d_image;
    cam3d.intensity.convertTo(cam3d_image, CV_8U, 1.0 / 255.0);
    cv::Mat camera_image;
    cv::cvtColor(camera.image, camera_image, cv::COLOR_BGR2GRAY);

    const auto sift =
        cv::SIFT::create(SIFT_FEATURES, SIFT_OCTAVE_LAYERS, SIFT_CONTRAST_THRESHOLD, SIFT_EDGE_THRESHOLD, SIFT_SIGMA);
    sift->detectAndCompute(cam3d_image, cv::noArray(), result.cam3d_kp, result.cam3d_des);
    sift->detectAndCompute(camera_image, cv::noArray(), result.camera_kp, result.camera_des);

    if (!result.cam3d_des.empty() && !result.camera_des.empty()) {
        cv::BFMatcher matcher(cv::NORM_L2, true);
        matcher.match(result.cam3d_des, result.camera_des, result.matches);
    }
    std::sort(result.matches.begin(), result.matches.end(),
              [](const cv::DMatch& a, const cv::DMatch& b) { return a.distance < b.distance; });
    if (result.matches.size() > static_cast<std::size_t>(max_matches_)) {
        result.matches.resize(static_cast<std::size_t>(max_matches_));
    }

    const auto needed = static_cast<std::size_t>(std::max(min_matches_, MIN_HOMOGRAPHY_POINTS));
    if (result.matches.size() < needed) {
        logger_.debug("Tick `{}`: `{}` matches, `{}` needed.", tick.itick, result.matches.size(), needed);
        return result;
    }

    std::vector<cv::Point2d> source;
    std::vector<cv::Point2d> destination;
    source.reserve(result.matches.size());
    destination.reserve(result.matches.size());
    for (const auto& match : result.matches) {
        source.emplace_back(result.camera_kp.at(static_cast<std::size_t>(match.trainIdx)).pt);
        destination.emplace_back(result.cam3d_kp.at(static_cast<std::size_t>(match.queryIdx)).pt);
    }
    std::vector<unsigned char> mask;
    const cv::Mat homography = cv::findHomography(source, destination, cv::RANSAC, RANSAC_REPROJECTION_THRESHOLD, mask,
                                                  RANSAC_MAX_ITERATIONS, RANSAC_CONFIDENCE);
    // Without a fit the library may leave the mask short or untouched: no inliers then.
    if (homography.empty() || mask.size() != result.matches.size()) mask.assign(result.matches.size(), 0);
    result.matches_mask.assign(mask.begin(), mask.end());

    const auto inliers = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1));
    if (inliers < needed) {
        logger_.debug("Tick `{}`: `{}` inliers of `{}` matches, `{}` needed.", tick.itick, inliers,
                      result.matches.size(), needed);
        return result;
    }
    auto inverse = invert_homography(homography);
    if (!inverse) {
        logger_.warning("Tick `{}`: the fitted homography cannot be inverted; refused.", tick.itick);
        return result;
    }
    result.camera_to_cam3d = homography;
    result.cam3d_to_camera = std::move(*inverse);
    return result;
}

}  // namespace car
