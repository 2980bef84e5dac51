#pragma once
// Settings, ticks, frames and windows shared by the parking-sign tests.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/camera_time_window.h"
#include "car/ticker_base.h"
#include "data_types.h"
#include "support/test_env.h"

namespace car::test::signs_support {

// A confirmed tick 100 ms after the previous number, far from the steady
// clock's epoch.
inline TickerData sign_tick(std::uint64_t itick) {
    TickerData tick;
    tick.itick = itick;
    tick.steady_time = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>(
        std::chrono::seconds(1000) + std::chrono::milliseconds(100 * static_cast<std::int64_t>(itick)));
    tick.sys_time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(
        std::chrono::seconds(1'797'000'000) + std::chrono::milliseconds(100 * static_cast<std::int64_t>(itick)));
    std::promise<bool> confirmed;
    confirmed.set_value(true);
    tick.confirmed = confirmed.get_future().share();
    return tick;
}

// A 640 × 480 frame of one grey level.
inline CameraEnhancerData sign_frame(const TickerData& tick, RoofPosition position, double quality, int grey = 128) {
    CameraEnhancerData frame;
    frame.image = cv::Mat(480, 640, CV_8UC3, cv::Scalar(grey, grey, grey));
    frame.tick = tick;
    std::promise<cv::Mat> enhanced;
    enhanced.set_value(frame.image);
    frame.beautified_image = enhanced.get_future().share();
    frame.meta = ImageMetadata{CameraMode::DAY, position, quality};
    return frame;
}

// The window of tick itick with `before` frames before it and `after` after
// it, 1 tick number apart, each of quality 0.5.
inline CameraTimeWindowData sign_window(std::uint64_t itick, RoofPosition position, double quality, int before = 2,
                                        int after = 1, int grey = 128) {
    CameraTimeWindowData window;
    window.tick = sign_tick(itick);
    window.current = sign_frame(window.tick, position, quality, grey);
    for (int i = before; i > 0; --i)
        window.before.push_back(sign_frame(sign_tick(itick * 10 - static_cast<std::uint64_t>(i)), position, 0.5));
    for (int i = 1; i <= after; ++i)
        window.after.push_back(sign_frame(sign_tick(itick * 10 + static_cast<std::uint64_t>(i)), position, 0.5));
    return window;
}

// Offsets files for both front side cameras: the frame's left edge looks 30°
// left of the heading and its right edge 30° right of it.
inline void write_sign_offsets(const TempDir& dir) {
    for (const char* side : {"FL", "FR"}) {
        std::ofstream(dir / (std::string("offsets-") + side + ".yaml"))
            << "angle_offset_left: -30.0\nangle_offset_right: 30.0\ngps_offset_x: 0.0\n";
    }
}

// The module's settings on 640-pixel frames and a 320 × 96 model (the crop is
// the top 192 rows); offsets files and the model file in dir.
inline YAML::Node sign_module_section(const TempDir& dir) {
    YAML::Node section = YAML::Load(R"(
max_fps: 5
cone_size: 50.0
cone_alpha1: 10.0
cone_alpha2: 60.0
images_per_sign: 2
keep_in_memory_for_s: 1
camera_width: 640
model_height: 96
model_width: 320
min_detection_score: 0.05
max_brightness: 0.7
brightness_scale: 2.0
size_scale: 10.0
heading_scale: 2.0
edge_margin: 20.0
context_quality_coef: 0.5
model_path: "parking_sign.tflite"
)");
    section["offset_file"] = (dir / "offsets-@SIDE@.yaml").string();
    return section;
}

inline YAML::Node sign_database_section() {
    YAML::Node section;
    section["connection_string"] = database_url();
    section["schema"] = "Road Net";
    return section;
}

inline double radians_of(double degrees) { return degrees * std::numbers::pi / 180.0; }

}  // namespace car::test::signs_support
