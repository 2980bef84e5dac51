#pragma once
// Image utilities: thin wrappers of the image-library operations the system
// uses, and the system's own image functions (range-image packing for video,
// a grey view of packed ranges, sharpness and brightness scores, padded crops).
//
// Each cv_ wrapper runs its one library call inside an isolated region of the
// current oneTBB task arena, so that a graph worker waiting there takes no
// unrelated node body. Library errors (cv::Exception) pass through unchanged;
// the wrappers' own errors are std::runtime_error. Functions keep no state and
// may be called from any thread. "View" results share pixels with the input.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace car {

class box;

// Stands for "no mask" in mask arguments; never written.
extern const std::vector<char> CV_NO_MASK;

// Resize to size. A negative width or height throws "Invalid resize dimensions
// {}x{}."; the image's own size returns a view. INTER_AREA downscales of 8-bit
// images by fractional factors run area_downscale_8u (area_resize.h), the same
// bytes as the library's; everything else the library's resize.
cv::Mat cv_resize(const cv::Mat& img, const cv::Size& size, int interpolation);
// Resize by scale on both axes. A negative scale throws "Cannot resize an image
// with negative scale {}."; exactly 1.0 returns a view.
cv::Mat cv_resize(const cv::Mat& img, double scale, int interpolation);
// Rotation by 0 (a view), 90 or 270 (clockwise, counter-clockwise) or 180
// degrees; any other angle throws "[Camera] Unsupported rotation angle {}.".
cv::Mat cv_rotate(const cv::Mat& img, int angle);
// The same turn written into out, in place when out has the turned size and
// the type already (angle 0 copies); the same error for another angle.
void cv_rotate(const cv::Mat& img, int angle, cv::Mat& out);
// Views of a region; a region outside the image fails in the library.
cv::Mat cv_crop(const cv::Mat& img, const cv::Rect& crop);
cv::Mat cv_crop(const cv::Mat& img, const box& crop);

cv::Mat cv_convert(const cv::Mat& src, int rtype, double alpha = 1.0, double beta = 0.0);
cv::Mat cv_cvt_color(const cv::Mat& src, int rtype);
cv::Scalar cv_mean(const cv::Mat& img);
std::pair<cv::Scalar, cv::Scalar> cv_mean_std_dev(const cv::Mat& img);

// An empty result throws "Failed to read image `{}`.".
cv::Mat cv_imread(const std::filesystem::path& path, int flags = 1 /* IMREAD_COLOR */);
// Encodes img by the extension of path and writes it there. False when the
// image cannot be encoded (the library's flag); a file that cannot be written
// raises std::system_error naming the file and the system's reason ("Cannot
// write `{}`: No space left on device").
bool cv_imwrite(const std::filesystem::path& path, const cv::Mat& img, const std::vector<int>& params = {});
// The encoded bytes; a failed encode throws "Failed to encode image as `{}`."
// (the extension) instead of handing on an empty buffer.
std::vector<unsigned char> cv_imencode(const std::string& ext, const cv::Mat& img,
                                       const std::vector<int>& params = {});
void cv_imshow(const std::string& name, const cv::Mat& img);

cv::Mat cv_LUT(const cv::Mat& img, const cv::Mat& lut);
cv::Mat cv_gaussian_blur(const cv::Mat& img, const cv::Size& ksize, double sigma);
cv::Mat cv_add_weighted(const cv::Mat& img1, double alpha, const cv::Mat& img2, double beta, double gamma);
cv::Mat cv_laplacian(const cv::Mat& img, int ddepth, int ksize = 1, double scale = 1.0, double delta = 0.0);
cv::Mat cv_hconcat(const std::vector<cv::Mat>& images);
cv::Mat cv_vconcat(const std::vector<cv::Mat>& images);
cv::Mat cv_matchTemplate(const cv::Mat& img1, const cv::Mat& img2, int method);

// Each coordinate rounded to nearest (halves to even) and saturated.
std::vector<cv::Point2i> cv_to_points2i(const std::vector<cv::Point2d>& pts);
std::vector<cv::Point2d> cv_perspective_transform(const std::vector<cv::Point2d>& pts, const cv::Mat& m);
cv::Mat cv_perspective_transform(const cv::Mat& img, const cv::Mat& m);
cv::Mat cv_warp_perspective(const cv::Mat& img, const cv::Mat& m, const cv::Size& dsize, int flags = 1 /* INTER_LINEAR */,
                            int border_mode = cv::BORDER_CONSTANT, const cv::Scalar& border_Value = cv::Scalar());
