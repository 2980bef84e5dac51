#pragma once
// The depth-camera frame stage when the system runs from a recording folder:
// reads the side's folder ("cam3d_FL", "cam3d_FR") of "range.mkv",
// "intensity.mkv" and "confidence.mkv" one frame of each per tick and unpacks
// them to 16-bit images (grey × 256; the recorded range is already in
// millimetres). Read by FfmpegVideoReader (the frames OpenCV's FFmpeg capture
// gives); the decoded frames and the unpacking's intermediate image are kept
// from tick to tick, and the 16-bit images come from a frame pool of the side
// whose buffers are used again once nothing holds them. Serial, so the three
// videos advance together in tick order.
//
// Keys: "skip_tick" (int, required): frames skipped at the start of each
// video; "decoder_threads" (int, required, 1..16): threads of each decoder.

#include <cstddef>
#include <filesystem>

#include <opencv2/core/mat.hpp>
#include <yaml-cpp/node/node.h>

#include "car/cam3d_base.h"
#include "car/ffmpeg_video_reader.h"
#include "car/frame_pool.h"
#include "car/frame_size.h"

namespace car {

class Cam3dReplay : public Cam3dBase {
public:
    // std::runtime_error "[Cam3dReplay] Invalid cam3d replay directory `{}`."
    // (the side's folder) or "[Cam3dReplay] Unable to read videos in replay
    // drectory `{}`." (the replay folder). frames_in_flight: the most depth
    // frames that may be held at once (the replay's tickets).
    Cam3dReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                const std::filesystem::path& folder_name,
                std::size_t frames_in_flight = DEFAULT_REPLAY_FRAMES_IN_FLIGHT);

    // ReplayDataError "[Cam3dReplay] Empty range mat loaded." (then
    // intensity, confidence) once a video has no frame left (its end, or a
    // frame that does not decode: the reader logs which).
    Cam3dData operator()(const CameraGrabberData& in) override;
    std::size_t concurrency() const override { return 1; }
    // The size of the recorded depth frames (those of "range.mkv"), with
    // that file as its origin.
    FrameSize frame_size() const;

private:
    // One of the three videos: its reader and the buffers that never leave
    // this stage.
    struct DepthVideo {
        FfmpegVideoReader reader;
        cv::Mat grey;
    };

    cv::Mat read_depth(DepthVideo& video, const char* what);

    DepthVideo reader_range_;
    DepthVideo reader_intensity_;
    DepthVideo reader_confidence_;
    FramePool pool_;
};

}  // namespace car
