/*
 * Estimates where a parked vehicle stands, which way it faces and how fast it seems to move, from
 * several observations made by a passing patrol car. An observation combines a depth measurement,
 * the column of the vehicle in the camera image and the patrol car's GPS reading into one
 * position. The positions are ordered by tick and clustered, and the most confident member of the
 * largest cluster becomes the result. Apparent speed and scattered positions then lower its final
 * confidence. The object holds settings and calibration that the estimating methods read and do
 * not change.
 */
#include "car/position_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/connected_components.hpp>
#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/input_error.h"
#include "cv_utils.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace {

// Range values that count as a measurement, millimetres, both ends excluded.
constexpr std::uint16_t MIN_RANGE_MM = 1000;
constexpr std::uint16_t MAX_RANGE_MM = 15000;
// Positions whose distance confidence is not above this take no part in clustering.
constexpr double MIN_CLUSTERING_CONFIDENCE = 1e-10;
// A vehicle within this many degrees of standing square to the patrol car's
// direction gets no speed estimate while the patrol car moves.
constexpr int CROSSING_TOLERANCE_DEG = 44;

// The negated comparison also refuses NaN, which a plain test for values of 0 or less would let
// through. The value is used as a divisor in operator().
double above_zero(const YAML::Node& config, const char* key) {
    const auto value = config[key].as<double>();
    if (!(value > 0.0))
        throw std::invalid_argument(fmt::format("[PositionModule] \"{}\" must be above 0, got {}.", key, value));
    return value;
}

// A 3x3 matrix of doubles from the calibration file, or an empty matrix.
cv::Mat read_matrix(const cv::FileStorage& storage, const char* name) {
    cv::Mat m;
    const cv::FileNode node = storage[name];
    // An empty matrix is the answer to whatever does not fit, and the constructor turns it into an
    // error that names the file.
    if (node.empty() || !node.isMap()) return {};
    // The shape first: OpenCV takes a "rows" or "cols" that is not a number
    // for 2^31 - 1 and would allocate a matrix of that many rows.
    for (const char* key : {"rows", "cols"}) {
        const cv::FileNode size = node[key];
        if (!size.isInt() || static_cast<int>(size) != 3) return {};
    }
    node >> m;
    // The stored data may still differ from the declared shape, so the result is checked again.
    // The conversion below lets a file hold floats while the rest of the code works with doubles.
    if (m.rows != 3 || m.cols != 3 || m.channels() != 1) return {};
    cv::Mat doubles;
    m.convertTo(doubles, CV_64F);
    return doubles;
}

// Drops the fraction towards zero: 2.9 becomes 2 and -0.7 becomes 0.
int truncate_to_int(double v) { return static_cast<int>(v); }

// What of the patrol car's reading makes an observation unusable: a
// position, heading or confidence that is not a finite number (a replayed
// reading carries NaN where its recording held a null). Empty when usable.
std::string unusable_reading(const GpsData& patrol_car) {
    // A position that is absent passes this test; single_position insists on it later. What is
    // caught here is a position that exists but holds NaN or infinity.
    if (patrol_car.position && !(std::isfinite(patrol_car.position->longitude) &&
                                 std::isfinite(patrol_car.position->latitude)))
        return fmt::format("position `{}`, `{}`", patrol_car.position->longitude, patrol_car.position->latitude);
    if (!std::isfinite(patrol_car.heading)) return fmt::format("heading `{}`", patrol_car.heading);
    if (!std::isfinite(patrol_car.confidence)) return fmt::format("confidence `{}`", patrol_car.confidence);
    return {};
}

}  // namespace

// Maps the top left and bottom right corners and spans an upright box between them. OpenCV points
// are x before y while a box takes top before left, hence the swapped order on the way out.
box transform_bbox(const box& b, const cv::Mat& matrix) {
    const std::vector<cv::Point2d> in = {{static_cast<double>(b.left()), static_cast<double>(b.top())},
                                         {static_cast<double>(b.right()), static_cast<double>(b.bottom())}};
    const auto out = cv_perspective_transform(in, matrix);
    ENSURE(out.size() == 2UL);
    return box(truncate_to_int(out[0].y), truncate_to_int(out[0].x), truncate_to_int(out[1].y),
               truncate_to_int(out[1].x));
}

