/*
 * Writes a tick number into an image as a row of black and white cells and reads it back, with
 * both directions sharing the cell layout, the size test and the check byte.
 */
#include "recording_fixture/frame_stamp.h"

#include <stdexcept>

#include <opencv2/core.hpp>

namespace car::fixture {

namespace {

constexpr int BITS = 32;

int cell_size(const cv::Mat& img) { return std::max(4, img.cols / 40); }

// The added 0x5A keeps blank images from passing as stamps: an all-black row reads as number 0
// with check 0, but number 0 needs 0x5A.
std::uint32_t check_byte(std::uint32_t number) {
    return (((number >> 16) & 0xFFU) + ((number >> 8) & 0xFFU) + (number & 0xFFU) + 0x5AU) & 0xFFU;
}

// The 32 cells need a free cell at either end, hence 34 widths. At 1920 columns a cell is 48
// pixels, so the row needs 1632 columns and 144 rows.
bool usable(const cv::Mat& img) {
    return (img.type() == CV_8UC3 || img.type() == CV_16UC1) && img.cols >= (BITS + 2) * 4 &&
           img.rows >= 3 * cell_size(img) && img.cols >= (BITS + 2) * cell_size(img);
}

cv::Rect cell(const cv::Mat& img, int k) {
    const int c = cell_size(img);
    return {c + k * c, c, c, c};
}

}  // namespace

void stamp(cv::Mat& img, std::uint32_t number) {
    if (!usable(img)) throw std::invalid_argument("[FrameStamp] Image too small or of another type for a stamp.");
    if (number > MAX_STAMP) throw std::invalid_argument("[FrameStamp] Number too large for a stamp.");
    const std::uint32_t word = (number << 8) | check_byte(number);
    const cv::Scalar on = img.type() == CV_8UC3 ? cv::Scalar::all(255) : cv::Scalar(65535);
    for (int k = 0; k < BITS; ++k) {
        const bool bit = ((word >> (BITS - 1 - k)) & 1U) != 0;
        img(cell(img, k)).setTo(bit ? on : cv::Scalar::all(0));
    }
}

std::optional<std::uint32_t> read_stamp(const cv::Mat& img) {
    if (!usable(img)) return std::nullopt;
    const double threshold = img.type() == CV_8UC3 ? 127.5 : 32767.5;
    std::uint32_t word = 0;
    for (int k = 0; k < BITS; ++k) {
        const cv::Rect r = cell(img, k);
        // The centre of the cell, away from the codec's blur at its edges.
        const cv::Rect centre(r.x + r.width / 4, r.y + r.height / 4, r.width / 2, r.height / 2);
        // Averaging the middle half lets single noisy pixels pass without flipping the bit.
        const cv::Scalar mean = cv::mean(img(centre));
        const double level = img.type() == CV_8UC3 ? (mean[0] + mean[1] + mean[2]) / 3.0 : mean[0];
        word = (word << 1) | (level > threshold ? 1U : 0U);
    }
    const std::uint32_t number = word >> 8;
    if ((word & 0xFFU) != check_byte(number)) return std::nullopt;
    return number;
}

}  // namespace car::fixture
