/*
 * Runs OpenCV calls in isolated oneTBB regions, so that a thread waiting inside one does not take
 * an unrelated task, perhaps one that needs a lock the thread already holds. On top of these
 * wrappers stand conversions between 16-bit grey and 8-bit BGR, a picture of range images, scores
 * for sharpness and brightness, and a crop with a wanted aspect ratio. The functions keep no state
 * of their own between calls. Where nothing has to be computed, as with an unchanged size, an
 * angle of 0 or a crop, the returned matrix shares its pixels with the input.
 */
#include "cv_utils.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "area_resize.h"
#include "data_types.h"
#include "ensure.h"
#include "misc.h"

namespace car {

// For cv::drawMatches an empty mask means that every match is drawn.
const std::vector<char> CV_NO_MASK;

namespace {

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer, OpenCV runs its own parallel loops on the calling
// thread. Debian's OpenCV drives oneTBB through the library's inline headers,
// compiled into OpenCV without the sanitizer: the end of such a loop (the
// release of the caller's wait) is not seen, so a worker's last look at the
// loop's context on the caller's stack looks raced with whatever the caller
// keeps there next. The car's own loops over oneTBB (the tbb::parallel_for
// calls of this library) still run on the workers and are checked.
[[maybe_unused]] const bool opencv_loops_on_the_calling_thread = [] {
    // Done in the initializer of a constant, so it takes effect with this file's static
    // initialization and needs no call elsewhere.
    cv::setNumThreads(0);
    return true;
}();
#endif

// Runs one library call so that a thread waiting inside it takes only work
// spawned there.
template <typename F>
decltype(auto) isolated(F&& f) {
    return tbb::this_task_arena::isolate(std::forward<F>(f));
}

// x limited to [0, 1]; NaN comes back unchanged.

}  // namespace

cv::Mat cv_resize(const cv::Mat& img, const cv::Size& size, int interpolation) {
    if (size.width < 0 || size.height < 0)
        throw std::runtime_error(fmt::format("Invalid resize dimensions {}x{}.", size.width, size.height));
    // Returns a second header onto the same pixels; clone the result before drawing on it if img
    // must stay as it is.
    if (size == img.size()) return img;
    cv::Mat result;
    // area_downscale_8u gets the first try at area interpolation; when it returns false,
    // cv::resize does the work.
    if (interpolation == cv::INTER_AREA && area_downscale_8u(img, result, size, 0.0, 0.0)) return result;
    isolated([&] { cv::resize(img, result, size, 0.0, 0.0, interpolation); });
    return result;
}

cv::Mat cv_resize(const cv::Mat& img, double scale, int interpolation) {
    if (scale < 0.0) throw std::runtime_error(fmt::format("Cannot resize an image with negative scale {}.", scale));
    if (scale == 1.0) return img;
    cv::Mat result;
    // The empty cv::Size leaves the target to be worked out from the factors: 0.5 turns 640x480
    // into 320x240.
    if (interpolation == cv::INTER_AREA && area_downscale_8u(img, result, cv::Size(), scale, scale)) return result;
    isolated([&] { cv::resize(img, result, cv::Size(), scale, scale, interpolation); });
    return result;
}

namespace {

// Angles are clockwise, so 270 is a quarter turn counterclockwise. Both callers deal with 0
// beforehand; values such as 45 or -90 throw.
int rotate_code(int angle) {
    switch (angle) {
        case 90:
            return cv::ROTATE_90_CLOCKWISE;
        case 180:
            return cv::ROTATE_180;
        case 270:
            return cv::ROTATE_90_COUNTERCLOCKWISE;
        default:
            throw std::runtime_error(fmt::format("[Camera] Unsupported rotation angle {}.", angle));
    }
}

}  // namespace

// Fills the caller's matrix, whose buffer is reused when size and type already fit. Angle 0 copies
// the pixels, whereas the returning overload hands back a second header onto them.
void cv_rotate(const cv::Mat& img, int angle, cv::Mat& out) {
    if (angle == 0) {
        isolated([&] { img.copyTo(out); });
        return;
    }
    const int code = rotate_code(angle);
    isolated([&] { cv::rotate(img, out, code); });
}

cv::Mat cv_rotate(const cv::Mat& img, int angle) {
    if (angle == 0) return img;
    const int code = rotate_code(angle);
    cv::Mat result;
    isolated([&] { cv::rotate(img, result, code); });
    return result;
}

// The result is a view: writing to it changes img. OpenCV throws if the rectangle reaches outside
// the image.
cv::Mat cv_crop(const cv::Mat& img, const cv::Rect& crop) {
    cv::Mat result;
    isolated([&] { result = img(crop); });
    return result;
}

cv::Mat cv_crop(const cv::Mat& img, const box& crop) {
    return cv_crop(img, cv::Rect(crop.left(), crop.top(), crop.width(), crop.height()));
}

// Each value v becomes v * alpha + beta, rounded and limited to the target type: with alpha 2, 200
// ends at 255 in 8 bits.
cv::Mat cv_convert(const cv::Mat& src, int rtype, double alpha, double beta) {
    cv::Mat result;
    isolated([&] { src.convertTo(result, rtype, alpha, beta); });
    return result;
}

// `rtype` is a cv::COLOR_ conversion code here, not a matrix type as in cv_convert().
cv::Mat cv_cvt_color(const cv::Mat& src, int rtype) {
    cv::Mat result;
    isolated([&] { cv::cvtColor(src, result, rtype); });
    return result;
}

cv::Scalar cv_mean(const cv::Mat& img) {
    return isolated([&] { return cv::mean(img); });
}

std::pair<cv::Scalar, cv::Scalar> cv_mean_std_dev(const cv::Mat& img) {
    cv::Scalar mean;
    cv::Scalar stddev;
    isolated([&] { cv::meanStdDev(img, mean, stddev); });
    return {mean, stddev};
}

cv::Mat cv_imread(const std::filesystem::path& path, int flags) {
    cv::Mat result;
    isolated([&] { result = cv::imread(path.string(), flags); });
    // cv::imread reports an unreadable file by an empty matrix, not by an exception.
    if (result.empty()) throw std::runtime_error(fmt::format("Failed to read image `{}`.", path.string()));
    return result;
}

// Returns false when the image cannot be encoded. The extension, dot included, picks the format:
// `a.jpg` is encoded as `.jpg`.
bool cv_imwrite(const std::filesystem::path& path, const cv::Mat& img, const std::vector<int>& params) {
    // Encoded in memory first: the library's own writing says nothing of why a file failed.
    std::vector<unsigned char> buffer;
    const bool encoded = isolated([&] { return cv::imencode(path.extension().string(), img, buffer, params); });
    if (!encoded || buffer.empty()) return false;
    write_binary_file(path, std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
    return true;
}

// Throws where cv_imwrite() returns false, so the returned buffer is never empty.
std::vector<unsigned char> cv_imencode(const std::string& ext, const cv::Mat& img, const std::vector<int>& params) {
    std::vector<unsigned char> buffer;
    const bool encoded = isolated([&] { return cv::imencode(ext, img, buffer, params); });
    if (!encoded || buffer.empty()) throw std::runtime_error(fmt::format("Failed to encode image as `{}`.", ext));
    return buffer;
}

void cv_imshow(const std::string& name, const cv::Mat& img) {
    isolated([&] { cv::imshow(name, img); });
}

cv::Mat cv_LUT(const cv::Mat& img, const cv::Mat& lut) {
    cv::Mat result;
    isolated([&] { cv::LUT(img, lut, result); });
    return result;
}

// The last 0.0 is the vertical sigma, which OpenCV then takes to be the same as the horizontal
// one. The sides of ksize must be odd, or zero to be derived from sigma.
cv::Mat cv_gaussian_blur(const cv::Mat& img, const cv::Size& ksize, double sigma) {
    cv::Mat result;
    isolated([&] { cv::GaussianBlur(img, result, ksize, sigma, 0.0); });
    return result;
}

// Computes img1 * alpha + img2 * beta + gamma for each value: 200 and 100 with weights of 0.5 and
// gamma 10 give 160. Both images must have the same size and channels.
cv::Mat cv_add_weighted(const cv::Mat& img1, double alpha, const cv::Mat& img2, double beta, double gamma) {
    cv::Mat result;
    isolated([&] { cv::addWeighted(img1, alpha, img2, beta, gamma, result); });
    return result;
}

cv::Mat cv_laplacian(const cv::Mat& img, int ddepth, int ksize, double scale, double delta) {
    cv::Mat result;
    isolated([&] { cv::Laplacian(img, result, ddepth, ksize, scale, delta); });
    return result;
}

// The images must agree in height and type.
cv::Mat cv_hconcat(const std::vector<cv::Mat>& images) {
    cv::Mat result;
    isolated([&] { cv::hconcat(images, result); });
    return result;
}

// The images must agree in width and type.
cv::Mat cv_vconcat(const std::vector<cv::Mat>& images) {
    cv::Mat result;
    isolated([&] { cv::vconcat(images, result); });
    return result;
}

// The result has one float per position of the template: a 100x80 image and a 20x10 template give
// 81x71.
cv::Mat cv_matchTemplate(const cv::Mat& img1, const cv::Mat& img2, int method) {
    cv::Mat result;
    isolated([&] { cv::matchTemplate(img1, img2, result, method); });
    return result;
}

// convertTo rounds to the nearest integer where a plain cast would cut: 2.7 becomes 3.
std::vector<cv::Point2i> cv_to_points2i(const std::vector<cv::Point2d>& pts) {
    std::vector<cv::Point2i> result;
    isolated([&] { cv::Mat(pts).convertTo(result, CV_32S); });
    return result;
}

std::vector<cv::Point2d> cv_perspective_transform(const std::vector<cv::Point2d>& pts, const cv::Mat& m) {
    std::vector<cv::Point2d> result;
    isolated([&] { cv::perspectiveTransform(pts, result, m); });
    return result;
}

// Treats `img` as an array of points and transforms their coordinates; cv_warp_perspective() is
// the one that moves the pixels of a picture.
cv::Mat cv_perspective_transform(const cv::Mat& img, const cv::Mat& m) {
    cv::Mat result;
    isolated([&] { cv::perspectiveTransform(img, result, m); });
    return result;
}

// Unless flags contains cv::WARP_INVERSE_MAP, m maps source to destination and OpenCV inverts it
// to look up each output pixel.
cv::Mat cv_warp_perspective(const cv::Mat& img, const cv::Mat& m, const cv::Size& dsize, int flags, int border_mode,
                            const cv::Scalar& border_Value) {
    cv::Mat result;
    isolated([&] { cv::warpPerspective(img, result, m, dsize, flags, border_mode, border_Value); });
    return result;
}

cv::Mat cv_warp_affine(const cv::Mat& img, const cv::Mat& m, const cv::Size& dsize, int flags, int border_mode,
                       const cv::Scalar& border_Value) {
    cv::Mat result;
    isolated([&] { cv::warpAffine(img, result, m, dsize, flags, border_mode, border_Value); });
    return result;
}

// Takes exactly four pairs of points.
cv::Mat cv_get_perspective_transform(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst,
                                     int solveMethod) {
    return isolated([&] { return cv::getPerspectiveTransform(src, dst, solveMethod); });
}

// Needs at least four pairs. OpenCV returns an empty matrix when it finds no homography, so the
// caller has to check for that.
cv::Mat cv_find_homography(const std::vector<cv::Point2d>& src_points, const std::vector<cv::Point2d>& dst_points,
                           int method, double ransac_reproj_threshold, cv::OutputArray mask, int max_iters,
                           double confidence) {
    return isolated([&] {
        return cv::findHomography(src_points, dst_points, method, ransac_reproj_threshold, mask, max_iters,
                                  confidence);
    });
}

cv::Mat cv_invert(const cv::Mat& m, int flags) {
    cv::Mat result;
    const double status = isolated([&] { return cv::invert(m, result, flags); });
    // A status of 0 is how cv::invert reports a singular matrix; it does not throw by itself.
    if (status == 0.0) throw std::runtime_error("Matrix cannot be inverted.");
    return result;
}

// Draws into img itself. `shift` is the number of fractional bits in the coordinates: with 4, a
// value of 160 means pixel 10.
void cv_polylines(cv::Mat& img, const std::vector<cv::Point2i>& pts, bool is_closed, const cv::Scalar& color,
                  int thickness, int line_type, int shift) {
    isolated([&] { cv::polylines(img, pts, is_closed, color, thickness, line_type, shift); });
}

void cv_rectangle(cv::Mat& img, const cv::Point& pt1, const cv::Point& pt2, const cv::Scalar& color, int thickness,
                  int line_type, int shift) {
    isolated([&] { cv::rectangle(img, pt1, pt2, color, thickness, line_type, shift); });
}

void cv_put_text(cv::Mat& img, const std::string& text, const cv::Point& org, int font_face, double font_scale,
                 const cv::Scalar& color, int thickness, int line_type, bool bottom_left_origin) {
    isolated([&] {
        cv::putText(img, text, org, font_face, font_scale, color, thickness, line_type, bottom_left_origin);
    });
}

void cv_draw_matches(const cv::Mat& img1, const std::vector<cv::KeyPoint>& keypoints1, const cv::Mat& img2,
                     const std::vector<cv::KeyPoint>& keypoints2, const std::vector<cv::DMatch>& matches1to2,
                     cv::Mat& out_img, const cv::Scalar& match_color, const cv::Scalar& single_point_color,
                     const std::vector<char>& matches_mask, int flags) {
    isolated([&] {
        cv::drawMatches(img1, keypoints1, img2, keypoints2, matches1to2, out_img, match_color, single_point_color,
                        matches_mask, static_cast<cv::DrawMatchesFlags>(flags));
    });
}

cv::Mat cv_16uc1_to_8uc3(const cv::Mat& img) {
    cv::Mat grey;
    cv::Mat out;
    cv_16uc1_to_8uc3(img, grey, out);
    return out;
}

void cv_16uc1_to_8uc3(const cv::Mat& img, cv::Mat& grey, cv::Mat& out) {
    ENSURE(img.type() == CV_16UC1);
    isolated([&] {
        // 5120 becomes 20, and 65535 / 256 rounds to 256 and is limited to 255. `grey` is working
        // space that the caller may keep for the next call.
        img.convertTo(grey, CV_8U, 1.0 / 256.0, 0.0);
        cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
    });
}

cv::Mat cv_8uc3_to_16uc1(const cv::Mat& img) {
    cv::Mat grey;
    cv::Mat out;
    cv_8uc3_to_16uc1(img, grey, out);
    return out;
}

// An image with three equal channels keeps its value in the grey step, so this undoes
// cv_16uc1_to_8uc3() except for the low byte: 5200 goes down to 20 and comes back as 5120.
void cv_8uc3_to_16uc1(const cv::Mat& img, cv::Mat& grey, cv::Mat& out) {
    ENSURE(img.type() == CV_8UC3);
    isolated([&] { cv::cvtColor(img, grey, cv::COLOR_BGR2GRAY); });
    cv_grey_to_16uc1(grey, out);
}

void cv_grey_to_16uc1(const cv::Mat& grey, cv::Mat& out) {
    ENSURE(grey.type() == CV_8UC1);
    isolated([&] { grey.convertTo(out, CV_16U, 256.0, 0.0); });
}

// Shows low grey levels bright and higher ones dark: in integer arithmetic 5 becomes 223, 20
// becomes 127 and 39 becomes 6. Levels outside 5 to 39 turn black.
cv::Mat visualize_range(const cv::Mat& img) {
    cv::Mat grey = cv_cvt_color(img, cv::COLOR_BGR2GRAY);
    const std::size_t count = grey.total();
    // One pointer covers the whole image because cvtColor has just allocated grey without gaps
    // between its rows; a cropped view would need a pointer for each row.
    unsigned char* pixels = grey.ptr<unsigned char>();
    isolated([&] {
        // The subranges do not overlap, so the threads change separate pixels in place and need no
        // lock.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [pixels](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                const int p = pixels[i];
                pixels[i] = (p >= 5 && p <= 39) ? static_cast<unsigned char>(255 * (40 - p) / 40) : 0;
            }
        });
    });
    return cv_cvt_color(grey, cv::COLOR_GRAY2BGR);
}