// Reads the settings, checks how they depend on one another and then loads the calibration and
// offset files of this one camera. After construction both matrices are 3x3 and the offsets are
// set; otherwise an exception has been thrown.
PositionModule::PositionModule(const YAML::Node& config, RoofPosition roof_position)
    : logger_("PositionModule"),
      average_car_distance_m_(m_setting("PositionModule", config, "average_car_distance_m")),
      min_confidence_(unit_setting("PositionModule", config, "min_confidence")),
      max_distance_m_(m_setting("PositionModule", config, "max_distance_m")),
      max_distance_for_speed_estimate_m_(m_setting("PositionModule", config, "max_distance_for_speed_estimate_m_")),
      patrol_is_moving_speed_m_s_(setting_in_range("PositionModule", config, "patrol_is_moving_speed_m_s", 0.0, MAX_SETTING_M_S)),
      max_speed_scale_conf_m_s_(above_zero(config, "max_speed_scale_conf_m_s")),
      min_range_pixels_(int_setting_at_least("PositionModule", config, "min_range_pixels", 1)),
      stereo_non_zero_conf_(int_setting_at_least("PositionModule", config, "stereo_non_zero_conf", 1)),
      bbox_dilution_(px_setting("PositionModule", config, "bbox_dilution", 0)),
      front_rear_threshold_(unit_setting("PositionModule", config, "front_rear_threshold")),
      clustering_distance_(m_setting("PositionModule", config, "clustering_distance")),
      camera_width_(int_setting_at_least("PositionModule", config, "camera_width", 1)),
      cam3d_width_(px_setting("PositionModule", config, "cam3d_width", 1)),
      cam3d_height_(px_setting("PositionModule", config, "cam3d_height", 1)) {
    // The reader above guarantees a value over 0; this adds the upper limit.
    check_setting_in_range("PositionModule", "max_speed_scale_conf_m_s", max_speed_scale_conf_m_s_, 0.0,
                           MAX_SETTING_M_S);
    check_setting_in_range("PositionModule", "camera_width", camera_width_, 1, MAX_SETTING_PX);
    // The distance crop is held this margin inside the depth image: margins
    // that meet leave every crop empty, and no distance is ever measured.
    check_setting_in_range("PositionModule", "bbox_dilution", bbox_dilution_, 0,
                           (std::min(cam3d_width_, cam3d_height_) - 1) / 2,
                           fmt::format("a margin of it on each side of the {}x{} depth image (`cam3d_width`, "
                                       "`cam3d_height`) must leave a pixel between",
                                       cam3d_width_, cam3d_height_));
    // Checked per measurement as well; a setting that breaks it is refused here.
    if (max_distance_for_speed_estimate_m_ < max_distance_m_)
        throw std::invalid_argument(fmt::format(
            "[PositionModule] \"max_distance_for_speed_estimate_m_\" ({}) must not be below \"max_distance_m\" ({}).",
            max_distance_for_speed_estimate_m_, max_distance_m_));
    // Tested before the file names are built, since these are derived from the roof position.
    ENSURE(roof_position == RoofPosition::FRONT_LEFT || roof_position == RoofPosition::FRONT_RIGHT);

    const std::string calibration_file = pattern(config["calibration_file"].as<std::string>(), roof_position);
    // The files' refusals are the files' (in a replay, the recording's).
    {
        // Builds the error and leaves the throwing to the caller, so the different failures of the
        // calibration file share one wording.
        const auto refused = [&](const std::string& why) {
            return InputError(fmt::format("[PositionModule] The calibration file `{}` (key \"calibration_file\") {}.",
                                          calibration_file, why),
                              calibration_file);
        };
        cv::FileStorage storage;
        try {
            storage.open(calibration_file, cv::FileStorage::READ | cv::FileStorage::FORMAT_AUTO);
        } catch (const cv::Exception& e) {
            throw refused(fmt::format("cannot be read: {}", e.what()));
        }
        // OpenCV can fail to open a file without throwing, so the state is tested in addition to
        // the exception.
        if (!storage.isOpened()) throw refused("cannot be opened");
        try {
            cam_to_cam3d_mat_ = read_matrix(storage, "camera_to_cam3d");
            cam3d_to_cam_mat_ = read_matrix(storage, "cam3d_to_camera");
        } catch (const cv::Exception& e) {
            throw refused(fmt::format("cannot be read: {}", e.what()));
        }
        if (cam_to_cam3d_mat_.empty() || cam3d_to_cam_mat_.empty())
            throw refused("does not hold both 3x3 matrices `camera_to_cam3d` and `cam3d_to_camera`");
    }

    const std::string offset_file = pattern(config["offset_file"].as<std::string>(), roof_position);
    // The four values are required: a key that is absent or not a number throws just as an
    // unreadable file does, and both end in the same error.
    try {
        const YAML::Node offsets = YAML::LoadFile(offset_file);
        angle_offset_left_ = offsets["angle_offset_left"].as<double>();
        angle_offset_right_ = offsets["angle_offset_right"].as<double>();
        gps_offset_x_ = offsets["gps_offset_x"].as<double>();
        gps_offset_y_ = offsets["gps_offset_y"].as<double>();
    } catch (const YAML::Exception& e) {
        throw InputError(
            fmt::format("[PositionModule] The offsets file `{}` (key \"offset_file\"): {}", offset_file, e.what()),
            offset_file);
    }
}

