/*
 * Follows one vehicle over many frames and finally condenses it into a single result. In each
 * frame update_vehicle() comes first, then update_plate() if a plate was read; make_older()
 * between frames re-arms both. The updates keep limited collections of readings, evidence windows
 * and positions, plus one frame per plate text still among the readings. aggregate() leaves that
 * state as it is, chooses the plate text, vehicle type and orientation from it, and builds the
 * images and the parked position.
 */
#include "car/track.h"
#include "car/config_value.h"
#include "car/ocr_preprocessor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "cv_utils.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace {

// Tensor names by which the plate-corner model takes its image and gives its corners; they have to
// match the loaded model.
const std::string CORNER_INPUT_NAME = "serving_default_input_1:0";
const std::string CORNER_OUTPUT_NAME = "StatefulPartitionedCall:0";
// Input size of the plate-corner model.
const cv::Size CORNER_MODEL_SIZE(160, 100);
// Margin of the full-view test of the frame confidence, pixels.
constexpr int FRAME_CONFIDENCE_MARGIN = 20;
// Reading confidence that a plate text's score starts above.
constexpr float SCORE_FLOOR = 0.3f;
// Score divisor of texts of exactly six characters.
constexpr float SIX_CHARACTER_DIVISOR = 16.f;

// Widest width / height of a plate crop and steepest plate contrast curve a
// setting may give.
constexpr double MAX_PLATE_RATIO = 1000.0;
constexpr double MAX_CONTRAST_EXPONENT = 100.0;

}  // namespace

PlateProcessingConfig::PlateProcessingConfig(const YAML::Node& config) {
    const int car_width = int_setting_at_least("Track", config, "car_width", 1);
    const int car_height = int_setting_at_least("Track", config, "car_height", 1);
    car_size = cv::Size(car_width, car_height);
    const int motorbike_width = int_setting_at_least("Track", config, "motorbike_width", 1);
    const int motorbike_height = int_setting_at_least("Track", config, "motorbike_height", 1);
    motorbike_size = cv::Size(motorbike_width, motorbike_height);
    check_setting_in_range("Track", "car_width", car_width, 1, MAX_SETTING_PX);
    check_setting_in_range("Track", "car_height", car_height, 1, MAX_SETTING_PX);
    check_setting_in_range("Track", "motorbike_width", motorbike_width, 1, MAX_SETTING_PX);
    check_setting_in_range("Track", "motorbike_height", motorbike_height, 1, MAX_SETTING_PX);
    ratio = config["ratio"].as<double>();
    // The negated comparison also refuses NaN, which compares false with everything.
    if (!(ratio > 0.0)) throw std::invalid_argument(fmt::format("[Track] \"ratio\" must be above 0, got {}.", ratio));
    check_setting_in_range("Track", "ratio", ratio, 0.0, MAX_PLATE_RATIO);
    weight = setting_in_range("Track", config, "weight", 0.0, MAX_CONTRAST_EXPONENT);
    quantile = unit_setting("Track", config, "quantile");
}

