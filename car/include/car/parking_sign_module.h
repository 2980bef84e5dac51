#pragma once
// Parking-sign module: ties the parking signs seen by the front side cameras
// to the sign posts of the road network.
//
// For every tick it processes, the module asks the road-network database
// which sign posts lie in a view cone beside the car (one cone per front side
// camera), runs the parking-sign model on that camera's frame only when at
// least one does, scores how well the frame's best parking-sign detection fits
// each of those posts (heading, size, night brightness, frame edges, frame
// quality), and keeps the best-scored windows per camera and sign post. Once a
// sign post has gone without a newly kept window for "keep_in_memory_for_s"
// seconds it leaves as one SignPostData record (the kept frames plus the
// context frames before the first and after the last) on port 0. Port 1
// carries, for every processed tick, the raw detections of both cameras (for
// the debug video).
//
// Unless it is built for a run with a debug video, the module passes over a
// tick (nothing on either port) when the car has no position or when the tick
// comes less than 1000 / "max_fps" ms after the last processed one.
//
// Model outputs are checked before use: a count above the output slots is
// capped, detections whose class is not a sign class, whose score is not
// finite, whose box is not finite or whose box has no area are dropped. A
// failing database query or inference (also past its time limit) fails that
// camera's update for that tick only: it is logged, the camera contributes no
// detections and the tick goes on.
//
// The body of one serial multifunction graph node (concurrency 1); the node
// refers to the application's shared object. `mutex_` guards the pending sign
// posts for the whole of a processed tick.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <nlohmann/json_fwd.hpp>

#include "car/camera_time_window.h"
#include "car/drive_data.h"
#include "car/fps_monitor.h"
#include "car/frame_size.h"
#include "car/gps_base.h"
#include "car/segment_data.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "car/tpu_registry.h"
#include "data_types.h"
#include "geo_types.h"
#include "logger.h"
#include "road_network.h"

namespace YAML {
class Node;
}

namespace cv {
class Mat;
}

namespace car {

class Database;

// One detection of the parking-sign model in a camera frame.
struct SignPostDetection {
    SignType type = SignType::PARKING;  // the model's class number
    box bbox;                           // pixels of the camera frame
    double score = 0.0;                 // the model's score
};

struct SignPostEvaluationData {
    double angle_diff = 0.0;  // degrees
    double score = 0.0;
};

struct SignPostConfidenceData {
    double confidence = 0.0;
    std::optional<box> bbox;
    std::optional<double> angle_diff;      // degrees
    std::optional<double> patrol_azimuth;  // the car's heading, degrees
};

// {"angle_diff", "bbox", "confidence", "patrol_azimuth"}, the optional ones
// only when present.
void to_json(nlohmann::json& j, const SignPostConfidenceData& data);

struct SignPostEvidenceImage {
    CameraEnhancerData camera_data;
    SignPostConfidenceData confidence_data;
};

struct SignPostEvidenceTimeWindow {
    CameraTimeWindowData camera_time_window;
    SignPostConfidenceData confidence_data;
};

// The sightings of one sign post by one camera. Every field but
// evidence_images is that of the tick on which the pair (camera, sign post)
// was first kept; id is drawn at that moment.
template <typename T>
struct SignPostEvidence {
    boost::uuids::uuid id{};
    GpsData patrol_position;
    SegmentData patrol_segment_data;
    DriveData drive_data;
    // Keyed by the image's confidence, ascending.
    std::multimap<double, T> evidence_images;
    SignPost sign_post;
    std::optional<boost::uuids::uuid> street_in_id;
    FpsMonitorData fps_data;
};

// The record of port 0.
using SignPostData = SignPostEvidence<SignPostEvidenceImage>;

class ParkingSignModule {
public:
    using InputType =
        std::tuple<CameraTimeWindowData, CameraTimeWindowData, GpsData, SegmentData, DriveData, SwitchesData,
                   FpsMonitorData>;
    // The tick with the detections of the left and of the right camera.
    using DetectionsOfTick = std::tuple<TickerData, std::vector<SignPostDetection>, std::vector<SignPostDetection>>;

    // What one input tuple yields: the sign posts that leave (port 0) and,
    // for a processed tick, its detections (port 1).
    struct Output {
        std::vector<SignPostData> sign_posts;
        std::optional<DetectionsOfTick> detections;
    };

    // config: the "parking_sign_module" section (with the "offset_file"
    // pattern copied in); db_config: the "database" section (a pool of its
    // own, "ParkingSignDatabase"); the model is resource_dir / "model_path",
    // taken from the registry as PARKING_SIGN (none in mock mode);
    // debug_video: a debug video is made, so every tick is processed. Throws
    // the YAML library's error for a missing or mistyped key or offsets file,
    // std::invalid_argument naming the key for a "max_fps" below 1, an
    // "images_per_sign" of 0, a "camera_width", "model_width" or
    // "model_height" below 1, or a "model_width" above "camera_width" (the
    // model's crop would not fit the frame).
    ParkingSignModule(const YAML::Node& config, const YAML::Node& db_config, const std::filesystem::path& resource_dir,
                      const TpuRegistry& tpu_registry, bool debug_video);
    ~ParkingSignModule();
    ParkingSignModule(const ParkingSignModule&) = delete;
    ParkingSignModule& operator=(const ParkingSignModule&) = delete;

