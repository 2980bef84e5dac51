// The calibrator on synthetic scenes: a known homography is recovered, and
// too few matches, too few inliers or a singular fit give no result.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "calibration/calibrator.h"
#include "support/test_env.h"
#include "textured_pair.h"

// A namespace of its own: the test program is a unity build.
namespace car::test::calibrator {
namespace {

// Runs the calibrator on image pairs from `textured_pair`, whose true homography is known, and
// checks each stage of its output: keypoints, matches, inlier mask and transforms. `section`
// builds the settings, `frames` packs one image pair into the input tuple, and the calibrator's
// call operator returns a `CalibratorData` for that tick. How far that result is filled shows
// where the calibrator stopped. Inversion is also tested directly through the static
// `invert_homography`, and the last tests check the errors the constructor raises for bad
// settings.
const cv::Size CAMERA_SIZE{960, 600};
const cv::Size CAM3D_SIZE{480, 360};

YAML::Node section(int min_matches, int max_matches) {
    YAML::Node node;
    node["min_matches"] = min_matches;
    node["max_matches"] = max_matches;
    return node;
}

TickerData tick(std::uint64_t itick) {
    TickerData t;
    t.itick = itick;
    return t;
}

// All parts carry the same tick number, which the tests look for in the result. The depth data's
// other two planes are zeros of the intensity image's size.
std::tuple<TickerData, CameraData, Cam3dData> frames(const cv::Mat& image, const cv::Mat& intensity,
                                                     std::uint64_t itick = 3) {
    const cv::Mat zeros = cv::Mat::zeros(intensity.size(), CV_16UC1);
    return {tick(itick), CameraData{RoofPosition::FRONT_LEFT, image, tick(itick)},
            Cam3dData{RoofPosition::FRONT_LEFT, zeros, intensity, zeros, tick(itick)}};
}

// The two directions must be absent together; a result holding just one of them fails here.
void expect_no_transforms(const CalibratorData& result) {
    EXPECT_FALSE(result.camera_to_cam3d.has_value());
    EXPECT_FALSE(result.cam3d_to_camera.has_value());
}

TEST(Calibrator, RecoversAKnownHomographyWithinOnePercent) {
    const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE);
    const Calibrator calibrator(section(15, 200));
    const auto result = calibrator(frames(pair.camera, pair.intensity));

    EXPECT_EQ(result.tick.itick, 3U);
    EXPECT_EQ(result.camera_kp.size(), static_cast<std::size_t>(result.camera_des.rows));
    EXPECT_EQ(result.cam3d_kp.size(), static_cast<std::size_t>(result.cam3d_des.rows));
    // The count equals `max_matches`, so this scene offers enough matches to fill the limit. It
    // must hold before the mask is compared with it.
    ASSERT_EQ(result.matches.size(), 200U);
    EXPECT_TRUE(std::is_sorted(result.matches.begin(), result.matches.end(),
                               [](const auto& a, const auto& b) { return a.distance < b.distance; }));
    ASSERT_EQ(result.matches_mask.size(), result.matches.size());
    // An assertion rather than an expectation, because the lines below dereference both optionals.
    ASSERT_TRUE(result.camera_to_cam3d && result.cam3d_to_camera);
    ASSERT_EQ(result.camera_to_cam3d->type(), CV_64FC1);
    ASSERT_EQ(result.cam3d_to_camera->size(), cv::Size(3, 3));

    // Where the depth image's corners land in the camera image: within 1% of its width.
    const double error = corner_error(*result.cam3d_to_camera, pair, CAM3D_SIZE);
    // With a 960 pixel wide frame the corner error must stay below 9.6 pixels.
    EXPECT_LT(error, 0.01 * CAMERA_SIZE.width) << error;
    // Each entry of the normalised homography within 1% of the true one's scale.
    const cv::Mat estimated = *result.camera_to_cam3d / result.camera_to_cam3d->at<double>(2, 2);
    // A homography is defined only up to scale, so both matrices are divided by their bottom right
    // entry before they are compared.
    const cv::Mat truth = pair.camera_to_cam3d / pair.camera_to_cam3d.at<double>(2, 2);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            // The tolerance comes from the diagonal entry of the row, since 1% of an off-diagonal
            // entry near zero would leave almost no room. The shift column is not compared here;
            // the corner error above covers it.
            EXPECT_NEAR(estimated.at<double>(r, c), truth.at<double>(r, c), 0.01 * std::abs(truth.at<double>(r, r)))
                << r << "," << c;
        }
    }
    // No normalisation here: the two results must be inverses of each other as returned, scale
    // included.
    const cv::Mat product = *result.cam3d_to_camera * *result.camera_to_cam3d;
    EXPECT_LT(cv::norm(product, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-9);
}