TrackConfig::TrackConfig(const YAML::Node& config) {
    // A track is finished from its detections and its kept readings: none of
    // either leaves nothing to finish.
    min_detections = int_setting_in_range("Track", config, "min_detections", 1);
    min_plates = config["min_plates"].as<unsigned int>();
    max_number_of_plates_to_store = int_setting_in_range("Track", config, "max_number_of_plates_to_store", 1);
    // A track is valid with "min_plates" kept readings: more than are kept
    // would make no track valid.
    if (min_plates > static_cast<std::size_t>(max_number_of_plates_to_store))
        throw ConfigValueError(fmt::format(
            "[Track] The key `min_plates` must lie in 0..{} (at most the readings kept, "
            "`max_number_of_plates_to_store`), got {}.",
            max_number_of_plates_to_store, min_plates));
    min_plate_confidence = unit_setting("Track", config, "min_plate_confidence");
    orientation_padding = px_setting("Track", config, "orientation_padding", 0);
    width = px_setting("Track", config, "width", 1);
    height = px_setting("Track", config, "height", 1);
    vehicle_from_plate = config["vehicle_from_plate"].as<bool>();
    v_padding = px_setting("Track", config, "v_padding", 0);
    p_padding = px_setting("Track", config, "p_padding", 0);
    // The rows of full view between the two crops must not be empty.
    crop_top = px_setting("Track", config, "crop_top", 0);
    crop_bottom = px_setting("Track", config, "crop_bottom", 0);
    if (crop_top + crop_bottom >= height)
        throw ConfigValueError(fmt::format(
            "[Track] The keys `crop_top` ({}) and `crop_bottom` ({}) together must be below `height` ({}).", crop_top,
            crop_bottom, height));
    max_evidence_images = int_setting_in_range("Track", config, "max_evidence_images", 1);
    evidence_time_gap_ms = std::chrono::milliseconds(int_setting_in_range("Track", config, "evidence_images_time_gap_ms", 0));
    max_position_observations = int_setting_at_least("Track", config, "max_position_observations", 1);
    position_time_gap_ms =
        std::chrono::milliseconds(int_setting_in_range("Track", config, "position_observation_time_gap_ms", 0));
    context_quality_coef = unit_setting("Track", config, "context_quality_coef");
    plate_config = PlateProcessingConfig(config["plate"]);
    // aggregate() looks these up with at(), so each vehicle type that a detection can map to needs
    // an entry.
    average_vehicle_length[DetectionVehicleType::car] = m_setting("Track", config, "average_car_length_m");
    average_vehicle_length[DetectionVehicleType::truck] = m_setting("Track", config, "average_truck_length_m");
    average_vehicle_length[DetectionVehicleType::motorbike] = m_setting("Track", config, "average_motorbike_length_m");
}

void TrackConfig::check_frames(const FrameSize& frames) const {
    // With no known frame size there is nothing to compare against, and the configured size stands
    // unchecked.
    if (!frames.known()) return;
    // The size that aggregate() clips the vehicle image to and that the frame
    // confidence and the orientation evidence measure against.
    const auto why = fmt::format("the vehicle images are cut from {}", frames.text());
    check_setting_is("Track", "width", width, frames.width, why);
    check_setting_is("Track", "height", height, frames.height, why);
}

bool detection_in_image(const box& bbox, const cv::Size& image_resolution, int crop_top, int crop_bottom,
                        int margin) {
    // The image less the bands at its top and bottom: 1000 rows with `crop_top` 100 and
    // `crop_bottom` 50 leave 850 rows, starting at row 100.
    const box region(crop_top, 0, image_resolution.height - crop_top - crop_bottom, image_resolution.width);
    return region.wraps(bbox, margin);
}

double frame_vehicle_confidence(const VehicleFrameData& detection, const cv::Size& image_resolution, int crop_top,
                                int crop_bottom) {
    // Zero can still make a frame the best one so far, but is_valid() refuses a track whose best
    // confidence is not above it.
    if (!detection.position_input_data.patrol_car.position) return 0.0;
    ENSURE(detection.plate_detection);
    double score = detection.plate_detection->confidence;
    if (!detection_in_image(detection.vehicle_detection.bbox, image_resolution, crop_top, crop_bottom,
                            FRAME_CONFIDENCE_MARGIN))
        score -= 1.0;
    // At quality 1, a plate confidence of 0.9 gives 2.9 / 3 = 0.97 for a vehicle in full view and
    // 1.9 / 3 = 0.63 otherwise, so an incomplete view costs a third of the quality.
    return (2.0 + score) * detection.camera_window.current.meta.quality / 3.0;
}

