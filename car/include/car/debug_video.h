#pragma once
// The debug video: for every confirmed tick one frame that shows what the
// detection chain saw, for the people who tune the car. The left and right
// area-camera images carry the tracked vehicles (box, plate, type, distance
// and confidence) and the parking signs found; between them a strip of the
// centre camera with a GNSS panel, or in developer mode each side beside its
// depth image with the vehicle boxes mapped into it. Normal mode writes
// "debug_video.mkv", developer mode "debug_video_left.mkv" and
// "debug_video_right.mkv", in the folder given at construction.
//
// In normal mode plates are blurred and their texts shown with the first
// three characters masked. A vehicle whose distance cannot be measured shows
// "-" for it; a reading without position shows "-" for longitude and
// latitude.
//
// Threads: one graph node of concurrency 1; the position modules are used
// read-only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "car/frame_size.h"
#include "car/position_module.h"
#include "car/tracker.h"
#include "car/video_recorder.h"

namespace YAML {
class Node;
}

namespace cv::freetype {
class FreeType2;
}

namespace car {

struct SignPostDetection;

class DebugVideo {
public:
    using TracksOfTick = std::pair<TickerData, std::vector<Track>>;
    using SignsOfTick = std::tuple<TickerData, std::vector<SignPostDetection>, std::vector<SignPostDetection>>;
    // Enhancer records FL, FC, FR; depth frames left, right; the reading; the
    // left and right trackers' tracks; the parking signs of both sides.
    using InputTuple = std::tuple<CameraEnhancerData, CameraEnhancerData, CameraEnhancerData, Cam3dData, Cam3dData,
                                  GpsData, TracksOfTick, TracksOfTick, SignsOfTick>;

    // config: the "debug_video" section (also the recorders' "width",
    // "height", "fps", "gst_pipeline"); position_config: "position" for both
    // position modules. Throws the YAML library's error for a missing or
    // mistyped key, OpenCV's error for an unreadable font, the recorder's
    // error for an output it cannot open.
    DebugVideo(const YAML::Node& config, const YAML::Node& position_config, const std::filesystem::path& resources,
               const std::filesystem::path& dir);
    ~DebugVideo();
    DebugVideo(const DebugVideo&) = delete;
    DebugVideo& operator=(const DebugVideo&) = delete;

    // Renders and writes one frame; returns 0.
    int operator()(const InputTuple& in);

    // The size of the frames each of its videos is written with, from
    // camera frames of these sizes: the one video, or in developer mode the
    // left and the right one.
    std::vector<FrameSize> written_frames(const CameraFrames& frames) const;

    // Drawing steps.
    cv::Mat draw_rgb_(cv::Mat image, const std::vector<Track>& tracks, const std::vector<SignPostDetection>& signs,
                      const PositionModule& position_module) const;
    void draw_track_(const Track& track, cv::Mat& image, const PositionModule& position_module,
                     const cv::Scalar& colour) const;
    void draw_sign_(const SignPostDetection& sign, cv::Mat& image) const;
    cv::Mat draw_3d_(const cv::Mat& range, const std::vector<Track>& tracks,
                     const PositionModule& position_module) const;
    void draw_gps_(cv::Mat& image, const GpsData& gps) const;

    // The plate text as shown: in normal mode with its first three
    // characters (all of a shorter text) replaced by asterisks.
    std::string shown_plate(const std::string& plate) const;
    // The colour of a track's box.
    cv::Scalar track_colour(const Track& track) const;

private:
    void text_(cv::Mat& image, const std::string& text, cv::Point origin) const;
    void box_fill_(cv::Mat& image, const box& b, const cv::Scalar& colour) const;
    // The legend above a box at (x, y); nothing when it would leave the image.
    void legend_(cv::Mat& image, int x, int y, int width, int height,
                 const std::vector<std::pair<std::string, std::string>>& lines, int value_offset) const;
    void legend_at_(cv::Mat& image, const cv::Rect& rect, const std::vector<std::pair<std::string, std::string>>& lines,
                    int value_offset) const;

    bool devel_;
    int font_height_;
    int left_padding_;
    int top_padding_;
    int vehicle_legend_width_;
    int sign_legend_width_;
    int line_thickness_;
    int legend_thickness_;
    double box_opacity_;
    int image_height_;
    PositionModule left_position_module_;
    PositionModule right_position_module_;
    cv::Ptr<cv::freetype::FreeType2> font_;
    std::optional<VideoRecorder<cv::Mat>> recorder_;
    std::optional<VideoRecorder<cv::Mat>> recorder_left_;
    std::optional<VideoRecorder<cv::Mat>> recorder_right_;
};

}  // namespace car
