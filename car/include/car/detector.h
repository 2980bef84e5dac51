#pragma once
// Vehicle and plate detector of one front side camera.
//
// The detector runs the detection model of its side's accelerator on each
// pre-processed frame, turns the model's normalised boxes back into frame
// pixels, keeps plates whatever their score and every other class above
// "min_confidence", and suppresses overlapping detections across all classes
// together. Its record, DetectorData, feeds plate straightening, the tracker
// of its side and the truck-image collector.
//
// The detector is the body of an asynchronous graph node of concurrency 1.
// The call returns once the frame's inference has started on a thread of the
// detector's own; that thread delivers the frame's DetectorData through the
// node's gateway. At most one inference is in flight: a call waits for the
// previous one to deliver first, so records leave in input order and none is
// skipped. A model output that cannot be used, or an inference that fails or
// runs past its limit, is logged and yields a record without detections for
// that frame; the graph goes on. Without an inference function (mock
// accelerators) the call delivers a fixed pattern at once. Destruction waits
// for the inference in flight.
//
// Model outputs are checked before use: a detection count above the number of
// output slots is capped (warning), and a detection whose class is not finite
// or not one of the detector's classes, whose score is not finite, or whose
// box holds a value that is not finite or beyond ±2 is dropped (warning).

#include <filesystem>
#include <span>
#include <thread>
#include <vector>

#include <opencv2/core/types.hpp>

#include "car/detector_preprocessor.h"
#include "car/frame_size.h"
#include "car/receiver_gateway.h"
#include "car/ticker_base.h"
#include "car/tpu_registry.h"
#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// The detections of one front side frame.
struct DetectorData {
    RoofPosition position = RoofPosition::FRONT_LEFT;
    // Boxes in frame pixels, highest confidence first.
    std::vector<RawDetection> detections;
    TickerData tick;
};

class Detector {
public:
    // config: the "detector" section ("camera_width", "camera_height",
    // "y_offset", "nms_iou_threshold", "min_confidence", "model_path"). Asks
    // the registry for DETECTOR_LEFT on FRONT_LEFT, DETECTOR_RIGHT elsewhere,
    // with resource_dir joined with "model_path". Throws the YAML library's
    // exception for a missing or mistyped key, std::invalid_argument naming
    // the key for a camera size below 1 or a "y_offset" outside
    // 0 .. "camera_height" - 1, and the registry's error when the model
    // cannot be loaded.
    Detector(const YAML::Node& config, const std::filesystem::path& resource_dir, RoofPosition position,
             const TpuRegistry& tpu_registry);
    // Joins the inference in flight.
    ~Detector();
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    // Node body: delivers exactly one DetectorData for the frame through the
    // gateway, in input order. With a model it reserves the gateway before
    // the inference thread starts and releases it after the record is put; a
    // frame without an image gets no detections.
    void operator()(const DetectorPreprocessorData& input, receiver_gateway<DetectorData>& gateway);

    // One inference and its decoding, before suppression: the kept
    // detections in the model's order. Throws the inference function's
    // errors, std::runtime_error for a missing output tensor and ensure_error
    // when the count output holds other than one value. Needs a model.
    std::vector<RawDetection> infer(const nuvex::tensor_dict_t& input) const;

    // Refuses a "camera_width" or "camera_height" other than the size of the
    // side camera's `frames`: the model's boxes are fractions of the cut
    // that the preprocessor takes from each frame at the frame's own size, so
    // only that size puts them back where the vehicle is. ConfigValueError
    // "[Detector] The key `camera_width` must be <width> (...), got
    // <value>." (the same for "camera_height"). Without a model (mock
    // inference) no box is placed and nothing is refused.
    void check_frames(const FrameSize& frames) const;

    RoofPosition position() const { return position_; }

private:
    // Detections by confidence, highest first, without those whose overlap
    // (IoU) with a more confident kept one exceeds "nms_iou_threshold".
    std::vector<RawDetection> cross_class_nms_(std::vector<RawDetection> detections) const;
    // Body of the inference thread.
    void run_inference_(nuvex::tensor_dict_t input, const TickerData& tick, receiver_gateway<DetectorData>& gateway);
    // The detection count to use out of the model's count output.
    std::size_t detection_count_(float count, std::size_t slots) const;
    // Whether a decoded class, score and box may be used.
    bool usable_(float class_value, float score, std::span<const float> bbox) const;

    Logger logger_;
    cv::Size output_size_;
    int y_offset_;
    double nms_iou_threshold_;
    float min_confidence_;
    RoofPosition position_;
    infer_fn_t infer_fn_;
    int mock_counter_ = 0;
    std::thread tpu_worker_;
};

}  // namespace car
