#pragma once
// A video file written through a GStreamer pipeline whose source is an
// "appsrc" (the first source element of the text), fed 8-bit BGR or grey
// frames of one size at a fixed frame rate.
//
// Unlike OpenCV's GStreamer writer, it reports what goes wrong in the
// pipeline and never waits for ever: an error posted by any element (a full
// disk at the "filesink" is the usual one) fails the frame being handed in,
// or the next one, and every later one, with the element's message and the
// system's reason; a frame waits only while one frame is still queued at the
// source and the pipeline has not failed. (OpenCV's writer waits for room at
// the source even after the pipeline stopped on an error, for ever.)
//
// One thread at a time (its owner holds a lock); the pipeline's own threads
// report to it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <opencv2/core/mat.hpp>

// GStreamer's element type, kept out of the includers.
typedef struct _GstElement GstElement;

namespace car {

class GstVideoWriter {
public:
    // Builds the pipeline from its text and starts it. A text that does not
    // parse, has no source or does not start raises
    // std::runtime_error(open_error).
    GstVideoWriter(const std::string& pipeline, cv::Size size, double fps, bool is_color,
                   const std::string& open_error);
    GstVideoWriter(const GstVideoWriter&) = delete;
    GstVideoWriter& operator=(const GstVideoWriter&) = delete;
    // Stops the pipeline (without waiting for the end of the file unless
    // close() did).
    ~GstVideoWriter();

    // Hands one frame (CV_8UC3 for colour, CV_8UC1 for grey, the writer's
    // size) to the pipeline. Raises std::runtime_error
    // "[VideoRecorder] Unable to write video `<file>`: <reason>." once the
    // pipeline failed; file names the video in the messages.
    void write(const cv::Mat& frame, const std::string& file);
    // Ends the stream, waits until the file is finished (or the pipeline
    // failed) and stops the pipeline; raises the pipeline's error as write()
    // does. A second call does nothing.
    void close(const std::string& file);

private:
    // The pipeline's callbacks, on its threads.
    friend struct GstVideoWriterEvents;
    void on_failure_(const std::string& reason);
    void on_end_();
    void on_frame_left_();
    [[noreturn]] void raise_(const std::string& file);

    GstElement* pipeline_ = nullptr;
    GstElement* source_ = nullptr;
    int fps_numerator_ = 0;
    int fps_denominator_ = 1;
    std::uint64_t frames_ = 0;
    bool closed_ = false;
    // Guards what the pipeline's threads report.
    std::mutex mutex_;
    std::condition_variable changed_;
    int queued_ = 0;
    bool ended_ = false;
    std::string failure_;
};

}  // namespace car
