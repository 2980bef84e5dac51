/*
 * Rates the image quality of one camera's frames and prepares an enhanced version of each frame.
 * The call operator runs quality_step under the mutex, which now and then sends a crop to a model
 * and folds the answer into rolling means and a brightness score. The frame then goes on
 * unchanged, with the current quality in its metadata and a deferred future that runs beautify on
 * demand. Settings per camera mode are read in the constructor, and check_frames lets the caller
 * verify the model's crop against real frame sizes.
 */
#include "car/camera_enhancer.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "cv_utils.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace {

// Both names must match the tensors of the loaded model; the output is looked up with at(), which
// throws on a missing name.
const std::string MODEL_INPUT = "serving_default_input_1:0";
const std::string MODEL_OUTPUT = "StatefulPartitionedCall:0";

cv::Mat gamma_table(double gamma) {
    cv::Mat table(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) {
        // With gamma 0.5 the entry for 64 is sqrt(64 / 255) * 255 = 127.75, rounded to 128. The
        // clamp also catches the infinity that a negative gamma gives for 0.
        const double value = std::round(std::pow(i / 255.0, gamma) * 255.0);
        table.at<std::uint8_t>(0, i) = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    }
    return table;
}

CameraEnhancer::ModeConfig read_mode(const YAML::Node& node) {
    CameraEnhancer::ModeConfig mode;
    if (node["unsharp_masking"]) {
        const YAML::Node& um = node["unsharp_masking"];
        mode.unsharp_masking = CameraEnhancer::UnsharpMaskingConfig{um["sigma"].as<int>(), um["strength"].as<double>()};
        const auto& unsharp_masking = mode.unsharp_masking;
        // Above 1 the weight of the blurred image, 1 - strength, is negative, which is what
        // sharpens. With strength 1.5 a pixel of 120 in surroundings blurred to 100 becomes 180 -
        // 50 = 130.
        ENSURE(unsharp_masking->strength > 1.);
    }
    mode.contrast = node["contrast"].as<double>();
    mode.color_balance = node["color_balance"].as<bool>();
    mode.postprocess_gamma = node["postprocess_gamma"].as<double>();
    mode.sharpness_scale = node["sharpness_scale"].as<double>();
    // beautify tests the same condition, so the table is present whenever it is used.
    if (mode.postprocess_gamma != 1.0) mode.gamma_correction = gamma_table(mode.postprocess_gamma);
    return mode;
}

std::size_t window_size(const YAML::Node& config) {
    // Each mean keeps its samples: a window is a buffer of this many.
    constexpr int MAX_ROLLING_WINDOW = 100'000;
    return static_cast<std::size_t>(
        int_setting_in_range("CameraEnhancer", config, "rolling_window_size", 1, MAX_ROLLING_WINDOW));
}

// The cv::Size returned is an offset: width is x and height is y. For a 1920x1080 camera the left
// corner is (0, 540) and the right (960, 540). With a model 224 wide the centre one is (736, 200),
// and as the crop is twice the model width it spans 736 to 1184, around the middle.
cv::Size crop_corner_for(RoofPosition position, int width, int height, const cv::Size& model_size) {
    switch (position) {
        case RoofPosition::FRONT_LEFT:
            return {0, height / 2};
        case RoofPosition::FRONT_CENTER:
            return {width / 2 - model_size.width, 200};
        case RoofPosition::FRONT_RIGHT:
            return {width / 2, height / 2};
        default:
            return {0, 0};
    }
}

// Grey-world gains applied to every pixel, rows in parallel.
void color_balance(cv::Mat& img, const cv::Scalar& means) {
    // Channels are in BGR order. Means of 80, 100 and 120 give a grey of 100 and gains of 1.25,
    // 1.0 and 0.97 * 100 / 120 = 0.81. The floor on the red mean stops a frame with little red
    // from being pushed towards it: for 80, 100 and 40 the red gain is 0.89 instead of 1.78.
    const double grey = (means[0] + means[1] + means[2]) / 3.0;
    const double gains[3] = {grey / means[0], grey / means[1],
                             0.97 * grey / std::max(means[2], std::min(means[0], means[1]))};
    // Each task writes its own rows, so no lock is needed.
    tbb::parallel_for(tbb::blocked_range<int>(0, img.rows), [&](const tbb::blocked_range<int>& rows) {
        for (int r = rows.begin(); r != rows.end(); ++r) {
            auto* px = img.ptr<cv::Vec3b>(r);
            for (int c = 0; c < img.cols; ++c) {
                for (int ch = 0; ch < 3; ++ch) px[c][ch] = cv::saturate_cast<std::uint8_t>(px[c][ch] * gains[ch]);
            }
        }
    });
}

}  // namespace

