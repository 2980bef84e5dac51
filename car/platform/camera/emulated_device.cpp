// Emulated cameras: description file, parameters, grabbing and faults.

#include "camera/emulated_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/genicam_exception.h"

namespace camera_emulation {

using Pylon::ParameterValue;
using Type = ParameterDefinition::Type;

namespace {

// Devices created in this process, for inject_fault, and the names of the opened ones.
std::mutex registry_mutex;
// Holds weak pointers, so the registry keeps no device alive. Callers hold registry_mutex for as
// long as they use the returned map.
std::map<std::string, std::weak_ptr<DeviceState>>& created_devices() {
    static std::map<std::string, std::weak_ptr<DeviceState>> devices;
    return devices;
}
// Keyed by name, not by object: two DeviceState objects made from the same description exclude
// each other when opened. Needs registry_mutex as well.
std::set<std::string>& opened_names() {
    static std::set<std::string> names;
    return names;
}

[[noreturn]] void bad_file(const std::filesystem::path& file, const std::string& what) {
    throw GenICam::GenericException(fmt::format("Emulated camera description `{}`: {}", file.string(), what));
}

// Inverts fault_text() by trying each fault in turn. A new fault has to be added to this list and
// to that switch, otherwise the description file cannot name it.
std::optional<Fault> parse_fault(const std::string& text) {
    for (Fault f : {Fault::NoFrame, Fault::Timeout, Fault::Lost, Fault::NotReady, Fault::InvalidComponent,
                    Fault::SlowTrigger, Fault::Unplugged}) {
        if (text == fault_text(f)) return f;
    }
    return std::nullopt;
}

Pylon::VersionInfo parse_version(const std::string& text) {
    Pylon::VersionInfo v;
    // sscanf() returns the number of fields it filled. Two are enough: "2.1" gives 2.1.0, while
    // "2" throws, and read_descriptions() turns the exception's text into its error message.
    if (std::sscanf(text.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.subminor) < 2) {
        throw std::invalid_argument(text);
    }
    return v;
}

std::string value_text(const ParameterValue& value) {
    struct Visitor {
        std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
        std::string operator()(double v) const { return fmt::format("{}", v); }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
        std::string operator()(const std::string& v) const { return v; }
    };
    return std::visit(Visitor{}, value);
}

// The initial value is held as the std::int64_t alternative of the variant, the one write()
// demands and limit_locked() fetches with std::get. The limits are doubles for both number types.
ParameterDefinition integer(std::int64_t initial, double min, double max) {
    ParameterDefinition d;
    d.type = Type::Integer;
    d.initial = initial;
    d.min = min;
    d.max = max;
    return d;
}
ParameterDefinition floating(double initial, double min, double max) {
    ParameterDefinition d;
    d.type = Type::Float;
    d.initial = initial;
    d.min = min;
    d.max = max;
    return d;
}
ParameterDefinition boolean(bool initial) {
    ParameterDefinition d;
    d.type = Type::Boolean;
    d.initial = initial;
    return d;
}
// The first enumerator is the initial value, so the order of the list matters and the list must
// not be empty. It is copied before the vector is moved away.
ParameterDefinition enumeration(std::vector<std::string> enumerators) {
    ParameterDefinition d;
    d.type = Type::Enumeration;
    d.initial = enumerators.front();
    d.enumerators = std::move(enumerators);
    return d;
}
// Gives the parameter one value per setting of `selector`; key() builds the separate storage
// names.
ParameterDefinition selected(ParameterDefinition d, std::string selector) {
    d.selector = std::move(selector);
    return d;
}
ParameterDefinition locked(ParameterDefinition d) {
    d.locked_while_grabbing = true;
    return d;
}

// For the size and offset parameters, the limit depends on the partner
// parameter: Width ≤ sensor width − OffsetX and OffsetX ≤ sensor width − Width.
struct SizePartner {
    // The parameter whose current value is subtracted from the sensor size to get the upper limit.
    const char* partner;
    bool horizontal;
    // Decides the lower limit: an offset may be 0, a size must be at least 1.
    bool is_offset;
};
// Each pair is entered in both directions, so the limit can be looked up from the size as well as
// from the offset.
const std::map<std::string, SizePartner>& size_partners() {
    static const std::map<std::string, SizePartner> partners{
        {"Width", {"OffsetX", true, false}},
        {"OffsetX", {"Width", true, true}},
        {"Height", {"OffsetY", false, false}},
        {"OffsetY", {"Height", false, true}},
        {"AutoFunctionAOIWidth", {"AutoFunctionAOIOffsetX", true, false}},
        {"AutoFunctionAOIOffsetX", {"AutoFunctionAOIWidth", true, true}},
        {"AutoFunctionAOIHeight", {"AutoFunctionAOIOffsetY", false, false}},
        {"AutoFunctionAOIOffsetY", {"AutoFunctionAOIHeight", false, true}},
    };
    return partners;
}

cv::Mat solid_pattern(const nlohmann::json& rgb, int width, int height) {
    // The description gives red, green, blue, while the image is stored as blue, green, red, hence
    // the reversed indices: [255, 0, 0] becomes Scalar(0, 0, 255).
    return cv::Mat(height, width, CV_8UC3, cv::Scalar(rgb.at(2).get<int>(), rgb.at(1).get<int>(), rgb.at(0).get<int>()));
}

cv::Mat bars_pattern(int width, int height) {
    // Eight vertical bars: white, yellow, cyan, green, magenta, red, blue, black.
    static const cv::Scalar colours[8] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                          {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    cv::Mat image(height, width, CV_8UC3);
    for (int i = 0; i < 8; ++i) {
        // Both edges come from the same formula, so neighbouring bars meet without a gap and the
        // last one ends at the image's edge. A width of 10 gives the edges 0, 1, 2, 3, 5, 6, 7, 8,
        // 10.
        const int x0 = i * width / 8;
        const int x1 = (i + 1) * width / 8;
        // With fewer than eight columns some bars are empty and are left out.
        if (x1 > x0) image(cv::Rect(x0, 0, x1 - x0, height)).setTo(colours[i]);
    }
    return image;
}

// The image's packed rows into bytes, in the buffer bytes already holds when it is large enough.
void copy_bytes(const cv::Mat& image, std::vector<std::uint8_t>& bytes) {
    // A matrix that is a view into a larger one has gaps between its rows. The clone closes them;
    // without it the single range copied below would take in foreign bytes and miss the last
    // pixels.
    const cv::Mat packed = image.isContinuous() ? image : image.clone();
    const auto* begin = packed.ptr<std::uint8_t>();
    bytes.assign(begin, begin + packed.total() * packed.elemSize());
}

// `out` must already be a single-channel 8-bit matrix of the same size; it is filled, not
// allocated.
void bayer_rg(const cv::Mat& bgr, cv::Mat& out) {
    // Rows alternate R G R G … and G B G B …, starting with red at the top left.
    for (int y = 0; y < bgr.rows; ++y) {
        const auto* in = bgr.ptr<cv::Vec3b>(y);
        auto* o = out.ptr<std::uint8_t>(y);
        for (int x = 0; x < bgr.cols; ++x) {
            // The indices are those of a BGR pixel: 2 red, 1 green, 0 blue. Row 0 takes 2, 1, 2, 1
            // and row 1 takes 1, 0, 1, 0. Positions count from the corner of the region passed in,
            // so the output starts with red whatever the region's offset is.
            const int channel = (y % 2 == 0) ? (x % 2 == 0 ? 2 : 1) : (x % 2 == 0 ? 1 : 0);
            o[x] = in[x][channel];
        }
    }
}

}  // namespace

const char* fault_text(Fault fault) {
    switch (fault) {
        case Fault::NoFrame: return "no_frame";
        case Fault::Timeout: return "timeout";
        case Fault::Lost: return "lost";
        case Fault::NotReady: return "not_ready";
        case Fault::InvalidComponent: return "invalid_component";
        case Fault::SlowTrigger: return "slow_trigger";
        case Fault::Unplugged: return "unplugged";
    }
    return "unknown";
}

std::filesystem::path journal_path(const std::filesystem::path& root, const std::string& user_defined_name) {
    return root / (user_defined_name + ".journal");
}

bool inject_fault(const std::string& user_defined_name, Fault fault) {
    // The strong pointer is taken under the registry lock but used and released outside it. open()
    // and close() lock the device first and the registry second, so calling inject() under the
    // registry lock would reverse that order and could deadlock. If this were the last owner, the
    // destructor's close() would also need the registry lock.
    std::shared_ptr<DeviceState> device;
    {
        std::lock_guard lock(registry_mutex);
        auto it = created_devices().find(user_defined_name);
        if (it != created_devices().end()) device = it->second.lock();
    }
    if (!device) return false;
    device->inject(fault);
    return true;
}

std::shared_ptr<DeviceState> create_device(std::shared_ptr<const DeviceDescription> description) {
    // Loading the images happens here, before the registry is locked, and a description that fails
    // to load throws without touching the registry.
    auto device = std::make_shared<DeviceState>(std::move(description));
    std::lock_guard lock(registry_mutex);
    // A second device of the same name takes over the entry; inject_fault() then reaches only the
    // newer one.
    created_devices()[device->description().user_defined_name] = device;
    return device;
}

std::vector<std::shared_ptr<const DeviceDescription>> read_descriptions(const std::filesystem::path& root) {
    const auto file = root / description_file_name;
    std::vector<std::shared_ptr<const DeviceDescription>> result;
    std::error_code ec;
    // A missing file is not an error and yields an empty list.
    if (!std::filesystem::is_regular_file(file, ec)) return result;
    std::ifstream in(file);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        bad_file(file, e.what());
    }
    if (!doc.is_object() || !doc.contains("devices") || !doc["devices"].is_array()) {
        bad_file(file, "expected an object with the array \"devices\"");
    }
    std::set<std::string> serials;
    std::size_t index = 0;
    for (const auto& entry : doc["devices"]) {
        // Counts from 1. The number appears in the error messages and in the default serial
        // number: the third device without its own gets "EMU00003".
        ++index;
        auto d = std::make_shared<DeviceDescription>();
        d->root = root;
        d->file = file;
        try {
            d->user_defined_name = entry.at("user_defined_name").get<std::string>();
            // The name becomes part of the journal's file name, where a slash would lead into
            // another folder.
            if (d->user_defined_name.empty() || d->user_defined_name.find('/') != std::string::npos ||
                d->user_defined_name == "." || d->user_defined_name == "..") {
                bad_file(file, fmt::format("device {}: unusable user-defined name `{}`", index, d->user_defined_name));
            }
            const auto kind = entry.at("kind").get<std::string>();
            if (kind == "area") {
                d->kind = DeviceKind::Area;
            } else if (kind == "depth") {
                d->kind = DeviceKind::Depth;
            } else {
                bad_file(file, fmt::format("device {}: kind `{}` is neither `area` nor `depth`", index, kind));
            }
            d->serial = entry.value("serial", fmt::format("EMU{:05}", index));
            d->model = entry.value("model", d->kind == DeviceKind::Area ? "Emulated area camera" : "Emulated depth camera");
            if (entry.contains("sfnc_version")) d->sfnc = parse_version(entry["sfnc_version"].get<std::string>());
            d->read_only = entry.value("read_only", std::vector<std::string>{});
            d->coordinate_scale = entry.value("coordinate_scale", 1.0);
            // The size is needed only for depth components given as a constant. It may stay 0
            // here; load_frames() refuses it when such a component turns up.
            d->width = entry.value("width", 0);
            d->height = entry.value("height", 0);
            if (d->kind == DeviceKind::Area) {
                // The two tests are equal when both keys are present and also when both are
                // absent, so exactly one of them must be given.
                if (entry.contains("images") == entry.contains("pattern")) {
                    bad_file(file, fmt::format("device {}: give either \"images\" or \"pattern\"", index));
                }
                // Wrapped in an object with a single key, by which load_frames() tells image files
                // from a pattern.
                d->frames = entry.contains("images") ? nlohmann::json{{"images", entry["images"]}}
                                                     : nlohmann::json{{"pattern", entry["pattern"]}};
            } else {
                if (!entry.contains("frames") || !entry["frames"].is_array() || entry["frames"].empty()) {
                    bad_file(file, fmt::format("device {}: a depth camera needs a non-empty \"frames\" array", index));
                }
                d->frames = entry["frames"];
            }
            for (const auto& f : entry.value("faults", nlohmann::json::array())) {
                ScheduledFault scheduled;
                scheduled.at = f.at("at").get<std::uint64_t>();
                const auto text = f.at("kind").get<std::string>();
                const auto fault = parse_fault(text);
                // Trigger numbers start at 1 because the counters are raised before they are
                // compared; a fault at 0 could not occur.
                if (!fault || scheduled.at == 0) {
                    bad_file(file, fmt::format("device {}: bad fault `{}` at {}", index, text, scheduled.at));
                }
                scheduled.fault = *fault;
                d->faults.push_back(scheduled);
            }
        } catch (const nlohmann::json::exception& e) {
            // A missing key or a value of the wrong type arrives here and is reported with the
            // file and the device's number.
            bad_file(file, fmt::format("device {}: {}", index, e.what()));
        } catch (const std::invalid_argument& e) {
            bad_file(file, fmt::format("device {}: bad version `{}`", index, e.what()));
        }
        result.push_back(std::move(d));
    }
    return result;
}

// ---------------------------------------------------------------------------

DeviceState::DeviceState(std::shared_ptr<const DeviceDescription> description)
    : description_(std::move(description)), buffers_in_use_(std::make_shared<std::atomic<int>>(0)) {
    // Must run first: define_parameters() takes the initial sizes and their limits from the sensor
    // size found here.
    load_frames();
    define_parameters();
}

// Gives the name back to the registry if the device is still open, so that another object can open
// it.
DeviceState::~DeviceState() { close(); }

void DeviceState::load_frames() {
    const auto& d = *description_;
    // Relative paths are taken from the runtime's root folder, not from the process's working
    // directory.
    const auto path_of = [&](const std::string& name) {
        std::filesystem::path p(name);
        return p.is_absolute() ? p : d.root / p;
    };
    try {
        if (d.kind == DeviceKind::Area) {
            if (d.frames.contains("images")) {
                for (const auto& name : d.frames["images"]) {
                    const auto path = path_of(name.get<std::string>());
                    // IMREAD_COLOR delivers three 8-bit channels in BGR order, also for a grey
                    // file. bayer_rg() and the conversions in make_components() rely on that
                    // layout.
                    cv::Mat image = cv::imread(path.string(), cv::IMREAD_COLOR);
                    if (image.empty()) bad_file(d.file, fmt::format("cannot read image `{}`", path.string()));
                    images_.push_back(image);
                }
                // read_descriptions() only asks for the key, so an empty array is caught here,
                // before front() is used.
                if (images_.empty()) bad_file(d.file, fmt::format("`{}` has no images", d.user_defined_name));
            } else {
                const auto& pattern = d.frames["pattern"];
                const int w = pattern.at("width").get<int>();
                const int h = pattern.at("height").get<int>();
                if (w <= 0 || h <= 0) bad_file(d.file, fmt::format("`{}`: pattern size must be positive", d.user_defined_name));
                const auto type = pattern.at("type").get<std::string>();
                if (type == "solid") {
                    images_.push_back(solid_pattern(pattern.at("rgb"), w, h));
                } else if (type == "bars") {
                    images_.push_back(bars_pattern(w, h));
                } else {
                    bad_file(d.file, fmt::format("`{}`: pattern type `{}` is neither `solid` nor `bars`", d.user_defined_name, type));
                }
            }
            // The first image defines the sensor, and the loop below holds the others to it. A
            // region that fits the sensor therefore fits each image.
            sensor_width_ = images_.front().cols;
            sensor_height_ = images_.front().rows;
            for (const auto& image : images_) {
                if (image.cols != sensor_width_ || image.rows != sensor_height_) {
                    bad_file(d.file, fmt::format("`{}`: all images must have one size", d.user_defined_name));
                }
            }
        } else {
            // Reads one component of a depth frame. An unsigned number fills a whole image with
            // that value, for instance 1200 in every pixel; a string names an image file.
            const auto component = [&](const nlohmann::json& frame, const char* name) -> cv::Mat {
                const auto& v = frame.at(name);
                // A negative or fractional number does not pass this test; reading it as a string
                // then throws, and the handler at the end reports it.
                if (v.is_number_unsigned()) {
                    const auto value = v.get<std::uint64_t>();
                    if (value > 65535 || d.width <= 0 || d.height <= 0) {
                        bad_file(d.file, fmt::format("`{}`: constant `{}` needs a positive \"width\" and \"height\" "
                                                     "and a value up to 65535",
                                                     d.user_defined_name, name));
                    }
                    return cv::Mat(d.height, d.width, CV_16UC1, cv::Scalar(static_cast<double>(value)));
                }
                const auto path = path_of(v.get<std::string>());
                // IMREAD_UNCHANGED keeps the 16-bit depth, which the default mode would reduce to
                // 8 bits.
                cv::Mat image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
                if (image.empty() || image.type() != CV_16UC1) {
                    bad_file(d.file, fmt::format("`{}` is not a readable 16-bit single-channel image", path.string()));
                }
                return image;
            };
            for (const auto& frame : d.frames) {
                DepthFrame f{component(frame, "range"), component(frame, "intensity"), component(frame, "confidence")};
                // The three components must agree with each other and with the first frame, since
                // one sensor size describes the whole device.
                if (f.range.size() != f.intensity.size() || f.range.size() != f.confidence.size() ||
                    (!depth_frames_.empty() && f.range.size() != depth_frames_.front().range.size())) {
                    bad_file(d.file, fmt::format("`{}`: all depth components must have one size", d.user_defined_name));
                }
                depth_frames_.push_back(std::move(f));
            }
            // There is at least one frame, because read_descriptions() refuses an empty array.
            sensor_width_ = depth_frames_.front().range.cols;
            sensor_height_ = depth_frames_.front().range.rows;
        }
    } catch (const nlohmann::json::exception& e) {
        bad_file(d.file, fmt::format("`{}`: {}", d.user_defined_name, e.what()));
    }
}

// Fills the table that write(), read() and the limit checks work from. Only the definitions are
// stored here; values_ stays empty until something is written, and value() falls back on the
// initial values given here.
void DeviceState::define_parameters() {
    auto& p = definitions_;
    const double w = sensor_width_;
    const double h = sensor_height_;
    auto host_max_num_buffer = integer(10, 1, 256);
    // A host parameter belongs to the camera object, not to the device, and can be read and
    // written while the camera is closed.
    host_max_num_buffer.host = true;
    host_max_num_buffer.locked_while_grabbing = true;
    p["MaxNumBuffer"] = host_max_num_buffer;
    auto host_queue = integer(1, 1, 256);  // the maximum is MaxNumBuffer
    host_queue.host = true;
    host_queue.locked_while_grabbing = true;
    p["OutputQueueSize"] = host_queue;

    if (description_->kind == DeviceKind::Area) {
        // For an area camera limit_locked() works out the limits of sizes and offsets from their
        // partners, so the bounds passed here for them are not consulted.
        p["OffsetX"] = locked(integer(0, 0, 0));
        p["OffsetY"] = locked(integer(0, 0, 0));
        p["Width"] = locked(integer(sensor_width_, 1, w));
        p["Height"] = locked(integer(sensor_height_, 1, h));
        // The first entry is the initial one: the camera starts with BayerRG8.
        p["PixelFormat"] = locked(enumeration({"BayerRG8", "Mono8", "RGB8Packed", "BGR8Packed"}));
        p["TriggerSelector"] = enumeration({"FrameStart", "AcquisitionStart"});
        // Each trigger type has its own mode and source. Both start in the state that refuses
        // software triggers: Off and Line1.
        p["TriggerMode"] = selected(enumeration({"Off", "On"}), "TriggerSelector");
        p["TriggerSource"] = selected(enumeration({"Line1", "Software"}), "TriggerSelector");
        p["AutoFunctionAOISelector"] = enumeration({"AOI1", "AOI2"});
        p["AutoFunctionAOIOffsetX"] = selected(integer(0, 0, 0), "AutoFunctionAOISelector");
        p["AutoFunctionAOIOffsetY"] = selected(integer(0, 0, 0), "AutoFunctionAOISelector");
        p["AutoFunctionAOIWidth"] = selected(integer(sensor_width_, 1, w), "AutoFunctionAOISelector");
        p["AutoFunctionAOIHeight"] = selected(integer(sensor_height_, 1, h), "AutoFunctionAOISelector");
        p["AutoTargetValue"] = integer(128, 0, 255);
        p["AutoFunctionProfile"] = enumeration({"GainMinimum", "ExposureMinimum"});
        p["ExposureMode"] = enumeration({"Timed", "TriggerWidth"});
        p["ExposureAuto"] = enumeration({"Off", "Once", "Continuous"});
        p["AutoExposureTimeAbsLowerLimit"] = floating(100, 1, 1e7);
        p["AutoExposureTimeAbsUpperLimit"] = floating(10000, 1, 1e7);
        p["GainAuto"] = enumeration({"Off", "Once", "Continuous"});
        p["AutoGainRawLowerLimit"] = integer(0, 0, 1023);
        p["AutoGainRawUpperLimit"] = integer(1023, 0, 1023);
        p["BlackLevelSelector"] = enumeration({"All"});
        p["BlackLevelRaw"] = selected(integer(0, 0, 1023), "BlackLevelSelector");
        p["BalanceWhiteAuto"] = enumeration({"Off", "Once", "Continuous"});
        p["BalanceRatioSelector"] = enumeration({"Red", "Green", "Blue"});
        p["BalanceRatioAbs"] = selected(floating(1, 0, 15.999), "BalanceRatioSelector");
        p["GammaEnable"] = boolean(false);
        p["GammaSelector"] = enumeration({"User", "sRGB"});
        p["Gamma"] = floating(1, 0, 3.99998);
        p["ColorAdjustmentEnable"] = boolean(false);
        p["ColorAdjustmentSaturation"] = floating(1, 0, 1.99219);
    } else {
        // A depth camera has a fixed size: lower and upper limit are equal and writes are refused.
        auto width = integer(sensor_width_, w, w);
        width.writable = false;
        auto height = integer(sensor_height_, h, h);
        height.writable = false;
        p["Width"] = width;
        p["Height"] = height;
        p["TriggerMode"] = enumeration({"Off", "On"});
        p["TriggerSource"] = enumeration({"Line1", "Software"});
        p["FastMode"] = boolean(false);
        p["ConfidenceThreshold"] = integer(2048, 0, 65535);
        p["ComponentSelector"] = enumeration({"Range", "Intensity", "Confidence"});
        auto enable = selected(locked(boolean(false)), "ComponentSelector");
        // Only the range component is on at the start. make_components() repeats this default for
        // components that were never written, so both places must change together.
        enable.initial_by_selector["Range"] = true;
        p["ComponentEnable"] = enable;
        auto format = selected(locked(enumeration({"Coord3D_C16"})), "ComponentSelector");
        // Each component allows exactly one format. The selected component's list replaces the
        // general one in write(), and its initial value replaces the general one in value().
        format.enumerators_by_selector = {
            {"Range", {"Coord3D_C16"}}, {"Intensity", {"Mono16"}}, {"Confidence", {"Confidence16"}}};
        format.initial_by_selector = {{"Range", std::string("Coord3D_C16")},
                                      {"Intensity", std::string("Mono16")},
                                      {"Confidence", std::string("Confidence16")}};
        p["PixelFormat"] = format;
        p["Scan3dCoordinateSelector"] = enumeration({"CoordinateA", "CoordinateB", "CoordinateC"});
        auto scale = selected(floating(1, 0, 1e6), "Scan3dCoordinateSelector");
        // Only coordinate C takes the scale of the description; A and B keep 1.
        scale.initial_by_selector["CoordinateC"] = description_->coordinate_scale;
        scale.writable = false;
        p["Scan3dCoordinateScale"] = scale;
    }
    // Applied last, when the table is complete. It can only take write access away, and names the
    // camera does not have are ignored.
    for (const auto& name : description_->read_only) {
        auto it = p.find(name);
        if (it != p.end()) it->second.writable = false;
    }
}

// Throws in every case; callers such as definition() depend on it not returning.
void DeviceState::fail(const std::string& text) const {
    throw GenICam::GenericException(fmt::format("{} (camera `{}`)", text, description_->user_defined_name));
}

const ParameterDefinition& DeviceState::definition(const std::string& name) const {
    auto it = definitions_.find(name);
    if (it == definitions_.end()) fail(fmt::format("Parameter `{}` does not exist", name));
    return it->second;
}

// The storage name of a parameter under the current selection: with TriggerSelector at FrameStart,
// TriggerMode becomes "TriggerMode[FrameStart]". The call of value() for the selector ends after
// one step, because no selector in the table has a selector of its own. The caller holds mutex_.
std::string DeviceState::key(const std::string& name, const ParameterDefinition& d) const {
    if (d.selector.empty()) return name;
    return name + "[" + std::get<std::string>(value(d.selector)) + "]";
}

// Looks in three places in turn: the value written under the current selection, the initial value
// for that selection, then the general initial value. The caller holds mutex_.
ParameterValue DeviceState::value(const std::string& name) const {
    const auto& d = definition(name);
    const auto k = key(name, d);
    if (auto it = values_.find(k); it != values_.end()) return it->second;
    if (!d.selector.empty()) {
        const auto selection = std::get<std::string>(value(d.selector));
        if (auto it = d.initial_by_selector.find(selection); it != d.initial_by_selector.end()) return it->second;
    }
    return d.initial;
}

double DeviceState::limit_locked(const std::string& name, bool maximum) const {
    const auto& d = definition(name);
    // Depth cameras have Width and Height too, but no offsets; looking up the partner would throw
    // for them.
    if (description_->kind == DeviceKind::Area) {
        if (auto it = size_partners().find(name); it != size_partners().end()) {
            const double sensor = it->second.horizontal ? sensor_width_ : sensor_height_;
            const double partner = static_cast<double>(std::get<std::int64_t>(value(it->second.partner)));
            if (!maximum) return it->second.is_offset ? 0 : 1;
            // With a sensor width of 1920 and OffsetX at 320, Width may go up to 1600. At the
            // start Width fills the sensor and OffsetX is limited to 0, so a caller has to reduce
            // the size before moving the region.
            return sensor - partner;
        }
    }
    if (name == "OutputQueueSize" && maximum) {
        return static_cast<double>(std::get<std::int64_t>(value("MaxNumBuffer")));
    }
    return maximum ? d.max : d.min;
}

// Makes the same access checks as write(), but answers instead of throwing. A change to one has to
// be made in the other.
bool DeviceState::writable_locked(const std::string& name, const ParameterDefinition& d) const {
    (void)name;
    if (!d.writable || removed_) return false;
    if (!d.host && !open_) return false;
    if (d.locked_while_grabbing && grabbing_) return false;
    return true;
}

void DeviceState::require_usable(const ParameterDefinition& d) const {
    if (removed_) fail("The device has been removed");
    if (!d.host && !open_) fail("The camera is not open");
}

// All checks come before the value is stored, so a refused write changes nothing and leaves no
// line in the journal. Storing and journalling share one lock, which keeps the lines in the order
// of the writes even with several threads.
void DeviceState::write(const std::string& name, ParameterValue v) {
    Lock lock(mutex_);
    const auto& d = definition(name);
    require_usable(d);
    if (!d.writable) fail(fmt::format("Parameter `{}` is not writable", name));
    if (d.locked_while_grabbing && grabbing_) fail(fmt::format("Parameter `{}` cannot be written while grabbing", name));
    switch (d.type) {
        case Type::Integer:
        case Type::Float: {
            double number = 0;
            if (d.type == Type::Integer) {
                // The variant must hold the exact type: nothing is converted, and an integer is
                // refused for a float parameter.
                if (!std::holds_alternative<std::int64_t>(v)) fail(fmt::format("Parameter `{}` takes an integer", name));
                number = static_cast<double>(std::get<std::int64_t>(v));
            } else {
                if (!std::holds_alternative<double>(v)) fail(fmt::format("Parameter `{}` takes a float", name));
                number = std::get<double>(v);
            }
            const double lo = limit_locked(name, false);
            const double hi = limit_locked(name, true);
            // Written as a negated condition so that NaN is refused: each comparison with it is
            // false.
            if (!(number >= lo && number <= hi)) {
                fail(fmt::format("Value {} of `{}` is out of range [{}, {}]", value_text(v), name, lo, hi));
            }
            break;
        }
        case Type::Boolean:
            if (!std::holds_alternative<bool>(v)) fail(fmt::format("Parameter `{}` takes a boolean", name));
            break;
        case Type::Enumeration: {
            if (!std::holds_alternative<std::string>(v)) fail(fmt::format("Parameter `{}` takes an enumerator", name));
            const auto* allowed = &d.enumerators;
            if (!d.selector.empty()) {
                // With ComponentSelector at Intensity, PixelFormat accepts only Mono16, although
                // the general list names Coord3D_C16.
                const auto selection = std::get<std::string>(value(d.selector));
                if (auto it = d.enumerators_by_selector.find(selection); it != d.enumerators_by_selector.end()) {
                    allowed = &it->second;
                }
            }
            if (std::find(allowed->begin(), allowed->end(), std::get<std::string>(v)) == allowed->end()) {
                fail(fmt::format("`{}` is not an available value of `{}`", std::get<std::string>(v), name));
            }
            break;
        }
    }
    // The value goes to the instance selected now. The journal gets the bare name, so its reader
    // must follow the preceding selector lines to know which instance was meant.
    values_[key(name, d)] = v;
    journal(name, v);
}

ParameterValue DeviceState::read(const std::string& name) const {
    Lock lock(mutex_);
    const auto& d = definition(name);
    require_usable(d);
    return value(name);
}

double DeviceState::limit(const std::string& name, bool maximum) const {
    Lock lock(mutex_);
    const auto& d = definition(name);
    require_usable(d);
    return limit_locked(name, maximum);
}

// An unknown name gives false here, whereas write() and read() throw for it.
bool DeviceState::writable(const std::string& name) const {
    Lock lock(mutex_);
    auto it = definitions_.find(name);
    return it != definitions_.end() && writable_locked(name, it->second);
}

bool DeviceState::readable(const std::string& name) const {
    Lock lock(mutex_);
    auto it = definitions_.find(name);
    return it != definitions_.end() && !removed_ && (it->second.host || open_);
}

void DeviceState::journal(const std::string& name, const ParameterValue& v) {
    if (!journal_.is_open()) {
        // Opened at the first accepted write, so a device that is never written to creates no
        // journal.
        journal_.open(journal_path(description_->root, description_->user_defined_name), std::ios::app);
        if (!journal_) fail("Cannot open the parameter journal");
    }
    journal_ << name << '=' << value_text(v) << '\n';
    // Flushed after each line, so that another reader of the file sees the write at once.
    journal_.flush();
}

void DeviceState::inject(Fault fault) {
    Lock lock(mutex_);
    injected_.push_back(fault);
}

// Finds the fault for a trigger, or for a readiness wait when `readiness` is true. NotReady
// belongs to the waits and all others to the triggers, and the two are counted separately:
// "timeout" at 3 hits the third trigger, "not_ready" at 3 the third wait.
std::optional<Fault> DeviceState::take_fault(std::uint64_t number, bool readiness) {
    for (const auto& f : description_->faults) {
        // Faults of the description go first and are not removed; the counters only rise, so each
        // number comes up once. An injected fault stays pending until a call without a scheduled
        // one.
        if (f.at == number && (f.fault == Fault::NotReady) == readiness) return f.fault;
    }
    // Takes the oldest injected fault of the right kind and leaves the others in their order.
    auto it = std::find_if(injected_.begin(), injected_.end(),
                           [&](Fault f) { return (f == Fault::NotReady) == readiness; });
    if (it == injected_.end()) return std::nullopt;
    const Fault f = *it;
    injected_.erase(it);
    return f;
}

void DeviceState::open() {
    Lock lock(mutex_);
    if (removed_) fail("The device has been removed");
    // Opening twice is harmless: the name stays registered once and the time base is kept.
    if (open_) return;
    {
        // The registry is locked while mutex_ is held. Code that needs both locks must keep this
        // order.
        std::lock_guard registry(registry_mutex);
        // insert() reports false when the name is already there. The call then fails before open_
        // is set, so a later close() does not remove the other object's entry.
        if (!opened_names().insert(description_->user_defined_name).second) {
            fail("The device is already opened by another camera object");
        }
    }
    open_ = true;
    // The zero point of the time stamps that later grab results carry.
    opened_at_ = std::chrono::steady_clock::now();
}

void DeviceState::close() noexcept {
    Lock lock(mutex_);
    grabbing_ = false;
    queue_.clear();
    // Only the object that opened the device may free the name; otherwise closing an unopened one
    // would release the claim of another.
    if (open_) {
        open_ = false;
        std::lock_guard registry(registry_mutex);
        opened_names().erase(description_->user_defined_name);
    }
    // Wakes threads waiting in retrieve() or for trigger readiness, which would otherwise sit out
    // their full time-out.
    changed_.notify_all();
}

bool DeviceState::is_open() const {
    Lock lock(mutex_);
    return open_;
}

bool DeviceState::is_removed() const {
    Lock lock(mutex_);
    return removed_;
}

void DeviceState::start_grabbing(Pylon::EGrabStrategy strategy) {
    Lock lock(mutex_);
    if (removed_) fail("The device has been removed");
    if (!open_) fail("The camera is not open");
    if (grabbing_) fail("The camera is already grabbing");
    strategy_ = strategy;
    // Starts with an empty queue. The frame counter is not reset, so block ids run on from one
    // grab to the next.
    queue_.clear();
    grabbing_ = true;
}

void DeviceState::stop_grabbing() noexcept {
    Lock lock(mutex_);
    grabbing_ = false;
    queue_.clear();
    changed_.notify_all();
}

bool DeviceState::is_grabbing() const {
    Lock lock(mutex_);
    return grabbing_;
}

bool DeviceState::retrieve(unsigned int timeout_ms, Pylon::CGrabResultPtr& result, Pylon::ETimeoutHandling handling) {
    Lock lock(mutex_);
    // Done before any check: the caller's earlier result is let go even when this call fails, and
    // its buffers can return to the pool.
    result.Release();
    if (removed_) fail("The device has been removed");
    if (!grabbing_) fail("The camera is not grabbing");
    // Waiting releases mutex_, so another thread can trigger meanwhile. The wait ends early when a
    // result arrives, the device is removed or grabbing stops.
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return !queue_.empty() || removed_ || !grabbing_; });
    if (!queue_.empty()) {
        result = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }
    // Removal throws whatever `handling` says. A stop during the wait is treated like a time-out.
    if (removed_) fail("The device has been removed");
    if (handling == Pylon::TimeoutHandling_ThrowException) {
        fail(fmt::format("No grab result within {} ms", timeout_ms));
    }
    return false;
}

