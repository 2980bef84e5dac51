/*
 * Records each depth frame into three 16-bit videos in one folder. A call writes one image to each
 * video, so equal frame positions belong to the same input.
 */
#include "car/cam3d_recorder.h"

#include <exception>
#include <functional>
#include <vector>

#include "car/recording_guard.h"

namespace car {

Cam3dRecorder::Cam3dRecorder(const YAML::Node& config, const std::filesystem::path& record_dir,
                             const std::filesystem::path& folder_name)
    : logger_("Cam3dRecorder"),
      recorder_range_(config, record_dir / folder_name, "range.mkv", CV_16UC1),
      recorder_intensity_(config, record_dir / folder_name, "intensity.mkv", CV_16UC1),
      recorder_confidence_(config, record_dir / folder_name, "confidence.mkv", CV_16UC1) {}

int Cam3dRecorder::operator()(const Cam3dData& in) {
    recorder_range_(in.range);
    recorder_intensity_(in.intensity);
    recorder_confidence_(in.confidence);
    return 0;
}

void Cam3dRecorder::close() {
    std::vector<std::function<void()>> closes;
    for (auto* recorder : {&recorder_range_, &recorder_intensity_, &recorder_confidence_}) {
        // The pointer is captured by value, since the loop variable is gone when the closures run.
        closes.emplace_back([recorder] { recorder->close(); });
    }
    // An error is rethrown only after run_side_by_side has returned for the three closes.
    if (const auto error = combined_error(run_side_by_side(closes))) std::rethrow_exception(error);
}

}  // namespace car
