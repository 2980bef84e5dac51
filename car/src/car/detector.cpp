/*
 * Turns preprocessed images into lists of detections in camera pixels. A call hands its tensors to
 * a worker thread, which runs the model through infer, removes overlapping boxes and puts the
 * result into the gateway. At most one worker runs at a time, and the next call joins it before
 * starting another, which keeps results in frame order. Without a model, made-up detections are
 * sent directly from the calling thread.
 */
#include "car/detector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "ensure.h"
#include "misc.h"
#include "car/config_value.h"

namespace car {
namespace {

const std::string DETECTOR_INPUT_NAME = "normalized_input_image_tensor";
const std::string BOXES_NAME = "TFLite_Detection_PostProcess";
const std::string CLASSES_NAME = "TFLite_Detection_PostProcess:1";
const std::string SCORES_NAME = "TFLite_Detection_PostProcess:2";
const std::string COUNT_NAME = "TFLite_Detection_PostProcess:3";

// Largest magnitude of a normalised box value that the box may be built from.
constexpr float MAX_BOX_VALUE = 2.f;

int checked_y_offset(const YAML::Node& config) {
    const auto y_offset = config["y_offset"].as<int>();
    const auto camera_height = config["camera_height"].as<int>();
    // Guarantees that at least one image row remains below the offset, so the cut height in infer
    // stays positive.
    if (y_offset < 0 || y_offset >= camera_height)
        throw std::invalid_argument(fmt::format(
            "[Detector] \"y_offset\" must lie in 0 .. \"camera_height\" - 1 ({}), got {}.", camera_height - 1, y_offset));
    return y_offset;
}

const char* side_of(RoofPosition position) { return RoofPosition_str_bimap.left.at(position).c_str(); }

}  // namespace

Detector::Detector(const YAML::Node& config, const std::filesystem::path& resource_dir, RoofPosition position,
                   const TpuRegistry& tpu_registry)
    : logger_("Detector"),
      output_size_(int_setting_at_least("Detector", config, "camera_width", 1), int_setting_at_least("Detector", config, "camera_height", 1)),
      y_offset_(checked_y_offset(config)),
      nms_iou_threshold_(unit_setting("Detector", config, "nms_iou_threshold")),
      min_confidence_(setting_in_range<float>("Detector", config, "min_confidence", 0.f, 1.f)),
      position_(position) {
    check_setting_in_range("Detector", "camera_width", output_size_.width, 1, MAX_SETTING_PX);
    check_setting_in_range("Detector", "camera_height", output_size_.height, 1, MAX_SETTING_PX);
    const auto model_path = (resource_dir / config["model_path"].as<std::string>()).string();
    infer_fn_ = with_setting("Detector", "model_path", [&] {
        return tpu_registry.get_infer_fn(model_path, position == RoofPosition::FRONT_LEFT ? InferenceType::DETECTOR_LEFT
                                                                                          : InferenceType::DETECTOR_RIGHT);
    });
}

void Detector::check_frames(const FrameSize& frames) const {
    // Without a model infer() places no box.
    if (!frames.known() || !infer_fn_) return;
    // infer() scales the model's fractions by these, not by the frame's size.
    const auto why = fmt::format("the model's boxes are placed back into {}", frames.text());
    // With a configured width of 1920, a fraction of 0.5 lands on column 960, but the middle of a
    // 1280 wide frame is 640. A mismatch would thus shift every box without any other sign.
    check_setting_is("Detector", "camera_width", output_size_.width, frames.width, why);
    check_setting_is("Detector", "camera_height", output_size_.height, frames.height, why);
}

Detector::~Detector() {
    // The worker uses this object's members, and destroying a std::thread that is still joinable
    // ends the program.
    if (tpu_worker_.joinable()) tpu_worker_.join();
}

void Detector::operator()(const DetectorPreprocessorData& input, receiver_gateway<DetectorData>& gateway) {
    if (!infer_fn_) {
        ++mock_counter_;
        DetectorData data{position_, {}, input.tick};
        // Remainders 0 to 9 send an empty result, 10 to 99 send a car and a plate. Ten calls in
        // every hundred therefore exercise the path without detections.
        if (mock_counter_ % 100 > 9) {
            const box bbox(10, 20, 30, 40);
            data.detections = {RawDetection{bbox, 0.9f, 0.8f, DetectionType::car_rear},
                               RawDetection{bbox, 0.9f, 0.8f, DetectionType::plate}};
        }
        gateway.try_put(data);
        return;
    }

    if (input.resized_image.empty()) {
        // Nothing to search; it still leaves after the frame before it.
        if (tpu_worker_.joinable()) tpu_worker_.join();
        gateway.try_put(DetectorData{position_, {}, input.tick});
        return;
    }
    // Converted before the join, so this work can overlap with the previous frame's inference.
    auto tensors = img_to_tf_dict(input.resized_image, DETECTOR_INPUT_NAME);
    // Assigning to a joinable std::thread would end the program, so the old worker must be
    // finished here.
    if (tpu_worker_.joinable()) tpu_worker_.join();
    // Tells the flow graph that work is pending outside it, so waiting for the graph does not
    // return early. This must precede the thread start, because the worker makes the matching
    // release_wait call; if the thread cannot start, the handler below makes it.
    gateway.reserve_wait();
    try {
        // The tick is copied and the tensors are moved in, since input may be gone once this call
        // returns. The gateway is held by reference and must outlive the worker.
        tpu_worker_ = std::thread([this, tensors = std::move(tensors), tick = input.tick, &gateway]() mutable {
            run_inference_(std::move(tensors), tick, gateway);
        });
    } catch (...) {
        gateway.release_wait();
        throw;
    }
}

void Detector::run_inference_(nuvex::tensor_dict_t input, const TickerData& tick,
                              receiver_gateway<DetectorData>& gateway) {
    DetectorData data{position_, {}, tick};
    try {
        // A std::exception leaves data.detections empty and the frame is still sent below. Letting
        // it escape from the thread function would end the program.
        data.detections = cross_class_nms_(infer(input));
    } catch (const std::exception& e) {
        logger_.error("Detection on `{}` failed for tick `{}`, the frame goes on without detections: {}",
                      side_of(position_), tick.itick, e.what());
    }
    try {
        gateway.try_put(data);
    } catch (const std::exception& e) {
        logger_.error("Detections on `{}` of tick `{}` could not be handed on: {}", side_of(position_), tick.itick,
                      e.what());
    }
    // Comes last, after the result was put or its failure logged, so that the graph cannot count
    // as finished while a result is still on its way.
    gateway.release_wait();
}

std::size_t Detector::detection_count_(float count, std::size_t slots) const {
    // Rounded (halves away from zero) before any comparison: -0.5 rounds to
    // -1, which is no count, and must never reach the unsigned conversion.
    const double rounded = std::round(static_cast<double>(count));
    if (!std::isfinite(rounded) || rounded < 0.0) {
        logger_.warning("Detection count `{}` on `{}` is not a count; no detection is used.", count, side_of(position_));
        return 0;
    }
    // The count is capped so that infer never reads past the arrays: 12 reported with 10 slots
    // gives 10, while 2.5 is rounded to 3.
    if (rounded > static_cast<double>(slots)) {
        logger_.warning("Detection count `{}` on `{}` exceeds the `{}` output slots; capped.", count,
                        side_of(position_), slots);
        return slots;
    }
    return static_cast<std::size_t>(rounded);
}

bool Detector::usable_(float class_value, float score, std::span<const float> bbox) const {
    constexpr auto classes = static_cast<float>(static_cast<int>(DetectionType::num_classes));
    // infer later casts this value to DetectionType, so NaN, negative values and anything from
    // num_classes upwards must be stopped here.
    if (!std::isfinite(class_value) || class_value < 0.f || class_value >= classes) {
        logger_.warning("Detection of class `{}` on `{}` dropped: not a detector class.", class_value, side_of(position_));
        return false;
    }
    if (!std::isfinite(score)) {
        logger_.warning("Detection with score `{}` on `{}` dropped.", score, side_of(position_));
        return false;
    }
    // Values slightly outside 0 .. 1 pass, as for an object cut by the image edge. The limit keeps
    // the later scaling to pixels within modest numbers.
    const bool box_ok =
        std::all_of(bbox.begin(), bbox.end(), [](float v) { return std::isfinite(v) && std::abs(v) <= MAX_BOX_VALUE; });
    if (!box_ok) {
        logger_.warning("Detection with box `[{}]` on `{}` dropped.", fmt::join(bbox, ", "), side_of(position_));
        return false;
    }
    return true;
}

std::vector<RawDetection> Detector::infer(const nuvex::tensor_dict_t& input) const {
    ENSURE(infer_fn_);
    const auto outputs = (*infer_fn_)(input);
    const auto boxes = model_output_floats(outputs, BOXES_NAME, "Detector");
    const auto classes = model_output_floats(outputs, CLASSES_NAME, "Detector");
    const auto scores = model_output_floats(outputs, SCORES_NAME, "Detector");
    const auto number_of_detections = model_output_floats(outputs, COUNT_NAME, "Detector");
    ENSURE(number_of_detections.size() == 1);

    // The shortest output decides: 40 box values, 10 classes and 9 scores leave 9 slots. Each
    // detection takes four box values.
    const auto slots = std::min({boxes.size() / 4, classes.size(), scores.size()});
    const auto n = detection_count_(number_of_detections[0], slots);
    const int cut_height = output_size_.height - y_offset_;

    std::vector<RawDetection> detections;
    for (std::size_t i = 0; i < n; ++i) {
        const float class_value = classes[i];
        const float score = scores[i];
        const std::span<const float> values(boxes.data() + 4 * i, 4);
        if (!usable_(class_value, score, values)) continue;
        // Plates are kept whatever their score.
        if (!(class_value < 0.5f || score > min_confidence_)) continue;
        // The model's vertical fractions refer to the image below y_offset_, so they are scaled by
        // the cut height and then shifted down. With a height of 1080 and an offset of 200, a top
        // of 0.5 becomes 0.5 × 880 + 200 = 640.
        const box normalised(values, output_size_.width, cut_height);
        const box bbox(normalised.top() + y_offset_, normalised.left(), normalised.bottom() + y_offset_,
                       normalised.right());
        if (bbox.volume() == 0) continue;
        detections.push_back(RawDetection{bbox, score, score, static_cast<DetectionType>(static_cast<int>(class_value))});
    }
    return detections;
}

std::vector<RawDetection> Detector::cross_class_nms_(std::vector<RawDetection> detections) const {
    // The sort needs comparable values; usable_ has already dropped NaN scores. Being stable, it
    // keeps the model's order among equal confidences, so the earlier one wins.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const RawDetection& a, const RawDetection& b) { return a.confidence > b.confidence; });
    std::vector<RawDetection> kept;
    std::vector<bool> suppressed(detections.size(), false);
    for (std::size_t i = 0; i < detections.size(); ++i) {
        if (suppressed[i]) continue;
        kept.push_back(detections[i]);
        for (std::size_t j = i + 1; j < detections.size(); ++j) {
            // Classes are not compared, so a truck box can remove a car box on the same spot. A
            // 100 x 20 plate inside a 400 x 300 car overlaps by just 2000 / 120000, about 0.017,
            // and survives any threshold above that. A suppressed box is skipped by the outer loop
            // and removes no others.
            if (!suppressed[j] && detections[i].bbox.iou(detections[j].bbox) > nms_iou_threshold_) suppressed[j] = true;
        }
    }
    return kept;
}

}  // namespace car