cv::Mat cv_warp_affine(const cv::Mat& img, const cv::Mat& m, const cv::Size& dsize, int flags = 1 /* INTER_LINEAR */,
                       int border_mode = cv::BORDER_CONSTANT, const cv::Scalar& border_Value = cv::Scalar());
cv::Mat cv_get_perspective_transform(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst,
                                     int solveMethod = cv::DECOMP_LU);
// Empty when no homography was found; mask receives the inliers.
cv::Mat cv_find_homography(const std::vector<cv::Point2d>& src_points, const std::vector<cv::Point2d>& dst_points,
                           int method = 0, double ransac_reproj_threshold = 3.0, cv::OutputArray mask = cv::noArray(),
                           int max_iters = 2000, double confidence = 0.995);
// A singular matrix throws "Matrix cannot be inverted.".
cv::Mat cv_invert(const cv::Mat& m, int flags = cv::DECOMP_LU);

// Drawing into the given image.
void cv_polylines(cv::Mat& img, const std::vector<cv::Point2i>& pts, bool is_closed, const cv::Scalar& color,
                  int thickness = 1, int line_type = 8 /* LINE_8 */, int shift = 0);
void cv_rectangle(cv::Mat& img, const cv::Point& pt1, const cv::Point& pt2, const cv::Scalar& color,
                  int thickness = 1, int line_type = 8 /* LINE_8 */, int shift = 0);
void cv_put_text(cv::Mat& img, const std::string& text, const cv::Point& org, int font_face, double font_scale,
                 const cv::Scalar& color, int thickness = 1, int line_type = 8 /* LINE_8 */,
                 bool bottom_left_origin = false);
// flags: the library's drawing-match flags (0: default).
void cv_draw_matches(const cv::Mat& img1, const std::vector<cv::KeyPoint>& keypoints1, const cv::Mat& img2,
                     const std::vector<cv::KeyPoint>& keypoints2, const std::vector<cv::DMatch>& matches1to2,
                     cv::Mat& out_img, const cv::Scalar& match_color = cv::Scalar::all(-1),
                     const cv::Scalar& single_point_color = cv::Scalar::all(-1),
                     const std::vector<char>& matches_mask = CV_NO_MASK, int flags = 0);

// Range image (CV_16UC1, millimetres) packed for video: CV_8UC3 with the
// range / 256 (rounded, saturated) in all three channels, and back (× 256).
// Throw ensure_error for any other input type.
cv::Mat cv_16uc1_to_8uc3(const cv::Mat& img);
cv::Mat cv_8uc3_to_16uc1(const cv::Mat& img);
// The same unpacking into out, whose buffer is written in place when it has
// the image's size and type CV_16UC1; grey is the intermediate one-channel
// image, likewise kept for the next call.
void cv_8uc3_to_16uc1(const cv::Mat& img, cv::Mat& grey, cv::Mat& out);
// The second step of that unpacking alone: an 8-bit one-channel image (the
// grey conversion of a packed frame) × 256 into out, written in place as
// above. Throws ensure_error for any other input type.
void cv_grey_to_16uc1(const cv::Mat& grey, cv::Mat& out);
// The same packing into out (and grey, the one-channel intermediate), whose
// buffers are written in place when they have the size and type already.
void cv_16uc1_to_8uc3(const cv::Mat& img, cv::Mat& grey, cv::Mat& out);
// Grey BGR view of a packed range image: steps 5 to 39 from bright to dark,
// everything nearer or farther black.
cv::Mat visualize_range(const cv::Mat& img);
// Sharpness score in [0, 1] of a CV_8UC3 image (ensure_error otherwise).
double cv_image_sharpness(const cv::Mat& img, double scale);
// Mean grey level in [0, 1]; with subsample the image is first shrunk to 100 × 100.
double cv_image_brightness(const cv::Mat& image, bool subsample);
// View of bbox grown by padding on every side (clipped to the image) and then
// towards the aspect ratio (width / height) around its centre, never past the
// nearer image border.
cv::Mat crop_and_pad(const cv::Mat& img, const box& bbox, int padding, double ratio);

}  // namespace car