void to_json(nlohmann::json& j, const ImageMetadata& meta) {
    j = nlohmann::json{{"camera_mode", meta.camera_mode}, {"position", meta.position}, {"quality", meta.quality}};
}

CameraEnhancer::CameraEnhancer(const YAML::Node& config, const std::filesystem::path& resource_dir,
                               const TpuRegistry& tpu_registry, RoofPosition position)
    : logger_("CameraEnhancer"),
      model_size_(px_setting("CameraEnhancer", config, "model_width", 1), px_setting("CameraEnhancer", config, "model_height", 1)),
      period_(ms_setting("CameraEnhancer", config, "stats_period_ms", 0)),
      min_brightness_score_(unit_setting("CameraEnhancer", config, "min_brightness_score")),
      min_image_distance_(setting_in_range<float>("CameraEnhancer", config, "min_image_distance", 0.f, 1.f)),
      ok_conf_(window_size(config)),
      blur_conf_(window_size(config)),
      dark_conf_(window_size(config)),
      ircut_conf_(window_size(config)) {
    // Starting samples of a good image. They count like measured ones: with a window of two or
    // more, a first measured value of 0.4 gives an ok mean of 0.7.
    ok_conf_(1.0);
    blur_conf_(0.0);
    dark_conf_(0.0);
    ircut_conf_(0.0);

    const auto interval = config["brightness_interval"].as<std::vector<double>>();
    if (interval.size() != 2)
        throw ConfigValueError(fmt::format(
            "[CameraEnhancer] The key `brightness_interval` needs two bounds (got {} values).", interval.size()));
    const double low = check_setting_in_range("CameraEnhancer", "brightness_interval", interval[0], 0.0, 1.0);
    const double high = check_setting_in_range("CameraEnhancer", "brightness_interval", interval[1], 0.0, 1.0);
    // The brightness score maps [low, high] onto [min_brightness_score, 1].
    if (!(high != low)) {
        throw ConfigValueError(fmt::format(
            "[CameraEnhancer] The key `brightness_interval` needs two different bounds (got [{}, {}]).", low, high));
    }
    // For the interval [0.2, 0.6] and a minimum score of 0.5 the slope is 0.5 / 0.4 = 1.25 and the
    // offset 0.25, so 0.2 scores 0.5 and 0.6 scores 1. Bounds given in falling order are accepted
    // and make darker images score higher.
    brightness_fn_a_ = (1.0 - min_brightness_score_) / (high - low);
    brightness_fn_b_ = 1.0 - brightness_fn_a_ * high;

    for (const auto& entry : config["modes"]) {
        const auto mode = enum_setting("CameraEnhancer", "modes", entry.first.as<std::string>(), CameraMode_str_bimap);
        mode_config_[mode] = read_mode(entry.second);
    }
    // Every frame is enhanced by the settings of its camera mode.
    check_every_value("CameraEnhancer", "modes", mode_config_, CameraMode_str_bimap);

    const auto model_path = (resource_dir / config["model_path"].as<std::string>()).string();
    infer_fn_ = with_setting("CameraEnhancer", "model_path",
                             [&] { return tpu_registry.get_infer_fn(model_path, InferenceType::IMAGE_QUALITY); });

    // Uses the configured camera size, not that of a real frame; check_frames compares the two.
    model_crop_ = crop_corner_for(position, px_setting("CameraEnhancer", config, "camera_width", 1), px_setting("CameraEnhancer", config, "camera_height", 1),
                                  model_size_);
}

// The temporary lock lives until the delegated constructor has finished, so the other enhancer's
// state is copied as one consistent whole. The mutex itself is not copied.
CameraEnhancer::CameraEnhancer(const CameraEnhancer& other)
    : CameraEnhancer(other, std::unique_lock<std::mutex>(other.mutex_)) {}