// The width must match exactly because a column is divided by it to get a bearing. With a setting
// of 1920 and frames 960 wide, the middle column 480 would count as a quarter of the way across
// instead of half.
void PositionModule::check_frames(const FrameSize& frames) const {
    if (!frames.known()) return;
    // The share of the width in single_position.
    check_setting_is("PositionModule", "camera_width", camera_width_, frames.width,
                     fmt::format("a vehicle's bearing is interpolated across the columns of {}", frames.text()));
}

// Compares the configured depth size with the real one but allows for the margin. With cam3d_width
// 640 and a margin of 10 the crop ends at column 630 at the latest, so depth frames 630 wide are
// still accepted.
void PositionModule::check_depth_frames(const FrameSize& frames) const {
    if (!frames.known()) return;
    // A crop of car_to_edge_distance_ that is not empty ends at most
    // "bbox_dilution" inside the configured depth size.
    const auto reach = [&](const char* side) {
        return fmt::format("the distance crop reaches it less `bbox_dilution` ({}) into {} of {}", bbox_dilution_,
                           side, frames.text());
    };
    check_setting_in_range("PositionModule", "cam3d_width", cam3d_width_, 1, frames.width + bbox_dilution_,
                           reach("the columns"));
    check_setting_in_range("PositionModule", "cam3d_height", cam3d_height_, 1, frames.height + bbox_dilution_,
                           reach("the rows"));
}

box PositionModule::cam_box_to_cam3d_box(const box& b) const { return transform_bbox(b, cam_to_cam3d_mat_); }

// The reverse mapping: the whole depth image expressed in camera pixels, which shows the part of
// the camera image where a distance can be measured.
box PositionModule::fov() const { return transform_bbox(box(0, 0, cam3d_height_, cam3d_width_), cam3d_to_cam_mat_); }

// The direction of the image centre relative to the patrol car. Offsets of -100 and -20 average to
// -60, which is returned as 300.
double PositionModule::camera_heading_deg() const {
    return non_negative_modulo((angle_offset_left_ + angle_offset_right_) / 2.0, 360.0);
}