bool DeviceState::wait_for_frame_trigger_ready(unsigned int timeout_ms, Pylon::ETimeoutHandling handling) {
    Lock lock(mutex_);
    if (removed_) fail("The device has been removed");
    if (!open_) fail("The camera is not open");
    // The count goes up with each wait that passes the checks, also when no fault is due.
    const auto fault = take_fault(++readiness_waits_, true);
    if (!fault) return true;
    // Without a fault the camera is ready at once. With one, this waits out the time-out, and ends
    // sooner only when the device is removed or closed.
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return removed_ || !open_; });
    if (handling == Pylon::TimeoutHandling_ThrowException) {
        fail(fmt::format("The camera was not ready for a trigger within {} ms", timeout_ms));
    }
    return false;
}

// Builds the image data of frame number `frame`, which counts from 1. `spare` holds the components
// of a released result, whose memory is used again. The caller holds mutex_, as parameter values
// are read here.
std::vector<Pylon::GrabComponent> DeviceState::make_components(std::uint64_t frame, bool invalid_intensity,
                                                              std::vector<Pylon::GrabComponent> spare) const {
    std::vector<Pylon::GrabComponent> components;
    // A component with the buffer of a released frame when there is one.
    const auto take = [&](Pylon::EComponentType type, Pylon::EPixelType pixel, int width, int height) {
        Pylon::GrabComponent c;
        // The first new component takes the first spare one, and so on. The description fields are
        // overwritten below, while `data` keeps its old content until the caller resizes and fills
        // it.
        if (components.size() < spare.size()) c = std::move(spare[components.size()]);
        c.type = type;
        c.pixel_type = pixel;
        c.width = static_cast<std::uint32_t>(width);
        c.height = static_cast<std::uint32_t>(height);
        c.valid = true;
        return c;
    };
    if (description_->kind == DeviceKind::Area) {
        // The images repeat in a cycle: with three of them, frames 1, 2, 3, 4 show entries 0, 1,
        // 2, 0.
        const cv::Mat& source = images_[(frame - 1) % images_.size()];
        const auto get = [&](const char* name) { return static_cast<int>(std::get<std::int64_t>(value(name))); };
        // A view into the source image, without a copy. The partner limits applied in write() keep
        // offset plus size within the sensor.
        const cv::Mat roi = source(cv::Rect(get("OffsetX"), get("OffsetY"), get("Width"), get("Height")));
        const auto format = std::get<std::string>(value("PixelFormat"));
        const bool mono = format == "Mono8" || format == "BayerRG8";
        const Pylon::EPixelType pixel = format == "Mono8"        ? Pylon::PixelType_Mono8
                                        : format == "BayerRG8"   ? Pylon::PixelType_BayerRG8
                                        : format == "RGB8Packed" ? Pylon::PixelType_RGB8packed
                                                                 : Pylon::PixelType_BGR8packed;
        auto c = take(Pylon::ComponentType_Undefined, pixel, roi.cols, roi.rows);
        // One byte per pixel for Mono8 and BayerRG8, three for the colour formats: 640 by 480
        // needs 307200 or 921600 bytes.
        c.data.resize(static_cast<std::size_t>(roi.cols) * static_cast<std::size_t>(roi.rows) * (mono ? 1 : 3));
        // Written straight into the component's buffer.
        cv::Mat out(roi.rows, roi.cols, mono ? CV_8UC1 : CV_8UC3, c.data.data());
        // Size and type of `out` already match what each conversion produces. OpenCV then writes
        // into the given memory; on a mismatch it would allocate its own and leave the component's
        // buffer unfilled.
        if (pixel == Pylon::PixelType_Mono8) {
            cv::cvtColor(roi, out, cv::COLOR_BGR2GRAY);
        } else if (pixel == Pylon::PixelType_BayerRG8) {
            bayer_rg(roi, out);
        } else if (pixel == Pylon::PixelType_RGB8packed) {
            cv::cvtColor(roi, out, cv::COLOR_BGR2RGB);
        } else {
            roi.copyTo(out);
        }
        components.push_back(std::move(c));
        return components;
    }
    const DepthFrame& f = depth_frames_[(frame - 1) % depth_frames_.size()];
    // Looks up each component's switch by its full storage name. value() would answer only for the
    // component that ComponentSelector points to at the moment.
    const auto enabled = [&](const char* component) {
        auto it = values_.find(std::string("ComponentEnable[") + component + "]");
        if (it != values_.end()) return std::get<bool>(it->second);
        return std::string(component) == "Range";
    };
    const auto add = [&](Pylon::EComponentType type, Pylon::EPixelType pixel, const cv::Mat& image) {
        auto c = take(type, pixel, image.cols, image.rows);
        copy_bytes(image, c.data);
        components.push_back(std::move(c));
    };
    if (enabled("Range")) add(Pylon::ComponentType_Range, Pylon::PixelType_Coord3D_C16, f.range);
    if (enabled("Intensity")) {
        add(Pylon::ComponentType_Intensity, Pylon::PixelType_Mono16, f.intensity);
        // Refers to the intensity component just added. When intensity is switched off, the fault
        // has no effect on the frame.
        components.back().valid = !invalid_intensity;
    }
    if (enabled("Confidence")) add(Pylon::ComponentType_Confidence, Pylon::PixelType_Confidence16, f.confidence);
    return components;
}

