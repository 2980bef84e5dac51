/*
 * Reads the first video stream of a file with FFmpeg and hands its frames out as OpenCV images.
 * open builds a Decoder and keeps it only if every step succeeds; grab, skip, read and read_grey
 * then advance through decode_next, one frame at a time. The reading methods convert the frame
 * that decode_next left in the Decoder, so conversion has to follow decoding. At the end of the
 * stream or on damage the Decoder is marked finished, and further reads fail until open is called
 * again. The reason for a failure is kept in error_.
 */
#include "car/ffmpeg_video_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "cv_utils.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace car {

namespace {

// av_strerror returns a negative value when it has no description for the code; the number is then
// shown instead.
std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) return fmt::format("error {}", code);
    return text;
}

// The scaler's SIMD paths write whole groups of pixels and want aligned rows:
// a target image takes the scaler's output directly only when its rows are
// laid out as the scaler's own buffers are.
constexpr int SCALER_ALIGNMENT = 32;
constexpr int SCALER_PIXEL_GROUP = 16;

// A width of 1920 passes if the data is aligned: 1920 is 120 x 16 and the row of 5760 bytes is 180
// x 32. A width of 1080 fails, because 1080 % 16 is 8. A view into a wider image is not continuous
// and fails too.
bool scaler_can_write_into(const cv::Mat& image) {
    return image.isContinuous() && image.cols % SCALER_PIXEL_GROUP == 0 &&
           reinterpret_cast<std::uintptr_t>(image.data) % SCALER_ALIGNMENT == 0 &&
           image.step[0] % SCALER_ALIGNMENT == 0;
}

}  // namespace

// Owns the FFmpeg objects of one open file. The pointers start as null and the free functions
// accept null, so open can drop a half-built Decoder at any step.
struct FfmpegVideoReader::Decoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // BGR of the coded size, for a target that the scaler cannot write into.
    AVFrame* converted = nullptr;
    SwsContext* scaler = nullptr;
    int stream = -1;
    // The file is read to its end (or to damage): the decoder gives out what it holds.
    bool draining = false;
    // Once set, decode_next returns false without touching the codec.
    bool finished = false;
    // Counts the frames given out, and so is also the zero-based number of the next one; the
    // messages in decode_next rely on that.
    long decoded = 0;

    Decoder() = default;
    // A copy would free the same FFmpeg objects a second time.
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        sws_freeContext(scaler);
        av_frame_free(&converted);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

FfmpegVideoReader::FfmpegVideoReader() : logger_("FfmpegVideoReader") {}
// Defaulted here and not in the header, because destroying or replacing the Decoder needs its
// complete type. After a move the source has no Decoder and counts as not open.
FfmpegVideoReader::~FfmpegVideoReader() = default;
FfmpegVideoReader::FfmpegVideoReader(FfmpegVideoReader&& other) noexcept = default;
FfmpegVideoReader& FfmpegVideoReader::operator=(FfmpegVideoReader&& other) noexcept = default;