// Takes the middle two thirds of the vehicle box in each direction, as the outer parts are likely
// to show background. A mapped box 120 wide loses 20 columns on each side. A box outside the depth
// image has its edges held at the same limit and ends up with zero volume, which
// car_to_edge_distance_ treats as no measurement.
box PositionModule::cam3d_distance_crop(const box& detection_bbox) const {
    const box mapped = cam_box_to_cam3d_box(detection_bbox);
    const int dx = static_cast<int>(std::floor(mapped.width() / 6.0));
    const int dy = static_cast<int>(std::floor(mapped.height() / 6.0));
    // Each coordinate held inside the margin of the depth image; the lower
    // bound wins when the margin leaves no room.
    const auto hold = [](int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); };
    const int lo = bbox_dilution_;
    return box(hold(mapped.top() + dy, lo, cam3d_height_ - lo), hold(mapped.left() + dx, lo, cam3d_width_ - lo),
               hold(mapped.bottom() - dy, lo, cam3d_height_ - lo), hold(mapped.right() - dx, lo, cam3d_width_ - lo));
}

// Measures the distance to the visible side of the vehicle in metres. If nothing can be measured
// it returns the configured average with confidence 0, so the caller still gets a position but the
// position carries no weight.
std::pair<double, double> PositionModule::car_to_edge_distance_(const PositionInputData& position_input_data) const {
    const box crop = cam3d_distance_crop(position_input_data.detection_bbox);
    if (crop.volume() == 0) {
        logger_.debug("Could not fit vehicle bbox to stereo fov.");
        return {average_car_distance_m_, 0.0};
    }
    const cv::Mat& range = position_input_data.cam3d_data.range;
    // The crop was limited by the configured size, not by the image at hand. The rows are read
    // below through a raw 16-bit pointer, so type and bounds have to be verified first.
    if (range.type() != CV_16UC1 || crop.top() < 0 || crop.left() < 0 || crop.bottom() > range.rows ||
        crop.right() > range.cols)
        throw std::runtime_error(fmt::format(
            "[PositionModule] The depth image ({}x{}, type {}) does not hold the configured depth size {}x{} of 16-bit "
            "ranges.",
            range.cols, range.rows, range.type(), cam3d_width_, cam3d_height_));

    std::vector<std::uint16_t> values;
    values.reserve(static_cast<std::size_t>(crop.volume()));
    for (int r = crop.top(); r < crop.bottom(); ++r) {
        const auto* row = range.ptr<std::uint16_t>(r);
        for (int c = crop.left(); c < crop.right(); ++c) {
            if (row[c] > MIN_RANGE_MM && row[c] < MAX_RANGE_MM) values.push_back(row[c]);
        }
    }
    const auto n = values.size();
    // The minimum is at least 1, so past this point there is a value for the median to point at.
    if (n < static_cast<std::size_t>(min_range_pixels_)) {
        logger_.debug("Not enough range pixels to estimate distance {}.", n);
        return {average_car_distance_m_, 0.0};
    }
    // The median resists stray readings better than a mean would. nth_element puts just the middle
    // value in place instead of sorting the whole list; for four values it is the third smallest.
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), middle, values.end());
    const double distance_m = *middle / 1000.0;
    // Confidence grows with the number of usable pixels up to 1: 300 pixels with a setting of 400
    // give 0.75.
    double confidence = std::min(1.0, static_cast<double>(n) / stereo_non_zero_conf_);
    ENSURE(max_distance_for_speed_estimate_m_ >= max_distance_m_);
    // Distance overrides the pixel count in two steps. With limits of 8 and 12 metres, 7 m keeps
    // its confidence, 10 m gets min_confidence_ and 13 m gets 0, which keeps it out of clustering
    // and speed.
    if (distance_m > max_distance_for_speed_estimate_m_) {
        confidence = 0.0;
    } else if (distance_m > max_distance_m_) {
        confidence = min_confidence_;
    }
    return {distance_m, confidence};
}

