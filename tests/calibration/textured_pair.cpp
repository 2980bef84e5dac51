/*
 * Draws a random grey texture, keeps it as a BGR camera frame and warps a smoothed copy through a
 * known homography into a 16-bit intensity image, so that a calibration result can be scored
 * against an exact answer. All randomness comes from one generator seeded by the caller, and
 * shapes are drawn over earlier ones, so an added or moved draw changes what follows it. The score
 * is taken in camera pixels, using the inverse of the homography stored in the pair.
 */
#include "textured_pair.h"

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace car::test {

TexturedPair textured_pair(const cv::Size& camera_size, const cv::Size& cam3d_size, unsigned seed) {
    cv::RNG rng(seed);
    // Smooth blobs: coarse noise scaled up.
    cv::Mat coarse(std::max(camera_size.height / 24, 2), std::max(camera_size.width / 24, 2), CV_8UC1);
    rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
    cv::Mat grey;
    cv::resize(coarse, grey, camera_size, 0, 0, cv::INTER_CUBIC);
    // Discs and bars of many sizes on top.
    const int scale = std::max(camera_size.width / 160, 2);
    // One shape per 2500 pixels: a 1000 × 500 frame gets 500000 / 2500 = 200 of them.
    for (int i = 0; i < camera_size.area() / 2500; ++i) {
        const cv::Point centre(rng.uniform(0, camera_size.width), rng.uniform(0, camera_size.height));
        const int level = rng.uniform(0, 256);
        if (rng.uniform(0, 2) == 0) {
            cv::circle(grey, centre, rng.uniform(scale, 6 * scale), cv::Scalar::all(level), cv::FILLED, cv::LINE_AA);
        } else {
            const cv::Point corner = centre + cv::Point(rng.uniform(scale, 8 * scale), rng.uniform(scale, 8 * scale));
            cv::rectangle(grey, centre, corner, cv::Scalar::all(level), cv::FILLED, cv::LINE_AA);
        }
    }
    TexturedPair pair;
    cv::cvtColor(grey, pair.camera, cv::COLOR_GRAY2BGR);

    const auto w = static_cast<float>(camera_size.width);
    const auto h = static_cast<float>(camera_size.height);
    const std::vector<cv::Point2f> seen{
        {0.22F * w, 0.15F * h}, {0.78F * w, 0.18F * h}, {0.77F * w, 0.87F * h}, {0.23F * w, 0.84F * h}};
    const auto dw = static_cast<float>(cam3d_size.width - 1);
    const auto dh = static_cast<float>(cam3d_size.height - 1);
    // Paired by index with the points above, clockwise from the top left; another order would
    // twist or mirror the view.
    const std::vector<cv::Point2f> corners{{0, 0}, {dw, 0}, {dw, dh}, {0, dh}};
    pair.camera_to_cam3d = cv::getPerspectiveTransform(seen, corners);

    // The depth camera sees the scene smaller: smooth before sampling, as its optics would.
    cv::Mat smooth;
    cv::GaussianBlur(grey, smooth, cv::Size(), 0.8);
    cv::Mat depth_grey;
    cv::warpPerspective(smooth, depth_grey, pair.camera_to_cam3d, cam3d_size, cv::INTER_LINEAR);
    // The largest grey value gives 255 × 255 = 65025, which still fits into 16 bits.
    depth_grey.convertTo(pair.intensity, CV_16U, 255.0);
    return pair;
}

double corner_error(const cv::Mat& cam3d_to_camera, const TexturedPair& pair, const cv::Size& cam3d_size) {
    const auto dw = static_cast<double>(cam3d_size.width - 1);
    const auto dh = static_cast<double>(cam3d_size.height - 1);
    const std::vector<cv::Point2d> points{{0, 0}, {dw, 0}, {dw, dh}, {0, dh}, {dw / 2, dh / 2}};
    std::vector<cv::Point2d> estimated;
    std::vector<cv::Point2d> truth;
    cv::perspectiveTransform(points, estimated, cam3d_to_camera);
    cv::perspectiveTransform(points, truth, pair.camera_to_cam3d.inv());
    double error = 0;
    // Keeps the worst of the five distances, so one bad corner cannot hide behind good ones.
    for (std::size_t i = 0; i < points.size(); ++i) error = std::max(error, cv::norm(estimated[i] - truth[i]));
    return error;
}

}  // namespace car::test
