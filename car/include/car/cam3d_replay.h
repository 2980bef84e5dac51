#pragma once
// The depth-camera frame stage when the system runs from a recording folder:
// reads the side's folder ("cam3d_FL", "cam3d_FR") of "range.mkv",
// "intensity.mkv" and "confidence.mkv" one frame of each per tick and unpacks
// them to 16-bit images (grey × 256; the recorded range is already in
// millimetres). Read through OpenCV's FFmpeg backend. Serial, so the three videos advance together in tick order.
//
// Key: "skip_tick" (int, required): frames skipped at the start of each video.

#include <filesystem>

#include <opencv2/videoio.hpp>
#include <yaml-cpp/node/node.h>

#include "car/cam3d_base.h"

namespace car {

class Cam3dReplay : public Cam3dBase {
public:
    // std::runtime_error "[Cam3dReplay] Invalid cam3d replay directory `{}`."
    // (the side's folder) or "[Cam3dReplay] Unable to read videos in replay
    // drectory `{}`." (the replay folder).
    Cam3dReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                const std::filesystem::path& folder_name);

    // ReplayDataError "[Cam3dReplay] Empty range mat loaded." (then
    // intensity, confidence) once a video has no frame left.
    Cam3dData operator()(const CameraGrabberData& in) override;
    std::size_t concurrency() const override { return 1; }

private:
    cv::VideoCapture reader_range_;
    cv::VideoCapture reader_intensity_;
    cv::VideoCapture reader_confidence_;
};

}  // namespace car