// Extends the distance from the visible side to the vehicle's centre. The addition runs from a
// quarter of the length, when the plate is off to the side, to half of it, when the plate is in
// the middle and the vehicle is seen end on. For a length of 4.8 m that is 1.2 to 2.4 m.
std::pair<double, double> PositionModule::car_to_car_distance(const PositionInputData& position_input_data,
                                                              double vehicle_length_m) const {
    const auto [distance_m, confidence] = car_to_edge_distance_(position_input_data);
    ENSURE(position_input_data.plate_bbox);
    const box& vehicle = position_input_data.detection_bbox;
    const box& plate = *position_input_data.plate_bbox;
    // A quarter taken off each side leaves the middle half of the vehicle box.
    const int sx = static_cast<int>(std::floor(vehicle.width() / 4.0));
    const int sy = static_cast<int>(std::floor(vehicle.height() / 4.0));
    const box inner(vehicle.top() + sy, vehicle.left() + sx, vehicle.bottom() - sy, vehicle.right() - sx);
    const box column(inner.top(), plate.left(), inner.bottom(), plate.right());
    // The share of the smaller area that overlaps. With the inner box at columns 100 to 300 and
    // the plate at 250 to 350, half of the plate's column lies inside, giving 0.5 and, at 4.8 m,
    // an addition of 1.8 m. The small constant prevents a division by zero when an area is empty.
    const double perpendicularity =
        column.intersection(inner) / (std::min(inner.volume(), column.volume()) + 1e-9);
    return {distance_m + vehicle_length_m / 4.0 + perpendicularity * vehicle_length_m / 4.0, confidence};
}

// Turns one observation into a position on the map. The patrol car's position and the plate box
// must be present, and an empty depth image throws.
PositionModule::SinglePosition PositionModule::single_position(const PositionInputData& position_input_data,
                                                               int parked_relative_heading_deg,
                                                               double vehicle_length_m) const {
    if (position_input_data.cam3d_data.range.empty())
        throw std::runtime_error("Cannot compute car position. Depth image is empty");
    const auto [distance_m, distance_confidence] = car_to_car_distance(position_input_data, vehicle_length_m);

    const GpsData& patrol_car = position_input_data.patrol_car;
    const double patrol_car_heading_deg = radians_to_degrees(patrol_car.heading);
    const double left_camera_angle = angle_offset_left_ + patrol_car_heading_deg;
    const double right_camera_angle = angle_offset_right_ + patrol_car_heading_deg;
    const box& bbox = position_input_data.detection_bbox;
    const double column = (bbox.left() + bbox.right()) / 2.0;
    // The bearing is interpolated between the image's left and right edges by the column of the
    // box centre. At column 960 of 1920 it lies halfway between the two angles.
    const double car_to_car_heading_deg =
        left_camera_angle + (right_camera_angle - left_camera_angle) * (column / camera_width_);

    ENSURE(patrol_car.position);
    // GPS gives the place of the receiver, so the camera is reached in two moves, along the
    // heading and then at a right angle to it. The measured distance has to start from the camera.
    const GpsPosition along = direct(*patrol_car.position, patrol_car_heading_deg, gps_offset_x_);
    const GpsPosition camera_position = direct(along, patrol_car_heading_deg + 90.0, gps_offset_y_);
    const GpsPosition center = direct(camera_position, car_to_car_heading_deg, distance_m);

    SinglePosition result;
    result.longitude = center.longitude;
    result.latitude = center.latitude;
    // The relative confidence rates the depth measurement, the absolute one the GPS reading and
    // the street segment. Their product is the final one, so a 0 in either makes it 0.
    const double absolute = patrol_car.confidence * position_input_data.segment_confidence;
    result.confidences = {distance_confidence, absolute, distance_confidence * absolute};
    // Wrapped first and then cut to whole degrees: a relative heading of 90 at a patrol heading of
    // 300.7 gives 30.7, stored as 30.
    result.heading_deg =
        static_cast<int>(non_negative_modulo(parked_relative_heading_deg + patrol_car_heading_deg, 360.0));
    result.relative_heading_deg = parked_relative_heading_deg;
    result.tick = position_input_data.tick;
    return result;
}