cv::Mat plate_contrast(const cv::Mat& warped, double weight, double quantile) {
    ENSURE(warped.type() == CV_8UC1 && !warped.empty());
    // The leftmost tenth is left out of the sample, 20 of 200 columns for example; the mean below
    // and the finished image still cover the whole plate.
    const int left = warped.cols / 10;
    std::vector<std::uint8_t> values;
    values.reserve(static_cast<std::size_t>(warped.rows) * static_cast<std::size_t>(warped.cols - left));
    for (int r = 0; r < warped.rows; ++r) {
        const auto* row = warped.ptr<std::uint8_t>(r);
        values.insert(values.end(), row + left, row + warped.cols);
    }
    const double mean = cv::mean(warped)[0];
    // The rank grows with the plate's brightness: with 1000 sampled values, a quantile of 0.5 and
    // a mean of 127.5, it is 250, while an all-white plate would reach 500.
    const auto rank = std::lround(mean * (static_cast<double>(values.size()) * quantile) / 255.0);
    // An all-white plate with a quantile of 1 reaches one past the last value.
    const auto idx = static_cast<std::size_t>(std::clamp<long>(rank, 0L, static_cast<long>(values.size()) - 1L));
    // Only the value at this rank is needed, so a partial ordering does instead of a full sort. It
    // reorders the copied values, not the image.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(idx), values.end());
    const double split = values[idx];

    std::uint8_t curve[256];
    // Values above the split get brighter and those below it darker. With split 100 and weight 1,
    // 100 stays, 200 becomes 278 and saturates to 255, and 50 becomes 40. The base of the power
    // can't fall below 0, and a weight of 0 leaves the image unchanged.
    for (int b = 0; b < 256; ++b)
        curve[b] = cv::saturate_cast<std::uint8_t>(b * std::pow(1.0 + (b - split) / 255.0, weight));

    cv::Mat result(warped.size(), CV_8UC1);
    // While waiting for the inner loop, this thread could otherwise pick up unrelated outer tasks;
    // isolation limits it to these rows. Each row is written by one task, so the output needs no
    // lock.
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<int>(0, warped.rows), [&](const tbb::blocked_range<int>& rows) {
            for (int r = rows.begin(); r < rows.end(); ++r) {
                const auto* in = warped.ptr<std::uint8_t>(r);
                auto* out = result.ptr<std::uint8_t>(r);
                for (int c = 0; c < warped.cols; ++c) out[c] = curve[in[c]];
            }
        });
    });
    return result;
}

std::vector<EvidenceImage> Track::EvidenceTimeWindow::get_evidence_images(bool before, bool after,
                                                                          double context_quality_coef) const {
    std::vector<EvidenceImage> images;
    // The images come in the order before, current, after. Context frames get a reduced quality
    // and carry the box found in the current frame, as they have none of their own here.
    if (before) {
        for (const auto& frame : camera_window.before) images.push_back({frame, quality * context_quality_coef, bbox});
    }
    images.push_back({camera_window.current, quality, bbox});
    if (after) {
        for (const auto& frame : camera_window.after) images.push_back({frame, quality * context_quality_coef, bbox});
    }
    return images;
}

Track::Track(VehicleFrameData frame_detection, RoofPosition roof_position, boost::uuids::uuid id, infer_fn_t infer_fn,
             std::shared_ptr<const TrackConfig> cfg)
    : logger_("Track"),
      id_(id),
      cfg_(std::move(cfg)),
      orientation_module_(roof_position),
      infer_fn_(std::move(infer_fn)),
      best_detection_confidence_(-std::numeric_limits<float>::infinity()) {
    ENSURE(cfg_);
    // The first detection counts as this frame's update, so make_older() must run before the next
    // update_vehicle().
    update_vehicle(std::move(frame_detection));
}

void Track::update_vehicle(VehicleFrameData frame_detection) {
    // One vehicle detection per frame: a second one would count the frame twice in the length and
    // in the type sums.
    ENSURE(!vehicle_was_updated_);
    vehicle_was_updated_ = true;
    ++length_;
    last_detection_ = std::move(frame_detection);
    const auto& detection = last_detection_.vehicle_detection;
    // Confidences add up by type, so the whole track decides: 0.6 and 0.5 for one type beat a
    // single 0.9 for another.
    vehicle_types_[detection.type] += static_cast<double>(detection.vehicle_type_confidence);
}

