#pragma once
// Reads the frames of one recorded video straight into a caller's image,
// through the FFmpeg libraries (demuxer, decoder, scaler).
//
// Every frame comes out as 8-bit BGR (CV_8UC3), converted exactly as OpenCV's
// FFmpeg capture converts it (the decoder's coded size converted to BGR24 by
// the scaler with bicubic filtering), so a frame read here is byte for byte
// the frame OpenCV reads from the same file. Unlike OpenCV's reader, which
// converts into a buffer of its own and copies that into a new image each
// time, read() converts into the image it is given and keeps that image's
// buffer when it already has the frame's size and type: a caller that hands
// in a free buffer of a pool gets its frame without a copy or a new
// allocation. The decoder's thread count is the caller's.
//
// The end of the video and a frame that does not decode (a file cut short or
// damaged) both end the readable part: read() returns false, and the reason
// is in error() and logged as a warning. One thread at a time.

#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>
#include <yaml-cpp/node/node.h>

#include "logger.h"

namespace car {

class FfmpegVideoReader {
public:
    // Least and greatest decoder thread count.
    static constexpr int MIN_DECODER_THREADS = 1;
    static constexpr int MAX_DECODER_THREADS = 16;

    FfmpegVideoReader();
    ~FfmpegVideoReader();
    FfmpegVideoReader(FfmpegVideoReader&& other) noexcept;
    FfmpegVideoReader& operator=(FfmpegVideoReader&& other) noexcept;
    FfmpegVideoReader(const FfmpegVideoReader&) = delete;
    FfmpegVideoReader& operator=(const FfmpegVideoReader&) = delete;

    // Opens the first video stream of path with decoder_threads threads
    // (MIN_DECODER_THREADS..MAX_DECODER_THREADS, std::invalid_argument
    // otherwise). False when the file is missing or holds no decodable video;
    // the reason, naming the file, is in error() then. A reader that was open
    // closes its previous file first.
    bool open(const std::filesystem::path& path, int decoder_threads);
    bool is_open() const;

    // Decodes the next frame into frame as CV_8UC3 of the video's size; the
    // buffer of frame is written in place when it has that size and type
    // (whatever else holds it: the caller makes sure that nothing does), and
    // replaced by a new one otherwise. False, with frame unchanged, at the
    // end of the readable part or when the reader is not open.
    bool read(cv::Mat& frame);

    // Decodes the next frame into grey as CV_8UC1: the grey conversion
    // (COLOR_BGR2GRAY) of the frame read() would give. A grey stream's plane
    // is that already (its BGR frame repeats every value in all three
    // channels, and their grey conversion is the value again), so it is
    // copied as it is, without the colour conversion and back; any other
    // stream is converted to BGR and then to grey. In place and false as for
    // read().
    bool read_grey(cv::Mat& grey);

    // Decodes the next frame without converting it; false as for read().
    bool grab();

    // Moves past the next n frames by decoding them (exact, unlike seeking);
    // returns the number of frames skipped, fewer than n at the end.
    long skip(long n);

    // The video's frame size as its stream states it (zero when not open):
    // the size read() gives while the stream does not change it.
    cv::Size frame_size() const;

    // Why the reader did not open or stopped; empty at a plain end of the video.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }

private:
    struct Decoder;

    bool decode_next();
    // Converts the decoded frame into frame as read() describes.
    bool convert(cv::Mat& frame);
    void stop(std::string reason);

    Logger logger_;
    std::filesystem::path path_;
    std::string error_;
    std::unique_ptr<Decoder> decoder_;
    // The BGR frame of a read_grey() on a stream that is not grey.
    cv::Mat colour_;
};

// "decoder_threads" of a replay section (required); a missing key, or a value
// outside MIN_DECODER_THREADS..MAX_DECODER_THREADS, is refused naming owner
// and key.
int read_decoder_threads(const std::string& owner, const YAML::Node& config);

}  // namespace car
