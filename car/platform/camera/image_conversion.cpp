// Camera layer: conversion of grab results to 8-bit BGR images.

#include "camera/image_conversion.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "camera/genicam_exception.h"

namespace Pylon {

namespace {

// Both Convert overloads call this first, because convert_into tests nothing but the input type
// and uses the source's size and buffer as given.
void check_output(EPixelType output, const CGrabResultPtr& source) {
    if (output != PixelType_BGR8packed) {
        throw GenICam::GenericException(
            fmt::format("Image conversion to pixel type {} is not supported.", static_cast<int>(output)));
    }
    // The order matters: the handle has to be valid before -> may be used on it, and the buffer is
    // looked at last.
    if (!source.IsValid() || !source->GrabSucceeded() || source->GetBuffer() == nullptr) {
        throw GenICam::GenericException("Image conversion needs a successful grab result.");
    }
}

// Writes the grab result's image as packed BGR rows into destination.
void convert_into(const CGrabResultPtr& source, void* destination) {
    const int width = static_cast<int>(source->GetWidth());
    const int height = static_cast<int>(source->GetHeight());
    const EPixelType input = source->GetPixelType();
    int type = 0;
    // A code of -1 means the input is already in the output layout, so the pixels are copied
    // without a colour conversion.
    int code = -1;
    switch (input) {
        case PixelType_Mono8: type = CV_8UC1; code = cv::COLOR_GRAY2BGR; break;
        // Rows R G R G … / G B G B …; OpenCV names this layout by its second row.
        case PixelType_BayerRG8: type = CV_8UC1; code = cv::COLOR_BayerBG2BGR; break;
        case PixelType_RGB8packed: type = CV_8UC3; code = cv::COLOR_RGB2BGR; break;
        case PixelType_BGR8packed: type = CV_8UC3; break;
        default:
            throw GenICam::GenericException(
                fmt::format("Image conversion from pixel type {} is not supported.", static_cast<int>(input)));
    }
    // Both Mat headers wrap existing memory without copying or owning it. The constructor takes a
    // non-const pointer, hence the cast; the source pixels are only read. No row step is given, so
    // rows are taken to follow each other without padding.
    const cv::Mat in(height, width, type, const_cast<void*>(source->GetBuffer()));
    // The view already has the size and type of the result, so OpenCV keeps its memory and writes
    // straight into destination. With another size or type it would allocate a new buffer and
    // destination would stay unwritten.
    cv::Mat view(height, width, CV_8UC3, destination);
    if (code < 0) {
        in.copyTo(view);
    } else {
        cv::cvtColor(in, view, code);
    }
}

}  // namespace

void CImageFormatConverter::Convert(Image& destination, const CGrabResultPtr& source) const {
    check_output(OutputPixelFormat, source);
    // The result is built in a local image and moved out at the end, so an exception leaves the
    // caller's image as it was.
    Image out;
    out.width_ = source->GetWidth();
    out.height_ = source->GetHeight();
    out.pixel_type_ = PixelType_BGR8packed;
    // Widening before multiplying keeps the product out of 32-bit arithmetic. A 1920 x 1080 image
    // needs 1920 * 1080 * 3 = 6220800 bytes.
    out.buffer_.resize(static_cast<std::size_t>(out.width_) * static_cast<std::size_t>(out.height_) * 3);
    convert_into(source, out.buffer_.data());
    destination = std::move(out);
}

void CImageFormatConverter::Convert(void* destination, std::size_t destination_size,
                                    const CGrabResultPtr& source) const {
    check_output(OutputPixelFormat, source);
    const std::size_t needed = static_cast<std::size_t>(source->GetWidth()) * source->GetHeight() * 3;
    // A larger buffer is accepted and its tail left untouched. A null buffer is reported as 0
    // bytes, whatever size was passed with it.
    if (destination == nullptr || destination_size < needed) {
        throw GenICam::GenericException(fmt::format(
            "Image conversion needs a buffer of {} bytes, got {}.", needed, destination == nullptr ? 0 : destination_size));
    }
    convert_into(source, destination);
}

}  // namespace Pylon
