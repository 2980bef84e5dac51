#pragma once
// Shared records and enumerations that every module passes around.
//
// Owns the fixed text forms of the enumerations (built once during static
// initialisation, read-only afterwards, so any thread may use them), the
// pixel rectangle `box`, one detector result `RawDetection`, a geographic
// position `GpsPosition`, the metric callback types and the geodesic helpers
// on positions. The geographic shapes (point_t, polygon_t, ...) and
// in_polygon live in geo_types.h, so that this header stays free of
// Boost.Geometry. Everything here is a pure function or an immutable table.
//
// Text lookups go through the two-way maps: RoofPosition_str_bimap.left.at(v)
// gives the text, .right.at(text) the value; both throw std::out_of_range for a
// value without text (the count members) or any other text (case and blanks
// count).

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/bimap.hpp>
#include <nlohmann/json_fwd.hpp>

namespace cv {
template <typename T>
class Size_;
typedef Size_<int> Size2i;
typedef Size2i Size;
}  // namespace cv

namespace car {

// A position in degrees of WGS 84; longitude first wherever order matters.
struct GpsPosition {
    double longitude = 0.0;
    double latitude = 0.0;
};

// Camera slots on the roof.
enum class RoofPosition : int {
    FRONT_LEFT = 0,
    FRONT_CENTER = 1,
    FRONT_RIGHT = 2,
    REAR_LEFT = 3,
    REAR_RIGHT = 4,
    NUM_CLASSES = 5,
};

// Classes of the vehicle and plate detector.
enum class DetectionType : int {
    plate = 0,
    motorbike = 1,
    car_front = 2,
    car_rear = 3,
    truck_front = 4,
    truck_rear = 5,
    num_classes = 6,
};

enum class DetectionVehicleType : int {
    motorbike = 0,
    car = 1,
    truck = 2,
    invalid = 3,
};

enum class DetectionOrientationType : int {
    front = 0,
    rear = 1,
    invalid = 2,
};

// Classes of the parking-sign model.
enum class SignType : int {
    PARKING = 0,
    PRIORITY_ROAD = 1,
    SIDE_ROAD = 2,
    STOP = 3,
    NO_ENTRY = 4,
};

enum class CameraMode : int {
    DAY = 0,
    NIGHT = 1,
    NUM_CLASSES = 2,
};

// Text tables: the (value, text) pairs in value order, and the two-way maps
// built from them.
template <typename Enum>
using enum_str_map_t = std::vector<std::pair<Enum, std::string>>;
template <typename Enum>
using enum_str_bimap_t = boost::bimap<Enum, std::string>;

// The two-way map of a text table.
template <typename Enum>
enum_str_bimap_t<Enum> make_enum_str_bimap(const enum_str_map_t<Enum>& table) {
    enum_str_bimap_t<Enum> bimap;
    for (const auto& [value, text] : table) bimap.insert(typename enum_str_bimap_t<Enum>::value_type(value, text));
    return bimap;
}

// Every value of an enumeration below `end` (its count) must have a text
// before a text form is written or read: ensure_error "[<name>] The string to
// enum mapping is incomplete." otherwise.
void ensure_complete_enum_table(std::size_t entries, std::size_t values, const char* name);
template <typename Enum>
void ensure_complete_enum_table(const enum_str_map_t<Enum>& table, Enum end, const char* name) {
    ensure_complete_enum_table(table.size(), static_cast<std::size_t>(end), name);
}

extern const enum_str_map_t<RoofPosition> RoofPosition_str_map;
extern const enum_str_map_t<DetectionType> DetectionType_str_map;
extern const enum_str_map_t<SignType> SignType_str_map;
extern const enum_str_map_t<CameraMode> CameraMode_str_map;

extern const enum_str_bimap_t<RoofPosition> RoofPosition_str_bimap;
extern const enum_str_bimap_t<DetectionType> DetectionType_str_bimap;
extern const enum_str_bimap_t<SignType> SignType_str_bimap;
extern const enum_str_bimap_t<CameraMode> CameraMode_str_bimap;

// Write the text form; std::out_of_range for a value without one.
std::ostream& operator<<(std::ostream& os, RoofPosition position);
std::ostream& operator<<(std::ostream& os, DetectionType type);

// JSON: the text form as a string. Writing and reading first check that the
// text table covers every value (ensure_error); reading a text outside the
// table throws std::out_of_range, another JSON type the JSON library's
// type error.
void to_json(nlohmann::json& j, const RoofPosition& position);
void from_json(const nlohmann::json& j, RoofPosition& position);
void to_json(nlohmann::json& j, const DetectionType& type);
void from_json(const nlohmann::json& j, DetectionType& type);
void to_json(nlohmann::json& j, const CameraMode& mode);
void from_json(const nlohmann::json& j, CameraMode& mode);

// {"longitude": x, "latitude": y}; reading needs both keys.
void to_json(nlohmann::json& j, const GpsPosition& position);
void from_json(const nlohmann::json& j, GpsPosition& position);

// text formatted with the position's text form as its only argument:
// format("camera_{}.mkv", FRONT_LEFT) is "camera_FL.mkv". Throws fmt's
// format error when the braces do not fit one argument.
std::string format(const std::string& text, RoofPosition position);
// text with every "@SIDE@" replaced by the position's text form.
std::string pattern(const std::string& text, RoofPosition position);

DetectionVehicleType detection_vehicle(const DetectionType& type);
DetectionOrientationType detection_orientation(const DetectionType& type);

// Axis-aligned rectangle in integer pixels, rows growing downwards; bottom_
// and right_ are the row and column ends. Not normalised: an inverted box has
// negative width or height and zero volume.
class box {
public:
    box() = default;
    box(int top, int left, int bottom, int right) : top_(top), left_(left), bottom_(bottom), right_(right) {}
    // From a model's normalised top, left, bottom, right: each value times the
    // image's height or width, truncated and clamped to 0..max. Throws
    // ensure_error when a value exceeds 2.0 or there are not exactly four.
    box(std::span<const float> rng, int max_width, int max_height);
    box(std::initializer_list<float> rng, int max_width, int max_height)
        : box(std::span<const float>(rng.begin(), rng.size()), max_width, max_height) {}