void Track::make_older() {
    vehicle_was_updated_ = false;
    ++plate_not_updated_for_;
}

void Track::update_plate(PlateDetection plate) {
    // At most one plate is accepted between two calls of make_older(), which raises this counter
    // again.
    ENSURE(plate_not_updated_for_ > 0);
    plate_not_updated_for_ = 0;
    // Set before the confidence is computed, which requires a plate, and before the detection may
    // be copied as the best one.
    last_detection_.plate_detection = plate;
    last_detection_.position_input_data.plate_bbox = plate.bbox;

    const auto conf = static_cast<float>(frame_vehicle_confidence(last_detection_, cv::Size(cfg_->width, cfg_->height),
                                                                  cfg_->crop_top, cfg_->crop_bottom));
    // Equal confidence moves the best frame to the newer one.
    if (conf >= best_detection_confidence_) {
        best_detection_confidence_ = conf;
        best_detection_ = last_detection_;
    }
    // The best confidence starts at minus infinity, so the first plate already fills the best
    // frame.
    ENSURE(best_detection_.plate_detection.has_value());

    const auto t = last_detection_.camera_window.current.tick.steady_time;
    const box& vehicle_box = last_detection_.vehicle_detection.bbox;
    // The first window is taken whatever the time; later ones need more than the gap since the
    // last stored window, so that the evidence spreads over time.
    if (evidence_windows_.empty() || t - last_evidence_image_update_ > cfg_->evidence_time_gap_ms) {
        evidence_windows_.emplace(static_cast<double>(conf),
                                  EvidenceTimeWindow{last_detection_.camera_window, static_cast<double>(conf), vehicle_box});
        // The time moves on even if the new window is the one removed just below. Over the limit
        // the front entry goes, which with ascending keys is the least confident.
        last_evidence_image_update_ = t;
        if (evidence_windows_.size() > static_cast<std::size_t>(std::max(cfg_->max_evidence_images, 0)))
            evidence_windows_.erase(evidence_windows_.begin());
    }

    const bool has_position = last_detection_.position_input_data.patrol_car.position.has_value();
    // A frame without a patrol car position leaves the timer alone, so the next frame that has one
    // can be used at once.
    if ((position_observations_.empty() || t - last_position_update_ > cfg_->position_time_gap_ms) && has_position) {
        position_observations_.emplace(last_detection_.pixels_inside_cam3d, last_detection_.position_input_data);
        last_position_update_ = t;
        if (position_observations_.size() > static_cast<std::size_t>(cfg_->max_position_observations))
            position_observations_.erase(position_observations_.begin());
    }

    plate_detections_.push_back(plate);
    if (static_cast<std::int64_t>(plate_detections_.size()) > cfg_->max_number_of_plates_to_store) {
        // Copied, since the erase destroys the reading. With three kept, A, B, A, C drops the
        // first A but keeps its frame because of the second; A, B, B, C drops the frame as well.
        // The new reading is already in the list, so a text that returns just now keeps its frame.
        const std::string dropped = plate_detections_.front().value;
        plate_detections_.erase(plate_detections_.begin());
        // A text that no kept reading has any more can never win the plate
        // choice: its frame goes, or a long track of ever-changing readings
        // would keep one frame per reading.
        if (std::none_of(plate_detections_.begin(), plate_detections_.end(),
                         [&](const PlateDetection& kept) { return kept.value == dropped; }))
            plate_images_.erase(dropped);
    }

    // One frame per text, replaced only by a reading of strictly higher quality; of equal ones the
    // older stays.
    const auto stored = plate_images_.find(plate.value);
    if (stored == plate_images_.end() || stored->second.second.quality < plate.quality)
        plate_images_.insert_or_assign(plate.value, std::pair(last_detection_.camera_window.current, plate));

    // Plates close to the left or right image edge are left out, as a vehicle cut off there would
    // distort the fractions. With padding 50 and width 1920 a plate must lie strictly between 50
    // and 1870.
    const int padding = cfg_->orientation_padding;
    // A vehicle box without width gives no relative plate position.
    if (padding < plate.bbox.left() && plate.bbox.right() < cfg_->width - padding && vehicle_box.width() > 0) {
        // The plate's edges as fractions of the vehicle's width: for a vehicle from 100 to 300 and
        // a plate from 160 to 220 they are 0.3 and 0.6.
        const double width = vehicle_box.width();
        orientation_module_.update((plate.bbox.left() - vehicle_box.left()) / width,
                                   (plate.bbox.right() - vehicle_box.left()) / width);
    }
}

