#pragma once
// Tracking records and tracks: one vehicle followed over time by one front
// side camera.
//
// Records (plain values; copies share image pixels as cv::Mat does):
//   - PlateDetection: one plate reading placed in a frame;
//   - VehicleFrameData: one vehicle detection of a frame with everything known
//     at its tick (time window, drive, segments, tick rate, the observation
//     for the position module, the plate assigned in that frame);
//   - EvidenceImage: one overview frame chosen as a picture of the vehicle;
//   - TrackerData: one finished parked vehicle, which the tracker emits, the
//     tracker merger holds back and the vehicle evidence builder turns into a
//     backend record.
// TrackConfig (with PlateProcessingConfig) is the "track" subsection of the
// "tracker" section; the tracker builds it once and every track of its side
// shares it read-only.
//
// A Track keeps the latest and the best observation of its vehicle (the best
// is the frame of highest frame confidence among those with a plate), a
// bounded set of evidence windows and of position observations, the latest
// plate readings, the best picture of every plate text among those readings
// (a text that drops out of them takes its picture along), the summed
// vehicle-type confidences and the orientation evidence. Finished, it chooses
// the plate text, cuts the vehicle image and the straightened,
// contrast-adjusted plate image, estimates the heading, asks the position
// module where the vehicle stands and gives one TrackerData (aggregate).
//
// Threads: a track has no lock. Only its tracker's node body (one call at a
// time) changes and aggregates it; others receive copies. The contrast step
// of the plate image runs on the oneTBB worker pool in an isolated region.
// This header stays free of the oneTBB flow graph: the evidence builders, the
// debug video and the data collector include it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <opencv2/core/mat.hpp>

#include "car/camera_time_window.h"
#include "car/drive_data.h"
#include "car/fps_monitor.h"
#include "car/frame_size.h"
#include "car/gps_base.h"
#include "car/orientation.h"
#include "car/position_module.h"
#include "car/segment_data.h"
#include "car/tpu_registry.h"
#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

using steady_time_ns = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

// One plate reading in one frame.
struct PlateDetection {
    box bbox;
    float bbox_confidence = 0.f;
    std::string value;
    // The reader's confidence; in a finished vehicle the highest among the
    // track's stored readings of that text.
    float confidence = 0.f;
    // Reading confidence × clamp(box width / 200, 0, 1) × the frame's quality.
    double quality = 0.0;
};

// One vehicle detection of one frame with the context of its tick.
struct VehicleFrameData {
    RawDetection vehicle_detection;
    CameraTimeWindowData camera_window;
    DriveData drive_data;
    SegmentData patrol_segment_data;
    FpsMonitorData fps_data;
    // The plate box is empty until a plate is assigned in this frame.
    PositionInputData position_input_data;
    // Area of the vehicle box inside the depth camera's field of view.
    int pixels_inside_cam3d = 0;
    std::optional<PlateDetection> plate_detection;
};

// One overview frame chosen by a track.
struct EvidenceImage {
    CameraEnhancerData camera_data;
    double quality = 0.0;
    box bbox;  // the vehicle's box in that frame
};

// One finished parked vehicle of one side.
struct TrackerData {
    boost::uuids::uuid id{};
    // Of the best frame, its type the one of largest summed confidence.
    RawDetection vehicle_detection;
    PlateDetection plate_detection;
    // Degrees, 0 to 180, between the vehicle's heading and the camera's view.
    double camera_vehicle_angle_diff = 0.0;
    GpsData patrol_position;
    FpsMonitorData fps_data;
    DriveData drive_data;
    SegmentData patrol_segment_data;
    ParkedPositionData parked_position;
    TickerData tick;
    // A view of an enhanced frame.
    cv::Mat vehicle_image;
    // 8-bit grey, straightened and contrast-adjusted.
    cv::Mat plate_image;
    // In tick order; never empty in an emitted vehicle.
    std::vector<EvidenceImage> evidence_images;
};

// The "plate" subsection of "track".
struct PlateProcessingConfig {
    PlateProcessingConfig() = default;
    // Reads "car_width", "car_height", "motorbike_width", "motorbike_height",
    // "ratio", "weight", "quantile". Throws the YAML library's exception for a
    // missing or mistyped key and std::invalid_argument naming the key for a
    // size below 1 or a "ratio" of 0 or less.
    explicit PlateProcessingConfig(const YAML::Node& config);

    cv::Size car_size;
    cv::Size motorbike_size;
    double ratio = 0.0;
    double weight = 0.0;
    double quantile = 0.0;
};

// The "track" subsection of "tracker": the settings of every track of a side.
struct TrackConfig {
    TrackConfig() = default;
    // Reads every key, mandatory all, in the order of the fields (the two
    // time gaps from "evidence_images_time_gap_ms" and
    // "position_observation_time_gap_ms", the lengths from
    // "average_car_length_m", "average_truck_length_m",
    // "average_motorbike_length_m" after "plate"). Throws the YAML library's
    // exception for a missing or mistyped key and std::invalid_argument
    // naming the key for a "max_position_observations" below 1 (a finished
    // track would have no observation to locate).
    explicit TrackConfig(const YAML::Node& config);

    // Refuses a "width" or "height" other than the size of the side camera's
    // `frames`: a track cuts its vehicle image clipped to them, not to the
    // frame, and places the region of full view and the orientation margin
    // in them, so a larger size cuts outside the frame and a smaller one
    // clips vehicles and counts them out of view. ConfigValueError "[Track]
    // The key `width` must be <width> (...), got <value>." (the same for
    // "height").
    void check_frames(const FrameSize& frames) const;