    int top() const { return top_; }
    int left() const { return left_; }
    int bottom() const { return bottom_; }
    int right() const { return right_; }
    int width() const { return right_ - left_; }
    int height() const { return bottom_ - top_; }

    // Area; 0 for an empty or inverted box.
    int volume() const;
    // Area of the overlap; 0 when the boxes are apart or only touch.
    int intersection(const box& other) const;
    // Intersection over union; NaN for two boxes of zero area.
    double iou(const box& other) const;
    // Whether other lies inside this box at least margin pixels from each side.
    bool wraps(const box& other, int margin) const;
    // The full-width band of the image, of width/height ratio `ratio`, centred
    // on this box's rows and moved inside the image. Throws
    // std::runtime_error "Image crop out of bound. Top: {}" when it cannot fit.
    box wrapping_box(const cv::Size& image_resolution, double ratio) const;

protected:
    int top_ = 0;
    int left_ = 0;
    int bottom_ = 0;
    int right_ = 0;
};

// {"top", "left", "bottom", "right"} (writing only).
void to_json(nlohmann::json& j, const box& b);

// One detector result.
struct RawDetection {
    box bbox;
    float confidence = 0.f;
    float vehicle_type_confidence = 0.f;
    DetectionType type = DetectionType::num_classes;
};

// Metric hooks that modules expose and the application connects.
using counter_fn_t = std::function<void()>;
using counter_param_fn_t = std::function<void(const std::string&)>;
using counter_param2_fn_t = std::function<void(const std::string&, const std::string&)>;
using gauge_fn_t = std::function<void(double)>;
using summary_param2_fn_t = std::function<void(const std::string&, const std::string&, double)>;

// Geodesic distance in metres on WGS 84 (Andoyer's inverse formula).
double distance(const GpsPosition& a, const GpsPosition& b);
// The position dist_m metres from from_point along the initial azimuth
// heading_deg (degrees clockwise from north), by Karney's direct formula on
// the mean-radius sphere of WGS 84 (6371008.771415059 m).
GpsPosition direct(const GpsPosition& from_point, double heading_deg, double dist_m);

}  // namespace car