// Groups positions that lie close together and returns the largest group together with the number
// of clustered positions outside it. The input order is kept within the group, which speed()
// depends on.
PositionModule::LargestClusterData PositionModule::compute_largest_cluster(
    const std::vector<SinglePosition>& positions) const {
    std::vector<SinglePosition> kept;
    for (const auto& p : positions) {
        if (p.confidences.relative > MIN_CLUSTERING_CONFIDENCE) kept.push_back(p);
    }
    // With no position worth clustering, the whole input counts as one cluster. The caller thus
    // still has a member to choose from, one whose confidence is close to 0.
    if (kept.empty()) return {positions, 0};

    using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS>;
    const std::size_t n = kept.size();
    Graph graph(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            const double d = distance({kept[i].longitude, kept[i].latitude}, {kept[j].longitude, kept[j].latitude});
            // Neighbours link up in chains. With a limit of 2 metres, positions at 0, 1.5 and 3
            // metres form one cluster although the ends are 3 metres apart.
            if (clustering_distance_ >= d) boost::add_edge(i, j, graph);
        }
    }
    // Components are numbered in the order of their lowest vertex.
    std::vector<int> component(n);
    const int count = boost::connected_components(graph, component.data());
    std::vector<int> sizes(static_cast<std::size_t>(count), 0);
    for (const int c : component) ++sizes[static_cast<std::size_t>(c)];
    // max_element returns the first maximum. Together with the numbering of components, a tie goes
    // to the cluster that holds the earliest position.
    const auto largest = static_cast<int>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());

    LargestClusterData result;
    for (std::size_t i = 0; i < n; ++i) {
        if (component[i] == largest) result.positions_in_largest_cluster.push_back(kept[i]);
    }
    ENSURE(result.positions_in_largest_cluster.size() == static_cast<std::size_t>(sizes[static_cast<std::size_t>(largest)]));
    // Positions dropped for low confidence do not count as outside, so they do not add to the
    // penalty for scatter.
    result.positions_outside_largest_cluster_cnt = static_cast<int>(n - result.positions_in_largest_cluster.size());
    return result;
}

// Averages the velocity between consecutive positions, which must be in order of time. The list is
// taken by value because entries are removed from it here.
double PositionModule::speed(std::vector<SinglePosition> positions, int parked_heading_deg,
                             double patrol_speed_ms) const {
    // Covers relative headings from 46 to 134 and from 226 to 314 degrees. For these a moving
    // patrol car gets 0, which leaves the confidence in operator() unreduced.
    const bool crossing = std::abs(parked_heading_deg - 90) <= CROSSING_TOLERANCE_DEG ||
                          std::abs(parked_heading_deg - 270) <= CROSSING_TOLERANCE_DEG;
    if (patrol_speed_ms > patrol_is_moving_speed_m_s_ && crossing) return 0.0;

    // A final confidence of exactly 0 can still occur in the cluster, for instance when the GPS
    // confidence is 0.
    std::erase_if(positions, [](const SinglePosition& p) { return p.confidences.final == 0.0; });
    double east_sum = 0.0;
    double north_sum = 0.0;
    std::size_t pairs = 0;
    for (std::size_t i = 1; i < positions.size(); ++i) {
        const SinglePosition& p1 = positions[i - 1];
        const SinglePosition& p2 = positions[i];
        // The time difference is a divisor below, so two observations at the same moment are
        // refused.
        ENSURE(p1.tick.steady_time < p2.tick.steady_time);
        // distance() is used as a length without direction, so the sign is restored from the
        // coordinates. East and north are measured separately by changing one coordinate at a
        // time.
        double east = distance({p1.longitude, p2.latitude}, {p2.longitude, p2.latitude});
        if (p2.longitude < p1.longitude) east = -east;
        double north = distance({p2.longitude, p1.latitude}, {p2.longitude, p2.latitude});
        if (p2.latitude < p1.latitude) north = -north;
        const double dt = std::chrono::duration<double>(p2.tick.steady_time - p1.tick.steady_time).count();
        east_sum += east / dt;
        north_sum += north / dt;
        ++pairs;
    }
    // Fewer than two usable positions give 0, the same value as a vehicle that stands still, and
    // so do not lower the confidence.
    if (pairs == 0) {
        logger_.debug("Could not estimate speed. Not enough good position observations.");
        return 0.0;
    }
    // The components are averaged before the length is taken, so measuring noise back and forth
    // cancels out: 1 m/s east followed by 1 m/s west gives 0, not 1.
    const double east_mean = east_sum / static_cast<double>(pairs);
    const double north_mean = north_sum / static_cast<double>(pairs);
    return std::sqrt(east_mean * east_mean + north_mean * north_mean);
}

