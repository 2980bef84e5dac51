#include "car/gst_video_writer.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <gst/gst.h>

namespace car {

namespace {

void initialise_gstreamer() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// An element's error: its message and the system's reason, which GStreamer
// gives as the last line of the details ("File too large"), or for a full
// disk only as the error's code.
std::string gst_error_text(GstMessage* message) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text;
    if (error != nullptr && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT) {
        text = std::generic_category().message(ENOSPC);
    } else {
        text = error != nullptr && error->message != nullptr ? error->message : "an unknown error";
        while (!text.empty() && text.back() == '.') text.pop_back();
        std::string details = debug != nullptr ? debug : "";
        const auto line = details.rfind('\n');
        // Without a line of its own, the details only name the element.
        if (line != std::string::npos && line + 1 < details.size()) text += ": " + details.substr(line + 1);
    }
    g_clear_error(&error);
    g_free(debug);
    return text;
}

// The first source element of a pipeline that is an "appsrc", with a
// reference of its own; null when there is none.
GstElement* find_app_source(GstElement* pipeline) {
    if (!GST_IS_BIN(pipeline)) return nullptr;
    GstElement* found = nullptr;
    GstIterator* sources = gst_bin_iterate_sources(GST_BIN(pipeline));
    GValue value = G_VALUE_INIT;
    while (found == nullptr && gst_iterator_next(sources, &value) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&value));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "appsrc") == 0) {
            found = GST_ELEMENT(gst_object_ref(element));
        }
        g_value_unset(&value);
    }
    gst_iterator_free(sources);
    return found;
}

}  // namespace

struct GstVideoWriterEvents {
    // Every message of the pipeline, on the thread that posts it; none is
    // kept on the bus.
    static GstBusSyncReply on_message(GstBus*, GstMessage* message, gpointer data) {
        auto* writer = static_cast<GstVideoWriter*>(data);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) writer->on_failure_(gst_error_text(message));
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) writer->on_end_();
        return GST_BUS_DROP;
    }
    // A frame leaves the source for the converter.
    static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo*, gpointer data) {
        static_cast<GstVideoWriter*>(data)->on_frame_left_();
        return GST_PAD_PROBE_OK;
    }
    // An event leaves the source: the end of the stream is taken once it does.
    static GstPadProbeReturn on_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
            static_cast<GstVideoWriter*>(data)->on_end_left_();
        }
        return GST_PAD_PROBE_OK;
    }
};

GstVideoWriter::GstVideoWriter(const std::string& pipeline, cv::Size size, double fps, bool is_color,
                               const std::string& open_error) {
    initialise_gstreamer();
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(pipeline.c_str(), &error);
    if (pipeline_ != nullptr) gst_object_ref_sink(pipeline_);
    const bool parsed = pipeline_ != nullptr && error == nullptr;
    g_clear_error(&error);
    if (parsed) source_ = find_app_source(pipeline_);
    if (source_ == nullptr) {
        if (pipeline_ != nullptr) gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        throw std::runtime_error(open_error);
    }
    gst_util_double_to_fraction(fps, &fps_numerator_, &fps_denominator_);
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, is_color ? "BGR" : "GRAY8", "width",
                                        G_TYPE_INT, size.width, "height", G_TYPE_INT, size.height, "framerate",
                                        GST_TYPE_FRACTION, fps_numerator_, fps_denominator_, nullptr);
    // The source never blocks: write() waits for room itself, and stops
    // waiting when the pipeline fails.
    g_object_set(source_, "caps", caps, "format", GST_FORMAT_TIME, "block", FALSE, "max-bytes", guint64{0}, "is-live",
                 FALSE, nullptr);
    gst_caps_unref(caps);
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_sync_handler(bus, &GstVideoWriterEvents::on_message, this, nullptr);
    gst_object_unref(bus);
    GstPad* pad = gst_element_get_static_pad(source_, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstVideoWriterEvents::on_buffer, this, nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &GstVideoWriterEvents::on_event, this, nullptr);
    gst_object_unref(pad);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(source_);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        source_ = nullptr;
        throw std::runtime_error(open_error);
    }
}

GstVideoWriter::~GstVideoWriter() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(source_);
    gst_object_unref(pipeline_);
}

void GstVideoWriter::on_failure_(const std::string& reason) {
    {
        const std::lock_guard lock(mutex_);
        if (failure_.empty()) failure_ = reason;
    }
    changed_.notify_all();
}

