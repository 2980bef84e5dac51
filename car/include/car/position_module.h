#pragma once
// Position of a parked vehicle from the observations that one front side
// camera made of it.
//
// PositionModule combines the area camera's vehicle and plate boxes, the
// depth camera's range image of the same tick, the patrol car's GNSS/INS
// reading and two per-vehicle files: the calibration file (OpenCV file
// storage, the homographies "camera_to_cam3d" and "cam3d_to_camera" between
// area-camera and depth-camera pixels) and the offsets file (YAML:
// "angle_offset_left", "angle_offset_right" in degrees relative to the car's
// heading, "gps_offset_x" along and "gps_offset_y" to the right of it in
// metres). Each observation gives one position: the median depth of the
// middle of the vehicle box plus part of the vehicle's length, along the
// bearing that the box's column has in the camera's view, from the camera's
// own position. The positions are clustered, the best of the largest cluster
// is the vehicle's centre, and the movement of the cluster over time gives
// the vehicle's speed.
//
// Both files are read once, in the constructor. Every operation afterwards
// is const and reads immutable members only: one instance may serve several
// threads. Each tracker owns one instance per side.
//
// Coordinates in images are pixels (x to the right, y down); headings and
// bearings are degrees clockwise from north; distances metres; positions
// longitude and latitude in degrees.

#include <optional>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <opencv2/core/mat.hpp>

#include "car/cam3d_base.h"
#include "car/frame_size.h"
#include "car/gps_base.h"
#include "car/ticker_base.h"
#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// One observation of a vehicle, made by the tracker in a frame in which the
// vehicle was seen.
struct PositionInputData {
    GpsData patrol_car;
    Cam3dData cam3d_data;
    box detection_bbox;
    // Set once the vehicle received a plate in that frame; the position
    // computation needs it.
    std::optional<box> plate_bbox;
    double segment_confidence = 0.0;
    TickerData tick;
};

struct PositionConfidence {
    double relative = 0.0;  // of the distance measurement
    double absolute = 0.0;  // of the patrol car's own position and segment
    double final = 0.0;     // combined
};

// The located vehicle.
struct ParkedPositionData {
    GpsPosition front;
    GpsPosition back;
    GpsPosition center;
    PositionConfidence confidences;
    double speed_m_s = 0.0;  // never negative
    int relative_heading_deg = 0;
};

// The box spanned by the top-left and bottom-right corners of b mapped
// through the 3x3 perspective matrix, each coordinate truncated towards zero.
box transform_bbox(const box& b, const cv::Mat& matrix);

class PositionModule {
public:
    // The position derived from one observation.
    struct SinglePosition {
        double longitude = 0.0;
        double latitude = 0.0;
        PositionConfidence confidences;
        int heading_deg = 0;  // absolute heading of the vehicle, 0..359
        int relative_heading_deg = 0;
        TickerData tick;
    };

    struct LargestClusterData {
        std::vector<SinglePosition> positions_in_largest_cluster;  // in input order
        int positions_outside_largest_cluster_cnt = 0;
    };

    // config: the "position" section. roof_position: FRONT_LEFT or
    // FRONT_RIGHT (ensure_error otherwise). "@SIDE@" in "calibration_file" and
    // "offset_file" is replaced by the position's short name. Throws the YAML
    // library's exception for a missing or mistyped key of the section;
    // std::invalid_argument naming the key for "min_range_pixels" or
    // "stereo_non_zero_conf" below 1, "camera_width" below 1,
    // "max_speed_scale_conf_m_s" of 0 or less, or
    // "max_distance_for_speed_estimate_m_" below "max_distance_m";
    // ConfigValueError for a "bbox_dilution" that leaves no pixel of the
    // depth size between its margins;
    // std::runtime_error naming the key "calibration_file" when that file
    // cannot be read or does not hold both 3x3 matrices, and naming the
    // offsets file when it cannot be read or lacks one of its four values.
    PositionModule(const YAML::Node& config, RoofPosition roof_position);

