/*
 * Matches parking signs detected in the two roof cameras' frames to sign posts from a database and
 * collects the best-scored images of a post until it has gone unseen for a while. A tick enters
 * through process(), which limits the rate, then runs the model and the scoring for the left and
 * the right frame and finally moves aged entries to the output. The collected evidence in data_ is
 * guarded by mutex_, which process() holds over these steps. The camera mode is stored at the
 * start of the tick, since the scoring reads it later.
 */
#include "car/parking_sign_module.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <span>
#include <stdexcept>
#include <utility>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "cv_utils.h"
#include "database.h"
#include "ensure.h"
#include "misc.h"

namespace car {
namespace parking_sign_module_detail {

// infer_model looks the outputs up by these names. It reads the boxes as four floats per detection
// slot, the classes and scores as one float per slot, and the count as a single float.
const std::string kSignInputName = "normalized_input_image_tensor";
const std::string kSignBoxesName = "TFLite_Detection_PostProcess";
const std::string kSignClassesName = "TFLite_Detection_PostProcess:1";
const std::string kSignScoresName = "TFLite_Detection_PostProcess:2";
const std::string kSignCountName = "TFLite_Detection_PostProcess:3";

// Largest magnitude of a normalised box value that a box may be built from.
constexpr float kSignMaxBoxValue = 2.f;
// Class values from 0 up to, but not including, this number are accepted, so the cast to SignType
// in infer_model cannot go past NO_ENTRY.
constexpr int kSignClasses = static_cast<int>(SignType::NO_ENTRY) + 1;

// The lookup with at() throws for a position that has no name instead of adding an entry.
const std::string& sign_camera_name(RoofPosition position) { return RoofPosition_str_bimap.left.at(position); }

// The box limited to the frame.
box clip_to_frame(const box& b, int width, int height) {
    // The corners are held one by one, so a box wholly outside collapses to zero volume, which
    // evaluate_sign tests for. On a frame 480 rows high, a box from row 100 to row 500 ends at row
    // 480.
    return box(std::clamp(b.top(), 0, height), std::clamp(b.left(), 0, width), std::clamp(b.bottom(), 0, height),
               std::clamp(b.right(), 0, width));
}

}  // namespace parking_sign_module_detail

using namespace parking_sign_module_detail;

// Values that are not set leave their key out of the object instead of writing a null. The context
// images built in send_and_prune_ therefore carry just a confidence.
void to_json(nlohmann::json& j, const SignPostConfidenceData& data) {
    j = nlohmann::json::object();
    j["confidence"] = data.confidence;
    if (data.bbox) j["bbox"] = *data.bbox;
    if (data.angle_diff) j["angle_diff"] = *data.angle_diff;
    if (data.patrol_azimuth) j["patrol_azimuth"] = *data.patrol_azimuth;
}

// The settings are read and checked first, then the camera offsets, and the model is fetched last,
// so a bad setting is reported before the model is touched. The members that start at zero in the
// initialiser list get their values in the body.
ParkingSignModule::ParkingSignModule(const YAML::Node& config, const YAML::Node& db_config,
                                     const std::filesystem::path& resource_dir, const TpuRegistry& tpu_registry,
                                     bool debug_video)
    : logger_("ParkingSignModule"),
      database_(std::make_unique<Database>(db_config, "ParkingSignDatabase")),
      max_fps_(int_setting_at_least("ParkingSignModule", config, "max_fps", 1)),
      cone_size_(m_setting("ParkingSignModule", config, "cone_size")),
      cone_alpha1_(setting_in_range("ParkingSignModule", config, "cone_alpha1", -360.0, 360.0)),
      cone_alpha2_(setting_in_range("ParkingSignModule", config, "cone_alpha2", -360.0, 360.0)),
      images_per_sign_(static_cast<std::size_t>(int_setting_at_least("ParkingSignModule", config, "images_per_sign", 1))),
      keep_in_memory_for_s_(static_cast<int>(s_setting("ParkingSignModule", config, "keep_in_memory_for_s", 0).count())),
      camera_width_(int_setting_at_least("ParkingSignModule", config, "camera_width", 1)),
      model_width_(0),
      model_height_(int_setting_at_least("ParkingSignModule", config, "model_height", 1)),
      min_detection_score_(0.0),
      max_brightness_(0.0),
      brightness_scale_(0.0),
      size_scale_(0.0),
      heading_scale_(0.0),
      edge_margin_(0.0),
      debug_video_(debug_video),
      context_quality_coef_(0.0) {
    model_width_ = int_setting_at_least("ParkingSignModule", config, "model_width", 1);
    check_setting_in_range("ParkingSignModule", "camera_width", camera_width_, 1, MAX_SETTING_PX);
    check_setting_in_range("ParkingSignModule", "model_height", model_height_, 1, MAX_SETTING_PX);
    // The quotient of the two widths below is a whole-number division. A model wider than the
    // camera would make it 0 and the band 0 rows high.
    if (model_width_ > camera_width_)
        throw std::invalid_argument(fmt::format(
            "[ParkingSignModule] \"model_width\" ({}) must not exceed \"camera_width\" ({}): the model's crop would "
            "not fit the frame.",
            model_width_, camera_width_));
    // The model's band is cut from a frame: it must be a frame's height at most.
    const std::int64_t band_rows = std::int64_t{model_height_} * (camera_width_ / model_width_);
    // The product is formed in 64 bits because two large settings could overflow an int before
    // this comparison. With model_height 300, camera_width 1920 and model_width 300 the quotient
    // is 6 and the band has 1800 rows.
    if (band_rows > MAX_SETTING_PX)
        throw ConfigValueError(fmt::format(
            "[ParkingSignModule] The model's band of \"model_height\" ({}) times \"camera_width\" / \"model_width\" "
            "({}) rows must lie in 1..{}, got {}.",
            model_height_, camera_width_ / model_width_, MAX_SETTING_PX, band_rows));
    min_detection_score_ = unit_setting("ParkingSignModule", config, "min_detection_score");
    max_brightness_ = unit_setting("ParkingSignModule", config, "max_brightness");
    brightness_scale_ = setting_in_range("ParkingSignModule", config, "brightness_scale", 0.0, MAX_SETTING_FACTOR);
    size_scale_ = setting_in_range("ParkingSignModule", config, "size_scale", 0.0, MAX_SETTING_FACTOR);
    heading_scale_ = setting_in_range("ParkingSignModule", config, "heading_scale", 0.0, MAX_SETTING_FACTOR);
    edge_margin_ = setting_in_range<double>("ParkingSignModule", config, "edge_margin", 0.0, MAX_SETTING_PX);
    context_quality_coef_ = unit_setting("ParkingSignModule", config, "context_quality_coef");
    const auto offset_file = config["offset_file"].as<std::string>();
    const auto model_path = config["model_path"].as<std::string>();

    // The two cameras have separate offset files, named by filling the position into the
    // configured pattern. A file that cannot be loaded, a key that is absent and a value that is
    // not a number all surface as a YAML exception, which is turned into an error that names the
    // file.
    const auto load_offsets = [&](RoofPosition position, double& left, double& right) {
        const std::string file = pattern(offset_file, position);
        try {
            const YAML::Node offsets = YAML::LoadFile(file);
            left = offsets["angle_offset_left"].as<double>();
            right = offsets["angle_offset_right"].as<double>();
        } catch (const YAML::Exception& e) {
            throw std::runtime_error(
                fmt::format("[ParkingSignModule] The offsets file `{}` (key \"offset_file\"): {}", file, e.what()));
        }
    };
    load_offsets(RoofPosition::FRONT_LEFT, left_camera_angle_offset_left_deg_, left_camera_angle_offset_right_deg_);
    load_offsets(RoofPosition::FRONT_RIGHT, right_camera_angle_offset_left_deg_,
                 right_camera_angle_offset_right_deg_);

    // The function may come back null. infer_model then answers with a fixed mock detection and
    // check_frames has nothing to check.
    infer_fn_ = with_setting("ParkingSignModule", "model_path", [&] {
        return tpu_registry.get_infer_fn((resource_dir / model_path).string(), InferenceType::PARKING_SIGN);
    });
}

// Defined here, where database.h is included, because destroying the unique_ptr needs the complete
// Database type.
ParkingSignModule::~ParkingSignModule() = default;

// Counts pairs of camera and sign post, so a post collected by both cameras counts twice. It waits
// for the mutex, which process() holds during inference, and can block for that long.
std::size_t ParkingSignModule::pending_sign_posts() const {
    std::lock_guard lock(mutex_);
    return data_.size();
}

// A tick that is skipped returns an output whose detections are not set, which differs from a
// processed tick that found nothing. Debug video turns off both reasons to skip, the absent
// position and the rate limit.
ParkingSignModule::Output ParkingSignModule::process(const InputType& input) {
    const auto& [left_image, right_image, gps, segment_data, drive_data, switches, fps_data] = input;
    camera_mode_ = switches.camera_mode;
    // The left frame's tick stands for both images from here on, in the rate limit, the ageing and
    // the output, so the two must agree.
    ENSURE(left_image.tick == right_image.tick);
    // Time is taken from the frame and not from the running clock. The rate limit and the ageing
    // of evidence thus follow the moment of capture, however late the frame is processed.
    const std::chrono::steady_clock::time_point now(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(left_image.tick.steady_time.time_since_epoch()));

    Output output;
    if (!debug_video_) {
        if (!gps.position) return output;
        // max_fps is at least 1, so the division is defined. At 4 frames per second the period is
        // 250 ms: after an update at 1000 ms a frame at 1200 ms is skipped and one at 1250 ms is
        // processed.
        const std::chrono::duration<double, std::milli> period(1000.0 / max_fps_);
        if (std::chrono::duration<double, std::nano>(now.time_since_epoch()) - period <
            std::chrono::duration<double, std::nano>(last_update_.time_since_epoch()))
            return output;
    }

    std::optional<boost::uuids::uuid> street_in_id;
    if (segment_data.street_segment) street_in_id = segment_data.street_segment->in_event_id;

    // Set just for ticks that passed the gate, so skipped frames do not push the next update back.
    // An update that fails for a camera still uses up its period.
    last_update_ = now;
    std::lock_guard lock(mutex_);
    auto left = guarded_update_(left_image, input, street_in_id, left_camera_angle_offset_left_deg_,
                                left_camera_angle_offset_right_deg_);
    auto right = guarded_update_(right_image, input, street_in_id, right_camera_angle_offset_left_deg_,
                                 right_camera_angle_offset_right_deg_);
    // Pruning comes after both updates, so an image stored on this tick counts as the newest of
    // its post before the waiting time is measured.
    send_and_prune_(now, output.sign_posts);
    output.detections.emplace(left_image.tick, std::move(left), std::move(right));
    return output;
}

// Keeps a failure in one camera from stopping the other one or the pruning that follows. The
// failed camera reports an empty list, while evidence it stored before the exception stays in
// data_.
std::vector<SignPostDetection> ParkingSignModule::guarded_update_(const CameraTimeWindowData& camera_time_window,
                                                                  const InputType& input,
                                                                  const std::optional<boost::uuids::uuid>& street_in_id,
                                                                  double left_offset_deg, double right_offset_deg) {
    try {
        // The indices follow the order in which process() unpacks the input: 2 is the GPS data, 3
        // the segment, 4 the drive and 6 the frame-rate data. Reordering the tuple must change
        // both places.
        return update_sign_module_(camera_time_window, std::get<2>(input), std::get<3>(input), std::get<4>(input),
                                   std::get<6>(input), street_in_id, left_offset_deg, right_offset_deg);
    } catch (const std::exception& e) {
        logger_.error("Parking-sign update of `{}` failed for tick `{}`; the camera has no detections on it: {}",
                      sign_camera_name(camera_time_window.current.meta.position), camera_time_window.tick.itick,
                      e.what());
        return {};
    }
}

// Returns the model's detections whether or not they match a sign post; matches are recorded in
// data_ as a side effect. The caller must hold mutex_.
std::vector<SignPostDetection> ParkingSignModule::update_sign_module_(
    const CameraTimeWindowData& camera_time_window, const GpsData& patrol_car, const SegmentData& patrol_segment_data,
    const DriveData& drive_data, const FpsMonitorData& fps_data, const std::optional<boost::uuids::uuid>& street_in_id,
    double left_offset_deg, double right_offset_deg) {
    const cv::Mat& frame = camera_time_window.current.image;
    if (!patrol_car.position) {
        if (debug_video_) return infer_model(frame);
        return {};
    }
    const double patrol_heading_deg = radians_to_degrees(patrol_car.heading);
    const RoofPosition camera = camera_time_window.current.meta.position;
    const auto polygon = create_polygon(*patrol_car.position, patrol_heading_deg, camera);
    // The posts are looked up before the model runs, so outside debug mode no inference is spent
    // where the database has no post in the camera's cone.
    const auto sign_posts = database_->signs_posts_within(polygon);
    if (sign_posts.empty()) {
        if (debug_video_) return infer_model(frame);
        return {};
    }

    auto detections = infer_model(frame);
    // Points into detections, which must not be changed while the pointer is in use. The strict
    // comparison keeps the first of equally scored parking signs.
    const SignPostDetection* parking_detection = nullptr;
    for (const auto& d : detections) {
        if (d.type != SignType::PARKING) continue;
        if (!parking_detection || d.score > parking_detection->score) parking_detection = &d;
    }
    if (!parking_detection) return detections;

    // The one chosen detection is scored against each post in the cone. The posts do not compete,
    // so a single sign in the image can add evidence to several posts that face a similar way.
    for (const auto& sign_post : sign_posts) {
        const auto evaluation = evaluate_sign(camera_time_window, *parking_detection, sign_post, patrol_heading_deg,
                                              left_offset_deg, right_offset_deg);
        if (evaluation.score < min_detection_score_) continue;
        logger_.debug("Updating parking sign map.");
        // The camera is part of the key, so the left and right cameras collect evidence for the
        // same post separately.
        Key key{camera, sign_post.sign_post_id};
        SignPostEvidenceTimeWindow entry{
            camera_time_window,
            SignPostConfidenceData{evaluation.score, parking_detection->bbox, evaluation.angle_diff,
                                   patrol_heading_deg}};
        const auto found = data_.find(key);
        if (found != data_.end()) {
            auto& images = found->second.evidence_images;
            // The map is ordered by score, so its first element is the weakest image. If the new
            // image is weaker than the kept ones it is the one dropped, and it then does not
            // prolong the waiting time of the post. Among equal lowest scores the earliest
            // inserted goes first.
            images.emplace(evaluation.score, std::move(entry));
            if (images.size() > images_per_sign_) images.erase(images.begin());
        } else {
            // The position, segment, drive and frame-rate data are fixed at the first accepted
            // sighting. Later sightings from this camera add images and leave these fields as they
            // are.
            SignPostEvidence<SignPostEvidenceTimeWindow> evidence;
            evidence.id = uuid_generator_();
            evidence.patrol_position = patrol_car;
            evidence.patrol_segment_data = patrol_segment_data;
            evidence.drive_data = drive_data;
            evidence.sign_post = sign_post;
            evidence.street_in_id = street_in_id;
            evidence.fps_data = fps_data;
            evidence.evidence_images.emplace(evaluation.score, std::move(entry));
            data_.emplace(std::move(key), std::move(evidence));
        }
    }
    return detections;
}

// Builds a triangle with its tip at the patrol car and its other two corners cone_size_ metres
// away. Points are stored as longitude, then latitude.
polygon_t ParkingSignModule::create_polygon(const GpsPosition& patrol_car_position, double patrol_heading_deg,
                                            RoofPosition camera_position) const {
    // The configured angles hold for the right camera and are mirrored for the left one. With an
    // angle of 20 and a heading of 350 degrees, the right corner lies at 370, wrapped to 10, and
    // the left one at 330.
    const double sign = camera_position == RoofPosition::FRONT_LEFT ? -1.0 : 1.0;
    const auto p2 =
        direct(patrol_car_position, non_negative_modulo(cone_alpha1_ * sign + patrol_heading_deg, 360.0), cone_size_);
    const auto p3 =
        direct(patrol_car_position, non_negative_modulo(cone_alpha2_ * sign + patrol_heading_deg, 360.0), cone_size_);
    polygon_t polygon;
    auto& ring = polygon.outer();
    ring.emplace_back(patrol_car_position.longitude, patrol_car_position.latitude);
    ring.emplace_back(p2.longitude, p2.latitude);
    ring.emplace_back(p3.longitude, p3.latitude);
    // The first point is repeated because a closed ring has to end where it starts.
    ring.emplace_back(patrol_car_position.longitude, patrol_car_position.latitude);
    return polygon;
}

// Compares the settings with the size of the actual frames and throws if they do not fit. Unknown
// frame sizes are accepted here, and infer_model still checks the height of each image.
void ParkingSignModule::check_frames(const FrameSize& frames) const {
    // Without a model (mock inference) infer_model cuts nothing.
    if (!frames.known() || !infer_fn_) return;
    // The band has the model's aspect ratio when it is "model_height" times
    // the whole quotient of the frames' own width by "model_width" rows: a
    // "camera_width" of another quotient hands the model a squeezed or
    // stretched band; one of the same quotient cuts the same band.
    const int quotient = frames.width / model_width_;
    // The frames are narrower than the model here, so model_width lies above the range's upper end
    // and is refused by name, before a quotient of 0 is used for the range below.
    if (quotient < 1)
        check_setting_in_range("ParkingSignModule", "model_width", model_width_, 1, frames.width,
                               fmt::format("the model's band is cut across the whole width of {}", frames.text()));
    // For frames 1920 wide and a model_width of 300 the quotient is 6, so a camera_width from 1800
    // to 2099 is accepted: dividing it by 300 gives 6 as well.
    check_setting_in_range(
        "ParkingSignModule", "camera_width", camera_width_, quotient * model_width_,
        std::min((quotient + 1) * model_width_ - 1, MAX_SETTING_PX),
        fmt::format("the model's band keeps its aspect ratio on {} only if `camera_width` / `model_width` ({}) "
                    "is their width's whole quotient, {}",
                    frames.text(), model_width_, quotient));
    // The condition under which infer_model cuts its band from a frame.
    const int band_rows = model_band_rows_();
    if (band_rows <= frames.height) return;
    throw ConfigValueError(fmt::format(
        "[ParkingSignModule] The model's band of \"model_height\" ({}) times \"camera_width\" / \"model_width\" ({}) "
        "rows must lie in 1..{} (the band is cut from {}), got {}.",
        model_height_, camera_width_ / model_width_, frames.height, frames.text(), band_rows));
}

// Box coordinates in the result are pixels of the full frame. Detections with unusable numbers are
// dropped one by one with a warning, while a frame that is too low or a wrong number of counts
// throws.
std::vector<SignPostDetection> ParkingSignModule::infer_model(const cv::Mat& image) const {
    if (!infer_fn_) return {SignPostDetection{SignType::PARKING, box(100, 100, 500, 500), 1.0}};

    const int crop_height = model_band_rows_();
    if (image.rows < crop_height || image.cols < 1)
        throw std::runtime_error(fmt::format(
            "[ParkingSignModule] A frame of {}x{} pixels is lower than the model's crop of {} rows.", image.cols,
            image.rows, crop_height));
    // The band starts at the frame's top left corner and spans its full width. Boxes scaled to the
    // band are therefore valid in the frame without adding an offset.
    const cv::Mat crop = cv_crop(image, cv::Rect(0, 0, image.cols, crop_height));
    const cv::Mat resized = cv_resize(crop, cv::Size(model_width_, model_height_), cv::INTER_AREA);

    const auto outputs = (*infer_fn_)(img_to_tf_dict(resized, kSignInputName));
    const auto localisation_predictions = model_output_floats(outputs, kSignBoxesName, "ParkingSignModule");
    const auto class_predictions = model_output_floats(outputs, kSignClassesName, "ParkingSignModule");
    const auto score_predictions = model_output_floats(outputs, kSignScoresName, "ParkingSignModule");
    const auto number_of_detections = model_output_floats(outputs, kSignCountName, "ParkingSignModule");
    ENSURE(number_of_detections.size() == 1);

    const float count = number_of_detections[0];
    // The shortest output limits the slots, so an index below this number is valid in the three
    // arrays. A box takes four floats: 40 box values with 10 classes and 10 scores give 10 slots.
    const std::size_t slots =
        std::min({localisation_predictions.size() / 4, class_predictions.size(), score_predictions.size()});
    // Rounded (halves away from zero) before any comparison: -0.5 rounds to
    // -1, which is no count, and must never reach the unsigned conversion.
    const double rounded = std::round(static_cast<double>(count));
    std::size_t n = 0;
    // The test for a finite value comes first, since rounding leaves NaN and infinity as they are
    // and neither can be converted to an index. A count of 2.5 becomes 3.
    if (!std::isfinite(rounded) || rounded < 0.0) {
        logger_.warning("Parking-sign detection count `{}` is not a count; no detection is used.", count);
    } else if (rounded > static_cast<double>(slots)) {
        logger_.warning("Parking-sign detection count `{}` exceeds the `{}` output slots; capped.", count, slots);
        n = slots;
    } else {
        n = static_cast<std::size_t>(rounded);
    }

    std::vector<SignPostDetection> detections;
    for (std::size_t i = 0; i < n; ++i) {
        const float class_value = class_predictions[i];
        const float score = score_predictions[i];
        const std::span<const float> values(localisation_predictions.data() + 4 * i, 4);
        // Checked before the cast, because converting a NaN or a float outside the range of int is
        // undefined. The cast itself drops the fraction, so 0.9 counts as class 0.
        if (!std::isfinite(class_value) || class_value < 0.f || class_value >= static_cast<float>(kSignClasses)) {
            logger_.warning("Parking-sign detection of class `{}` dropped: not a sign class.", class_value);
            continue;
        }
        if (!std::isfinite(score)) {
            logger_.warning("Parking-sign detection with score `{}` dropped.", score);
            continue;
        }
        // The limit is wider than 0 to 1, so a box that reaches somewhat past the image edge, with
        // a value such as -0.05, is kept. NaN and infinity fail the test.
        if (!std::all_of(values.begin(), values.end(),
                         [](float v) { return std::isfinite(v) && std::abs(v) <= kSignMaxBoxValue; })) {
            logger_.warning("Parking-sign detection with box `[{}]` dropped.", fmt::join(values, ", "));
            continue;
        }
        const box bbox(values, crop.cols, crop.rows);
        if (bbox.volume() == 0) continue;
        detections.push_back(
            SignPostDetection{static_cast<SignType>(static_cast<int>(class_value)), bbox, static_cast<double>(score)});
    }
    return detections;
}

// Rates how well the detection fits the post as a product of image quality, heading, size,
// brightness and position. The factors computed here are at most 1, so they can lower the quality
// but not raise it. A heading or size factor of 0 rules the match out.
SignPostEvaluationData ParkingSignModule::evaluate_sign(const CameraTimeWindowData& camera_time_window,
                                                        const SignPostDetection& d, const SignPost& sign_post,
                                                        double patrol_heading_deg, double left_offset_deg,
                                                        double right_offset_deg) const {
    ENSURE(d.type == SignType::PARKING);
    // With no azimuth there is no direction to compare, so the result is a score of 0 and a
    // difference larger than a real one can be.
    if (sign_post.azimuths.empty()) {
        logger_.warning("Sign post `{}` has zero azimuths.", sign_post.sign_post_id);
        return {360.0, 0.0};
    }
    const cv::Mat& frame = camera_time_window.current.image;
    const int width = frame.cols;
    const int height = frame.rows;
    // Places the box centre between the bearings of the image's left and right edges. With offsets
    // 30 and 90, width 1000 and a box from 600 to 800, this is 60 * 1400 / 2000 = 42 degrees; at a
    // patrol heading of 350 the sum 422 wraps to 62. The offsets must not jump at 360: an edge
    // pair is given as -10 and 50, not 350 and 50.
    const double d_ratio =
        (right_offset_deg - left_offset_deg) * (d.bbox.right() + d.bbox.left()) / (2.0 * width);
    const double detection_heading = non_negative_modulo(patrol_heading_deg + left_offset_deg + d_ratio, 360.0);

    double angle_diff = 360.0;
    for (const double azimuth : sign_post.azimuths) {
        const double sign_heading = non_negative_modulo(azimuth, 360.0);
        ENSURE(0. <= sign_heading && sign_heading < 360.);
        // The shorter way round the circle counts: 350 against 10 gives 340, and 360 - 340 = 20
        // degrees. The post's best-fitting azimuth wins.
        const double diff = std::abs(sign_heading - detection_heading);
        angle_diff = std::min(angle_diff, std::min(diff, 360.0 - diff));
    }

    // A scale above 1 gives a plateau of full score before the fall to 0 at 90 degrees. With 1.5
    // the score is 1 up to 30 degrees, 0.5 at 60 and 0 from 90 on.
    const double heading_score = std::clamp(heading_scale_ - angle_diff / 90.0 * heading_scale_, 0.0, 1.0);
    // The box's share of the frame times the scale, capped at 1. With a scale of 50, a box
    // covering 1 % of the frame scores 0.5.
    const double size_score =
        std::clamp(static_cast<double>(d.bbox.volume()) * size_scale_ / (static_cast<double>(width) * height), 0.0, 1.0);

    // The box may reach beyond the frame (the mock detection does on small
    // frames): its brightness is measured on the part inside.
    const box inside = clip_to_frame(d.bbox, width, height);
    const double sign_brightness = inside.volume() > 0 ? cv_image_brightness(cv_crop(frame, inside), false) : 0.0;
    double brightness_score = 1.0;
    // By day the factor stays 1. At night it lies between 0.5 and 1, and a sign at or above
    // max_brightness_ drops to 0.5 just like a very dark one. With a scale of 2 and a limit of
    // 0.8, a brightness of 0.4 gives 0.8 and one of 0.9 gives 0.5.
    if (camera_mode_ == CameraMode::NIGHT)
        brightness_score =
            std::clamp(brightness_scale_ * sign_brightness * (sign_brightness < max_brightness_ ? 1.0 : 0.0), 0.5, 1.0);

    // Halves the score of a box near the left or right edge, where the sign may be cut off. With a
    // margin of 20 and a width of 1000, a box ending at 985 is affected. The top and bottom edges
    // do not matter.
    const double position_score =
        (edge_margin_ > d.bbox.left() || d.bbox.right() > width - edge_margin_) ? 0.5 : 1.0;

    const double score = camera_time_window.current.meta.quality * heading_score * size_score * brightness_score *
                         position_score;
    return {angle_diff, score};
}

// Turns entries whose newest image is older than the retention time into output records and
// removes them from data_. The caller must hold mutex_.
void ParkingSignModule::send_and_prune_(std::chrono::steady_clock::time_point now, std::vector<SignPostData>& out) {
    for (auto it = data_.begin(); it != data_.end();) {
        auto& sign = it->second;
        // The images are ordered by confidence, so the newest one has to be searched for by tick.
        const SignPostEvidenceTimeWindow* newest = nullptr;
        for (const auto& [confidence, window] : sign.evidence_images) {
            if (!newest || window.camera_time_window.tick.itick > newest->camera_time_window.tick.itick)
                newest = &window;
        }
        // Holds because an entry is created with one image and at least one image per sign is kept
        // when trimming. The pointer found above is dereferenced right after this check.
        ENSURE(!sign.evidence_images.empty());
        const auto last_timestamp = newest->camera_time_window.tick.steady_time;
        const std::chrono::duration<double> waited =
            now.time_since_epoch() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         last_timestamp.time_since_epoch());
        // A post that has waited exactly the retention time stays. With 5 seconds configured, 5.0
        // is kept and 5.1 is sent.
        if (!(waited.count() > keep_in_memory_for_s_)) {
            ++it;
            continue;
        }

        std::vector<SignPostEvidenceTimeWindow> windows;
        windows.reserve(sign.evidence_images.size());
        for (const auto& [confidence, window] : sign.evidence_images) windows.push_back(window);
        // The windows come out of the map in order of confidence; sorting by time makes the front
        // the first sighting and the back the last. With a single window both are the same one.
        std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
            return a.camera_time_window.tick.steady_time < b.camera_time_window.tick.steady_time;
        });
        const auto& first = windows.front();
        const auto& last = windows.back();

        std::multimap<double, SignPostEvidenceImage> images;
        // Frames before the first sighting and after the last are added as context. Their
        // confidence is that sighting's own, scaled by a factor of at most 1, so they do not
        // outrank it: 0.8 with a factor of 0.5 gives 0.4.
        const double before_context_confidence = context_quality_coef_ * first.confidence_data.confidence;
        for (const auto& frame : first.camera_time_window.before)
            images.emplace(before_context_confidence,
                           SignPostEvidenceImage{frame, SignPostConfidenceData{before_context_confidence}});
        const double after_context_confidence = context_quality_coef_ * last.confidence_data.confidence;
        for (const auto& frame : last.camera_time_window.after)
            images.emplace(after_context_confidence,
                           SignPostEvidenceImage{frame, SignPostConfidenceData{after_context_confidence}});
        for (const auto& window : windows)
            images.emplace(window.confidence_data.confidence,
                           SignPostEvidenceImage{window.camera_time_window.current, window.confidence_data});

        out.push_back(SignPostData{sign.id, sign.patrol_position, sign.patrol_segment_data, sign.drive_data,
                                   std::move(images), sign.sign_post, sign.street_in_id, sign.fps_data});
        // The record above is built from the entry's fields, so the entry may go only afterwards.
        // erase() returns the next valid iterator, which is why this path does not increment.
        it = data_.erase(it);
    }
}

}  // namespace car