    // Node body. Ports is the node's output-port tuple: std::get<0> takes
    // SignPostData, std::get<1> DetectionsOfTick through try_put.
    template <typename Ports>
    void operator()(const InputType& input, Ports& ports) {
        auto output = process(input);
        for (auto& sign_post : output.sign_posts) std::get<0>(ports).try_put(std::move(sign_post));
        if (output.detections) std::get<1>(ports).try_put(std::move(*output.detections));
    }

    // The same step without a graph. ensure_error when the two windows
    // belong to different ticks.
    Output process(const InputType& input);

    // The view cone of a camera: car position, the point cone_size metres
    // along cone_alpha1 and the one along cone_alpha2 (mirrored for
    // FRONT_LEFT), back to the car.
    polygon_t create_polygon(const GpsPosition& patrol_car_position, double patrol_heading_deg,
                             RoofPosition camera_position) const;
    // The model's detections on a frame (the fixed mock detection without a
    // model). Throws the inference function's errors, std::runtime_error for
    // a missing output or a frame lower than the model's crop, ensure_error
    // when the count output holds other than one value.
    std::vector<SignPostDetection> infer_model(const cv::Mat& image) const;
    // Refuses a model band ("model_height" times "camera_width" /
    // "model_width" rows, cut from the top of every frame the model sees)
    // that does not have the model's aspect ratio on the side cameras'
    // `frames` (a "camera_width" whose whole quotient by "model_width" is
    // not that of the frames' width, or a "model_width" wider than the
    // frames): ConfigValueError "[ParkingSignModule] The key `camera_width`
    // must lie in <low>..<high> (...), got <value>."; and a band higher than
    // the frames: ConfigValueError "[ParkingSignModule] The model's band of
    // ... rows must lie in 1..<rows> (...), got <band>.". Without a model
    // (mock inference) no band is cut and nothing is refused.
    void check_frames(const FrameSize& frames) const;
    // How well a PARKING detection of the window's frame fits the sign post.
    SignPostEvaluationData evaluate_sign(const CameraTimeWindowData& camera_time_window,
                                         const SignPostDetection& detection, const SignPost& sign_post,
                                         double patrol_heading_deg, double left_offset_deg,
                                         double right_offset_deg) const;

    // Sign posts pending per (camera, sign post id), for tests and diagnostics.
    std::size_t pending_sign_posts() const;

private:
    using Key = std::tuple<RoofPosition, std::string>;

    // Rows of the band at the top of a frame that the model sees: "model_height"
    // times the whole quotient "camera_width" / "model_width".
    int model_band_rows_() const { return model_height_ * (camera_width_ / model_width_); }

    std::vector<SignPostDetection> update_sign_module_(const CameraTimeWindowData& camera_time_window,
                                                       const GpsData& patrol_car, const SegmentData& patrol_segment_data,
                                                       const DriveData& drive_data, const FpsMonitorData& fps_data,
                                                       const std::optional<boost::uuids::uuid>& street_in_id,
                                                       double left_offset_deg, double right_offset_deg);
    // The same, with a failure logged and reported as no detections.
    std::vector<SignPostDetection> guarded_update_(const CameraTimeWindowData& camera_time_window,
                                                   const InputType& input,
                                                   const std::optional<boost::uuids::uuid>& street_in_id,
                                                   double left_offset_deg, double right_offset_deg);
    void send_and_prune_(std::chrono::steady_clock::time_point now, std::vector<SignPostData>& out);

    Logger logger_;
    std::unique_ptr<Database> database_;
    mutable std::mutex mutex_;
    int max_fps_;
    std::chrono::steady_clock::time_point last_update_{};
    CameraMode camera_mode_ = CameraMode::DAY;
    std::map<Key, SignPostEvidence<SignPostEvidenceTimeWindow>> data_;
    double cone_size_;
    double cone_alpha1_;
    double cone_alpha2_;
    std::size_t images_per_sign_;
    int keep_in_memory_for_s_;
    int camera_width_;
    double left_camera_angle_offset_left_deg_ = 0.0;
    double left_camera_angle_offset_right_deg_ = 0.0;
    double right_camera_angle_offset_left_deg_ = 0.0;
    double right_camera_angle_offset_right_deg_ = 0.0;
    infer_fn_t infer_fn_;
    int model_width_;
    int model_height_;
    double min_detection_score_;
    double max_brightness_;
    double brightness_scale_;
    double size_scale_;
    double heading_scale_;
    double edge_margin_;
    bool debug_video_;
    double context_quality_coef_;
    boost::uuids::random_generator uuid_generator_;
};

}  // namespace car
