#pragma once
// Camera layer: image conversion. `CImageFormatConverter` turns a successful
// grab result of any pixel type the area cameras deliver (Mono8, BayerRG8,
// RGB8packed, BGR8packed) into a new `Image` of the output pixel type; the
// output type supported is PixelType_BGR8packed (8-bit B, G, R). Colour-filter
// images are demosaiced, single-channel images repeated on all three channels.
//
// `Convert` only reads the converter's settings, so one converter may serve
// several threads at once once its output type is set.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "camera/camera_types.h"
#include "camera/grab_result.h"

namespace Pylon {

// An image that owns its packed pixel buffer.
class Image {
public:
    Image() = default;
    bool IsValid() const { return !buffer_.empty(); }
    std::uint32_t GetWidth() const { return width_; }
    std::uint32_t GetHeight() const { return height_; }
    EPixelType GetPixelType() const { return pixel_type_; }
    void* GetBuffer() { return buffer_.data(); }
    const void* GetBuffer() const { return buffer_.data(); }
    std::size_t GetImageSize() const { return buffer_.size(); }

private:
    friend class CImageFormatConverter;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    EPixelType pixel_type_ = PixelType_Undefined;
    std::vector<std::uint8_t> buffer_;
};

class CImageFormatConverter {
public:
    EPixelType OutputPixelFormat = PixelType_Undefined;

    // Throws GenICam::GenericException for an empty or failed grab result,
    // an input type it cannot convert, or an unsupported output type.
    void Convert(Image& destination, const CGrabResultPtr& source) const;
    // The same conversion into a buffer of the caller's (packed rows of
    // width x height BGR pixels); the same exceptions, and one for a buffer
    // smaller than that.
    void Convert(void* destination, std::size_t destination_size, const CGrabResultPtr& source) const;
};

}  // namespace Pylon
