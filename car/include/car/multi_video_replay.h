#pragma once
// Reads back a recording made by MultiVideoRecorder: either the one file of
// the given name or its numbered parts ("<stem>.0<ext>", "<stem>.1<ext>", ...
// up to the first missing number), in the recorder's turn order, so the
// frames come back in the order they were recorded. The one file takes
// precedence over parts. Files are read through OpenCV's FFmpeg backend,
// which reads every file the recorders write (the catch-all search of
// backends would also probe camera devices).
//
// Key: "skip_tick" (int, required): records skipped at the start. Used by one
// serial node at a time; no lock.

#include <filesystem>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>
#include <yaml-cpp/node/node.h>

#include "logger.h"

namespace car {

class MultiVideoReplay {
public:
    // std::runtime_error "[MultiVideoReplay] Unable to read video `{}`." for a
    // file that does not open, "[MultiVideoReplay] No video files found." when
    // there is none.
    MultiVideoReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                     const std::filesystem::path& file_name);

    // The next recorded frame; ReplayDataError "[MultiVideoReplay] Empty
    // frame loaded." when its part has none left.
    cv::Mat read();

    int n_files() const { return n_files_; }

private:
    Logger logger_;
    std::filesystem::path replay_dir_;
    std::filesystem::path file_name_;
    int n_files_;
    std::vector<cv::VideoCapture> readers_;
    long itick_;
};

}  // namespace car
