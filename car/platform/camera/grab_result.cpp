// Camera layer: grab results and their data components.

#include "camera/grab_result.h"

#include <fmt/format.h>

#include "camera/genicam_exception.h"

namespace Pylon {

// Lets a holder read one frame without copying pixels. The path runs from the handle to the
// result, to a container that shares ownership of it, to a component view that is only a pointer
// into the result's component list. Absent data reads as zero, undefined or null, while a bad
// index or an empty handle throws.
EComponentType DataComponent::GetComponentType() const { return component_ ? component_->type : ComponentType_Undefined; }
EPixelType DataComponent::GetPixelType() const { return component_ ? component_->pixel_type : PixelType_Undefined; }
std::uint32_t DataComponent::GetWidth() const { return component_ ? component_->width : 0; }
std::uint32_t DataComponent::GetHeight() const { return component_ ? component_->height : 0; }
std::size_t DataComponent::GetDataSize() const { return component_ ? component_->data.size() : 0; }
void* DataComponent::GetData() const {
    return component_ && !component_->data.empty() ? component_->data.data() : nullptr;
}

std::size_t DataContainer::GetDataComponentCount() const { return result_ ? result_->components_.size() : 0; }

// An empty container counts 0 components, so the check rejects any index before `result_` is
// dereferenced; with 3 components, index 3 throws.
DataComponent DataContainer::GetDataComponent(std::size_t index) const {
    if (index >= GetDataComponentCount()) {
        throw GenICam::GenericException(
            fmt::format("Data component {} out of range ({} components).", index, GetDataComponentCount()));
    }
    return DataComponent(&result_->components_[index]);
}

// Moving the vectors keeps the pixel buffers at their addresses instead of copying a whole frame.
CGrabResultData::CGrabResultData(Content content)
    : succeeded_(content.succeeded),
      error_description_(std::move(content.error_description)),
      error_code_(content.error_code),
      block_id_(content.block_id),
      time_stamp_(content.time_stamp),
      components_(std::move(content.components)),
      buffer_token_(std::move(content.buffer_token)) {}

std::uint32_t CGrabResultData::GetWidth() const { return components_.empty() ? 0 : components_.front().width; }
std::uint32_t CGrabResultData::GetHeight() const { return components_.empty() ? 0 : components_.front().height; }
EPixelType CGrabResultData::GetPixelType() const {
    return components_.empty() ? PixelType_Undefined : components_.front().pixel_type;
}
const void* CGrabResultData::GetBuffer() const {
    return components_.empty() || components_.front().data.empty() ? nullptr : components_.front().data.data();
}
// Bytes, not pixels: a packed 4x2 image at 3 bytes per pixel gives 24.
std::size_t CGrabResultData::GetImageSize() const { return components_.empty() ? 0 : components_.front().data.size(); }

// Needs a result already owned by a `shared_ptr`; otherwise `shared_from_this` throws
// `std::bad_weak_ptr`.
DataContainer CGrabResultData::GetDataContainer() { return DataContainer(shared_from_this()); }

// `operator*` comes through here too, so both share this check.
CGrabResultData* CGrabResultPtr::operator->() const {
    if (!data_) throw GenICam::GenericException("The grab result handle is empty.");
    return data_.get();
}

}  // namespace Pylon
