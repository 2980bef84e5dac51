#pragma once
// Helpers of the replay tests: the example configuration's video pipelines,
// small frames whose content tells their number, reading whole videos, and a
// time limit around every video operation (a broken pipeline hangs).

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <yaml-cpp/yaml.h>

namespace car::test {

// The encoder parts shipped in the example configuration ("record" →
// "camera" and "record" → "cam3d" of config/config.yaml).
const std::string& camera_pipeline();
const std::string& depth_pipeline();

// Limit of one video test step (test::run_bounded): far above what a step
// takes on two loaded cores, where writing the fixture recording once took
// over a minute.
inline constexpr std::chrono::seconds VIDEO_TIMEOUT{240};

// A recorder section: "width", "height", "fps" and, unless empty, "gst_pipeline".
YAML::Node video_section(int width, int height, const std::string& gst_pipeline = {}, int n_files = 0);
YAML::Node skip_section(long skip_tick);

// A uniform grey BGR frame whose level tells the record number k.
cv::Mat numbered_frame(int k, int width = 64, int height = 48);
// The record number of a decoded numbered frame (nearest level).
int frame_number(const cv::Mat& frame);

// Every frame of a video file.
std::vector<cv::Mat> read_all_frames(const std::filesystem::path& path);

}  // namespace car::test
