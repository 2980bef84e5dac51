/*
 * Reads one frame from the replay reader for each incoming grab result and passes on that result's
 * position and tick unchanged.
 */
#include "car/camera_replay.h"

namespace car {

CameraReplay::CameraReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                           const std::filesystem::path& file_name, std::size_t frames_in_flight)
    : reader_(config, replay_dir, file_name, frames_in_flight) {}

CameraData CameraReplay::operator()(const CameraGrabberData& in) {
    return CameraData{in.position, reader_.read(), in.tick};
}

}  // namespace car
