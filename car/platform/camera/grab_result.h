#pragma once
// Camera layer: grab results. A grab result holds one frame's image buffer
// (area cameras) or its data components (depth cameras: range, intensity,
// confidence), with size, pixel type, frame number and camera time stamp.
//
// `CGrabResultPtr` is a reference-counted handle: copies share the result and
// the buffer goes back to its camera's buffer pool when the last copy is gone.
// Results are written once by the camera and then only read, except that a
// component's data may be changed in place by its holder; any thread may hold
// them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera/camera_types.h"

namespace Pylon {

// Raw content of a grab result, filled by the camera.
struct GrabComponent {
    EComponentType type = ComponentType_Undefined;
    EPixelType pixel_type = PixelType_Undefined;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool valid = true;
    std::vector<std::uint8_t> data;  // packed rows, no padding
};

class CGrabResultData;

// One data component of a depth camera's grab result. Valid while the grab
// result it came from is held.
class DataComponent {
public:
    bool IsValid() const { return component_ != nullptr && component_->valid; }
    EComponentType GetComponentType() const;
    EPixelType GetPixelType() const;
    std::uint32_t GetWidth() const;
    std::uint32_t GetHeight() const;
    std::size_t GetDataSize() const;
    void* GetData() const;  // writable: a holder may process the data in place

private:
    friend class DataContainer;
    explicit DataComponent(GrabComponent* component) : component_(component) {}
    GrabComponent* component_ = nullptr;
};

// The components of a grab result, in the order the camera sent them.
class DataContainer {
public:
    std::size_t GetDataComponentCount() const;
    DataComponent GetDataComponent(std::size_t index) const;  // throws on an index out of range

private:
    friend class CGrabResultData;
    explicit DataContainer(std::shared_ptr<CGrabResultData> result) : result_(std::move(result)) {}
    std::shared_ptr<CGrabResultData> result_;
};

class CGrabResultData : public std::enable_shared_from_this<CGrabResultData> {
public:
    bool GrabSucceeded() const { return succeeded_; }
    const std::string& GetErrorDescription() const { return error_description_; }
    std::uint32_t GetErrorCode() const { return error_code_; }

    // The first component's image (an area camera's only one); 0 / null for a failed grab.
    std::uint32_t GetWidth() const;
    std::uint32_t GetHeight() const;
    EPixelType GetPixelType() const;
    const void* GetBuffer() const;
    std::size_t GetImageSize() const;

    std::uint64_t GetBlockID() const { return block_id_; }      // frame number of the camera, from 1
    std::uint64_t GetTimeStamp() const { return time_stamp_; }  // nanoseconds since the camera was opened

    DataContainer GetDataContainer();

    // Filled by the camera that produced the result.
    struct Content {
        bool succeeded = false;
        std::string error_description;
        std::uint32_t error_code = 0;
        std::uint64_t block_id = 0;
        std::uint64_t time_stamp = 0;
        std::vector<GrabComponent> components;
        std::shared_ptr<void> buffer_token;  // returns the buffer to its pool when released
    };
    explicit CGrabResultData(Content content);

    // Hands the components (with their pixel buffers) over to the camera's
    // buffer pool once the last copy of the result is gone; the result holds
    // none afterwards.
    std::vector<GrabComponent> TakeComponents() { return std::move(components_); }

private:
    friend class DataContainer;
    bool succeeded_;
    std::string error_description_;
    std::uint32_t error_code_;
    std::uint64_t block_id_;
    std::uint64_t time_stamp_;
    std::vector<GrabComponent> components_;
    std::shared_ptr<void> buffer_token_;
};

class CGrabResultPtr {
public:
    CGrabResultPtr() = default;
    explicit CGrabResultPtr(std::shared_ptr<CGrabResultData> data) : data_(std::move(data)) {}

    bool IsValid() const { return data_ != nullptr; }
    explicit operator bool() const { return IsValid(); }
    void Release() { data_.reset(); }

    // Throws GenICam::GenericException on an empty handle.
    CGrabResultData* operator->() const;
    CGrabResultData& operator*() const { return *operator->(); }

private:
    std::shared_ptr<CGrabResultData> data_;
};

}  // namespace Pylon
