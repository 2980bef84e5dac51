#pragma once
// The calibrator: the perspective transform (homography) between the pixels
// of a front side area camera and the pixels of the depth camera on the same
// side, estimated from one tick's pair of frames.
//
// Per call it finds SIFT features in the grey camera frame and in the depth
// camera's intensity image (scaled to 8 bits), matches them with a
// cross-checked brute-force matcher (queries from the depth image, training
// set from the camera frame), keeps the "max_matches" best matches and fits
// the homography from camera to depth pixels with RANSAC. The fit is accepted
// when at least "min_matches" matches are RANSAC inliers and the homography
// can be inverted; the result then carries both directions. Features and
// matches are delivered in any case, for the viewer.
//
// A homography needs four point pairs: with fewer than four kept matches no
// fit is tried, whatever "min_matches" says, and a fit with fewer than four
// inliers is never accepted. A singular (or numerically useless) homography is
// refused.
//
// Threads: the call operator is const and creates its detector and matcher per
// call, so any number of graph workers may call it at once.

#include <optional>
#include <tuple>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "car/cam3d_base.h"
#include "car/camera_base.h"
#include "car/ticker_base.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

struct CalibratorData {
    // Features of the camera frame and of the depth intensity image.
    std::vector<cv::KeyPoint> camera_kp;
    std::vector<cv::KeyPoint> cam3d_kp;
    // Descriptors, one row per feature.
    cv::Mat cam3d_des;
    cv::Mat camera_des;
    // Kept matches, best first: query index into cam3d_kp, train index into camera_kp.
    std::vector<cv::DMatch> matches;
    // One entry per kept match, 1 for a RANSAC inlier; empty when no fit was tried.
    std::vector<char> matches_mask;
    // 3 × 3 CV_64F; set only when the fit was accepted.
    std::optional<cv::Mat> cam3d_to_camera;
    std::optional<cv::Mat> camera_to_cam3d;
    TickerData tick;
};

class Calibrator {
public:
    // Section "calibrator": "min_matches" and "max_matches" (ints, required).
    // A negative "max_matches" is refused with "[Calibrator] ..." naming the key.
    explicit Calibrator(const YAML::Node& config);

    // Refuses, for the calibration program's start, a "max_matches" below
    // "min_matches": at most that many matches are kept, so no fit could ever
    // have its matches (ConfigValueError "[Calibrator] The key `max_matches`
    // must be at least `min_matches` ...").
    void check_can_fit() const;

    // One confirmed tick's frames in, the features, matches and (on success)
    // both transforms out. A camera frame that is not 8-bit BGR or a depth
    // intensity image that is not 16-bit grey is logged and gives a result
    // with the tick only.
    CalibratorData operator()(const std::tuple<TickerData, CameraData, Cam3dData>& in) const;

    // The inverse of a camera-to-depth homography, or nothing when h is not a
    // finite 3 × 3 matrix of doubles, is singular or nearly so (its least
    // singular value below 1e-12 of its largest), or LU decomposition does not
    // give a finite inverse whose product with h is the identity.
    static std::optional<cv::Mat> invert_homography(const cv::Mat& h);

private:
    Logger logger_;
    int min_matches_;
    int max_matches_;
};

}  // namespace car