// The lock parameter only keeps the other mutex held. last_img_ is cloned because copying a
// cv::Mat would share its pixels.
CameraEnhancer::CameraEnhancer(const CameraEnhancer& other, std::unique_lock<std::mutex> /*lock*/)
    : on_quality(other.on_quality),
      logger_(other.logger_),
      infer_fn_(other.infer_fn_),
      model_size_(other.model_size_),
      model_crop_(other.model_crop_),
      period_(other.period_),
      brightness_fn_a_(other.brightness_fn_a_),
      brightness_fn_b_(other.brightness_fn_b_),
      min_brightness_score_(other.min_brightness_score_),
      min_image_distance_(other.min_image_distance_),
      last_run_(other.last_run_),
      current_quality_(other.current_quality_),
      last_img_(other.last_img_.clone()),
      ok_conf_(other.ok_conf_),
      blur_conf_(other.blur_conf_),
      dark_conf_(other.dark_conf_),
      ircut_conf_(other.ircut_conf_),
      mode_config_(other.mode_config_) {}

CameraEnhancer::~CameraEnhancer() = default;

double CameraEnhancer::RollingMean::mean() const {
    // Summed afresh on each call, so no rounding error builds up over time.
    double sum = 0.0;
    for (const double sample : samples_) sum += sample;
    return samples_.empty() ? 0.0 : sum / static_cast<double>(samples_.size());
}

double CameraEnhancer::current_quality() const {
    const std::lock_guard lock(mutex_);
    return current_quality_;
}

float CameraEnhancer::image_distance(const cv::Mat& img1, const cv::Mat& img2) {
    ENSURE(img1.rows == img2.rows);
    ENSURE(img1.cols == img2.cols);
    ENSURE(img1.type() == img2.type());
    // Image and template of equal size leave a single position to compare, hence the 1x1 result;
    // identical images give 0.
    const cv::Mat match = cv_matchTemplate(img1, img2, cv::TM_SQDIFF_NORMED);
    ENSURE(match.cols == 1 && match.rows == 1);
    return match.at<float>(0, 0);
}

void CameraEnhancer::check_frames(const FrameSize& frames) const {
    // Without a model (mock inference) quality_step cuts nothing.
    if (!frames.known() || !infer_fn_) return;
    // The rectangle that quality_step cuts from every frame.
    const cv::Rect crop(model_crop_.width, model_crop_.height, 2 * model_size_.width, 2 * model_size_.height);
    // The intersection equals the crop only if the crop lies fully inside. At (960, 540) in a
    // 1920x1080 frame a model of 224x224 ends at (1408, 988) and fits, while one of 300x300 would
    // end at row 1140 and is refused.
    if ((crop & cv::Rect(0, 0, frames.width, frames.height)) == crop) return;
    throw ConfigValueError(fmt::format(
        "[CameraEnhancer] The quality crop of twice the keys `model_width` and `model_height` ({}x{}), at {},{} by "
        "the keys `camera_width` and `camera_height`, must lie inside {}.",
        crop.width, crop.height, crop.x, crop.y, frames.text()));
}

