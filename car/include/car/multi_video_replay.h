#pragma once
// Reads back a recording made by MultiVideoRecorder: either the one file of
// the given name or its numbered parts ("<stem>.0<ext>", "<stem>.1<ext>", ...
// up to the first missing number), in the recorder's turn order, so the
// frames come back in the order they were recorded. The one file takes
// precedence over parts. Files are read by FfmpegVideoReader, which gives the
// frames OpenCV's FFmpeg capture gives, decoded straight into the buffers of
// a frame pool of the stream: a frame's buffer is used again once nothing
// holds the frame any more.
//
// Keys: "skip_tick" (int, required): records skipped at the start;
// "decoder_threads" (int, required, 1..16): threads of each part's decoder.
// Used by one serial node at a time; no lock.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <yaml-cpp/node/node.h>

#include "car/ffmpeg_video_reader.h"
#include "car/frame_size.h"
#include "car/frame_pool.h"
#include "logger.h"

namespace car {

class MultiVideoReplay {
public:
    // std::runtime_error "[MultiVideoReplay] Unable to read video `{}`." for a
    // file that does not open, "[MultiVideoReplay] No video files found." when
    // there is none. frames_in_flight: the most frames that may be held at
    // once (the replay's tickets), the size of the frame pool.
    MultiVideoReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                     const std::filesystem::path& file_name,
                     std::size_t frames_in_flight = DEFAULT_REPLAY_FRAMES_IN_FLIGHT);

    // The next recorded frame; ReplayDataError "[MultiVideoReplay] Empty
    // frame loaded." when its part has none left (its end, or a frame that
    // does not decode: the reader logs which).
    cv::Mat read();

    int n_files() const { return n_files_; }
    // The size of the frames read() gives, with the recorded file as its
    // origin: the smallest width and height of the parts (they are recorded
    // alike).
    FrameSize frame_size() const;

private:
    Logger logger_;
    std::filesystem::path replay_dir_;
    std::filesystem::path file_name_;
    int n_files_;
    std::vector<FfmpegVideoReader> readers_;
    long itick_;
    FramePool pool_;
};

}  // namespace car
