// Camera enhancer: quality scores from the image-quality model and the
// frame's brightness, the stats period and change test, and the deferred
// enhanced image.
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "car/camera_enhancer.h"
#include "car/config_value.h"
#include "car/tpu_registry.h"
#include "cv_utils.h"
#include "ensure.h"
#include "frames.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"

using namespace std::chrono_literals;

namespace car {
namespace {

using test::ScriptedNuvex;
using test::TempDir;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
const std::vector<std::string> kThree = {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"};

// Each call parses a fresh tree. Copies of a YAML::Node share their data, so a shared section
// would carry one test's edits into the next. With a minimum distance of 0.0, a crop that differs
// at all from the last scored one counts as changed.
YAML::Node enhancer_section() {
    return YAML::Load(R"(
model_width: 32
model_height: 24
stats_period_ms: 100
min_brightness_score: 0.5
min_image_distance: 0.0
rolling_window_size: 10
brightness_interval: [0.2, 0.6]
model_path: "quality.tflite"
camera_width: 640
camera_height: 480
modes:
  day: {contrast: 1.0, color_balance: false, postprocess_gamma: 1.0, sharpness_scale: 1.0}
  night: {contrast: 1.0, color_balance: false, postprocess_gamma: 1.0, sharpness_scale: 1.0}
)");
}

YAML::Node registry_section() { return YAML::Load("{inference_timeout_ms: 1000, max_units_used: 3}"); }

// One row of three confidences, in the order blur, dark, ircut. Another order would still have a
// valid shape but would swap the scores.
nuvex::tensor_dict_t quality_outputs(float blur, float dark, float ircut) {
    nuvex::tensor_dict_t outputs;
    outputs.emplace("StatefulPartitionedCall:0", nuvex::tensor(std::vector<float>{blur, dark, ircut}, {1, 3}));
    return outputs;
}

// The field order matches the arguments of on_quality, because make fills a Report by position.
struct Report {
    double quality, blur, dark, ircut;
};

// An enhancer on a scripted accelerator whose model answers the given confidences.
class EnhancerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary stream closes at the end of this statement, so the model file is complete
        // on disk before any enhancer is built from the directory.
        std::ofstream(dir / "quality.tflite") << "model";
        nuvex.set_outputs(quality_outputs(0.2F, 0.4F, 0.1F));
        // Built here and not in the member list, so that the scripted devices and their outputs
        // are in place first. A test may emplace it again with other limits, but must do so before
        // it calls make.
        registry.emplace(registry_section(), false, 0);
    }

    CameraEnhancer make(const YAML::Node& config, RoofPosition position = RoofPosition::FRONT_LEFT) {
        CameraEnhancer enhancer(config, dir.path(), *registry, position);
        // The callback captures the fixture and not the enhancer, so it stays valid when the
        // enhancer is returned by value or copied; every such object appends to the same reports.
        enhancer.on_quality = [this](double q, double b, double d, double i) { reports.push_back({q, b, d, i}); };
        return enhancer;
    }

    TempDir dir;
    // Declared before the registry, so it is constructed earlier and destroyed later than the
    // registry that works on its devices.
    ScriptedNuvex nuvex{kThree};
    std::optional<TpuRegistry> registry;
    std::vector<Report> reports;
};

// Camera and switches carry the same tick. Its number is 0 in every frame and the position is
// FRONT_LEFT, so successive frames differ only in time, image and mode. The Mat is passed on as a
// header that shares the caller's pixels.
std::tuple<CameraData, SwitchesData> frame(const cv::Mat& image, std::chrono::milliseconds at,
                                           CameraMode mode = CameraMode::DAY) {
    CameraData camera{RoofPosition::FRONT_LEFT, image, test::tick_at(0, at)};
    return {camera, SwitchesData{camera.tick, mode}};
}

cv::Mat grey(int level) { return cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(level)); }

