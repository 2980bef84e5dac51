/*
 * Draws machine-readable marks into frames and reads them back from scaled copies of those frames.
 * The drawing functions write black and white cells straight into the caller's image and throw on
 * bad arguments, while the reading functions return nothing when no valid mark is found. Both
 * sides place cells by the same fractions of the image width, so the layout constants below bind
 * them together: a change on one side needs the same change on the other. The tick and camera
 * readers share one scan, and the plate is handled apart, first located in a crop and then decoded
 * once straightened.
 */
#include "nuvex/scripted_marks.h"

#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace nuvex::scripted {
namespace {

constexpr int TICK_BITS = 32;
// Two bits hold the codes 1 to 3; 0 is kept free because two black cells are read as no mark.
constexpr int CAMERA_BITS = 2;
// The camera mark's first cell, counted like the band's cells.
constexpr int CAMERA_FIRST_CELL = TICK_BITS + 1;
// Two black end markers around six code bits, which is why MAX_PLATE_CODE is 63.
constexpr int PLATE_CELLS = 8;
// Levels a scanned cell must clearly be on one side of.
constexpr double DARK_LEVEL = 70.0;
constexpr double LIGHT_LEVEL = 185.0;
// Grey level above which a pixel belongs to a plate.
constexpr int PLATE_LEVEL = 210;

int tick_cell(const cv::Mat& img) { return std::max(4, img.cols / 40); }

// Byte sum plus 0xA5, modulo 256: tick 300 (0x00012C) gives 1 + 44 + 165 = 210. The constant makes
// an all-black row fail, since tick 0 needs the check 0xA5.
std::uint32_t tick_check(std::uint32_t tick) {
    return (((tick >> 16) & 0xFFU) + ((tick >> 8) & 0xFFU) + (tick & 0xFFU) + 0xA5U) & 0xFFU;
}

// Mean grey level of the pixels of img within r (clipped to img).
double level(const cv::Mat& img, cv::Rect r) {
    r &= cv::Rect(0, 0, img.cols, img.rows);
    // A window wholly outside the image counts as black.
    if (r.area() == 0) return 0.0;
    const cv::Scalar m = cv::mean(img(r));
    return img.channels() == 3 ? (m[0] + m[1] + m[2]) / 3.0 : m[0];
}

}  // namespace

void draw_tick_band(cv::Mat& bgr, std::uint32_t tick) {
    const int c = tick_cell(bgr);
    // 32 cells plus a margin of one cell on either side; the three rows of height leave one cell
    // free below the band.
    if (bgr.type() != CV_8UC3 || bgr.cols < (TICK_BITS + 2) * c || bgr.rows < 3 * c)
        throw std::invalid_argument("[ScriptedMarks] Image too small or of another type for a tick band.");
    if (tick > MAX_TICK_MARK) throw std::invalid_argument("[ScriptedMarks] Tick too large for a tick band.");
    // The limit on tick keeps this shift from losing bits: 24 bits of tick above 8 of check.
    const std::uint32_t word = (tick << 8) | tick_check(tick);
    const int top = bgr.rows - 2 * c;
    for (int k = 0; k < TICK_BITS; ++k) {
        const bool bit = ((word >> (TICK_BITS - 1 - k)) & 1U) != 0;
        // The sub-image shares its pixels with bgr, so this paints the caller's frame.
        bgr(cv::Rect(c + k * c, top, c, c)).setTo(bit ? cv::Scalar::all(255) : cv::Scalar::all(0));
    }
}

void draw_camera_mark(cv::Mat& bgr, unsigned code) {
    const int c = tick_cell(bgr);
    // Two cells further right than the tick band reaches, so the narrowest frame accepted here is
    // 36 * 4 = 144 pixels wide.
    if (bgr.type() != CV_8UC3 || bgr.cols < (CAMERA_FIRST_CELL + CAMERA_BITS + 1) * c || bgr.rows < 3 * c)
        throw std::invalid_argument("[ScriptedMarks] Image too small or of another type for a camera mark.");
    if (code < 1 || code > MAX_CAMERA_MARK) throw std::invalid_argument("[ScriptedMarks] Camera code out of range.");
    const int top = bgr.rows - 2 * c;
    for (int k = 0; k < CAMERA_BITS; ++k) {
        const bool bit = ((code >> (CAMERA_BITS - 1 - k)) & 1U) != 0;
        bgr(cv::Rect(c + (CAMERA_FIRST_CELL + k) * c, top, c, c)).setTo(bit ? cv::Scalar::all(255) : cv::Scalar::all(0));
    }
}