void DeviceState::execute_software_trigger() {
    Lock lock(mutex_);
    if (removed_) fail("The device has been removed");
    if (!open_) fail("The camera is not open");
    // Counted before the trigger mode is checked, so a trigger refused for its settings still uses
    // up a number. One refused because the camera is closed or removed does not.
    const auto fault = take_fault(++triggers_, false);
    if (fault == Fault::Lost) {
        // The state changes and the waiting threads are woken before the exception leaves, so a
        // concurrent retrieve() fails as well.
        removed_ = true;
        queue_.clear();
        changed_.notify_all();
        fail("The device has been removed");
    }
    if (fault == Fault::SlowTrigger) {
        // Other calls go on meanwhile; the trigger itself waits.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(slow_trigger_duration_ms));
        lock.lock();
        // The state may have changed during the sleep, so removal is tested again. A camera closed
        // meanwhile is no longer grabbing and gets no frame.
        if (removed_) fail("The device has been removed");
    }
    if (fault == Fault::Unplugged) {
        // The trigger is accepted; the device goes right after it.
        removed_ = true;
        queue_.clear();
        changed_.notify_all();
        // Returns normally: the loss shows only in the next call or in a waiting retrieve().
        return;
    }
    {
        // The trigger must reach the camera as a software frame trigger.
        const bool area = description_->kind == DeviceKind::Area;
        std::string mode;
        std::string source;
        if (area) {
            // Reads the FrameStart instance directly, whatever TriggerSelector is set to now. Mode
            // and source written under AcquisitionStart do not count.
            const auto frame_start = [&](const char* name) {
                auto it = values_.find(std::string(name) + "[FrameStart]");
                return it != values_.end() ? std::get<std::string>(it->second)
                                           : std::get<std::string>(definitions_.at(name).initial);
            };
            mode = frame_start("TriggerMode");
            source = frame_start("TriggerSource");
        } else {
            mode = std::get<std::string>(value("TriggerMode"));
            source = std::get<std::string>(value("TriggerSource"));
        }
        if (mode != "On" || source != "Software") fail("The software trigger is not enabled");
    }
    // An accepted trigger without a result. It returns before the frame counter is raised, so no
    // block id is used up.
    if (!grabbing_ || fault == Fault::Timeout) return;
    // The number is both the block id and the choice of image. Failed and dropped frames use one
    // too: if frame 2 of three images fails, frame 3 still shows the third image.
    const std::uint64_t frame = ++frames_;
    Pylon::CGrabResultData::Content content;
    content.block_id = frame;
    content.time_stamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - opened_at_).count());
    if (fault == Fault::NoFrame) {
        content.succeeded = false;
        content.error_code = 0xE1000014;
        content.error_description = "The frame was not grabbed completely (emulated fault).";
        // A failed result has no components and no buffer token, so it does not count against
        // MaxNumBuffer.
        queue_.emplace_back(std::make_shared<Pylon::CGrabResultData>(std::move(content)));
    } else {
        const int max_buffers = static_cast<int>(std::get<std::int64_t>(value("MaxNumBuffer")));
        // When all buffers are taken, the oldest waiting result is given up to free one. With a
        // limit of 10, of which 4 are held by the user and 6 are queued, the count drops to 9 and
        // the new frame fits. Dropping a failed result frees nothing, hence the second test.
        if (buffers_in_use_->load() >= max_buffers && !queue_.empty()) queue_.pop_front();
        if (buffers_in_use_->load() >= max_buffers) return;  // every buffer is held by the user: the frame is lost
        content.succeeded = true;
        std::vector<Pylon::GrabComponent> spare;
        {
            // The spare buffers have their own lock because results are released on the user's
            // threads, without mutex_.
            const std::lock_guard spare_lock(spare_buffers_->mutex);
            if (!spare_buffers_->sets.empty()) {
                spare = std::move(spare_buffers_->sets.back());
                spare_buffers_->sets.pop_back();
            }
        }
        content.components = make_components(frame, fault == Fault::InvalidComponent, std::move(spare));
        // Raised only after the components are built, so an exception there leaves the count
        // right.
        buffers_in_use_->fetch_add(1);
        // A result may outlive the device. The weak pointer then finds no counter, and the release
        // does nothing.
        std::weak_ptr<std::atomic<int>> pool = buffers_in_use_;
        // The token points to nothing and exists for its deleter, which shared_ptr runs even for a
        // null pointer. When the result's content goes, the count falls by one.
        content.buffer_token = std::shared_ptr<void>(nullptr, [pool](void*) {
            if (auto counter = pool.lock()) counter->fetch_sub(1);
        });
        // When the last copy is gone, the buffers go back for the next frames.
        std::weak_ptr<SpareBuffers> spares = spare_buffers_;
        // Limits the store to as many sets as there can be buffers; further ones are simply freed.
        const auto kept = static_cast<std::size_t>(max_buffers);
        queue_.emplace_back(std::shared_ptr<Pylon::CGrabResultData>(
            new Pylon::CGrabResultData(std::move(content)), [spares, kept](Pylon::CGrabResultData* result) {
                // Runs when the last copy of the result goes. The components are taken out before
                // the result is deleted, and they are freed instead if the device no longer
                // exists.
                if (auto s = spares.lock()) {
                    auto components = result->TakeComponents();
                    const std::lock_guard spare_lock(s->mutex);
                    if (s->sets.size() < kept) s->sets.push_back(std::move(components));
                }
                delete result;
            }));
    }
    // Keeps only the newest results: with OutputQueueSize 1, two triggers before a retrieval leave
    // just the second. With OneByOne all stay, and successful ones are bounded by MaxNumBuffer
    // alone.
    if (strategy_ == Pylon::GrabStrategy_LatestImages) {
        const auto size = static_cast<std::size_t>(std::get<std::int64_t>(value("OutputQueueSize")));
        while (queue_.size() > size) queue_.pop_front();
    }
    changed_.notify_all();
}

}  // namespace camera_emulation
