/*
 * Writes frames of one size and type to a video file, through OpenCV's mp4v writer or, when
 * `gst_pipeline` is set, through a GStreamer pipeline. The writer is opened by the constructor if
 * the frame size is configured and otherwise by the first write(). failure_ ends a recording: a
 * failed opening, a failed pipeline or close() sets it, and from then on write() throws its text.
 * write() and close() take turns under mutex_.
 */
#include "car/video_recorder.h"

#include <stdexcept>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "cv_utils.h"

namespace car {

namespace {
// Highest frame rate a recording may be written at.
constexpr double MAX_VIDEO_FPS = 1000.0;
}  // namespace

std::string video_pipeline(const std::string& gst_pipeline, const std::filesystem::path& target) {
    return fmt::format("appsrc ! autovideoconvert ! {} ! filesink location={} ", gst_pipeline, target.string());
}

// Finds a size mismatch ahead of the recording, where write() would refuse the first frame. With
// frames of 1920x1080, the setting 1920x-1 passes and 1280x720 throws; an unknown frame size
// passes unchecked.
void check_video_frame_size(const YAML::Node& config, const FrameSize& frames) {
    if (!frames.known()) return;
    const int width = px_or_own_setting("VideoRecorder", config, "width");
    const int height = px_or_own_setting("VideoRecorder", config, "height");
    // As write() takes it: either side -1 is the size of the first frame.
    if (width == -1 || height == -1 || (width == frames.width && height == frames.height)) return;
    throw ConfigValueError(fmt::format("[VideoRecorder] The keys `width` and `height` ({}x{}) must be -1 or the size of {}.",
                                       width, height, frames.text()));
}

BasicVideoRecorder::BasicVideoRecorder(const YAML::Node& config, const std::filesystem::path& record_dir,
                                       const std::filesystem::path& file_name, int type)
    : logger_("VideoRecorder"),
      record_dir_(record_dir),
      file_name_(file_name),
      gst_pipeline_(config["gst_pipeline"] && !config["gst_pipeline"].IsNull() ? config["gst_pipeline"].as<std::string>()
                                                                               : std::string()),
      frame_size_(px_or_own_setting("VideoRecorder", config, "width"),
                  px_or_own_setting("VideoRecorder", config, "height")),
      fps_(config["fps"].as<double>()),
      type_(type) {
    // Written as a negation so that NaN is refused too, as each comparison with NaN is false. Zero
    // is refused here because 0.0 is the lower bound handed to the range check below.
    if (!(fps_ > 0.0)) {
        throw ConfigValueError(fmt::format("[VideoRecorder] The key `fps` must be greater than 0 (got {}).", fps_));
    }
    check_setting_in_range("VideoRecorder", "fps", fps_, 0.0, MAX_VIDEO_FPS);
    std::filesystem::create_directories(record_dir_);
    // Opening now makes a bad target or pipeline fail the construction; the folder has to exist by
    // then.
    if (!unknown_frame_size()) init_video_writer();
}

// A destructor must not let an exception out, so an error from closing is only logged here. A
// caller that needs to know of it has to call close() first.
BasicVideoRecorder::~BasicVideoRecorder() {
    try {
        close();
    } catch (const std::exception& e) {
        logger_.error("Closing `{}` failed: {}", (record_dir_ / file_name_).string(), std::string(e.what()));
    }
}

bool BasicVideoRecorder::unknown_frame_size() const {
    return frame_size_.width == -1 || frame_size_.height == -1;
}

// Needs frame_size_ to be set. Each failure is stored in failure_ before it is thrown, which is
// what stops write() from opening again.
void BasicVideoRecorder::init_video_writer() {
    // CV_16UC1 counts as colour because write() turns such frames into 8-bit BGR before they reach
    // the writer.
    const bool is_color = type_ == CV_8UC3 || type_ == CV_16UC1;
    const auto target = record_dir_ / file_name_;
    if (gst_pipeline_.empty()) {
        writer_.open(target.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps_, frame_size_, is_color);
        if (!writer_.isOpened()) {
            failure_ = fmt::format("[VideoRecorder] Unable to write video `{}`.", target.string());
            throw std::runtime_error(failure_);
        }
    } else {
        const auto pipeline = video_pipeline(gst_pipeline_, target);
        const auto open_error =
            fmt::format("[VideoRecorder] Unable to write video `{}` using pipeline `{}`.", target.string(), pipeline);
        try {
            gst_writer_ = std::make_unique<GstVideoWriter>(pipeline, frame_size_, fps_, is_color, open_error);
        } catch (const std::runtime_error& e) {
            failure_ = e.what();
            throw;
        }
    }
}

void BasicVideoRecorder::close() {
    const std::lock_guard lock(mutex_);
    // An earlier failure keeps its own text.
    if (failure_.empty()) {
        failure_ = fmt::format("[VideoRecorder] The video `{}` is already closed.", (record_dir_ / file_name_).string());
    }
    // Sends the end of the stream through the pipeline and finishes the file;
    // a pipeline that failed raises its error (once).
    tbb::this_task_arena::isolate([&] {
        writer_.release();
        if (gst_writer_) {
            // Moved out first, so that gst_writer_ is null even if closing throws and a second
            // close() finds nothing to do.
            const auto writer = std::move(gst_writer_);
            writer->close((record_dir_ / file_name_).string());
        }
    });
}

int BasicVideoRecorder::write(const cv::Mat& image) {
    const std::lock_guard lock(mutex_);
    // A writer that failed to open (or was closed) is never opened again:
    // every later frame fails instead of being dropped unseen.
    if (!failure_.empty()) throw std::runtime_error(failure_);
    if (unknown_frame_size()) {
        frame_size_ = image.size();
        init_video_writer();
    }
    // A wrong type or size throws without setting failure_, so the next fitting frame is still
    // written.
    if (image.type() != type_) {
        throw std::runtime_error(fmt::format("[VideoRecorder] Invalid image type {} vs {}.", type_, image.type()));
    }
    if (image.size() != frame_size_) {
        throw std::runtime_error(fmt::format("[VideoRecorder] Invalid image size {}x{} vs {}x{}.", image.cols,
                                             image.rows, frame_size_.width, frame_size_.height));
    }
    const cv::Mat* frame = &image;
    if (image.type() == CV_16UC1) {
        // Both buffers are members so that their memory is reused from frame to frame; mutex_
        // keeps two calls from sharing them.
        cv_16uc1_to_8uc3(image, packed_grey_, packed_);
        frame = &packed_;
    }
    if (gst_writer_) {
        // A pipeline that failed (a full disk) fails this frame and every
        // later one with its error.
        try {
            tbb::this_task_arena::isolate([&] { gst_writer_->write(*frame, (record_dir_ / file_name_).string()); });
        } catch (const std::runtime_error& e) {
            failure_ = e.what();
            throw;
        }
    } else {
        tbb::this_task_arena::isolate([&] { writer_.write(*frame); });
    }
    return 0;
}

}  // namespace car
