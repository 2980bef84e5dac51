/*
 * Supplies the settings and frames for tests that record and replay videos. Pipelines come from
 * the example configuration, and the section builders put them into YAML nodes. Frame numbers are
 * stored as grey levels, so a test can write numbered frames, read the file back and tell which
 * ones arrived.
 */
#include "replay/replay_test_support.h"

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace car::test {

namespace {
std::string example_pipeline(const char* stream) {
    const auto config = YAML::LoadFile(std::string(CAR_TEST_SOURCE_DIR) + "/config/config.yaml");
    return config["record"][stream]["gst_pipeline"].as<std::string>();
}
}  // namespace

const std::string& camera_pipeline() {
    // The file is read on the first call and the text is then kept, so the returned reference
    // stays valid.
    static const std::string pipeline = example_pipeline("camera");
    return pipeline;
}

const std::string& depth_pipeline() {
    static const std::string pipeline = example_pipeline("cam3d");
    return pipeline;
}

YAML::Node video_section(int width, int height, const std::string& gst_pipeline, int n_files) {
    YAML::Node node;
    node["width"] = width;
    node["height"] = height;
    node["fps"] = 10.0;
    // An unset option is left out entirely, so the reader sees a missing key.
    if (!gst_pipeline.empty()) node["gst_pipeline"] = gst_pipeline;
    if (n_files != 0) node["n_files"] = n_files;
    return node;
}

YAML::Node skip_section(long skip_tick) {
    YAML::Node node;
    node["skip_tick"] = skip_tick;
    node["decoder_threads"] = 1;
    return node;
}

namespace {
constexpr int LEVEL_STEP = 20;
constexpr int LEVEL_BASE = 10;
}  // namespace

cv::Mat numbered_frame(int k, int width, int height) {
    // Frame 3 has level 70. Levels stop at 255, so numbers above 12 are no longer distinct.
    return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(LEVEL_BASE + LEVEL_STEP * k));
}

int frame_number(const cv::Mat& frame) {
    const double level = cv::mean(frame)[0];
    // Rounding absorbs coding errors below half a step: level 77 gives 3.35, hence 3.
    return static_cast<int>(std::lround((level - LEVEL_BASE) / LEVEL_STEP));
}

std::vector<cv::Mat> read_all_frames(const std::filesystem::path& path) {
    std::vector<cv::Mat> frames;
    cv::VideoCapture reader(path.string(), cv::CAP_FFMPEG);
    if (!reader.isOpened()) return frames;
    // The copy is needed because the reader may reuse the buffer of frame.
    for (cv::Mat frame; reader.read(frame);) frames.push_back(frame.clone());
    return frames;
}

}  // namespace car::test
