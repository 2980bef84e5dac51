#pragma once
// Camera layer, inside: the emulated devices behind the camera runtime. Not
// included outside car/platform/camera.
//
// `DeviceDescription` is one entry of the description file as read at
// enumeration; `DeviceState` is a created device: its parameters, grabbing
// state, output queue, buffer pool, fault schedule and journal. Every member
// of `DeviceState` takes its mutex; configurations are applied by the instant
// camera outside it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "camera/camera_emulation.h"
#include "camera/camera_parameters.h"
#include "camera/camera_types.h"
#include "camera/grab_result.h"

namespace camera_emulation {

enum class DeviceKind { Area, Depth };

struct ScheduledFault {
    std::uint64_t at = 0;  // trigger number (readiness-wait number for NotReady), from 1
    Fault fault = Fault::Timeout;
};

struct DeviceDescription {
    std::filesystem::path root;
    std::filesystem::path file;
    std::string user_defined_name;
    std::string serial;
    std::string model;
    DeviceKind kind = DeviceKind::Area;
    Pylon::VersionInfo sfnc{1, 5, 1};
    std::vector<std::string> read_only;
    double coordinate_scale = 1.0;
    nlohmann::json frames;  // "images" / "pattern" (area) or the depth "frames" entry, loaded at creation
    int width = 0;          // sizes given for generated frames
    int height = 0;
    std::vector<ScheduledFault> faults;
};

// Reads the description file of `root`; no file means no devices. Throws
// GenICam::GenericException naming the file and the entry for a bad file.
std::vector<std::shared_ptr<const DeviceDescription>> read_descriptions(const std::filesystem::path& root);

class DeviceState;
// Creates the device of `description`, loading its frames; the device can be
// reached by inject_fault from then on.
std::shared_ptr<DeviceState> create_device(std::shared_ptr<const DeviceDescription> description);

struct ParameterDefinition {
    enum class Type { Integer, Float, Boolean, Enumeration } type = Type::Integer;
    Pylon::ParameterValue initial;
    std::map<std::string, Pylon::ParameterValue> initial_by_selector;
    double min = 0;
    double max = 0;
    std::vector<std::string> enumerators;
    std::map<std::string, std::vector<std::string>> enumerators_by_selector;
    std::string selector;  // name of the selecting parameter, empty when none
    bool writable = true;
    bool locked_while_grabbing = false;
    bool host = false;  // a parameter of the camera object, usable while closed
};

struct DepthFrame {
    cv::Mat range;  // CV_16UC1, raw units
    cv::Mat intensity;
    cv::Mat confidence;
};

class DeviceState {
public:
    explicit DeviceState(std::shared_ptr<const DeviceDescription> description);
    ~DeviceState();

    const DeviceDescription& description() const { return *description_; }
    const std::shared_ptr<const DeviceDescription>& description_shared() const { return description_; }

    void open();
    void close() noexcept;
    bool is_open() const;
    bool is_removed() const;

    void start_grabbing(Pylon::EGrabStrategy strategy);
    void stop_grabbing() noexcept;
    bool is_grabbing() const;
    bool retrieve(unsigned int timeout_ms, Pylon::CGrabResultPtr& result, Pylon::ETimeoutHandling handling);
    void execute_software_trigger();
    bool wait_for_frame_trigger_ready(unsigned int timeout_ms, Pylon::ETimeoutHandling handling);

    void write(const std::string& name, Pylon::ParameterValue value);
    Pylon::ParameterValue read(const std::string& name) const;
    double limit(const std::string& name, bool maximum) const;
    bool writable(const std::string& name) const;
    bool readable(const std::string& name) const;

    void inject(Fault fault);

private:
    using Lock = std::unique_lock<std::mutex>;
    const ParameterDefinition& definition(const std::string& name) const;
    std::string key(const std::string& name, const ParameterDefinition& definition) const;
    Pylon::ParameterValue value(const std::string& name) const;
    double limit_locked(const std::string& name, bool maximum) const;
    bool writable_locked(const std::string& name, const ParameterDefinition& definition) const;
    void require_usable(const ParameterDefinition& definition) const;
    [[noreturn]] void fail(const std::string& text) const;
    void journal(const std::string& name, const Pylon::ParameterValue& value);
    void define_parameters();
    void load_frames();
    std::vector<Pylon::GrabComponent> make_components(std::uint64_t frame, bool invalid_intensity,
                                                      std::vector<Pylon::GrabComponent> spare) const;
    std::optional<Fault> take_fault(std::uint64_t number, bool readiness);

    std::shared_ptr<const DeviceDescription> description_;
    std::vector<cv::Mat> images_;  // area: BGR 8-bit
    std::vector<DepthFrame> depth_frames_;
    int sensor_width_ = 0;
    int sensor_height_ = 0;
    std::map<std::string, ParameterDefinition> definitions_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Pylon::ParameterValue> values_;
    bool open_ = false;
    bool grabbing_ = false;
    bool removed_ = false;
    Pylon::EGrabStrategy strategy_ = Pylon::GrabStrategy_OneByOne;
    std::deque<Pylon::CGrabResultPtr> queue_;
    std::shared_ptr<std::atomic<int>> buffers_in_use_;
    // The components of released grab results, whose pixel buffers the next
    // frames are written into (at most "MaxNumBuffer" sets), as a camera's
    // buffers go back to its pool: a steady stream causes no page faults.
    struct SpareBuffers {
        std::mutex mutex;
        std::vector<std::vector<Pylon::GrabComponent>> sets;
    };
    std::shared_ptr<SpareBuffers> spare_buffers_ = std::make_shared<SpareBuffers>();
    std::uint64_t triggers_ = 0;
    std::uint64_t readiness_waits_ = 0;
    std::uint64_t frames_ = 0;
    std::deque<Fault> injected_;
    std::chrono::steady_clock::time_point opened_at_{};
    std::ofstream journal_;
};

}  // namespace camera_emulation