TEST(Calibrator, TooFewMatchesFitNothing) {
    const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE);
    // A uniform image has no gradients, so there is nothing for a feature detector to find.
    const cv::Mat flat(CAM3D_SIZE, CV_16UC1, cv::Scalar::all(30'000));
    struct Case {
        std::string name;
        int min_matches;
        int max_matches;
        cv::Mat intensity;
    };
    // The last three cases use a good scene and lower the limit instead: with 40 matches kept and
    // 50 required, the fit can never start. Such settings must still construct without an error.
    const std::vector<Case> cases{
        {"a depth image without features", 4, 200, flat},
        {"max_matches below min_matches", 50, 40, pair.intensity},
        {"3 matches kept, fewer than a homography needs", 4, 3, pair.intensity},
        {"no match kept", 4, 0, pair.intensity},
    };
    for (const auto& c : cases) {
        const Calibrator calibrator(section(c.min_matches, c.max_matches));
        const auto result = calibrator(frames(pair.camera, c.intensity));
        EXPECT_LE(result.matches.size(), static_cast<std::size_t>(c.max_matches)) << c.name;
        // An empty mask tells a fit that was never tried from one that had too few inliers, which
        // keeps its mask.
        EXPECT_TRUE(result.matches_mask.empty()) << c.name;
        expect_no_transforms(result);
        EXPECT_FALSE(result.camera_kp.empty()) << c.name;
    }
}

TEST(Calibrator, TooFewInliersKeepTheMaskButGiveNoTransform) {
    // Two unrelated scenes: plenty of cross-checked matches, few that agree.
    const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE, 7);
    const auto other = textured_pair(CAMERA_SIZE, CAM3D_SIZE, 99);
    const Calibrator calibrator(section(40, 200));
    const auto result = calibrator(frames(pair.camera, other.intensity));
    // At least `min_matches` matches are needed here, or the missing transforms could be due to
    // the match count instead of the inliers.
    ASSERT_GE(result.matches.size(), 40U);
    ASSERT_EQ(result.matches_mask.size(), result.matches.size());
    // The mask holds 1 for an inlier, and `min_matches` is the lower bound for inliers as well as
    // for matches.
    EXPECT_LT(std::count(result.matches_mask.begin(), result.matches_mask.end(), 1), 40);
    expect_no_transforms(result);
}

TEST(Calibrator, RefusesHomographiesThatCannotBeInverted) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        cv::Mat h;
    };
    // The nearly singular matrix has a determinant of about -9e-16, so a comparison with exactly
    // zero would let it through.
    const std::vector<Case> refused{
        {"zero", cv::Mat::zeros(3, 3, CV_64F)},
        {"rank 2", (cv::Mat_<double>(3, 3) << 1, 2, 3, 2, 4, 6, 0, 1, 1)},
        {"rank 1", (cv::Mat_<double>(3, 3) << 1, 2, 3, 2, 4, 6, 3, 6, 9)},
        {"nearly singular", (cv::Mat_<double>(3, 3) << 1, 2, 3, 2, 4, 6 + 1e-15, 0, 1, 1)},
        {"not a number", (cv::Mat_<double>(3, 3) << 1, 0, nan, 0, 1, 0, 0, 0, 1)},
        {"infinite", (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, inf, 0, 0, 0, 1)},
        {"not 3 x 3", cv::Mat::eye(2, 3, CV_64F)},
        {"not doubles", cv::Mat::eye(3, 3, CV_32F)},
        {"empty", cv::Mat()},
    };
    for (const auto& c : refused) EXPECT_FALSE(Calibrator::invert_homography(c.h)) << c.name;

    const std::vector<Case> accepted{
        {"identity", cv::Mat::eye(3, 3, CV_64F)},
        {"scale and shift", (cv::Mat_<double>(3, 3) << 0.33, 0, -120, 0, 0.4, -35, 0, 0, 1)},
        {"the test scene's", textured_pair(CAMERA_SIZE, CAM3D_SIZE).camera_to_cam3d},
    };
    // The scale and shift case has a determinant of only 0.132 beside shifts of over 100, and must
    // still be accepted.
    for (const auto& c : accepted) {
        const auto inverse = Calibrator::invert_homography(c.h);
        ASSERT_TRUE(inverse) << c.name;
        EXPECT_LT(cv::norm(*inverse * c.h, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-9) << c.name;
    }
}

TEST(Calibrator, UnusableFramesGiveTheTickOnly) {
    const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE);
    const Calibrator calibrator(section(4, 200));
    // In turn: no camera image, an 8-bit intensity image instead of a 16-bit one, and a camera
    // image with one channel instead of three.
    for (const auto& in : {frames(cv::Mat(), pair.intensity), frames(pair.camera, cv::Mat(CAM3D_SIZE, CV_8UC1)),
                           frames(cv::Mat(CAMERA_SIZE, CV_8UC1, cv::Scalar::all(3)), pair.intensity)}) {
        const auto result = calibrator(in);
        EXPECT_EQ(result.tick.itick, 3U);
        EXPECT_TRUE(result.camera_kp.empty());
        EXPECT_TRUE(result.matches.empty());
        expect_no_transforms(result);
    }
}

TEST(Calibrator, RefusesFewerMinMatchesThanAHomographyNeeds) {
    // Four point pairs are the least that fix a homography's eight unknowns, so 3 is the first
    // value refused.
    for (const int min_matches : {3, 0, -1}) {
        EXPECT_NE(error_of([&] { Calibrator c(section(min_matches, 200)); })
                      .find(fmt::format("[Calibrator] The key `min_matches` must lie in 4..2147483647, got {}.",
                                        min_matches)),
                  std::string::npos)
            << min_matches;
    }
}

TEST(Calibrator, RefusesANegativeMaxMatchesAndMissingKeys) {
    // Zero is a valid limit, used above to keep no match, so -1 is the nearest refused value.
    EXPECT_NE(error_of([] {
                  Calibrator c(section(10, -1));
              }).find("[Calibrator] The key `max_matches` must not be negative (got -1)."),
              std::string::npos);
    YAML::Node missing;
    missing["min_matches"] = 10;
    EXPECT_NE(error_of([&] { Calibrator c(missing); }).find("max_matches"), std::string::npos);
}

}  // namespace
}  // namespace car::test::calibrator