    int min_detections = 0;
    std::size_t min_plates = 0;
    std::int64_t max_number_of_plates_to_store = 0;
    double min_plate_confidence = 0.0;  // read and kept; no computation uses it
    int orientation_padding = 0;
    int width = 0;
    int height = 0;
    bool vehicle_from_plate = false;
    int v_padding = 0;
    int p_padding = 0;
    int crop_top = 0;
    int crop_bottom = 0;
    int max_evidence_images = 0;
    std::chrono::milliseconds evidence_time_gap_ms{0};
    int max_position_observations = 0;
    std::chrono::milliseconds position_time_gap_ms{0};
    std::map<DetectionVehicleType, double> average_vehicle_length;
    double context_quality_coef = 0.0;
    PlateProcessingConfig plate_config;
};

// Whether bbox lies at least margin pixels inside the region of full view:
// rows crop_top .. height - crop_top - crop_bottom, all columns.
bool detection_in_image(const box& bbox, const cv::Size& image_resolution, int crop_top, int crop_bottom, int margin);

// Frame confidence of an observation that carries a plate reading: 0 without
// a patrol car position, otherwise (2 + plate confidence, minus 1 when the
// vehicle is not in full view with a margin of 20) × frame quality / 3.
double frame_vehicle_confidence(const VehicleFrameData& detection, const cv::Size& image_resolution, int crop_top,
                                int crop_bottom);

// The contrast curve of a straightened grey plate (8-bit, one channel): the
// split brightness is the value of rank lround(mean × (count × quantile) /
// 255) among the pixels from column width / 10 on (the rank held inside the
// list), and each pixel b becomes b × (1 + (b − split) / 255)^weight,
// saturated to 0..255. Runs in parallel in an isolated region.
cv::Mat plate_contrast(const cv::Mat& warped, double weight, double quantile);

class Track {
public:
    // An overview frame with its neighbours, its frame confidence and the vehicle's box.
    struct EvidenceTimeWindow {
        CameraTimeWindowData camera_window;
        double quality = 0.0;
        box bbox;

        // The before frames (when before) with quality × coef, the current
        // frame with the window's quality, the after frames (when after) with
        // quality × coef; every image with the window's box.
        std::vector<EvidenceImage> get_evidence_images(bool before, bool after, double context_quality_coef) const;
    };

    // Starts with one vehicle observation (vehicle_was_updated() is true).
    Track(VehicleFrameData frame_detection, RoofPosition roof_position, boost::uuids::uuid id, infer_fn_t infer_fn,
          std::shared_ptr<const TrackConfig> cfg);

    // At most one of each per frame, vehicle first; ensure_error otherwise.
    void update_vehicle(VehicleFrameData frame_detection);
    void update_plate(PlateDetection plate);
    // Start of every frame: no vehicle yet, one more frame without a plate.
    void make_older();

    // Enough vehicle observations and plate readings, and a frame with a
    // patrol car position; logs the reason at debug level when not.
    bool is_valid() const;
    // The finished vehicle, or nothing for an invalid track. Throws the
    // position module's errors, the inference function's errors and
    // std::runtime_error for a corner-model output other than eight finite
    // values; ensure_error when the track lacks the data it needs.
    std::optional<TrackerData> aggregate(const PositionModule& position_module) const;

    VehicleFrameData get_last_detection() const { return last_detection_; }
    const boost::uuids::uuid& id() const { return id_; }
    // Steady time of the tick of the latest observation's frame.
    steady_time_ns last_timestamp() const { return last_detection_.camera_window.current.tick.steady_time; }
    // Steady time of the best frame's tick once the track has a plate
    // reading: the tick its vehicle would carry if it finished now. Later
    // frames only ever move it on.
    std::optional<steady_time_ns> best_timestamp() const;
    bool vehicle_was_updated() const { return vehicle_was_updated_; }
    int plate_not_updated_for() const { return plate_not_updated_for_; }
    int vehicle_observations() const { return length_; }
    std::optional<PlateDetection> last_plate() const;
    const RawDetection& last_vehicle_detection() const { return last_detection_.vehicle_detection; }

    // For diagnostics and tests.
    std::size_t evidence_windows() const { return evidence_windows_.size(); }
    std::size_t position_observations() const { return position_observations_.size(); }
    std::size_t stored_plates() const { return plate_detections_.size(); }
    float best_detection_confidence() const { return best_detection_confidence_; }
    const Orientation& orientation() const { return orientation_module_; }

private:
    std::pair<PlateDetection, CameraEnhancerData> aggregate_plate_() const;
    cv::Mat plate_transform_(const cv::Mat& img, const box& bbox, bool is_motorbike) const;

    Logger logger_;
    boost::uuids::uuid id_;
    std::shared_ptr<const TrackConfig> cfg_;
    Orientation orientation_module_;
    infer_fn_t infer_fn_;
    VehicleFrameData last_detection_;
    VehicleFrameData best_detection_;
    std::map<std::string, std::pair<CameraEnhancerData, PlateDetection>> plate_images_;
    std::vector<PlateDetection> plate_detections_;
    std::map<DetectionType, double> vehicle_types_;
    std::multimap<double, EvidenceTimeWindow> evidence_windows_;
    std::multimap<int, PositionInputData> position_observations_;
    float best_detection_confidence_;
    int length_ = 0;
    bool vehicle_was_updated_ = false;
    int plate_not_updated_for_ = 1;
    steady_time_ns last_evidence_image_update_{};
    steady_time_ns last_position_update_{};
};

}  // namespace car