double cv_image_sharpness(const cv::Mat& img, double scale) {
    ENSURE(img.type() == CV_8UC3);
    const cv::Mat grey = cv_cvt_color(img, cv::COLOR_BGR2GRAY);
    // The output keeps the 8-bit depth of grey, so negative responses become 0. That leaves a mean
    // that grows with the edges; signed responses would largely cancel out.
    const cv::Mat laplacian = cv_laplacian(grey, grey.depth(), 1, 1.0, 0.0);
    const auto [mean, stddev] = cv_mean_std_dev(laplacian);
    // A standard deviation of 12, a mean of 5 and a scale of 120 give 0.5, and squaring makes the
    // score 0.25, which pushes weak images further down.
    const double score = clamp_0_1(stddev[0] * mean[0] / scale);
    return score * score;
}

// The reduction to 100x100 averages areas, so the mean stays close to that of the full image, and
// the lost aspect ratio does not matter to it. For 8-bit input the result lies between 0 and 1: a
// mean of 51 gives 0.2.
double cv_image_brightness(const cv::Mat& image, bool subsample) {
    const cv::Mat source = subsample ? cv_resize(image, cv::Size(100, 100), cv::INTER_AREA) : image;
    const cv::Mat grey = cv_cvt_color(source, cv::COLOR_BGR2GRAY);
    return cv_mean(grey)[0] / 255.0;
}

