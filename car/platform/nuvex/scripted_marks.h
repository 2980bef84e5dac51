#pragma once
// Marks that a generated recording draws into its area-camera frames and that
// the scripted inference backend (nuvex/scripted_backend.h) reads back from
// the model inputs made of those frames.
//
// Tick band: a row of 32 square cells near the bottom edge (24 bits of the
// tick number, most significant first, and an 8-bit check), each cell black or
// white, a 40th of the frame width wide (at least 4 pixels). It lies below the
// rows that the detector cuts away at the top, so the detector's scaled input
// still shows it; the reader scans the lower half of any scaled copy for it.
//
// Camera mark: two more cells in the tick band's row, right of its 32 cells
// (cells 34 and 35), the bits of a camera code from 1 to 3 (white 1, black 0),
// so that a model that serves several cameras (the parking-sign model) tells
// which camera a frame comes from.
//
// Plate: a white rectangle with a row of 8 cells across its middle, the first
// and the last always black, the six between them the bits of the plate's code
// (black 1, white 0, most significant first). The corner answer finds the
// white rectangle in a crop; the reading answer reads the code from the
// straightened plate.
//
// Plain functions without state; any thread.

#include <cstdint>
#include <optional>

namespace cv {
class Mat;
template <typename T>
class Rect_;
using Rect = Rect_<int>;
}  // namespace cv

namespace nuvex::scripted {

inline constexpr std::uint32_t MAX_TICK_MARK = (1U << 24) - 1;
inline constexpr unsigned MAX_PLATE_CODE = 63;

// Draws the tick band of tick (at most MAX_TICK_MARK) into bgr (CV_8UC3, at
// least 136 pixels wide and 12 high). Throws std::invalid_argument otherwise.
void draw_tick_band(cv::Mat& bgr, std::uint32_t tick);

// The tick of the band found in img (8-bit, 1 or 3 channels), or nothing.
std::optional<std::uint32_t> read_tick_band(const cv::Mat& img);

inline constexpr unsigned MAX_CAMERA_MARK = 3;

// Draws the camera mark of code (1 to MAX_CAMERA_MARK) into bgr (CV_8UC3, as
// for the tick band). Throws std::invalid_argument otherwise.
void draw_camera_mark(cv::Mat& bgr, unsigned code);

// The tick and camera code of the band found in img, or nothing; the code is
// nothing when the band has no camera mark.
struct TickMark {
    std::uint32_t tick = 0;
    std::optional<unsigned> camera;
};
std::optional<TickMark> read_tick_mark(const cv::Mat& img);

// Draws a plate with code (at most MAX_PLATE_CODE) at the rectangle (within
// bgr, at least 40 x 12 pixels). Throws std::invalid_argument otherwise.
void draw_plate(cv::Mat& bgr, const cv::Rect& plate, unsigned code);

// Corners of the plate in grey (8-bit single channel), normalised to its width
// and height, as top, left, bottom, right; nothing when no plate is there.
struct PlateRect {
    float top = 0.f;
    float left = 0.f;
    float bottom = 0.f;
    float right = 0.f;
};
std::optional<PlateRect> find_plate(const cv::Mat& grey);

// The code of a straightened plate (8-bit single channel, the plate filling
// it), or nothing when the marker cells are not there.
std::optional<unsigned> read_plate_code(const cv::Mat& grey);

}  // namespace nuvex::scripted
