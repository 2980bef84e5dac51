#pragma once
// Area-averaging downscale of 8-bit images with one or three channels by
// factors that are not both whole numbers, the resize the detector's input and
// the brightness measure spend their time in.
//
// The result is byte for byte that of cv::resize(..., cv::INTER_AREA): the
// same weights (computed in double, stored as float), and for every
// destination element the same float products and sums in the same order,
// rounded to nearest (halves to even) and saturated to 0..255 at the end. Only
// the schedule differs: each element's sum over its source pixels is held in a
// register, several elements at once, instead of being added up through
// memory one source pixel at a time. Single-threaded; keeps no state.

#include <opencv2/core.hpp>

namespace car {

// As cv::resize(src, dst, dsize, fx, fy, cv::INTER_AREA), with the same
// reading of dsize, fx and fy (an empty dsize: the size from fx and fy), when
// that resize takes the library's general area path for a CV_8UC1 or CV_8UC3
// image: both source-per-destination factors at least 1 and not both whole
// numbers. Returns false and leaves dst alone for every other case (whole
// factors, enlargements, the image's own size, other types, arguments the
// library refuses); the caller then resizes with the library.
bool area_downscale_8u(const cv::Mat& src, cv::Mat& dst, cv::Size dsize, double fx, double fy);

}  // namespace car
