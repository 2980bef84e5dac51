/*
 * Plays back a video whose frames were dealt out in turn over one or more files. The constructor
 * opens the parts and moves each to its share of `skip_tick`; read() then takes one frame from the
 * part that itick_ selects and moves on to the next part. The order of readers_ is therefore the
 * order of the frames.
 */
#include "car/multi_video_replay.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "car/config_value.h"
#include "car/input_error.h"
#include "car/replay_data_error.h"
#include "car/video_recorder.h"

#include <yaml-cpp/yaml.h>

namespace car {

namespace {

FfmpegVideoReader open_part(const std::filesystem::path& path, int decoder_threads, const Logger& logger) {
    FfmpegVideoReader reader;
    if (!reader.open(path, decoder_threads)) {
        logger.error("{}", reader.error());
        throw InputError(fmt::format("[MultiVideoReplay] Unable to read video `{}`.", path.string()), path.string());
    }
    return reader;
}

}  // namespace

MultiVideoReplay::MultiVideoReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                                   const std::filesystem::path& file_name, std::size_t frames_in_flight)
    : logger_("MultiVideoReplay"),
      replay_dir_(replay_dir),
      file_name_(file_name),
      n_files_(0),
      itick_(0),
      pool_(frames_in_flight) {
    const int decoder_threads = read_decoder_threads("MultiVideoReplay", config);
    if (std::filesystem::exists(replay_dir_ / file_name_)) {
        readers_.push_back(open_part(replay_dir_ / file_name_, decoder_threads, logger_));
    } else {
        // Numbered parts are named as for more than one part, whatever their count.
        for (int i = 0;; ++i) {
            const auto part = replay_dir_ / split_number_file_name(2, file_name_, i);
            // The first missing number ends the search, so the parts must be numbered from 0
            // without a gap.
            if (!std::filesystem::exists(part)) break;
            readers_.push_back(open_part(part, decoder_threads, logger_));
        }
    }
    n_files_ = static_cast<int>(readers_.size());
    // This must come before the skipping below, which divides by n_files_.
    if (n_files_ == 0) throw InputError("[MultiVideoReplay] No video files found.", (replay_dir_ / file_name_).string());
    logger_.debug("[MultiVideoReplay] Opening video {} with {} partitions.", file_name_.string(), n_files_);

    // A negative count would index the readers from before the first.
    const long skip = setting_in_range<long>("MultiVideoReplay", config, "skip_tick", 0, std::numeric_limits<long>::max());
    for (int i = 0; i < n_files_; ++i) {
        // The first skip % n_files_ parts drop one frame more. With skip 7 and 3 parts, part 0
        // drops 3 frames and parts 1 and 2 drop 2 each; the next frame, number 7, is then in part
        // 1, which is what itick_ = 7 % 3 = 1 selects.
        const long first = skip / n_files_ + (i < skip % n_files_ ? 1 : 0);
        readers_[static_cast<std::size_t>(i)].skip(first);
    }
    itick_ = skip % n_files_;
}

// Takes the smallest width and the smallest height over the parts. An empty origin marks the first
// pass, and the origin names the first part even if a later one is smaller.
FrameSize MultiVideoReplay::frame_size() const {
    FrameSize size;
    for (const auto& reader : readers_) {
        const cv::Size part = reader.frame_size();
        size.width = size.origin.empty() ? part.width : std::min(size.width, part.width);
        size.height = size.origin.empty() ? part.height : std::min(size.height, part.height);
        if (size.origin.empty()) size.origin = fmt::format("in the recording `{}`", reader.path().string());
    }
    return size;
}

cv::Mat MultiVideoReplay::read() {
    const auto inode = static_cast<std::size_t>(itick_ % n_files_);
    ++itick_;
    auto& reader = readers_[inode];
    const cv::Size size = reader.frame_size();
    cv::Mat frame = pool_.acquire(size.height, size.width, CV_8UC3);
    if (!reader.read(frame)) throw ReplayDataError("[MultiVideoReplay] Empty frame loaded.");
    return frame;
}

}  // namespace car
