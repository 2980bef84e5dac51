#pragma once
// One video file written from a stream of records.
//
// With a "gst_pipeline" in the section the writer opens the GStreamer
// pipeline "appsrc ! autovideoconvert ! <gst_pipeline> ! filesink
// location=<path> " through GstVideoWriter, which reports a failed write (a
// full disk, for one) with the system's reason; without one it writes with
// OpenCV's default backend and the MPEG-4 codec (m, p, 4, v), whatever the
// extension. Every image must have the recorder's OpenCV type and frame
// size; 16-bit single-channel images (depth images) are packed into 8-bit
// three-channel frames (value / 256 in all channels). A "width" or "height"
// of -1 takes the size of the first image. The file is complete once the
// recorder is closed or destroyed.
//
// Keys: "gst_pipeline" (string, optional; absent or null: the default
// backend), "width", "height" (int), "fps" (double, greater than 0). Errors
// are std::runtime_error "[VideoRecorder] ...", thrown to the caller; nothing
// is logged but an error of the destructor's close. A writer that cannot be
// opened, or whose pipeline failed, fails the frame where that is seen and
// every later one; close() raises a pipeline's failure that no frame
// reported. Frames come from one thread at a time (a serial node fed in tick
// order); close() may come from another thread while a frame is being
// written (the end of a run), so the two take a lock: the frame is written
// before the file is finished, or is refused as closed.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>
#include <yaml-cpp/node/node.h>

#include "car/frame_size.h"
#include "car/gst_video_writer.h"
#include "logger.h"

namespace car {

// The pipeline text the writer opens for the encoder part gst_pipeline and
// the target path (neither quoted; the text ends with one blank).
std::string video_pipeline(const std::string& gst_pipeline, const std::filesystem::path& target);

// File name of part i of a recording over n_files files: file_name itself
// when n_files is 1 (only part 0 exists; ensure_error otherwise), else
// "<stem>.<i><extension>" without any folder of file_name.
std::filesystem::path split_number_file_name(int n_files, const std::filesystem::path& file_name, int i);

// "n_files" of a multi-file recorder's section (1 when absent); below 1 it
// throws std::runtime_error "[MultiVideoRecorder] Invalid n_files {}.".
int read_n_files(const YAML::Node& config);

// Refuses a recorder section whose "width" and "height" are both given
// (neither -1) but differ from the size of the frames it will be given
// (`frames`), which would fail every frame: ConfigValueError
// "[VideoRecorder] The keys `width` and `height` (<w>x<h>) must be -1 or the
// size of <frames>.".
void check_video_frame_size(const YAML::Node& config, const FrameSize& frames);

// What every VideoRecorder<T> does; T only decides which image is written.
class BasicVideoRecorder {
public:
    BasicVideoRecorder(const YAML::Node& config, const std::filesystem::path& record_dir,
                       const std::filesystem::path& file_name, int type);
    BasicVideoRecorder(const BasicVideoRecorder&) = delete;
    BasicVideoRecorder& operator=(const BasicVideoRecorder&) = delete;
    // close(); an error there is logged.
    ~BasicVideoRecorder();

    // Writes one image; returns 0. Raises when the writer could not be opened
    // (at the first image, for a size taken from it), for every later image
    // too, and after close().
    int write(const cv::Mat& image);
    bool unknown_frame_size() const;
    // Releases the writer, which finishes the file; later writes raise. A
    // pipeline that failed raises its error here, once. Called again, or by
    // the destructor, it does nothing more.
    void close();

private:
    void init_video_writer();

    Logger logger_;
    std::filesystem::path record_dir_;
    std::filesystem::path file_name_;
    std::string gst_pipeline_;
    cv::Size frame_size_;
    double fps_;
    // The default backend's writer; with "gst_pipeline" the pipeline's own.
    cv::VideoWriter writer_;
    std::unique_ptr<GstVideoWriter> gst_writer_;
    int type_;
    // Why no frame can be written any more (a failed open, or closed); empty
    // while the writer takes frames.
    std::string failure_;
    // The packing of 16-bit images, written again for every image: the
    // writer copies each frame before write() returns.
    cv::Mat packed_grey_;
    cv::Mat packed_;
    // Held by write() and close() throughout.
    std::mutex mutex_;
};

template <typename T>
class VideoRecorder : public BasicVideoRecorder {
public:
    VideoRecorder(const YAML::Node& config, const std::filesystem::path& record_dir,
                  const std::filesystem::path& file_name, int type = CV_8UC3)
        : BasicVideoRecorder(config, record_dir, file_name, type) {}

    // Writes the record's image (cv::Mat: the argument itself; otherwise its
    // `image`); returns 0, the node's output message.
    int operator()(const T& in) {
        if constexpr (std::is_same_v<T, cv::Mat>) {
            return write(in);
        } else {
            return write(in.image);
        }
    }
};

}  // namespace car