// Grows the box by the padding within the image, then widens the side that is too short for width
// / height == ratio, and returns a view of img. The image edge wins over the ratio, so the result
// can miss it. `ratio` must be positive.
cv::Mat crop_and_pad(const cv::Mat& img, const box& bbox, int padding, double ratio) {
    const int left = std::max(bbox.left() - padding, 0);
    const int top = std::max(bbox.top() - padding, 0);
    cv::Rect r(left, top, std::min(bbox.width() + 2 * padding, img.cols - left),
               std::min(bbox.height() + 2 * padding, img.rows - top));

    // Too wide, so the height grows around the centre line. For 200x50 at y = 100 with ratio 2 in
    // 480 rows, cy is 125, hmax 250 and h 100, which puts y at 75.
    if (r.width > r.height * ratio) {
        const int cy = static_cast<int>(r.y + r.height / 2.0);
        // The tallest crop that stays centred on cy and inside the image.
        const int hmax = 2 * std::min(cy, img.rows - cy);
        const int h = static_cast<int>(std::min(static_cast<double>(hmax), r.width / ratio));
        const int y = static_cast<int>(std::max(0.0, cy - h / 2.0));
        r = cv::Rect(r.x, y, r.width, h);
    }
    // Too narrow, so the width grows in the same way. For 50x100 at x = 10 with ratio 1 in a wide
    // image, cx is 35 and wmax 70, so the crop ends up 70 wide at x = 0 and not 100.
    if (r.height * ratio > r.width) {
        const int cx = static_cast<int>(r.x + r.width / 2.0);
        const int wmax = 2 * std::min(cx, img.cols - cx);
        const int w = static_cast<int>(std::min(static_cast<double>(wmax), r.height * ratio));
        const int x = static_cast<int>(std::max(0.0, cx - w / 2.0));
        r = cv::Rect(x, r.y, w, r.height);
    }
    return cv_crop(img, r);
}

}  // namespace car
