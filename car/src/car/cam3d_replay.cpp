/*
 * Plays recorded depth frames from three videos in place of a live camera. Each call reads the
 * next frame of the range, intensity and confidence videos and gives them the position and tick of
 * the input, whose grab result is not used. The readers keep their place between calls, so calls
 * must come one at a time and in tick order.
 */
#include "car/cam3d_replay.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/input_error.h"
#include "car/replay_data_error.h"
#include "cv_utils.h"
#include "logger.h"

namespace car {

namespace {

// The pool holds the three images of every depth frame in flight.
constexpr std::size_t DEPTH_IMAGES_PER_FRAME = 3;

}  // namespace

// With 8 frames in flight the pool is sized for 8 * 3 = 24 images.
Cam3dReplay::Cam3dReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                         const std::filesystem::path& folder_name, std::size_t frames_in_flight)
    : pool_(frames_in_flight * DEPTH_IMAGES_PER_FRAME) {
    const auto dir = replay_dir / folder_name;
    if (!std::filesystem::is_directory(dir)) {
        throw InputError(fmt::format("[Cam3dReplay] Invalid cam3d replay directory `{}`.", dir.string()), dir.string());
    }
    const int decoder_threads = read_decoder_threads("Cam3dReplay", config);
    // A failed open does not end the loop, so the log names each unreadable video before the
    // exception is thrown.
    bool opened = true;
    for (auto [video, name] : {std::pair{&reader_range_, "range.mkv"}, std::pair{&reader_intensity_, "intensity.mkv"},
                               std::pair{&reader_confidence_, "confidence.mkv"}}) {
        if (!video->reader.open(dir / name, decoder_threads)) {
            Logger("Cam3dReplay").error("{}", video->reader.error());
            opened = false;
        }
    }
    if (!opened) {
        throw InputError(fmt::format("[Cam3dReplay] Unable to read videos in replay drectory `{}`.", replay_dir.string()),
                         dir.string());
    }
    // A negative count would index the readers from before the first.
    const long skip = setting_in_range<long>("Cam3dReplay", config, "skip_tick", 0, std::numeric_limits<long>::max());
    // One count for the three readers keeps them on the same frame; different counts would pair a
    // range image with the intensity of another moment.
    reader_range_.reader.skip(skip);
    reader_intensity_.reader.skip(skip);
    reader_confidence_.reader.skip(skip);
}

FrameSize Cam3dReplay::frame_size() const {
    // The range video stands for the three; the other sizes are not compared here.
    const cv::Size size = reader_range_.reader.frame_size();
    return FrameSize{size.width, size.height, {},
                     fmt::format("in the recording `{}`", reader_range_.reader.path().string())};
}

cv::Mat Cam3dReplay::read_depth(DepthVideo& video, const char* what) {
    // The grey plane of a grey recording as it is: the same values as the
    // grey conversion of its BGR frame, without converting there and back.
    if (!video.reader.read_grey(video.grey)) {
        // A read that yields no frame ends in an exception, so an empty image does not travel on.
        throw ReplayDataError(fmt::format("[Cam3dReplay] Empty {} mat loaded.", what));
    }
    // video.grey is scratch that the next read overwrites, so the result gets a pooled buffer of
    // its own.
    cv::Mat depth = pool_.acquire(video.grey.rows, video.grey.cols, CV_16UC1);
    cv_grey_to_16uc1(video.grey, depth);
    return depth;
}

Cam3dData Cam3dReplay::operator()(const CameraGrabberData& in) {
    cv::Mat range = read_depth(reader_range_, "range");
    cv::Mat intensity = read_depth(reader_intensity_, "intensity");
    cv::Mat confidence = read_depth(reader_confidence_, "confidence");
    return Cam3dData{in.position, std::move(range), std::move(intensity), std::move(confidence), in.tick};
}

}  // namespace car