std::optional<steady_time_ns> Track::best_timestamp() const {
    // Empty until update_plate() has chosen a best frame.
    if (!best_detection_.plate_detection) return std::nullopt;
    return best_detection_.camera_window.current.tick.steady_time;
}

std::optional<PlateDetection> Track::last_plate() const {
    if (plate_detections_.empty()) return std::nullopt;
    return plate_detections_.back();
}

bool Track::is_valid() const {
    if (length_ < cfg_->min_detections) {
        logger_.debug("Discarding track. Not enough vehicle detections: {}", length_);
        return false;
    }
    if (plate_detections_.size() < cfg_->min_plates) {
        logger_.debug("Discarding track. Not enough plate detections: {}", plate_detections_.size());
        return false;
    }
    // Catches three cases: zero from frames without a patrol car position, minus infinity when no
    // plate was ever added (possible with `min_plates` at 0), and NaN. One frame above zero is
    // enough for the whole track.
    if (!(best_detection_confidence_ > 0.f)) {
        logger_.debug("Discarding track. No patrol car position");
        return false;
    }
    return true;
}

std::pair<PlateDetection, CameraEnhancerData> Track::aggregate_plate_() const {
    // Ordered by text: of two equal scores the text that sorts first counts as first.
    std::map<std::string, float> score;
    std::unordered_map<std::string, int> count;
    for (const auto& reading : plate_detections_) {
        // Only the part above the floor counts: readings of 0.9 and 0.5 give 0.6 + 0.2 = 0.8. A
        // reading of 0.2 adds nothing, yet its text remains a candidate and its count grows.
        score[reading.value] += std::max(0.f, reading.confidence - SCORE_FLOOR);
        ++count[reading.value];
    }
    for (auto& [text, s] : score) {
        // A score of 0.8 falls to 0.05, so such a text wins on score only against very weak
        // rivals. The size is in bytes.
        if (text.size() == 6) s /= SIX_CHARACTER_DIVISOR;
    }
    const auto& candidates = score;
    ENSURE(!candidates.empty());

    const auto highest = [](const std::map<std::string, float>& scores) {
        auto best = scores.begin();
        for (auto it = scores.begin(); it != scores.end(); ++it) {
            if (it->second > best->second) best = it;
        }
        return best->first;
    };
    std::string winner = highest(score);
    if (score.size() > 1) {
        const std::string first = winner;
        auto rest = score;
        rest.erase(first);
        const std::string second = highest(rest);
        // The runner-up wins only if it was read more often and differs by more than one edit. If
        // the leader was read twice and the second five times, the second wins when the texts are
        // far apart; if they differ in one character, the leader stays.
        winner = edit_distance(first, second) == 1 || count[first] >= count[second] ? first : second;
    }

    const auto stored = plate_images_.find(winner);
    // Holds because update_plate() stores a frame for each reading and removes it only when no
    // kept reading has that text.
    ENSURE(stored != plate_images_.end());
    auto [frame, reading] = stored->second;
    float confidence = 0.f;
    for (const auto& r : plate_detections_) {
        if (r.value == winner) confidence = std::max(confidence, r.confidence);
    }
    // The stored reading was chosen by image quality and may not be the most confident one, so it
    // gets the highest confidence among the kept readings of its text. It is a copy; the map stays
    // as it was.
    reading.confidence = confidence;
    return {reading, frame};
}