// Combines the observations of one vehicle into its parked position. Observations with unusable
// GPS numbers are left out with a warning, and it throws if none remain.
ParkedPositionData PositionModule::operator()(const std::vector<PositionInputData>& position_input_data,
                                              int parked_heading_deg, double patrol_speed_ms, double vehicle_length_m,
                                              const std::optional<boost::uuids::uuid>& track_id) const {
    ENSURE(!position_input_data.empty());
    std::vector<SinglePosition> positions;
    positions.reserve(position_input_data.size());
    for (const auto& input : position_input_data) {
        const std::string unusable = unusable_reading(input.patrol_car);
        if (!unusable.empty()) {
            constexpr const char* format = "Observation of tick `{}` left out of the vehicle's position: the patrol "
                                           "car's {} is not a finite number.";
            // The track is named in the warning when it is known, so the message can be tied to a
            // vehicle.
            if (track_id) {
                logger_.warning(*track_id, format, input.tick.itick, unusable);
            } else {
                logger_.warning(format, input.tick.itick, unusable);
            }
            continue;
        }
        positions.push_back(single_position(input, parked_heading_deg, vehicle_length_m));
    }
    if (positions.empty())
        throw std::runtime_error(fmt::format(
            "No observation of the vehicle has a finite patrol car position, heading and confidence ({} left out).",
            position_input_data.size()));
    // Sorted before clustering, because the tie between clusters, the choice of the earliest best
    // position and the time steps in speed() rely on this order.
    std::stable_sort(positions.begin(), positions.end(),
                     [](const SinglePosition& a, const SinglePosition& b) { return a.tick.itick < b.tick.itick; });

    const LargestClusterData cluster = compute_largest_cluster(positions);
    const auto& members = cluster.positions_in_largest_cluster;
    ENSURE(!members.empty());
    // The earliest of equally confident positions.
    const SinglePosition* best = &members.front();
    for (const auto& p : members) {
        if (p.confidences.final > best->confidences.final) best = &p;
    }

    const double speed_m_s = speed(members, parked_heading_deg, patrol_speed_ms);
    // A parked vehicle should not seem to move, so apparent speed lowers the confidence in a
    // straight line down to 0. With a limit of 5 m/s, a speed of 1 leaves 0.8 of it and 5 or more
    // leaves nothing.
    double final_confidence = best->confidences.final * std::max(0.0, max_speed_scale_conf_m_s_ - speed_m_s) /
                              max_speed_scale_conf_m_s_;
    const double k = static_cast<double>(members.size());
    // The share of clustered positions that agree, squared so that scatter weighs more. With 6
    // members and 2 outside it is 0.75, which leaves 0.5625 of the confidence. The cluster is not
    // empty, so the divisor is at least 1.
    const double too_scattered_positions_coef = k / (k + cluster.positions_outside_largest_cluster_cnt);
    final_confidence *= too_scattered_positions_coef * too_scattered_positions_coef;
    ENSURE(speed_m_s >= 0.);

    ParkedPositionData result;
    result.center = {best->longitude, best->latitude};
    // The centre is moved half a vehicle length along the heading for the front and the opposite
    // way for the back.
    result.front = direct(result.center, best->heading_deg, vehicle_length_m / 2.0);
    result.back = direct(result.center, (best->heading_deg + 180) % 360, vehicle_length_m / 2.0);
    // The relative and absolute values are those of the best position, unchanged. The reductions
    // for speed and scatter go into the final one alone, so it can be lower than the product of
    // the other two.
    result.confidences = {best->confidences.relative, best->confidences.absolute, final_confidence};
    result.speed_m_s = speed_m_s;
    result.relative_heading_deg = parked_heading_deg;
    return result;
}

}  // namespace car
