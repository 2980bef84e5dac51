#include "recording_fixture/fixture_scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace car::fixture {

namespace {

// Vehicle and plate boxes, pixels.
constexpr int VEHICLE_WIDTH = 500;
constexpr int VEHICLE_TOP = 520;
constexpr int VEHICLE_BOTTOM = 1000;
constexpr int PLATE_WIDTH = 180;
constexpr int PLATE_TOP = 880;
constexpr int PLATE_HEIGHT = 50;
// The plate sits off the box's middle, towards the street side, so that the
// orientation estimate sees a vehicle standing along the street.
constexpr int PLATE_INSET = 75;
// Length of the first street (n1 to n2), metres.
constexpr double FIRST_STREET_M = 142.8;
constexpr double MIN_RANGE_M = 1.2;
// Parking-sign box, pixels.
constexpr int SIGN_SIZE = 120;
constexpr int SIGN_TOP = 200;

int side_index(RoofPosition side) { return side == RoofPosition::FRONT_LEFT ? 0 : 1; }

// The share of the vehicle length that the position module adds to the
// measured range: a quarter, and a quarter more times the part of the plate
// column inside the vehicle box's middle.
double added_length(const cv::Rect& vehicle, const cv::Rect& plate, double length) {
    const int sx = vehicle.width / 4;
    const int inner_left = vehicle.x + sx;
    const int inner_right = vehicle.x + vehicle.width - sx;
    const int overlap = std::max(0, std::min(inner_right, plate.x + plate.width) - std::max(inner_left, plate.x));
    const double perpendicularity =
        static_cast<double>(overlap) / std::max(1, std::min(inner_right - inner_left, plate.width));
    return length / 4.0 + perpendicularity * length / 4.0;
}

}  // namespace

std::vector<SceneVehicle> default_scene(double speed) {
    // Parked vehicles 36 m apart on each side, the sides 18 m apart, so that
    // a side camera sees one vehicle at a time with more than the trackers'
    // gap between two.
    std::vector<SceneVehicle> scene;
    const char* left_plates[] = {"1AB2345", "2CD3456", "3EF4567", "4HJ5678"};
    const char* right_plates[] = {"5KL6789", "6MN7890", "7PR8901"};
    for (int i = 0; i < 4; ++i) scene.push_back({left_plates[i], RoofPosition::FRONT_LEFT, 20.0 + 36.0 * i, 8.0, 0.0});
    for (int i = 0; i < 3; ++i) scene.push_back({right_plates[i], RoofPosition::FRONT_RIGHT, 38.0 + 36.0 * i, 8.0, 0.0});
    // One vehicle on each side comes towards the patrol car at 3 m/s, level
    // with it half way in time between the first two parked vehicles of its
    // side. The car's position estimate tells a moving vehicle only when its
    // successive positions lie within its clustering distance, so it moves
    // slowly: at walking pace the positions chain, at 10 m/s they would not.
    const double oncoming = -3.0;
    const auto passing = [&](const char* plate, RoofPosition side, double first, double second) {
        const double level_at_s = (first + second) / 2.0 / speed;
        return SceneVehicle{plate, side, (speed - oncoming) * level_at_s, 8.0, oncoming};
    };
    scene.push_back(passing("9UV1234", RoofPosition::FRONT_LEFT, 20.0, 56.0));
    scene.push_back(passing("1XY5432", RoofPosition::FRONT_RIGHT, 38.0, 74.0));
    return scene;
}

std::vector<SceneSign> default_signs() {
    // sp_1 at (14.4210, 50.08009): 0.0010 degrees of longitude east of n1 and
    // 0.00009 degrees of latitude north of the street (fixture_route.h).
    return {{"sp_1", RoofPosition::FRONT_LEFT, 0.0010 * 71'420.0, 0.00009 * 111'200.0}};
}

std::vector<SceneSignView> sign_views(const std::vector<SceneSign>& signs, const SceneGeometry& geometry,
                                      double car_along_m) {
    std::vector<SceneSignView> views;
    if (car_along_m >= FIRST_STREET_M || SIGN_TOP + SIGN_SIZE > geometry.sign_crop_height) return views;
    const int width = geometry.camera_size.width;
    for (std::size_t i = 0; i < signs.size(); ++i) {
        const SceneSign& sign = signs[i];
        const int s = side_index(sign.side);
        const double forward = sign.along_m - (car_along_m + geometry.gps_offset_x[s]);
        const double right =
            (sign.side == RoofPosition::FRONT_LEFT ? -sign.lateral_m : sign.lateral_m) - geometry.gps_offset_y[s];
        const double bearing = std::atan2(right, forward) * 180.0 / std::numbers::pi;
        const double column =
            width * (bearing - geometry.angle_left[s]) / (geometry.angle_right[s] - geometry.angle_left[s]);
        if (column - SIGN_SIZE / 2.0 < 0.0 || column + SIGN_SIZE / 2.0 > width) continue;
        const int left = static_cast<int>(std::lround(column)) - SIGN_SIZE / 2;
        views.push_back({i, sign.side, cv::Rect(left, SIGN_TOP, SIGN_SIZE, SIGN_SIZE)});
    }
    return views;
}

std::vector<SceneView> scene_views(const std::vector<SceneVehicle>& scene, const SceneGeometry& geometry,
                                   double car_along_m, double seconds) {
    std::vector<SceneView> views;
    if (car_along_m >= FIRST_STREET_M) return views;
    const int width = geometry.camera_size.width;
    for (std::size_t i = 0; i < scene.size(); ++i) {
        const SceneVehicle& v = scene[i];
        const double along = v.along_m + v.speed_m_s * seconds;
        if (along < 0.0 || along >= FIRST_STREET_M) continue;
        const int s = side_index(v.side);
        // Route-local coordinates: forward along the street, right across it.
        const double forward = along - (car_along_m + geometry.gps_offset_x[s]);
        const double right = (v.side == RoofPosition::FRONT_LEFT ? -v.lateral_m : v.lateral_m) - geometry.gps_offset_y[s];
        const double bearing = std::atan2(right, forward) * 180.0 / std::numbers::pi;
        const double column =
            width * (bearing - geometry.angle_left[s]) / (geometry.angle_right[s] - geometry.angle_left[s]);
        // The whole box inside the frame.
        if (column - VEHICLE_WIDTH / 2.0 < 0.0 || column + VEHICLE_WIDTH / 2.0 > width) continue;
        SceneView view;
        view.vehicle = i;
        view.side = v.side;
        view.type = v.speed_m_s < 0.0 ? DetectionType::car_front : DetectionType::car_rear;
        const int left = static_cast<int>(std::lround(column)) - VEHICLE_WIDTH / 2;
        view.vehicle_box = cv::Rect(left, VEHICLE_TOP, VEHICLE_WIDTH, VEHICLE_BOTTOM - VEHICLE_TOP);
        const int plate_left =
            v.side == RoofPosition::FRONT_LEFT ? left + PLATE_INSET : left + VEHICLE_WIDTH - PLATE_INSET - PLATE_WIDTH;
        view.plate_box = cv::Rect(plate_left, PLATE_TOP, PLATE_WIDTH, PLATE_HEIGHT);
        const double range =
            std::hypot(forward, right) - added_length(view.vehicle_box, view.plate_box, geometry.car_length_m);
        if (range < MIN_RANGE_M) continue;
        view.range_mm = static_cast<std::uint16_t>(std::lround(range * 1000.0));
        views.push_back(view);
    }
    return views;
}

}  // namespace car::fixture
