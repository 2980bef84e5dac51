#pragma once
// The size of the frames a camera delivers, as the car knows it at start-up,
// and where that knowledge comes from: in a live run the cameras' own
// settings ("camera" and "cam3d" → "width", "height", which every frame must
// match), in a replay the recorded videos. The application fills them in once
// the sensors are built; a module whose settings must fit the frames it is
// given (a cut, a crop, a band, a fixed video size) checks them against these
// with a check of its own, which names its key.
//
// Header-only and light: no image library.

#include <string>

#include <fmt/format.h>

namespace car {

struct FrameSize {
    int width = 0;
    int height = 0;
    // Whose frames: the camera's short name ("FL", "FC", "FR") or "depth FL",
    // "depth FR".
    std::string camera;
    // Where the size comes from, as it reads after the size: "set by
    // `camera` → `width`, `height`", "in the recording `<file>`" or, for
    // frames a module makes, "made of ...".
    std::string origin;

    // Nothing is known (a video that reports no size): nothing to check
    // against; its reader names the fault when it reads.
    bool known() const { return width > 0 && height > 0; }

    // "the FL frames of 1920x1200 pixels set by `camera` → `width`, `height`"
    std::string text() const { return fmt::format("the {} frames of {}x{} pixels {}", camera, width, height, origin); }
};

// The frames of the five cameras, as the application knows them.
struct CameraFrames {
    FrameSize front_left;
    FrameSize front_center;
    FrameSize front_right;
    FrameSize depth_left;
    FrameSize depth_right;
};

}  // namespace car
