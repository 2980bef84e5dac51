#include "car/camera_replay.h"

namespace car {

CameraReplay::CameraReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                           const std::filesystem::path& file_name)
    : reader_(config, replay_dir, file_name) {}

CameraData CameraReplay::operator()(const CameraGrabberData& in) {
    return CameraData{in.position, reader_.read(), in.tick};
}

}  // namespace car