// The seed fixes the pixels: equal seeds give identical images and different seeds give images
// that pass the change test. The upper bound 256 is exclusive, so values span 0 to 255.
cv::Mat noise(int seed) {
    cv::Mat img(kHeight, kWidth, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

TEST(CameraEnhancerMock, EveryFrameHasQualityOneAndNoReport) {
    TempDir dir;
    const TpuRegistry registry(registry_section(), true, 0);
    CameraEnhancer enhancer(enhancer_section(), dir.path(), registry, RoofPosition::FRONT_CENTER);
    int reports = 0;
    enhancer.on_quality = [&](double, double, double, double) { ++reports; };
    for (int i = 0; i < 5; ++i) {
        // A new image every 1000 ms clears both the 100 ms period and the change test, so neither
        // of them can be the reason that no report arrives.
        const auto out = enhancer(frame(noise(i), std::chrono::milliseconds(1000 * (i + 1))));
        EXPECT_EQ(out.meta.quality, 1.0);
        // The enhancer was built for FRONT_CENTER, so this shows that the position in the metadata
        // comes from the frame.
        EXPECT_EQ(out.meta.position, RoofPosition::FRONT_LEFT);
    }
    EXPECT_EQ(reports, 0);
}

// Confidences 0.2 / 0.4 / 0.1; the seeds 1 (ok) and 0 (others) are in each mean.
TEST_F(EnhancerTest, QualityIsMeanOkScoreTimesBrightnessScore) {
    struct Case {
        int grey_level;
        CameraMode mode;
        double brightness_score, ok_mean, dark_mean, ircut_mean;
    };
    const std::vector<Case> cases = {
        {25, CameraMode::DAY, 0.5, 0.9, 0.0, 0.05},     // below the interval: the lowest score
        {102, CameraMode::DAY, 0.75, 0.9, 0.0, 0.05},   // 0.4 in [0.2, 0.6]
        {230, CameraMode::DAY, 1.0, 0.9, 0.0, 0.05},    // above it: 1
        {102, CameraMode::NIGHT, 0.75, 0.8, 0.2, 0.0},  // dark counts at night, ircut does not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grey_level);
        reports.clear();
        // A new enhancer for each case keeps the means at one seed and one step; a reused one
        // would mix in the earlier cases and would also hold back this frame, since all cases use
        // the same time.
        auto enhancer = make(enhancer_section());
        const auto out = enhancer(frame(grey(c.grey_level), 1000ms, c.mode));
        ASSERT_EQ(reports.size(), 1U);
        EXPECT_NEAR(out.meta.quality, c.ok_mean * c.brightness_score, 1e-6);
        EXPECT_NEAR(reports[0].quality, out.meta.quality, 1e-12);
        // The seed 0 and the confidence 0.2 average to 0.1 in both modes, since blur counts by day
        // and at night.
        EXPECT_NEAR(reports[0].blur, 0.1, 1e-6);
        EXPECT_NEAR(reports[0].dark, c.dark_mean, 1e-6);
        EXPECT_NEAR(reports[0].ircut, c.ircut_mean, 1e-6);
        EXPECT_EQ(out.meta.camera_mode, c.mode);
    }
}

TEST_F(EnhancerTest, ModelSeesTheShrunkCropOfTheCamera) {
    auto enhancer = make(enhancer_section());
    (void)enhancer(frame(noise(1), 1000ms));
    const auto runs = nuvex.runs();
    ASSERT_EQ(runs.size(), 1U);
    const auto& input = runs[0].inputs.at("serving_default_input_1:0");
    // The order is batch, rows, columns, channels, so the 32 × 24 model size appears as 24 before
    // 32.
    EXPECT_EQ(input.shape(), (std::vector<std::int64_t>{1, 24, 32, 3}));
}

// The first frame is scored without any wait. After that the elapsed time must exceed 100 ms, so
// 1100 ms is still too early and 1101 ms is enough.
TEST_F(EnhancerTest, RunsOnlyStrictlyAfterThePeriod) {
    auto enhancer = make(enhancer_section());
    (void)enhancer(frame(noise(1), 1000ms));
    (void)enhancer(frame(noise(2), 1100ms));  // exactly one period later
    EXPECT_EQ(reports.size(), 1U);
    (void)enhancer(frame(noise(3), 1101ms));
    EXPECT_EQ(reports.size(), 2U);
}

TEST_F(EnhancerTest, UnchangedCropIsNotScoredButStillWaitsAPeriod) {
    auto enhancer = make(enhancer_section());
    const cv::Mat image = noise(1);
    (void)enhancer(frame(image, 1000ms));
    (void)enhancer(frame(image, 1200ms));  // distance 0 equals the minimum: not scored
    EXPECT_EQ(reports.size(), 1U);
    (void)enhancer(frame(noise(2), 1250ms));  // within a period of the unscored try
    // The unscored try at 1200 ms restarted the period, so this frame is only 50 ms into it. Its
    // image must not be remembered either: the same image at 1301 ms would then have distance 0
    // and go unscored.
    EXPECT_EQ(reports.size(), 1U);
    (void)enhancer(frame(noise(2), 1301ms));
    EXPECT_EQ(reports.size(), 2U);
}

// A failed quality step costs only that step: the frame goes on with the
// last good quality (every consumer of the tick waits for it), nothing is
// reported, and the next step after the period scores again.
TEST_F(EnhancerTest, ModelOutputOfOtherThanThreeValuesFailsOnlyThatStep) {
    nuvex::tensor_dict_t outputs;
    // The name and the type are those of a good answer; only the count is wrong, so the step can
    // fail on nothing else.
    outputs.emplace("StatefulPartitionedCall:0", nuvex::tensor(std::vector<float>{0.1F, 0.2F}, {1, 2}));
    nuvex.set_outputs(outputs);
    auto enhancer = make(enhancer_section());
    const auto out = enhancer(frame(noise(1), 1000ms));
    // No step has succeeded yet, so the last good quality is the starting value of 1.
    EXPECT_DOUBLE_EQ(out.meta.quality, 1.0);
    EXPECT_TRUE(reports.empty());
}

TEST_F(EnhancerTest, InferenceOverTheTimeLimitFailsOnlyThatStep) {
    // The limit of 50 ms is far below the delay of 300 ms, so the timeout does not hinge on
    // scheduling. The registry is replaced before make, because the enhancer is given the registry
    // at construction.
    registry.emplace(YAML::Load("{inference_timeout_ms: 50, max_units_used: 3}"), false, 0);
    nuvex.set_delay(300ms);
    auto enhancer = make(enhancer_section());
    const auto out = enhancer(frame(noise(1), 1000ms));
    EXPECT_DOUBLE_EQ(out.meta.quality, 1.0);
    EXPECT_TRUE(reports.empty());
    // Lets the overrunning inference end before the delay changes, so that the second frame meets
    // an idle accelerator and its success depends on the enhancer alone.
    nuvex.wait_idle();
    nuvex.set_delay(0ms);
    (void)enhancer(frame(noise(2), 2000ms));
    EXPECT_EQ(reports.size(), 1U);
}

TEST_F(EnhancerTest, CopyCarriesStateAndCallbackButGoesOnAlone) {
    auto enhancer = make(enhancer_section());
    (void)enhancer(frame(grey(25), 1000ms));
    CameraEnhancer copy(enhancer);
    EXPECT_DOUBLE_EQ(copy.current_quality(), enhancer.current_quality());
    (void)copy(frame(grey(230), 2000ms));
    EXPECT_EQ(reports.size(), 2U);  // the copy reports through the same callback
    // 0.9 × 0.5 from the dark frame, untouched by the copy's step. The copy took over the rolling
    // scores, so its ok mean is (1 + 0.8 + 0.8) / 3, about 0.87, times brightness score 1.
    EXPECT_NEAR(enhancer.current_quality(), 0.45, 1e-6);
    EXPECT_GT(copy.current_quality(), enhancer.current_quality());
}

// For 640 × 480, the front left crop starts at (0, 240), the front right at (320, 240) and the
// front center at (288, 200), which is 32 pixels left of the middle. The rear left crop starts at
// the top left corner.
TEST_F(EnhancerTest, CropCornerFollowsTheRoofPosition) {
    const std::vector<std::pair<RoofPosition, cv::Point>> cases = {
        {RoofPosition::FRONT_LEFT, {0, kHeight / 2}},
        {RoofPosition::FRONT_CENTER, {kWidth / 2 - 32, 200}},
        {RoofPosition::FRONT_RIGHT, {kWidth / 2, kHeight / 2}},
        {RoofPosition::REAR_LEFT, {0, 0}},
    };
    for (const auto& [position, corner] : cases) EXPECT_EQ(make(enhancer_section(), position).crop_corner(), corner);
}

TEST_F(EnhancerTest, ConfigurationErrors) {
    auto weak = enhancer_section();
    // Strength 1 is the boundary value: the check is strict, so it must be refused.
    weak["modes"]["day"]["unsharp_masking"] = YAML::Load("{sigma: 2, strength: 1.0}");
    try {
        make(weak);
        ADD_FAILURE() << "a strength of 1 was accepted";
    } catch (const ensure_error& e) {
        const std::string text = e.what();
        // Compares from the first backtick to the end, which leaves out whatever prefix comes
        // before the condition. Without a backtick substr throws, and the test fails as well.
        EXPECT_EQ(text.substr(text.find('`')), "`unsharp_masking->strength > 1.`") << text;
    }
    auto unknown = enhancer_section();
    // Cloned so that the new entry is valid in itself and does not alias `day`; only its name can
    // be the cause of the error.
    unknown["modes"]["dusk"] = YAML::Clone(unknown["modes"]["day"]);
    EXPECT_THROW(make(unknown), car::ConfigValueError);
    EXPECT_EQ(car::test::error_of([&] { make(unknown); }),
              "[CameraEnhancer] The key `modes` has the unknown value `dusk` (expected `day`, `night`).");
    auto missing = enhancer_section();
    missing.remove("stats_period_ms");
    EXPECT_THROW(make(missing), YAML::Exception);
}

// The brightness score is scaled across the interval, and equal bounds leave a width of 0 to
// divide by.
TEST_F(EnhancerTest, BrightnessIntervalWithEqualBoundsIsRefused) {
    auto empty = enhancer_section();
    empty["brightness_interval"] = YAML::Load("[0.4, 0.4]");
    EXPECT_THROW(make(empty), car::ConfigValueError);
    EXPECT_EQ(car::test::error_of([&] { make(empty); }),
              "[CameraEnhancer] The key `brightness_interval` needs two different bounds (got [0.4, 0.4]).");
}

TEST_F(EnhancerTest, AModeTableWithoutBothModesIsRefused) {
    // A frame of a mode without settings would otherwise fail on a graph thread.
    struct Case {
        std::string name;
        std::function<void(YAML::Node&)> change;
        std::string missing;
    };
    // An absent `modes` key must give the same message as an empty table, and all missing modes
    // are named in one error, day before night.
    const std::vector<Case> cases{
        {"no night", [](YAML::Node& c) { c["modes"].remove("night"); }, "`night`"},
        {"no day", [](YAML::Node& c) { c["modes"].remove("day"); }, "`day`"},
        {"empty", [](YAML::Node& c) { c["modes"] = YAML::Load("{}"); }, "`day`, `night`"},
        {"missing", [](YAML::Node& c) { c.remove("modes"); }, "`day`, `night`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = enhancer_section();
        c.change(config);
        EXPECT_EQ(car::test::error_of([&] { make(config); }),
                  "[CameraEnhancer] The key `modes` lacks " + c.missing + " (every one of `day`, `night` needs its entry).");
    }
}

TEST(ImageDistance, ZeroForIdenticalAndChecksShapes) {
    const cv::Mat a = noise(1)(cv::Rect(0, 0, 32, 24)).clone();
    const cv::Mat b = noise(2)(cv::Rect(0, 0, 32, 24)).clone();
    EXPECT_FLOAT_EQ(CameraEnhancer::image_distance(a, a), 0.0F);
    EXPECT_GT(CameraEnhancer::image_distance(a, b), 0.0F);
    // The pixels of these images are not set; only the width of 31 or the single channel can cause
    // the throw.
    EXPECT_THROW(CameraEnhancer::image_distance(a, cv::Mat(24, 31, CV_8UC3)), ensure_error);
    EXPECT_THROW(CameraEnhancer::image_distance(a, cv::Mat(24, 32, CV_8UC1)), ensure_error);
}

// ---- enhanced image ------------------------------------------------------

CameraEnhancer::ModeConfig identity() { return {}; }

TEST(EnhancedImage, IdentitySettingsGiveAnEqualSeparateImage) {
    TempDir dir;
    const TpuRegistry registry(registry_section(), true, 0);
    CameraEnhancer enhancer(enhancer_section(), dir.path(), registry, RoofPosition::FRONT_LEFT);
    const cv::Mat image = noise(3);
    const auto out = enhancer(frame(image, 1000ms));
    EXPECT_EQ(out.image.data, image.data);  // shared, never copied
    const cv::Mat& enhanced = out.beautified_image.get();
    EXPECT_EQ(cv::norm(enhanced, image, cv::NORM_INF), 0.0);
    // Even when no setting changes a pixel the result has its own buffer, so writing to it cannot
    // alter the camera image that is shared with others.
    EXPECT_NE(enhanced.data, image.data);
}

TEST(EnhancedImage, ComputedOnceForAllCopiesAndThreads) {
    TempDir dir;
    const TpuRegistry registry(registry_section(), true, 0);
    CameraEnhancer enhancer(enhancer_section(), dir.path(), registry, RoofPosition::FRONT_LEFT);
    const auto out = enhancer(frame(noise(4), 1000ms));
    const CameraEnhancerData copy = out;
    // Each thread writes only its own slot, and the slots are read after both joins, so no lock is
    // needed. Equal addresses show that both copies handed out one result.
    const unsigned char* seen[2] = {nullptr, nullptr};
    std::thread a([&] { seen[0] = out.beautified_image.get().data; });
    std::thread b([&] { seen[1] = copy.beautified_image.get().data; });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
}

TEST(EnhancedImage, ColourBalanceEvensTheChannelsAndDampsRed) {
    auto config = identity();
    config.color_balance = true;
    const cv::Mat image(4, 4, CV_8UC3, cv::Scalar(100, 160, 220));
    const cv::Mat out = CameraEnhancer::beautify(config, image);
    // The channels are in the order blue, green, red. Their mean is (100 + 160 + 220) / 3 = 160,
    // each channel is scaled to it, and red then drops to 155.2, stored as 155.
    EXPECT_EQ(out.at<cv::Vec3b>(1, 1), cv::Vec3b(160, 160, 155));  // red: 0.97 × 160
}

TEST(EnhancedImage, GammaAndContrastUseTheIncomingMeans) {
    auto gamma = identity();
    gamma.postprocess_gamma = 2.0;
    gamma.gamma_correction = cv::Mat(1, 256, CV_8UC1);
    // The inverted table tells the lookup apart from a computed power: 200 becomes 55 through the
    // table, while an exponent of 2 would give about 157.
    for (int i = 0; i < 256; ++i) gamma.gamma_correction.at<std::uint8_t>(0, i) = static_cast<std::uint8_t>(255 - i);
    const cv::Mat level(2, 2, CV_8UC3, cv::Scalar::all(200));
    EXPECT_EQ(CameraEnhancer::beautify(gamma, level).at<cv::Vec3b>(0, 0), cv::Vec3b::all(55));

    auto contrast = identity();
    contrast.contrast = 2.0;
    cv::Mat two(1, 2, CV_8UC3);
    two.at<cv::Vec3b>(0, 0) = cv::Vec3b::all(100);
    two.at<cv::Vec3b>(0, 1) = cv::Vec3b::all(200);
    // Contrast spreads pixels around the mean and keeps it: 100 becomes 50, 200 becomes 250, and
    // their mean is still 150.
    const cv::Mat out = CameraEnhancer::beautify(contrast, two);  // grey mean 150: 2x − 150
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b::all(50));
    EXPECT_EQ(out.at<cv::Vec3b>(0, 1), cv::Vec3b::all(250));
}

TEST_F(EnhancerTest, ConfiguredGammaTableAndUnsharpMaskingSharpen) {
    auto config = enhancer_section();
    // Only the exponent is configured here, so the enhancer has to build the lookup table from it.
    // Gamma is set for day and sharpening for night, so neither affects the other's check.
    config["modes"]["day"]["postprocess_gamma"] = 2.0;
    config["modes"]["night"]["unsharp_masking"] = YAML::Load("{sigma: 3, strength: 2.0}");
    auto enhancer = make(config);

    const auto day = enhancer(frame(grey(128), 1000ms, CameraMode::DAY));
    EXPECT_EQ(day.beautified_image.get().at<cv::Vec3b>(0, 0), cv::Vec3b::all(64));  // (128/255)² × 255

    cv::Mat soft(kHeight, kWidth, CV_8UC3, cv::Scalar::all(60));
    cv::rectangle(soft, cv::Rect(200, 150, 240, 180), cv::Scalar::all(190), cv::FILLED);
    // Softens the edges of the rectangle so that there is something to sharpen; size (0, 0) makes
    // OpenCV derive the kernel from the sigma of 4.
    cv::GaussianBlur(soft, soft, cv::Size(0, 0), 4);
    const auto night = enhancer(frame(soft, 2000ms, CameraMode::NIGHT));
    EXPECT_GT(cv_image_sharpness(night.beautified_image.get(), 1e4), 2 * cv_image_sharpness(soft, 1e4));
}

TEST(ImageMetadata, JsonFormHasSortedTextKeys) {
    // The default nlohmann object keeps its keys sorted, so the whole dump can be compared as one
    // string; 0.5 is exact in binary and prints without rounding digits.
    const nlohmann::json j = ImageMetadata{CameraMode::NIGHT, RoofPosition::FRONT_RIGHT, 0.5};
    EXPECT_EQ(j.dump(), R"({"camera_mode":"night","position":"FR","quality":0.5})");
}

}  // namespace
}  // namespace car