cv::Mat Track::plate_transform_(const cv::Mat& img, const box& bbox, bool is_motorbike) const {
    const auto& plate_config = cfg_->plate_config;
    const cv::Mat crop = crop_and_pad(img, bbox, cfg_->p_padding, plate_config.ratio);
    const cv::Mat grey = cv_cvt_color(crop, cv::COLOR_BGR2GRAY);
    // Without an inference function, as in mock mode, the grey crop is returned as it is: not
    // straightened, not scaled to the plate size and without the contrast step.
    if (!infer_fn_) return grey;

    // The reduced image serves only to find the corners; the warp below works on the full crop and
    // so keeps its detail.
    const cv::Mat model_input = cv_resize(grey, CORNER_MODEL_SIZE, cv::INTER_AREA);
    const auto outputs = (*infer_fn_)(img_to_tf_dict(model_input, CORNER_INPUT_NAME));
    const auto corners = model_output_floats(outputs, CORNER_OUTPUT_NAME, "Track", "plate-corner model");
    // Four corners with two coordinates each. Count and finiteness are checked first, because the
    // warp would otherwise compute a meaningless transform.
    if (corners.size() != 8)
        throw std::runtime_error(
            fmt::format("[Track] The plate-corner model gave {} corner values instead of 8.", corners.size()));
    if (!std::all_of(corners.begin(), corners.end(), [](float v) { return std::isfinite(v); }))
        throw std::runtime_error(fmt::format("[Track] The plate-corner model gave corners that are not finite: [{}].",
                                             fmt::join(corners, ", ")));

    const cv::Size target = is_motorbike ? plate_config.motorbike_size : plate_config.car_size;
    return plate_contrast(warp_plate_corners(grey, corners, target), plate_config.weight, plate_config.quantile);
}

