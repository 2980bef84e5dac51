#pragma once
// A video file written through a GStreamer pipeline whose source is an
// "appsrc" (the first source element of the text), fed 8-bit BGR or grey
// frames of one size at a fixed frame rate.
//
// Unlike OpenCV's GStreamer writer, it reports what goes wrong in the
// pipeline and never waits for ever: an error posted by any element (a full
// disk at the "filesink" is the usual one) fails the frame being handed in,
// or the next one, and every later one, with the element's message and the
// system's reason. (OpenCV's writer waits for room at the source even after
// the pipeline stopped on an error, for ever.) A pipeline that stops taking
// frames fails the same way:
//   - a frame waits for room at the source (one frame queued there at most)
//     for FRAME_TIMEOUT at most; a frame that no element took by then fails
//     ("the pipeline took no frame within 5 s"), as when an element stalls;
//   - an end of the stream that the pipeline reaches by itself, before
//     close() asked for it (an element or muxer that ended its stream), fails
//     the next frame, or close() ("the pipeline ended the stream before the
//     end of the recording"): the frames after it would be lost unseen;
//   - close() waits for the frame still queued at the source as write()
//     does, as long again for the end of the stream to leave the source
//     ("the pipeline did not take the end of the stream within 5 s"), then
//     END_OF_STREAM_TIMEOUT at most for the file to be finished.
// FRAME_TIMEOUT is far above the time any working encoder or disk takes to
// take one frame, and well below the live tick source's wait for a ticket
// ("ticket_wait_timeout_ms", 30 s in the example configuration),
// so that a stalled pipeline costs the recording, not the car.
//
// One thread at a time (its owner holds a lock); the pipeline's own threads
// report to it.

#include <chrono>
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
    // Longest wait of a frame for room at the source.
    static constexpr std::chrono::seconds FRAME_TIMEOUT{5};
    // Longest wait of close() for the end of the stream to reach the file
    // (the muxer writes its index then).
    static constexpr std::chrono::seconds END_OF_STREAM_TIMEOUT{60};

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
    // failed, or END_OF_STREAM_TIMEOUT passed) and stops the pipeline; raises
    // the pipeline's error as write() does. A second call does nothing.
    void close(const std::string& file);

private:
    // The pipeline's callbacks, on its threads.
    friend struct GstVideoWriterEvents;
    void on_failure_(const std::string& reason);
    void on_end_();
    void on_end_left_();
    void on_frame_left_();
    [[noreturn]] void raise_(const std::string& file);
    // Waits (lock holds mutex_) until no frame is queued at the source; an
    // end of the stream, or FRAME_TIMEOUT without room, sets failure_.
    void await_room_(std::unique_lock<std::mutex>& lock);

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
    // The end of the stream left the source, and reached the bus (before
    // close() asked for it, either is a failure).
    bool end_left_ = false;
    bool ended_ = false;
    std::string failure_;
};

}  // namespace car
