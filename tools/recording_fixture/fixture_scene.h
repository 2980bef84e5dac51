#pragma once
// Vehicles of a generated recording: parked vehicles with plates beside the
// first street of the fixture drive (the west-to-east leg of "Vodickova",
// fixture_route.h) and vehicles passing the patrol car on it, with what the
// side cameras and depth cameras see of them in each tick.
//
// The geometry is the one the car's position module inverts: a vehicle's
// bearing from the camera maps linearly onto the frame's columns between the
// camera's left and right angle offsets, and the depth camera measures the
// range to its near edge (the distance less the share of the vehicle length
// that the position module adds back). Each vehicle is drawn as a dark box
// with a coded plate (nuvex/scripted_marks.h) and listed with its boxes in the
// inference script that the scripted inference backend answers from.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "data_types.h"

namespace car::fixture {

struct SceneVehicle {
    std::string plate;
    RoofPosition side = RoofPosition::FRONT_LEFT;  // FRONT_LEFT: left of the street
    // Metres along the route where the vehicle stands (parked) or stands at
    // tick 0 (passing), and its distance from the route line.
    double along_m = 0.0;
    double lateral_m = 0.0;
    // Speed along the route, m/s; 0 for a parked vehicle, below 0 for one
    // coming towards the patrol car (its front is seen, else its rear).
    double speed_m_s = 0.0;
    bool parked() const { return speed_m_s == 0.0; }
};

// What the scene needs of the car's configuration.
struct SceneGeometry {
    cv::Size camera_size{1920, 1200};
    int detector_y_offset = 0;
    // Per side (FRONT_LEFT, FRONT_RIGHT): camera angle offsets, degrees, and
    // the camera's offsets from the receiver, metres (forward, right).
    double angle_left[2] = {-120.0, 60.0};
    double angle_right[2] = {-60.0, 120.0};
    double gps_offset_x[2] = {0.0, 0.0};
    double gps_offset_y[2] = {0.0, 0.0};
    double car_length_m = 4.5;
    // Rows of the top band of a frame that the parking-sign model sees
    // ("parking_sign_module": "model_height" x the integer quotient
    // "camera_width" / "model_width").
    int sign_crop_height = 1200;
};

// A sign post of the fixture road network beside the first street, with a
// parking sign on it: the post's identifier, the side of the street and its
// place in the same route-local metres as a vehicle's.
struct SceneSign {
    std::string sign_post_id;
    RoofPosition side = RoofPosition::FRONT_LEFT;
    double along_m = 0.0;
    double lateral_m = 0.0;
};

// One parking sign seen by one side camera in one tick.
struct SceneSignView {
    std::size_t sign = 0;  // index into the signs
    RoofPosition side = RoofPosition::FRONT_LEFT;
    cv::Rect box;
};

// One vehicle seen by one side camera in one tick.
struct SceneView {
    std::size_t vehicle = 0;  // index into the scene
    RoofPosition side = RoofPosition::FRONT_LEFT;
    DetectionType type = DetectionType::car_rear;
    cv::Rect vehicle_box;
    cv::Rect plate_box;
    // Range the depth camera measures, millimetres.
    std::uint16_t range_mm = 0;
};

// Parked vehicles on both sides of the first street and vehicles passing the
// patrol car there, for a drive of speed m/s (the passing ones come towards
// it): at 6 m/s a side camera sees a parked vehicle for about 11 ticks, the
// first one on the left from tick 28, and one vehicle a side every 6 s.
std::vector<SceneVehicle> default_scene(double speed);

// The parking signs of the fixture road network beside the first street:
// "sp_1", 71.4 m along "Vodickova" and 10 m north of it, seen by the left
// camera while the car is between about 66 and 77 m along the street.
std::vector<SceneSign> default_signs();

// The parking signs the side cameras see with the patrol car at route metres
// car_along_m (on the first street): a blue square high in the frame, at the
// column of its bearing, whole inside the frame and inside the parking-sign
// model's band.
std::vector<SceneSignView> sign_views(const std::vector<SceneSign>& signs, const SceneGeometry& geometry,
                                      double car_along_m);

// The views of the scene for the patrol car at route metres car_along_m (on
// the first street) and vehicles at time seconds.
std::vector<SceneView> scene_views(const std::vector<SceneVehicle>& scene, const SceneGeometry& geometry,
                                   double car_along_m, double seconds);

}  // namespace car::fixture