// Must be called with mutex_ held, since it changes the means, the last image and the quality.
void CameraEnhancer::quality_step(const cv::Mat& image, CameraMode mode, std::chrono::steady_clock::time_point now) {
    if (!(now > last_run_ + period_) || !infer_fn_) return;
    // Set before the work, so a step that fails or finds an unchanged image also waits a full
    // period before the next try.
    last_run_ = now;

    const cv::Rect crop_rect(model_crop_.width, model_crop_.height, 2 * model_size_.width, 2 * model_size_.height);
    // The crop is twice the model size on each side, so area interpolation averages blocks of 2x2
    // pixels.
    const cv::Mat crop = cv_resize(cv_crop(image, crop_rect), model_size_, cv::INTER_AREA);
    // The comparison is with the last image given to the model, not with the previous crop, so
    // slow changes add up until they pass the threshold. The first crop goes through because there
    // is nothing to compare it with.
    if (!last_img_.empty() && !(image_distance(last_img_, crop) > min_image_distance_)) return;
    // The resize may hand back a view of the frame; keep pixels of our own.
    last_img_ = crop.clone();

    const auto outputs = (*infer_fn_)(img_to_tf_dict(last_img_, MODEL_INPUT));
    const auto model_output = outputs.at(MODEL_OUTPUT).extract<float>();
    ENSURE(model_output.size() == 3);
    const double blur = model_output[0];
    // Darkness counts at night alone and the third output by day alone. In other modes a zero is
    // still added, so older values fade from the means.
    const double dark = mode == CameraMode::NIGHT ? model_output[1] : 0.0;
    const double ircut = mode == CameraMode::DAY ? model_output[2] : 0.0;
    blur_conf_(blur);
    dark_conf_(dark);
    ircut_conf_(ircut);
    // The worst defect decides: blur 0.2 and dark 0.5 give 0.5.
    ok_conf_(1.0 - std::max({blur, dark, ircut}));

    const double brightness = cv_image_brightness(image, true);
    const double brightness_score =
        std::clamp(brightness_fn_b_ + brightness_fn_a_ * brightness, min_brightness_score_, 1.0);

    // An ok mean of 0.9 with a brightness score of 0.5 gives a quality of 0.45.
    current_quality_ = ok_conf_.mean() * brightness_score;
    // Runs with mutex_ held, so the callback must not call current_quality() or copy this
    // enhancer, which would deadlock.
    on_quality(current_quality_, blur_conf_.mean(), dark_conf_.mean(), ircut_conf_.mean());
}

CameraEnhancerData CameraEnhancer::operator()(const std::tuple<CameraData, SwitchesData>& in) {
    const auto& [camera, switches] = in;
    double quality = 1.0;
    {
        const std::lock_guard lock(mutex_);
        // A failed quality step (an inference past its time limit, a model
        // output of the wrong form) costs only this step: the frame goes on
        // with the quality of the last good step, since every consumer of the
        // tick waits for it.
        try {
            quality_step(camera.image, switches.camera_mode, camera.tick.steady_time);
        } catch (const std::exception& e) {
            logger_.error("Image-quality step failed, the last quality is kept: {}", std::string(e.what()));
        }
        quality = current_quality_;
    }

    CameraEnhancerData out;
    out.image = camera.image;
    out.tick = camera.tick;
    out.meta = ImageMetadata{switches.camera_mode, camera.position, quality};
    // Copies the image header; the pixels stay shared with out.image, so neither side may write to
    // them.
    auto shared_image = std::make_shared<const cv::Mat>(camera.image);
    // Deferred work runs in the thread that first asks for the result, and not at all if nobody
    // does. The settings are captured by value, so the future does not depend on this enhancer's
    // lifetime.
    out.beautified_image = std::async(std::launch::deferred,
                                      [config = mode_config_.at(switches.camera_mode), shared_image] {
                                          return beautify(config, *shared_image);
                                      })
                               .share();
    return out;
}

cv::Mat CameraEnhancer::beautify(const ModeConfig& config, const cv::Mat& img) {
    std::optional<cv::Scalar> means;
    // Computed at most once, and from the input image, so the contrast step below also uses the
    // means from before sharpening and colour balance.
    const auto channel_means = [&]() -> const cv::Scalar& {
        if (!means) means = cv_mean(img);
        return *means;
    };

    // color_balance writes in place, and the input's pixels are shared with other consumers.
    cv::Mat result = img.clone();
    if (config.unsharp_masking) {
        const cv::Mat blurred = cv_gaussian_blur(img, cv::Size(0, 0), config.unsharp_masking->sigma);
        result = cv_add_weighted(result, config.unsharp_masking->strength, blurred,
                                 1.0 - config.unsharp_masking->strength, 0.0);
    }
    if (config.color_balance) color_balance(result, channel_means());
    if (config.postprocess_gamma != 1.0) result = cv_LUT(result, config.gamma_correction);
    if (config.contrast != 1.0) {
        const auto& m = channel_means();
        const double grey = (m[0] + m[1] + m[2]) / 3.0;
        // The offset keeps the mean grey fixed: with contrast 1.2 and grey 100 the offset is -20,
        // so 100 stays 100 and 150 becomes 160.
        result = cv_convert(result, -1, config.contrast, (1.0 - config.contrast) * grey);
    }
    return result;
}

}  // namespace car