std::optional<TickMark> read_tick_mark(const cv::Mat& img) {
    if (img.depth() != CV_8U || (img.channels() != 1 && img.channels() != 3) || img.cols < TICK_BITS + 2)
        return std::nullopt;
    // Kept fractional so that scaled copies still line up: the last tick cell has its centre at
    // 32.5 * 48 = 1560 in a frame 1920 wide and at 32.5 * 16 = 520 in a copy 640 wide.
    const double cw = img.cols / 40.0;
    // The window spans about the middle half of a cell, away from edges blurred by scaling.
    const int half = std::max(1, static_cast<int>(cw / 4.0));
    // The level of cell k of row y: 1 white, 0 black, nothing when unclear.
    const auto cell = [&](int k, int y) -> std::optional<std::uint32_t> {
        const int x = static_cast<int>((1.5 + k) * cw);
        const double v = level(img, cv::Rect(x - half, y, 2 * half + 1, 1));
        if (v < DARK_LEVEL) return 0U;
        if (v > LIGHT_LEVEL) return 1U;
        return std::nullopt;
    };
    // From the bottom up: the band is the first row whose cells are all
    // clearly black or white and whose check holds.
    for (int y = img.rows - 1; y >= img.rows / 2; --y) {
        std::uint32_t word = 0;
        bool clear = true;
        for (int k = 0; k < TICK_BITS && clear; ++k) {
            const auto bit = cell(k, y);
            clear = bit.has_value();
            // An unclear cell adds a 0 only as filler; the loop ends and the row is dropped.
            word = (word << 1) | bit.value_or(0U);
        }
        if (!clear) continue;
        const std::uint32_t tick = word >> 8;
        if ((word & 0xFFU) != tick_check(tick)) continue;
        TickMark mark{tick, std::nullopt};
        unsigned code = 0;
        // Unclear camera cells do not void the tick; the mark is then returned without a camera.
        bool marked = true;
        for (int k = 0; k < CAMERA_BITS && marked; ++k) {
            const auto bit = cell(CAMERA_FIRST_CELL + k, y);
            marked = bit.has_value();
            code = (code << 1) | bit.value_or(0U);
        }
        if (marked && code >= 1) mark.camera = code;
        return mark;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> read_tick_band(const cv::Mat& img) {
    const auto mark = read_tick_mark(img);
    if (!mark) return std::nullopt;
    return mark->tick;
}

void draw_plate(cv::Mat& bgr, const cv::Rect& plate, unsigned code) {
    if (bgr.type() != CV_8UC3 || plate.width < 40 || plate.height < 12 ||
        (plate & cv::Rect(0, 0, bgr.cols, bgr.rows)) != plate)
        throw std::invalid_argument("[ScriptedMarks] Plate outside the image or too small.");
    if (code > MAX_PLATE_CODE) throw std::invalid_argument("[ScriptedMarks] Plate code too large.");
    bgr(plate).setTo(cv::Scalar::all(255));
    // The cells take the middle 80 % of the width: a plate 200 wide has cells of 20 starting 20
    // from its left edge.
    const double cell = plate.width * 0.8 / PLATE_CELLS;
    const int top = plate.y + static_cast<int>(plate.height * 0.3);
    const int height = std::max(1, static_cast<int>(plate.height * 0.4));
    for (int k = 0; k < PLATE_CELLS; ++k) {
        // Cell 1 carries bit 5 and cell 6 bit 0, so code 5 blackens cells 4 and 6 besides the two
        // markers.
        const bool black = k == 0 || k == PLATE_CELLS - 1 || ((code >> (PLATE_CELLS - 2 - k)) & 1U) != 0;
        if (!black) continue;
        const int left = plate.x + static_cast<int>(plate.width * 0.1 + k * cell);
        const int right = plate.x + static_cast<int>(plate.width * 0.1 + (k + 1) * cell);
        bgr(cv::Rect(left, top, right - left, height)).setTo(cv::Scalar::all(0));
    }
}

std::optional<PlateRect> find_plate(const cv::Mat& grey) {
    if (grey.type() != CV_8UC1 || grey.empty()) return std::nullopt;
    cv::Mat mask;
    cv::threshold(grey, mask, PLATE_LEVEL, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> contours;
    // Only outer outlines are taken, so the black cells inside a plate do not reduce its area.
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    const std::vector<cv::Point>* largest = nullptr;
    double largest_area = 0.0;
    for (const auto& contour : contours) {
        const double area = cv::contourArea(contour);
        if (area > largest_area) {
            largest = &contour;
            largest_area = area;
        }
    }
    // Bright specks under 2 % of the crop are no plate: 400 pixels in a crop of 200 x 100.
    if (largest == nullptr || largest_area < 0.02 * grey.total()) return std::nullopt;
    const cv::Rect r = cv::boundingRect(*largest);
    const auto w = static_cast<float>(grey.cols);
    const auto h = static_cast<float>(grey.rows);
    return PlateRect{static_cast<float>(r.y) / h, static_cast<float>(r.x) / w,
                     static_cast<float>(r.y + r.height) / h, static_cast<float>(r.x + r.width) / w};
}

std::optional<unsigned> read_plate_code(const cv::Mat& grey) {
    if (grey.type() != CV_8UC1 || grey.cols < PLATE_CELLS * 4 || grey.rows < 4) return std::nullopt;
    const double cell = grey.cols * 0.8 / PLATE_CELLS;
    const int y = grey.rows / 2;
    // A fifth of the height around the middle, well inside the drawn cells, which run from 30 % to
    // 70 %.
    const int half_h = std::max(1, grey.rows / 10);
    const int half_w = std::max(1, static_cast<int>(cell / 4.0));
    unsigned code = 0;
    for (int k = 0; k < PLATE_CELLS; ++k) {
        const int x = static_cast<int>(grey.cols * 0.1 + (k + 0.5) * cell);
        const bool black = level(grey, cv::Rect(x - half_w, y - half_h, 2 * half_w + 1, 2 * half_h + 1)) < 128.0;
        if (k == 0 || k == PLATE_CELLS - 1) {
            // A white end cell means no plate code is here, so a blank white plate yields nothing
            // instead of code 0.
            if (!black) return std::nullopt;
        } else {
            code = (code << 1) | (black ? 1U : 0U);
        }
    }
    return code;
}

}  // namespace nuvex::scripted
