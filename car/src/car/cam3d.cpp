/*
 * Turns one grab result of a depth camera into three 16-bit images that own their pixels. The call
 * operator sorts the container's components by type, checks the range size against the configured
 * one and lays views over the grab's memory. It then copies the views into pooled images, scaling
 * the range by gray2mm_ on the way. The mutex covers the pools alone, so overlapping calls can
 * convert at the same time.
 */
#include "car/cam3d.h"

#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "cv_utils.h"

namespace car {

namespace {

[[noreturn]] void invalid_component() {
    throw std::runtime_error("[Cam3d] Invalid component.");
}

// A 16-bit view of the component's data at the range's size; the component
// must hold at least that many pixels.
cv::Mat view16(const std::optional<Pylon::DataComponent>& component, int width, int height) {
    // invalid_component does not return, so the component may be dereferenced below. A container
    // without intensity or confidence is refused here too.
    if (!component) invalid_component();
    // Widened before multiplying, so the product cannot overflow int: 640x480 needs 640 * 480 * 2
    // = 614400 bytes.
    const auto needed = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * sizeof(std::uint16_t);
    if (component->GetDataSize() < needed) invalid_component();
    // A header over the component's own memory, without a copy; it must not outlive the component.
    return cv::Mat(height, width, CV_16UC1, component->GetData());
}

}  // namespace

Cam3d::Cam3d(const YAML::Node& config, double gray2mm, std::size_t frames_in_flight)
    : logger_("Cam3d"),
      width_(px_setting("Cam3d", config, "width", 1)),
      height_(px_setting("Cam3d", config, "height", 1)),
      gray2mm_(gray2mm),
      range_pool_(frames_in_flight),
      intensity_pool_(frames_in_flight),
      confidence_pool_(frames_in_flight) {}

Cam3dData Cam3d::operator()(const CameraGrabberData& in) {
    const auto container = in.grab_result_ptr->GetDataContainer();
    std::optional<Pylon::DataComponent> range;
    std::optional<Pylon::DataComponent> intensity;
    std::optional<Pylon::DataComponent> confidence;
    for (std::size_t i = 0; i < container.GetDataComponentCount(); ++i) {
        auto component = container.GetDataComponent(i);
        if (!component.IsValid()) invalid_component();
        switch (component.GetComponentType()) {
            case Pylon::ComponentType_Range: range = component; break;
            case Pylon::ComponentType_Intensity: intensity = component; break;
            case Pylon::ComponentType_Confidence: confidence = component; break;
            default: break;
        }
    }
    // The range is needed first because its size sets the views of the other two.
    if (!range) invalid_component();
    const auto width = static_cast<int>(range->GetWidth());
    const auto height = static_cast<int>(range->GetHeight());
    if (width != width_ || height != height_) {
        throw std::runtime_error(fmt::format(
            "[Cam3d] Image width or height do not match the requested size (requested: {}x{}, got: {}x{}).", width_,
            height_, width, height));
    }
    const cv::Mat range_raw = view16(range, width, height);
    const cv::Mat intensity_raw = view16(intensity, width, height);
    const cv::Mat confidence_raw = view16(confidence, width, height);
    Cam3dData out{in.position, {}, {}, {}, in.tick};
    {
        const std::lock_guard lock(pool_mutex_);
        // Size and type match what the copies below produce, so OpenCV writes into the pooled
        // buffer instead of allocating a new one.
        out.range = range_pool_.acquire(height, width, CV_16UC1);
        out.intensity = intensity_pool_.acquire(height, width, CV_16UC1);
        out.confidence = confidence_pool_.acquire(height, width, CV_16UC1);
    }
    // convertTo rounds to the nearest integer and saturates to 0..65535.
    tbb::this_task_arena::isolate([&] {
        // With a gray2mm of 0.25 a raw 4001 becomes 1000. Isolation keeps a thread that waits on
        // nested TBB work from picking up unrelated outer tasks.
        range_raw.convertTo(out.range, CV_16U, gray2mm_);
        intensity_raw.copyTo(out.intensity);
        confidence_raw.copyTo(out.confidence);
    });
    return out;
}

}  // namespace car
