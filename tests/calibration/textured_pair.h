#pragma once
// A synthetic scene for the calibration tests: a textured area-camera frame
// and the depth camera's intensity image of the same scene, related by a
// known homography (camera pixels to depth pixels), as a parked car's two
// cameras would see a textured wall.

#include <opencv2/core/mat.hpp>

namespace car::test {

struct TexturedPair {
    cv::Mat camera;           // CV_8UC3
    cv::Mat intensity;        // CV_16UC1: the camera's grey values × 255, warped
    cv::Mat camera_to_cam3d;  // 3 × 3 CV_64F
};

// The pair for the given sizes. The depth camera sees a slightly skewed
// quadrilateral in the middle of the camera's view; the texture (blobs,
// discs, bars of many sizes and grey levels) depends on seed only.
TexturedPair textured_pair(const cv::Size& camera_size, const cv::Size& cam3d_size, unsigned seed = 7);

// Largest distance, in camera pixels, between where h and the pair's true
// cam3d-to-camera transform put the depth image's corners and centre.
double corner_error(const cv::Mat& cam3d_to_camera, const TexturedPair& pair, const cv::Size& cam3d_size);

}  // namespace car::test