// A bad thread count throws before anything changes, so a video that is already open stays open.
// Later failures return false with the reason in error_ and leave the reader closed, since the old
// Decoder has been dropped by then.
bool FfmpegVideoReader::open(const std::filesystem::path& path, int decoder_threads) {
    if (decoder_threads < MIN_DECODER_THREADS || decoder_threads > MAX_DECODER_THREADS) {
        throw std::invalid_argument(fmt::format("[FfmpegVideoReader] Invalid decoder thread count {} (range {}..{}).",
                                                decoder_threads, MIN_DECODER_THREADS, MAX_DECODER_THREADS));
    }
    decoder_.reset();
    path_ = path;
    error_.clear();
    const auto fail = [&](const std::string& reason) {
        error_ = fmt::format("[FfmpegVideoReader] Unable to read video `{}`: {}.", path.string(), reason);
        return false;
    };

    auto d = std::make_unique<Decoder>();
    int ret = avformat_open_input(&d->format, path.c_str(), nullptr, nullptr);
    if (ret < 0) return fail(av_error_text(ret));
    ret = avformat_find_stream_info(d->format, nullptr);
    if (ret < 0) return fail(av_error_text(ret));
    // The first video stream, as OpenCV's capture takes it.
    for (unsigned i = 0; i < d->format->nb_streams; ++i) {
        if (d->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            d->stream = static_cast<int>(i);
            break;
        }
    }
    if (d->stream < 0) return fail("no video stream");
    const AVCodecParameters* parameters = d->format->streams[d->stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (codec == nullptr) return fail(fmt::format("no decoder for codec {}", avcodec_get_name(parameters->codec_id)));
    d->codec = avcodec_alloc_context3(codec);
    if (d->codec == nullptr) return fail("no memory for the decoder");
    ret = avcodec_parameters_to_context(d->codec, parameters);
    if (ret < 0) return fail(av_error_text(ret));
    // Has to be set before avcodec_open2, which starts the decoding threads.
    d->codec->thread_count = decoder_threads;
    ret = avcodec_open2(d->codec, codec, nullptr);
    if (ret < 0) return fail(av_error_text(ret));
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (d->packet == nullptr || d->frame == nullptr) return fail("no memory for the decoder");
    decoder_ = std::move(d);
    return true;
}

bool FfmpegVideoReader::is_open() const { return decoder_ != nullptr; }

// Gives 0 x 0 when nothing is open. The size comes from the codec context, whereas the images take
// theirs from the decoded frame.
cv::Size FfmpegVideoReader::frame_size() const {
    if (!decoder_) return {};
    return {decoder_->codec->width, decoder_->codec->height};
}

// Ends reading for good but keeps the Decoder, so is_open stays true. It dereferences decoder_ and
// may be called only while a file is open.
void FfmpegVideoReader::stop(std::string reason) {
    error_ = std::move(reason);
    logger_.warning("{}", error_);
    decoder_->finished = true;
}

// Asks the decoder for a frame first and feeds it one packet when it has none ready, because one
// packet can yield no frame or several. A successful call replaces the content of d.frame, so the
// previous frame must have been converted by then.
bool FfmpegVideoReader::decode_next() {
    if (!decoder_ || decoder_->finished) return false;
    Decoder& d = *decoder_;
    for (;;) {
        int ret = avcodec_receive_frame(d.codec, d.frame);
        if (ret == 0) {
            // FFmpeg can return a damaged picture with a success code; the flags reveal it, and
            // reading stops instead of passing it on.
            if ((d.frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || d.frame->decode_error_flags != 0) {
                stop(fmt::format("[FfmpegVideoReader] Frame {} of `{}` does not decode: it is damaged.", d.decoded,
                                 path_.string()));
                return false;
            }
            ++d.decoded;
            return true;
        }
        if (ret == AVERROR_EOF) {
            d.finished = true;
            return false;
        }
        if (ret != AVERROR(EAGAIN)) {
            stop(fmt::format("[FfmpegVideoReader] Frame {} of `{}` does not decode: {}.", d.decoded, path_.string(),
                             av_error_text(ret)));
            return false;
        }
        if (d.draining) {
            // A drained decoder ends with AVERROR_EOF; this is only a guard.
            d.finished = true;
            return false;
        }
        ret = av_read_frame(d.format, d.packet);
        if (ret == AVERROR(EAGAIN)) continue;
        if (ret < 0) {
            // A read error does not call stop, because the frames still held by the decoder are to
            // be given out first. error_ stays set, which tells this case from a normal end of
            // file.
            if (ret != AVERROR_EOF) {
                // What is already in the decoder still comes out.
                error_ = fmt::format("[FfmpegVideoReader] `{}` cannot be read on after frame {}: {}.", path_.string(),
                                     d.decoded, av_error_text(ret));
                logger_.warning("{}", error_);
            }
            d.draining = true;
            // A null packet switches the decoder to draining: it gives out the frames it has held
            // back and then reports AVERROR_EOF.
            avcodec_send_packet(d.codec, nullptr);
            continue;
        }
        // Packets of other streams, such as sound, are released and skipped; sending them to the
        // video decoder would make it fail.
        if (d.packet->stream_index != d.stream) {
            av_packet_unref(d.packet);
            continue;
        }
        ret = avcodec_send_packet(d.codec, d.packet);
        // The decoder keeps its own reference to the data, so the packet can be released here
        // whether or not it was accepted.
        av_packet_unref(d.packet);
        if (ret < 0 && ret != AVERROR(EAGAIN)) {
            stop(fmt::format("[FfmpegVideoReader] Frame {} of `{}` does not decode: {}.", d.decoded, path_.string(),
                             av_error_text(ret)));
            return false;
        }
    }
}

// Uses the same limits as open, so a value accepted here does not make open throw.
int read_decoder_threads(const std::string& owner, const YAML::Node& config) {
    return int_setting_in_range(owner, config, "decoder_threads", FfmpegVideoReader::MIN_DECODER_THREADS,
                                FfmpegVideoReader::MAX_DECODER_THREADS);
}

// Moves on by one frame without the cost of converting it.
bool FfmpegVideoReader::grab() { return decode_next(); }

// Returns fewer than n when the stream ends or breaks first, and 0 when n is not positive. The
// skipped frames are still decoded, as later frames may depend on them.
long FfmpegVideoReader::skip(long n) {
    long skipped = 0;
    while (skipped < n && decode_next()) ++skipped;
    return skipped;
}

// The frame is used up even if the conversion fails; a later call does not return to it.
bool FfmpegVideoReader::read(cv::Mat& frame) { return decode_next() && convert(frame); }

// An 8-bit grey video is copied directly. Other formats go through BGR in colour_, a member whose
// memory can be reused from call to call.
bool FfmpegVideoReader::read_grey(cv::Mat& grey) {
    if (!decode_next()) return false;
    const AVFrame& f = *decoder_->frame;
    if (f.format != AV_PIX_FMT_GRAY8) {
        if (!convert(colour_)) return false;
        grey = cv_cvt_color(colour_, cv::COLOR_BGR2GRAY);
        return true;
    }
    grey.create(f.height, f.width, CV_8UC1);
    // Copied row by row because FFmpeg may pad its rows: with a width of 1080 and a linesize of
    // 1088, row 2 starts at byte 2176.
    for (int row = 0; row < f.height; ++row) {
        std::memcpy(grey.ptr(row), f.data[0] + static_cast<std::ptrdiff_t>(row) * f.linesize[0],
                    static_cast<std::size_t>(f.width));
    }
    return true;
}

// Converts the frame that decode_next has just delivered, so it must not be called before a
// successful decode.
bool FfmpegVideoReader::convert(cv::Mat& frame) {
    Decoder& d = *decoder_;
    // OpenCV's capture converts the whole coded picture (the decoder's
    // buffers hold that many rows) with these settings and then cuts the
    // visible part out of it; doing the same gives the same bytes.
    const int coded_width = d.codec->coded_width;
    const int coded_height = d.codec->coded_height;
    const int width = d.frame->width;
    const int height = d.frame->height;
    // Keeps the scaler while sizes and pixel format stay the same and replaces it when they change
    // in mid-stream.
    d.scaler = sws_getCachedContext(d.scaler, coded_width, coded_height, static_cast<AVPixelFormat>(d.frame->format),
                                    coded_width, coded_height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (d.scaler == nullptr) {
        // decode_next has already counted this frame, hence the minus one.
        stop(fmt::format("[FfmpegVideoReader] Frame {} of `{}` cannot be converted from pixel format {}.", d.decoded - 1,
                         path_.string(), d.frame->format));
        return false;
    }
    // Reallocates only if the size or type differs, so a caller that passes the same image again
    // keeps its buffer.
    frame.create(height, width, CV_8UC3);
    // The direct way needs equal coded and visible sizes, because the scaler writes the whole
    // coded picture and would otherwise run past the image.
    if (coded_width == width && coded_height == height && scaler_can_write_into(frame)) {
        std::uint8_t* target[4] = {frame.data, nullptr, nullptr, nullptr};
        const int target_step[4] = {static_cast<int>(frame.step[0]), 0, 0, 0};
        sws_scale(d.scaler, d.frame->data, d.frame->linesize, 0, coded_height, target, target_step);
        return true;
    }
    // The intermediate buffer is kept between frames and rebuilt only when the coded size changes.
    if (d.converted == nullptr || d.converted->width != coded_width || d.converted->height != coded_height) {
        av_frame_free(&d.converted);
        d.converted = av_frame_alloc();
        if (d.converted == nullptr) throw std::bad_alloc();
        d.converted->format = AV_PIX_FMT_BGR24;
        d.converted->width = coded_width;
        d.converted->height = coded_height;
        if (av_frame_get_buffer(d.converted, SCALER_ALIGNMENT) != 0) {
            // Resets the pointer to null, so a later call does not mistake a frame without a
            // buffer for a usable one.
            av_frame_free(&d.converted);
            throw std::bad_alloc();
        }
    }
    sws_scale(d.scaler, d.frame->data, d.frame->linesize, 0, coded_height, d.converted->data, d.converted->linesize);
    // The temporary Mat only wraps the top left part of the buffer, and copyTo then gives the
    // caller its own pixels. With a coded size of 1920 x 1088 and a visible size of 1920 x 1080,
    // the last 8 rows are left out.
    cv::Mat(height, width, CV_8UC3, d.converted->data[0], static_cast<std::size_t>(d.converted->linesize[0]))
        .copyTo(frame);
    return true;
}

}  // namespace car
