/*
 * Gives the shared value types their behaviour: names and JSON for enums, pixel geometry for
 * boxes, and distances for GPS positions. Each enum has a table of names from which a two-way map
 * is built, and the stream and JSON functions look values up in that map. The JSON functions for
 * enums first check that the table covers the whole enum. Boxes are held as top, left, bottom and
 * right, and their overlap measures all rest on volume().
 */
#include "data_types.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <ostream>
#include <stdexcept>

#include <boost/algorithm/string/replace.hpp>
#include <boost/geometry.hpp>
#include <boost/geometry/formulas/karney_direct.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/types.hpp>
#include <range/v3/algorithm/all_of.hpp>
#include <range/v3/range/primitives.hpp>

#include "ensure.h"
#include "geo_types.h"

namespace car {
namespace {

// Longitude comes first, as x. Swapping the two would still compile and give wrong distances.
point_t to_point(const GpsPosition& p) { return point_t(p.longitude, p.latitude); }

}  // namespace

// These strings are what to_json writes, what from_json accepts and what format() and pattern()
// insert, so changing one also changes which stored data can be read.
const enum_str_map_t<RoofPosition> RoofPosition_str_map{
    {RoofPosition::FRONT_LEFT, "FL"},  {RoofPosition::FRONT_CENTER, "FC"}, {RoofPosition::FRONT_RIGHT, "FR"},
    {RoofPosition::REAR_LEFT, "RL"},   {RoofPosition::REAR_RIGHT, "RR"},
};
// A new enumerator needs a row here and a case in detection_vehicle() and detection_orientation().
// Without the row the JSON functions fail at the table check; without the cases it counts as
// invalid.
const enum_str_map_t<DetectionType> DetectionType_str_map{
    {DetectionType::plate, "plate"},         {DetectionType::motorbike, "motorbike"},
    {DetectionType::car_front, "car_front"}, {DetectionType::car_rear, "car_rear"},
    {DetectionType::truck_front, "truck_front"}, {DetectionType::truck_rear, "truck_rear"},
};
const enum_str_map_t<SignType> SignType_str_map{
    {SignType::PARKING, "Parking"}, {SignType::PRIORITY_ROAD, "Priority road"}, {SignType::SIDE_ROAD, "Side road"},
    {SignType::STOP, "Stop"},       {SignType::NO_ENTRY, "No entry"},
};
const enum_str_map_t<CameraMode> CameraMode_str_map{
    {CameraMode::DAY, "day"},
    {CameraMode::NIGHT, "night"},
};

void ensure_complete_enum_table(std::size_t entries, std::size_t values, const char* name) {
    // The usual case leaves at once, so the message is not formatted on each JSON conversion.
    if (entries == values) return;
    const auto explanation = fmt::format("[{}] The string to enum mapping is incomplete.", name);
    ENSURE(entries == values, explanation.c_str());
}

// These maps must stay below the tables they are built from, because objects in one file are
// initialized in the order of their definition.
const enum_str_bimap_t<RoofPosition> RoofPosition_str_bimap = make_enum_str_bimap(RoofPosition_str_map);
const enum_str_bimap_t<DetectionType> DetectionType_str_bimap = make_enum_str_bimap(DetectionType_str_map);
const enum_str_bimap_t<SignType> SignType_str_bimap = make_enum_str_bimap(SignType_str_map);
const enum_str_bimap_t<CameraMode> CameraMode_str_bimap = make_enum_str_bimap(CameraMode_str_map);

// `left` leads from the value to its name; at() throws for a value that has no entry.
std::ostream& operator<<(std::ostream& os, RoofPosition position) {
    return os << RoofPosition_str_bimap.left.at(position);
}

std::ostream& operator<<(std::ostream& os, DetectionType type) { return os << DetectionType_str_bimap.left.at(type); }

namespace {

void check_roof_position_table() {
    ensure_complete_enum_table(RoofPosition_str_map, RoofPosition::NUM_CLASSES, "RoofPosition");
}

void check_detection_type_table() {
    ensure_complete_enum_table(DetectionType_str_map, DetectionType::num_classes, "DetectionType");
}

void check_camera_mode_table() {
    ensure_complete_enum_table(CameraMode_str_map, CameraMode::NUM_CLASSES, "CameraMode");
}

}  // namespace

void to_json(nlohmann::json& j, const RoofPosition& position) {
    check_roof_position_table();
    j = RoofPosition_str_bimap.left.at(position);
}

// `right` leads from the name to the value: "FL" gives FRONT_LEFT. An unknown name throws and
// leaves `position` as it was.
void from_json(const nlohmann::json& j, RoofPosition& position) {
    check_roof_position_table();
    position = RoofPosition_str_bimap.right.at(j.get<std::string>());
}

void to_json(nlohmann::json& j, const DetectionType& type) {
    check_detection_type_table();
    j = DetectionType_str_bimap.left.at(type);
}

void from_json(const nlohmann::json& j, DetectionType& type) {
    check_detection_type_table();
    type = DetectionType_str_bimap.right.at(j.get<std::string>());
}

void to_json(nlohmann::json& j, const CameraMode& mode) {
    check_camera_mode_table();
    j = CameraMode_str_bimap.left.at(mode);
}

void from_json(const nlohmann::json& j, CameraMode& mode) {
    check_camera_mode_table();
    mode = CameraMode_str_bimap.right.at(j.get<std::string>());
}

void to_json(nlohmann::json& j, const GpsPosition& position) {
    j = nlohmann::json{{"longitude", position.longitude}, {"latitude", position.latitude}};
}

// at() throws when a key is missing, so a position without both coordinates is not accepted.
void from_json(const nlohmann::json& j, GpsPosition& position) {
    position.longitude = j.at("longitude").get<double>();
    position.latitude = j.at("latitude").get<double>();
}

// The text is known only at run time, hence fmt::runtime; a malformed one throws. "cam-{}" with
// FRONT_LEFT gives "cam-FL".
std::string format(const std::string& text, RoofPosition position) {
    return fmt::format(fmt::runtime(text), RoofPosition_str_bimap.left.at(position));
}

// Replaces each @SIDE@ and leaves braces alone, unlike format(): "@SIDE@/{}" with REAR_LEFT gives
// "RL/{}".
std::string pattern(const std::string& text, RoofPosition position) {
    return boost::algorithm::replace_all_copy(text, "@SIDE@", RoofPosition_str_bimap.left.at(position));
}

DetectionVehicleType detection_vehicle(const DetectionType& type) {
    switch (type) {
        case DetectionType::motorbike: return DetectionVehicleType::motorbike;
        case DetectionType::car_front:
        case DetectionType::car_rear: return DetectionVehicleType::car;
        case DetectionType::truck_front:
        case DetectionType::truck_rear: return DetectionVehicleType::truck;
        // A plate ends up here, as it belongs to no kind of vehicle.
        default: return DetectionVehicleType::invalid;
    }
}

DetectionOrientationType detection_orientation(const DetectionType& type) {
    switch (type) {
        case DetectionType::car_front:
        case DetectionType::truck_front: return DetectionOrientationType::front;
        // A motorbike has no separate front and rear types and counts as rear.
        case DetectionType::motorbike:
        case DetectionType::car_rear:
        case DetectionType::truck_rear: return DetectionOrientationType::rear;
        default: return DetectionOrientationType::invalid;
    }
}

// Takes top, left, bottom and right as fractions of the image: {0.25, 0.5, 0.75, 1.0} on 1920x1080
// becomes 270, 960, 810 and 1920.
box::box(std::span<const float> rng, int max_width, int max_height) {
    // Values a little above 1 pass and are clamped to the image edge below. Larger ones, such as
    // pixel coordinates, fail here, and so does NaN.
    ENSURE(ranges::all_of(rng, [](float f) { return f <= 2.f; }));
    // Has to stand before the indexing below, which does not check its bounds.
    ENSURE(ranges::size(rng) == 4);
    const auto scaled = [](float value, int max) {
        return std::clamp(static_cast<int>(value * static_cast<float>(max)), 0, max);
    };
    top_ = scaled(rng[0], max_height);
    left_ = scaled(rng[1], max_width);
    bottom_ = scaled(rng[2], max_height);
    right_ = scaled(rng[3], max_width);
}

// Each side is cut off at 0 on its own; otherwise two negative sides would multiply to a positive
// area. intersection() relies on this for boxes that do not meet.
int box::volume() const { return std::max(bottom_ - top_, 0) * std::max(right_ - left_, 0); }

int box::intersection(const box& other) const {
    // Boxes from (0, 0) to (10, 10) and from (5, 5) to (15, 15) share 5 to 10 on both axes, which
    // is 25. Boxes that lie apart give an inverted box and so 0.
    return box(std::max(top_, other.top_), std::max(left_, other.left_), std::min(bottom_, other.bottom_),
               std::min(right_, other.right_))
        .volume();
}

// The shared area is counted in both volumes, so it is taken off once: two 10x10 boxes sharing 25
// give 25 / 175, about 0.14. Two boxes without area give NaN.
double box::iou(const box& other) const {
    const auto inter = static_cast<double>(intersection(other));
    const auto uni = static_cast<double>(volume() + other.volume()) - inter;
    return inter / uni;
}

// With margin 0 a box wraps itself; a positive margin asks for that much room on all four sides.
bool box::wraps(const box& other, int margin) const {
    return other.left_ >= left_ + margin && other.top_ >= top_ + margin && other.right_ <= right_ - margin &&
           other.bottom_ <= bottom_ - margin;
}

// Returns a strip of full image width and height width / ratio, centred on the box and moved back
// inside the image where it sticks out. On 1920x1080 with ratio 3.2 it is 600 high; for a box from
// 900 to 1000 it would span 650 to 1250 and is moved up to 480 to 1080.
box box::wrapping_box(const cv::Size& image_resolution, double ratio) const {
    const int crop_height = static_cast<int>(std::round(static_cast<double>(image_resolution.width) / ratio));
    const int crop_y_center = (top_ + bottom_) / 2;
    int crop_top = crop_y_center - crop_height / 2;
    int crop_bottom = crop_top + crop_height;
    if (crop_top < 0) {
        crop_top = 0;
        crop_bottom = crop_height;
    }
    if (crop_bottom > image_resolution.height) {
        crop_top -= crop_bottom - image_resolution.height;
        crop_bottom = image_resolution.height;
    }
    // Reached when the strip is higher than the image: ratio 1 on 1920x1080 needs 1920 rows, and
    // the move up ends at -840.
    if (crop_top < 0) throw std::runtime_error(fmt::format("Image crop out of bound. Top: {}", crop_top));
    return box(crop_top, 0, crop_bottom, image_resolution.width);
}

void to_json(nlohmann::json& j, const box& b) {
    j = nlohmann::json{{"top", b.top()}, {"left", b.left()}, {"bottom", b.bottom()}, {"right", b.right()}};
}

// The unit and the earth model follow from the coordinate system of point_t.
double distance(const GpsPosition& a, const GpsPosition& b) {
    return boost::geometry::distance(to_point(a), to_point(b));
}

// The distance to a polygon is 0 for a point inside it, so margin 0 tests for inside or on the
// edge, and a larger one also takes in points just outside.
bool in_polygon(const GpsPosition& p, const multi_polygon_t& poly, double margin_m) {
    return boost::geometry::distance(to_point(p), poly) <= margin_m;
}

GpsPosition direct(const GpsPosition& from_point, double heading_deg, double dist_m) {
    constexpr double to_rad = std::numbers::pi / 180.0;
    constexpr double to_deg = 180.0 / std::numbers::pi;
    using formula = boost::geometry::formula::karney_direct<double, true, false, false, false, 8>;
    const auto result = formula::apply(from_point.longitude * to_rad, from_point.latitude * to_rad, dist_m,
                                       heading_deg * to_rad, boost::geometry::srs::sphere<double>());
    return GpsPosition{result.lon2 * to_deg, result.lat2 * to_deg};
}

}  // namespace car
