#include "car/cam3d_recorder.h"

#include <exception>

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
    std::exception_ptr first;
    for (auto* recorder : {&recorder_range_, &recorder_intensity_, &recorder_confidence_}) {
        try {
            recorder->close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace car