std::optional<TrackerData> Track::aggregate(const PositionModule& position_module) const {
    // Being valid implies a positive best confidence and hence a best frame with a plate, on which
    // the rest depends.
    if (!is_valid()) return std::nullopt;
    ENSURE(best_detection_.plate_detection.has_value());
    ENSURE(plate_detections_.size());
    ENSURE(vehicle_types_.size());

    double orientation_sum = 0.0;
    for (const auto& [type, value] : vehicle_types_) {
        switch (detection_orientation(type)) {
            case DetectionOrientationType::rear:
                orientation_sum += value;
                break;
            case DetectionOrientationType::front:
                orientation_sum -= value;
                break;
            default:
                break;
        }
    }
    // Maps the sum to 0..1 with 0.5 as undecided: rear 0.8 against front 0.3 gives 0.5 and so
    // 0.75. From a lead of 1 on, the result is fully certain.
    const double rear_prob = (1.0 + std::clamp(orientation_sum, -1.0, 1.0)) / 2.0;

    const auto [plate, plate_frame] = aggregate_plate_();

    // Vehicle image: a view of the enhanced frame, clipped to the configured image size.
    const TrackConfig& cfg = *cfg_;
    // The box and the frame chosen below belong together: the plate's box comes from the frame of
    // the winning text, the vehicle's box from the best frame, and these may be different frames.
    const box& base = cfg.vehicle_from_plate ? plate.bbox : best_detection_.vehicle_detection.bbox;
    const int left = std::max(base.left() - cfg.v_padding, 0);
    const int top = std::max(base.top() - cfg.v_padding, 0);
    // Limited by what remains to the right of `left`: a box at 1800 of width 110 with padding 20
    // starts at 1780 and, in an image 1920 wide, gets 140 instead of 150 columns.
    const int width = std::min(base.width() + 2 * cfg.v_padding, cfg.width - left);
    const int height = std::min(base.height() + 2 * cfg.v_padding, cfg.height - top);
    const CameraEnhancerData& vehicle_frame =
        cfg.vehicle_from_plate ? plate_frame : best_detection_.camera_window.current;
    const cv::Mat vehicle_image = cv_crop(vehicle_frame.beautified_image.get(), cv::Rect(left, top, width, height));

    RawDetection vehicle_detection = best_detection_.vehicle_detection;
    // The largest sum; on equal sums the smallest type (the map is ordered).
    auto type = vehicle_types_.begin();
    for (auto it = vehicle_types_.begin(); it != vehicle_types_.end(); ++it) {
        if (it->second > type->second) type = it;
    }
    // The copy keeps the best frame's box but takes the type from the whole track, as a single
    // frame may have been misjudged.
    vehicle_detection.type = type->first;

    // By day the plate is cut from the original image, in other modes from the enhanced one.
    const cv::Mat source =
        plate_frame.meta.camera_mode == CameraMode::DAY ? plate_frame.image : plate_frame.beautified_image.get();
    const cv::Mat plate_image =
        plate_transform_(source, plate.bbox, detection_vehicle(vehicle_detection.type) == DetectionVehicleType::motorbike);

    std::vector<EvidenceTimeWindow> windows;
    for (const auto& [quality, window] : evidence_windows_) windows.push_back(window);
    const auto best_itick = best_detection_.camera_window.current.tick.itick;
    // The best frame may have come within the time gap of an earlier window and so was not stored.
    // It is then added here, which can give one window more than the configured maximum.
    const bool best_stored = std::any_of(windows.begin(), windows.end(), [&](const EvidenceTimeWindow& w) {
        return w.camera_window.current.tick.itick == best_itick;
    });
    if (!best_stored)
        windows.push_back({best_detection_.camera_window, static_cast<double>(best_detection_confidence_),
                           best_detection_.vehicle_detection.bbox});
    // The windows arrive in order of their confidence; choosing the first and the last below needs
    // them in order of time.
    std::stable_sort(windows.begin(), windows.end(), [](const EvidenceTimeWindow& a, const EvidenceTimeWindow& b) {
        return a.camera_window.current.tick.itick < b.camera_window.current.tick.itick;
    });
    std::vector<EvidenceImage> evidence_images;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // Only the outer windows bring context: of three, the first adds its frames before, the
        // middle one just its current frame and the last its frames after. A single window brings
        // both sides.
        auto images = windows[i].get_evidence_images(i == 0, i + 1 == windows.size(), cfg.context_quality_coef);
        evidence_images.insert(evidence_images.end(), std::make_move_iterator(images.begin()),
                               std::make_move_iterator(images.end()));
    }

    const double vehicle_heading = orientation_module_.get_orientation_deg(rear_prob);
    const double d = std::abs(vehicle_heading - position_module.camera_heading_deg());

    std::vector<PositionInputData> observations;
    for (const auto& [pixels, observation] : position_observations_) observations.push_back(observation);
    const PositionInputData& best_input = best_detection_.position_input_data;
    // The heading goes in as whole degrees, cut towards zero, while the angle difference keeps the
    // fraction. The length follows the type chosen for the whole track.
    ParkedPositionData parked_position =
        position_module(observations, static_cast<int>(vehicle_heading), best_input.patrol_car.velocity,
                        cfg.average_vehicle_length.at(detection_vehicle(vehicle_detection.type)), id_);

    TrackerData result;
    result.id = id_;
    result.vehicle_detection = vehicle_detection;
    result.plate_detection = plate;
    // The shorter way round the circle: headings 350 degrees apart differ by 10.
    result.camera_vehicle_angle_diff = std::min(d, 360.0 - d);
    result.patrol_position = best_input.patrol_car;
    result.fps_data = best_detection_.fps_data;
    result.drive_data = best_detection_.drive_data;
    result.patrol_segment_data = best_detection_.patrol_segment_data;
    result.parked_position = parked_position;
    // Tick, patrol position and drive data describe the best frame, even where the plate and its
    // image come from another frame.
    result.tick = best_detection_.camera_window.current.tick;
    result.vehicle_image = vehicle_image;
    result.plate_image = plate_image;
    result.evidence_images = std::move(evidence_images);
    return result;
}

}  // namespace car
