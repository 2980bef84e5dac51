#pragma once
// Tick numbers stamped into images, so that a frame read back from a
// recording tells which tick it was recorded for.
//
// The stamp is a row of 32 square cells near the top-left corner: 24 bits of
// the number (most significant first) and an 8-bit check, each cell black or
// white (area images, 8-bit BGR) or 0 or full range (depth images, 16-bit).
// The cells are large enough (a 40th of the image width, at least 4 pixels)
// to survive a lossy video codec and the depth recorder's 8-bit packing.
// Plain functions without state; any thread.

#include <cstdint>
#include <optional>

namespace cv {
class Mat;
}

namespace car::fixture {

// Largest number a stamp holds.
inline constexpr std::uint32_t MAX_STAMP = (1U << 24) - 1;

// Draws the stamp of number (at most MAX_STAMP) into img (CV_8UC3 or
// CV_16UC1, at least 136 pixels wide). Throws std::invalid_argument otherwise.
void stamp(cv::Mat& img, std::uint32_t number);

// The number stamped into img, or nothing when no valid stamp is there.
std::optional<std::uint32_t> read_stamp(const cv::Mat& img);

}  // namespace car::fixture
