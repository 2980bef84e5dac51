#pragma once
// The area-camera frame stage when the system runs from a recording folder:
// returns, per tick, the next frame of the camera's recorded video (one file
// or numbered parts), as recorded (8-bit BGR, already rotated), with the
// position and tick of the replayed grab. Serial: one frame per tick, in tick
// order, so frames and ticks stay paired when this section's "skip_tick"
// equals the tick replay's.

#include <cstddef>
#include <filesystem>

#include <yaml-cpp/node/node.h>

#include "car/camera_base.h"
#include "car/multi_video_replay.h"

namespace car {

class CameraReplay : public CameraBase {
public:
    // config: "replay" → "camera"; file_name: "camera_{}.mkv" with the side;
    // frames_in_flight: the most frames that may be held at once (the
    // replay's tickets).
    CameraReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
                 const std::filesystem::path& file_name,
                 std::size_t frames_in_flight = DEFAULT_REPLAY_FRAMES_IN_FLIGHT);

    CameraData operator()(const CameraGrabberData& in) override;
    std::size_t concurrency() const override { return 1; }
    // The size of the recorded frames (MultiVideoReplay::frame_size).
    FrameSize frame_size() const { return reader_.frame_size(); }

private:
    MultiVideoReplay reader_;
};

}  // namespace car