    // Refuses a "camera_width" other than the width of the area camera's
    // `frames`: the offsets give the bearings of the frame's left and right
    // edges, and a vehicle's bearing is interpolated between them over
    // "camera_width" columns, so any other width places every vehicle along
    // a wrong bearing. ConfigValueError "[PositionModule] The key
    // `camera_width` must be <width> (...), got <value>.".
    void check_frames(const FrameSize& frames) const;

    // Refuses a depth size ("cam3d_width", "cam3d_height") whose distance
    // crop, held "bbox_dilution" inside it, reaches beyond the depth
    // camera's `frames`: ConfigValueError "[PositionModule] The key
    // `cam3d_height` must lie in 1..<rows + bbox_dilution> (...), got
    // <value>." (the same for "cam3d_width").
    void check_depth_frames(const FrameSize& frames) const;

    // transform_bbox with the area-to-depth matrix.
    box cam_box_to_cam3d_box(const box& b) const;
    // The depth camera's field of view in area-camera pixels.
    box fov() const;
    cv::Mat get_cam3d_to_cam_mat() const { return cam3d_to_cam_mat_.clone(); }
    // The camera's viewing direction relative to the car, in [0, 360).
    double camera_heading_deg() const;
    // The part of the depth image in which the vehicle's distance is measured.
    box cam3d_distance_crop(const box& detection_bbox) const;
    // (distance in metres from the camera to the vehicle's centre, distance
    // confidence). ensure_error without a plate box.
    std::pair<double, double> car_to_car_distance(const PositionInputData& position_input_data,
                                                  double vehicle_length_m) const;
    // One position. Throws std::runtime_error "Cannot compute car position.
    // Depth image is empty" for an empty range image, std::runtime_error for
    // a range image smaller than the configured depth size, ensure_error
    // without a plate box or a patrol car position.
    SinglePosition single_position(const PositionInputData& position_input_data, int parked_relative_heading_deg,
                                   double vehicle_length_m) const;
    // The vehicle from a non-empty list of observations (ensure_error when
    // empty), its heading relative to the patrol car, the patrol car's speed
    // and the vehicle's length. An observation whose patrol car position,
    // heading or confidence is not finite is left out with a warning (under
    // track_id when given); std::runtime_error when none is left.
    ParkedPositionData operator()(const std::vector<PositionInputData>& position_input_data, int parked_heading_deg,
                                  double patrol_speed_ms, double vehicle_length_m,
                                  const std::optional<boost::uuids::uuid>& track_id = std::nullopt) const;

    // The largest group of positions linked by steps of at most
    // "clustering_distance" metres, among those with a relative confidence
    // above 1e-10 (all positions when none has one); a tie goes to the group
    // that holds the earliest position.
    LargestClusterData compute_largest_cluster(const std::vector<SinglePosition>& positions) const;
    // Mean velocity of consecutive positions of non-zero final confidence, in
    // m/s; 0 when the patrol car moves faster than "patrol_is_moving_speed_m_s"
    // and the vehicle stands across its direction, or with fewer than two
    // such positions.
    double speed(std::vector<SinglePosition> positions, int parked_heading_deg, double patrol_speed_ms) const;

private:
    // (distance in metres from the camera to the vehicle's near side, confidence).
    std::pair<double, double> car_to_edge_distance_(const PositionInputData& position_input_data) const;

    Logger logger_;
    double average_car_distance_m_;
    double min_confidence_;
    double max_distance_m_;
    double max_distance_for_speed_estimate_m_;
    double patrol_is_moving_speed_m_s_;
    double max_speed_scale_conf_m_s_;
    int min_range_pixels_;
    int stereo_non_zero_conf_;
    int bbox_dilution_;
    double front_rear_threshold_;
    double clustering_distance_;
    int camera_width_;
    int cam3d_width_;
    int cam3d_height_;
    cv::Mat cam_to_cam3d_mat_;
    cv::Mat cam3d_to_cam_mat_;
    double angle_offset_left_ = 0.0;
    double angle_offset_right_ = 0.0;
    double gps_offset_x_ = 0.0;
    double gps_offset_y_ = 0.0;
};

}  // namespace car
