#include "car/cam3d_replay.h"

#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/replay_data_error.h"
#include "car/video_recorder.h"
#include "cv_utils.h"

namespace car {

namespace {

cv::Mat read_depth(cv::VideoCapture& reader, const char* what) {
    cv::Mat frame;
    reader.read(frame);
    if (frame.empty()) throw ReplayDataError(fmt::format("[Cam3dReplay] Empty {} mat loaded.", what));
    return frame;
}

}  // namespace

Cam3dReplay::Cam3dReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                         const std::filesystem::path& folder_name) {
    const auto dir = replay_dir / folder_name;
    if (!std::filesystem::is_directory(dir)) {
        throw std::runtime_error(fmt::format("[Cam3dReplay] Invalid cam3d replay directory `{}`.", dir.string()));
    }
    reader_range_.open((dir / "range.mkv").string(), cv::CAP_FFMPEG);
    reader_intensity_.open((dir / "intensity.mkv").string(), cv::CAP_FFMPEG);
    reader_confidence_.open((dir / "confidence.mkv").string(), cv::CAP_FFMPEG);
    if (!reader_range_.isOpened() || !reader_intensity_.isOpened() || !reader_confidence_.isOpened()) {
        throw std::runtime_error(
            fmt::format("[Cam3dReplay] Unable to read videos in replay drectory `{}`.", replay_dir.string()));
    }
    // A negative count would index the readers from before the first.
    const long skip = setting_in_range<long>("Cam3dReplay", config, "skip_tick", 0, std::numeric_limits<long>::max());
    skip_frames(reader_range_, skip);
    skip_frames(reader_intensity_, skip);
    skip_frames(reader_confidence_, skip);
}

Cam3dData Cam3dReplay::operator()(const CameraGrabberData& in) {
    const cv::Mat range = read_depth(reader_range_, "range");
    const cv::Mat intensity = read_depth(reader_intensity_, "intensity");
    const cv::Mat confidence = read_depth(reader_confidence_, "confidence");
    return Cam3dData{in.position, cv_8uc3_to_16uc1(range), cv_8uc3_to_16uc1(intensity), cv_8uc3_to_16uc1(confidence),
                     in.tick};
}

}  // namespace car
