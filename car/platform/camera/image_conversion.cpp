// Camera layer: conversion of grab results to 8-bit BGR images.

#include "camera/image_conversion.h"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "camera/genicam_exception.h"

namespace Pylon {

void CImageFormatConverter::Convert(Image& destination, const CGrabResultPtr& source) const {
    if (OutputPixelFormat != PixelType_BGR8packed) {
        throw GenICam::GenericException(
            fmt::format("Image conversion to pixel type {} is not supported.", static_cast<int>(OutputPixelFormat)));
    }
    if (!source.IsValid() || !source->GrabSucceeded() || source->GetBuffer() == nullptr) {
        throw GenICam::GenericException("Image conversion needs a successful grab result.");
    }
    const int width = static_cast<int>(source->GetWidth());
    const int height = static_cast<int>(source->GetHeight());
    const EPixelType input = source->GetPixelType();
    int type = 0;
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
    const cv::Mat in(height, width, type, const_cast<void*>(source->GetBuffer()));
    Image out;
    out.width_ = static_cast<std::uint32_t>(width);
    out.height_ = static_cast<std::uint32_t>(height);
    out.pixel_type_ = PixelType_BGR8packed;
    out.buffer_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    cv::Mat view(height, width, CV_8UC3, out.buffer_.data());
    if (code < 0) {
        in.copyTo(view);
    } else {
        cv::cvtColor(in, view, code);
    }
    destination = std::move(out);
}

}  // namespace Pylon
