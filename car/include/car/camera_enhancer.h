#pragma once
// Image-quality estimate and deferred enhancement of one area camera's frames.
//
// Every area-camera frame passes the enhancer of its camera. At most once per
// stats period, and only when a fixed crop of the frame has changed enough
// since the last scored crop, the image-quality model runs on the crop; the
// enhancer keeps rolling means of its three confidences (blur, dark, ircut)
// and of an ok score and combines the mean ok score with the frame's
// brightness into one quality number in [0, 1], handed to `on_quality`.
// Without an inference function (mock accelerators) the model never runs and
// every frame carries quality 1. Each output frame also carries its enhanced
// image (unsharp masking, colour balance, gamma, contrast, as configured for
// the tick's camera mode), computed on the first get() and shared by every
// copy of the record.
//
// The enhancer is the body of a graph function node that takes the frames
// one at a time in tick order (the quality depends on the frames before);
// the node holds its own copy, and each copy has its own state and mutex.
// The quality step and `on_quality` run under that mutex on a graph worker
// thread; the enhanced image is computed on the first thread that asks.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <boost/circular_buffer.hpp>
#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>

#include "car/camera_base.h"
#include "car/frame_size.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "car/tpu_registry.h"
#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// What a consumer needs to know of a frame besides its pixels.
struct ImageMetadata {
    CameraMode camera_mode = CameraMode::DAY;
    RoofPosition position = RoofPosition::FRONT_LEFT;
    // The camera's quality estimate when the frame passed, 0 to 1.
    double quality = 1.0;
};

// {"camera_mode": "day"|"night", "position": "FL"|..., "quality": number}.
void to_json(nlohmann::json& j, const ImageMetadata& meta);

// One area-camera frame as the rest of the system sees it. A value: copies
// share the pixels and the one deferred enhanced image.
struct CameraEnhancerData {
    // 8-bit BGR, shared with the camera's record; never modified.
    cv::Mat image;
    TickerData tick;
    // The enhanced image, computed on the first get() of any copy.
    std::shared_future<cv::Mat> beautified_image;
    ImageMetadata meta;
};

class CameraEnhancer {
public:
    struct UnsharpMaskingConfig {
        int sigma = 0;
        double strength = 0.0;  // weight of the incoming image, above 1
    };

    struct ModeConfig {
        double contrast = 1.0;
        bool color_balance = false;
        double postprocess_gamma = 1.0;
        // 1 × 256 8-bit lookup table of the gamma; empty when the gamma is 1.
        cv::Mat gamma_correction;
        std::optional<UnsharpMaskingConfig> unsharp_masking;
        double sharpness_scale = 1.0;
    };

    using QualityFn = std::function<void(double camera_quality, double blur_conf, double dark_conf, double ircut_conf)>;

    // config: the "camera_enhancer" section. Takes the image-quality model's
    // inference function from the registry (none in mock mode). Throws the
    // YAML library's exception for a missing or mistyped key,
    // std::out_of_range for a "modes" key that is not a camera mode's text,
    // and ensure_error for an unsharp-masking strength of 1 or less.
    CameraEnhancer(const YAML::Node& config, const std::filesystem::path& resource_dir,
                   const TpuRegistry& tpu_registry, RoofPosition position);
    // A copy takes the whole state (callback included) and has its own mutex.
    CameraEnhancer(const CameraEnhancer& other);
    CameraEnhancer& operator=(const CameraEnhancer&) = delete;
    ~CameraEnhancer();

    // Node body: one frame with its tick's camera mode. Throws for an
    // inference failure, a model output of other than three values, a crop
    // outside the image and a camera mode without settings.
    CameraEnhancerData operator()(const std::tuple<CameraData, SwitchesData>& in);

    // Normalised squared-difference distance of two images of equal size and
    // type (0 for identical images); ensure_error otherwise.
    static float image_distance(const cv::Mat& img1, const cv::Mat& img2);

    // The enhanced image of img under the settings of one camera mode.
    static cv::Mat beautify(const ModeConfig& config, const cv::Mat& img);

    // Called after each model run, under the enhancer's mutex, on a graph
    // worker thread. Set before the graph is built; does nothing by default.
    QualityFn on_quality = [](double, double, double, double) {};

    // Top-left corner of the quality crop (the crop is twice the model size).
    cv::Point crop_corner() const { return {model_crop_.width, model_crop_.height}; }
    // Refuses a quality crop (twice "model_width" × "model_height", at the
    // corner that "camera_width" and "camera_height" place) that does not lie
    // inside this camera's `frames`: ConfigValueError "[CameraEnhancer] The
    // quality crop ... must lie inside ...". Without a model (mock inference)
    // no crop is cut and nothing is refused.
    void check_frames(const FrameSize& frames) const;
    double current_quality() const;

private:
    // Mean of the last window-size samples; a plain value, copied with the enhancer.
    class RollingMean {
    public:
        explicit RollingMean(std::size_t window_size) : samples_(window_size) {}
        void operator()(double sample) { samples_.push_back(sample); }
        double mean() const;

    private:
        boost::circular_buffer<double> samples_;
    };

    // Copies other while the caller holds other's mutex through lock.
    CameraEnhancer(const CameraEnhancer& other, std::unique_lock<std::mutex> lock);

    void quality_step(const cv::Mat& image, CameraMode mode,
                      std::chrono::steady_clock::time_point now);

    Logger logger_;
    infer_fn_t infer_fn_;
    cv::Size model_size_;
    cv::Size model_crop_;
    std::chrono::milliseconds period_{};
    double brightness_fn_a_ = 0.0;
    double brightness_fn_b_ = 0.0;
    double min_brightness_score_ = 0.0;
    float min_image_distance_ = 0.0F;
    std::chrono::steady_clock::time_point last_run_{};
    double current_quality_ = 1.0;
    cv::Mat last_img_;
    RollingMean ok_conf_;
    RollingMean blur_conf_;
    RollingMean dark_conf_;
    RollingMean ircut_conf_;
    std::unordered_map<CameraMode, ModeConfig> mode_config_;
    mutable std::mutex mutex_;
};

}  // namespace car
