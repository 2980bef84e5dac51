#pragma once
// Records one depth camera into a folder of its own ("cam3d_FL", "cam3d_FR")
// as three videos, "range.mkv", "intensity.mkv" and "confidence.mkv", one
// frame of each per tick; each 16-bit image is packed into an 8-bit colour
// frame (value / 256), so only the high byte is kept. Always one file per
// image kind. The files are complete once the recorder is closed or
// destroyed.
//
// Keys: those of VideoRecorder ("gst_pipeline", "width", "height", "fps");
// a lossless encoder keeps the packed values exactly. Serial node fed in
// tick order; its output is a limiter signal of the tick source.

#include <filesystem>

#include <yaml-cpp/node/node.h>

#include "car/cam3d_base.h"
#include "car/video_recorder.h"
#include "logger.h"

namespace car {

class Cam3dRecorder {
public:
    Cam3dRecorder(const YAML::Node& config, const std::filesystem::path& record_dir,
                  const std::filesystem::path& folder_name);

    // Writes range, intensity and confidence in that order; returns 0.
    int operator()(const Cam3dData& in);
    // Finishes the three videos, side by side, each even when another fails;
    // raises their errors as one (combined_error: every video that failed,
    // with its reason).
    void close();

private:
    Logger logger_;
    VideoRecorder<cv::Mat> recorder_range_;
    VideoRecorder<cv::Mat> recorder_intensity_;
    VideoRecorder<cv::Mat> recorder_confidence_;
};

}  // namespace car