void GstVideoWriter::on_end_() {
    {
        const std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

void GstVideoWriter::on_end_left_() {
    {
        const std::lock_guard lock(mutex_);
        end_left_ = true;
    }
    changed_.notify_all();
}

void GstVideoWriter::on_frame_left_() {
    {
        const std::lock_guard lock(mutex_);
        if (queued_ > 0) --queued_;
    }
    changed_.notify_all();
}

void GstVideoWriter::raise_(const std::string& file) {
    // Called with mutex_ held.
    throw std::runtime_error(fmt::format("[VideoRecorder] Unable to write video `{}`: {}.", file, failure_));
}

void GstVideoWriter::await_room_(std::unique_lock<std::mutex>& lock) {
    // One frame waits at the source at most, as long as the pipeline runs
    // and takes frames. Before close() asks for it, an end of the stream
    // comes from the pipeline itself.
    const auto ended = [&] { return ended_ || end_left_; };
    const bool room =
        changed_.wait_for(lock, FRAME_TIMEOUT, [&] { return queued_ < 1 || !failure_.empty() || ended(); });
    if (!failure_.empty()) return;
    if (ended()) {
        failure_ = "the pipeline ended the stream before the end of the recording";
    } else if (!room) {
        failure_ = fmt::format("the pipeline took no frame within {} s", FRAME_TIMEOUT.count());
    }
}

void GstVideoWriter::write(const cv::Mat& frame, const std::string& file) {
    {
        std::unique_lock lock(mutex_);
        await_room_(lock);
        if (!failure_.empty()) raise_(file);
        ++queued_;
    }
    const cv::Mat continuous = frame.isContinuous() ? frame : frame.clone();
    const auto bytes = continuous.total() * continuous.elemSize();
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
    gst_buffer_fill(buffer, 0, continuous.data, bytes);
    const auto at = [&](std::uint64_t k) {
        return gst_util_uint64_scale(k, GST_SECOND * static_cast<guint64>(fps_denominator_),
                                     static_cast<guint64>(fps_numerator_));
    };
    GST_BUFFER_PTS(buffer) = at(frames_);
    GST_BUFFER_DTS(buffer) = at(frames_);
    GST_BUFFER_DURATION(buffer) = at(frames_ + 1) - at(frames_);
    GST_BUFFER_OFFSET(buffer) = frames_;
    GstFlowReturn result = GST_FLOW_OK;
    g_signal_emit_by_name(source_, "push-buffer", buffer, &result);
    gst_buffer_unref(buffer);
    if (result != GST_FLOW_OK) {
        const std::lock_guard lock(mutex_);
        queued_ = 0;
        if (failure_.empty()) failure_ = fmt::format("the pipeline refused the frame ({})", gst_flow_get_name(result));
        raise_(file);
    }
    ++frames_;
}

void GstVideoWriter::close(const std::string& file) {
    if (closed_) return;
    closed_ = true;
    bool failed = false;
    {
        // The frame still queued at the source goes first, within the same
        // bound as any frame.
        std::unique_lock lock(mutex_);
        await_room_(lock);
        failed = !failure_.empty();
    }
    if (!failed) {
        GstFlowReturn result = GST_FLOW_OK;
        g_signal_emit_by_name(source_, "end-of-stream", &result);
        std::unique_lock lock(mutex_);
        if (result != GST_FLOW_OK) {
            if (failure_.empty()) {
                failure_ = fmt::format("the pipeline refused the end of the stream ({})", gst_flow_get_name(result));
            }
        } else if (!changed_.wait_for(lock, FRAME_TIMEOUT, [&] { return end_left_ || ended_ || !failure_.empty(); })) {
            // Stalled behind the last frame, as a frame would be.
            failure_ = fmt::format("the pipeline did not take the end of the stream within {} s",
                                   FRAME_TIMEOUT.count());
        } else if (!changed_.wait_for(lock, END_OF_STREAM_TIMEOUT, [&] { return ended_ || !failure_.empty(); })) {
            failure_ = fmt::format("the end of the stream did not reach the file within {} s",
                                   END_OF_STREAM_TIMEOUT.count());
        }
    }
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    const std::lock_guard lock(mutex_);
    if (!failure_.empty()) raise_(file);
}

}  // namespace car
