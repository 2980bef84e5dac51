// Parking-sign module against the fixture road network and the scripted
// accelerator backend: the view cone and the model call it gates, the
// model's crop and the checks of its outputs, the scoring, the memory of
// recent sign posts with its emission, the rate limit and the settings that
// are refused.
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/parking_sign_module.h"
#include "car/tpu_registry.h"
#include "http/log_capture.h"
#include "signs_test_support.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"

namespace car::test::test_parking_sign_module {
namespace {

using namespace signs_support;

// A box as its four sides, for comparisons.
std::array<int, 4> corners(const box& b) { return {b.top(), b.left(), b.bottom(), b.right()}; }

const std::vector<std::string> kSignTpus = {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"};

YAML::Node sign_registry_section() {
    YAML::Node section;
    section["inference_timeout_ms"] = 5000;
    section["max_units_used"] = 3;
    return section;
}

using SignSlot = DetectionSlot;

// A PARKING sign in the middle of the crop's width: box (38, 280, 120, 360)
// of the frame, which looks straight along the heading.
const SignSlot kCentredParking{{0.2f, 0.4375f, 0.625f, 0.5625f}, 0.f, 0.9f};
// Its size factor: 82 × 80 × size_scale 10 / (640 × 480).
constexpr double kCentredSize = 82.0 * 80.0 * 10.0 / (640.0 * 480.0);

// Beside ss_a1, 36 m west of and 10 m south of sp_1 (azimuths 90, 270): the
// left cone, heading east, holds sp_1 and the right cone holds no post.
const GpsPosition kNearSp1{14.4205, 50.0800};
// Far from every sign post.
const GpsPosition kNowhere{14.4300, 50.0900};

class ParkingSignModuleTest : public ::testing::Test {
protected:
    ParkingSignModuleTest() : nuvex_(kSignTpus) {
        write_sign_offsets(dir_);
        std::ofstream(dir_ / "parking_sign.tflite") << "sign model";
        set_model_output(detection_outputs({kCentredParking}));
    }

    // Outputs of every run from now on.
    void set_model_output(nuvex::tensor_dict_t outputs) {
        std::lock_guard lock(outputs_->mutex);
        outputs_->value = std::move(outputs);
    }

    std::unique_ptr<ParkingSignModule> make_module(bool debug_video = false, bool mock = false,
                                                   std::optional<YAML::Node> section = std::nullopt) {
        if (!section) section = sign_module_section(dir_);
        nuvex_.set_responder((dir_ / "parking_sign.tflite").string(),
                             {"TFLite_Detection_PostProcess", "TFLite_Detection_PostProcess:1",
                              "TFLite_Detection_PostProcess:2", "TFLite_Detection_PostProcess:3"},
                             [outputs = outputs_](const nuvex::tensor_dict_t&) {
                                 std::lock_guard lock(outputs->mutex);
                                 return outputs->value;
                             });
        registry_.emplace(sign_registry_section(), mock, 0);
        return std::make_unique<ParkingSignModule>(*section, sign_database_section(), dir_.path(), *registry_,
                                                   debug_video);
    }

    // The tuple of one tick: both cameras' windows of quality `quality`,
    // the car at `position` heading east.
    static ParkingSignModule::InputType input(std::uint64_t itick, std::optional<GpsPosition> position,
                                              double quality = 1.0, CameraMode mode = CameraMode::DAY) {
        GpsData gps;
        gps.tick = sign_tick(itick);
        gps.position = position;
        gps.heading = radians_of(90.0);
        SwitchesData switches{sign_tick(itick), mode};
        FpsMonitorData fps{sign_tick(itick), 9.5};
        return {sign_window(itick, RoofPosition::FRONT_LEFT, quality),
                sign_window(itick, RoofPosition::FRONT_RIGHT, quality),
                gps,
                SegmentData{},
                DriveData{},
                switches,
                fps};
    }

    struct Outputs {
        std::mutex mutex;
        nuvex::tensor_dict_t value;
    };

    TempDir dir_;
    ScriptedNuvex nuvex_;
    std::shared_ptr<Outputs> outputs_ = std::make_shared<Outputs>();
    std::optional<TpuRegistry> registry_;
};

TEST_F(ParkingSignModuleTest, RunsTheModelOnlyWhenTheViewConeHoldsASignPost) {
    auto module = make_module();
    auto far = module->process(input(10, kNowhere));
    ASSERT_TRUE(far.detections);
    EXPECT_TRUE(std::get<1>(*far.detections).empty());
    EXPECT_TRUE(std::get<2>(*far.detections).empty());
    EXPECT_TRUE(nuvex_.runs().empty());
    EXPECT_EQ(module->pending_sign_posts(), 0U);

    // Near sp_1 only the left cone holds a post: one model run, on the left frame.
    auto near = module->process(input(20, kNearSp1));
    ASSERT_TRUE(near.detections);
    EXPECT_EQ(nuvex_.runs().size(), 1U);
    ASSERT_EQ(std::get<1>(*near.detections).size(), 1U);
    EXPECT_EQ(corners(std::get<1>(*near.detections)[0].bbox), corners(box(38, 280, 120, 360)));
    EXPECT_TRUE(std::get<2>(*near.detections).empty());
    EXPECT_EQ(module->pending_sign_posts(), 1U);

    // The model saw the top band of the frame (640 × 192) reduced to 320 × 96.
    const auto runs = nuvex_.runs();
    const auto& tensor = runs[0].inputs.at("normalized_input_image_tensor");
    EXPECT_EQ(tensor.shape(), (std::vector<std::int64_t>{1, 96, 320, 3}));
}

TEST_F(ParkingSignModuleTest, ViewConesAreMirroredForTheLeftCamera) {
    auto module = make_module();
    const auto left = module->create_polygon(kNearSp1, 90.0, RoofPosition::FRONT_LEFT);
    const auto right = module->create_polygon(kNearSp1, 90.0, RoofPosition::FRONT_RIGHT);
    ASSERT_EQ(left.outer().size(), 4U);
    ASSERT_EQ(right.outer().size(), 4U);
    // Heading east: the left cone lies north of the car, the right one south.
    for (std::size_t i : {1U, 2U}) {
        EXPECT_GT(left.outer()[i].y(), kNearSp1.latitude);
        EXPECT_LT(right.outer()[i].y(), kNearSp1.latitude);
        EXPECT_GT(left.outer()[i].x(), kNearSp1.longitude);
        EXPECT_NEAR(left.outer()[i].x(), right.outer()[i].x(), 1e-7);
    }
    EXPECT_EQ(left.outer()[0].x(), left.outer()[3].x());
    EXPECT_EQ(left.outer()[0].y(), left.outer()[3].y());
}

// The heading, size, night-brightness, edge and quality factors of the score.
TEST_F(ParkingSignModuleTest, ScoresADetectionAgainstASignPost) {
    struct Case {
        const char* what;
        box bbox;
        std::vector<double> azimuths;
        CameraMode mode;
        int grey;
        double angle_diff;
        double score;
    };
    const box centred(38, 280, 120, 360);
    const double day = 0.9 * kCentredSize;
    const std::vector<Case> cases = {
        {"looking at the sign", centred, {90.0}, CameraMode::DAY, 128, 0.0, day},
        {"the nearest of several azimuths", centred, {200.0, 100.0}, CameraMode::DAY, 128, 10.0, day},
        {"45 degrees off still gives factor 1", centred, {405.0}, CameraMode::DAY, 128, 45.0, day},
        {"60 degrees off", centred, {150.0}, CameraMode::DAY, 128, 60.0, day * (2.0 - 60.0 / 90.0 * 2.0)},
        {"90 degrees off gives 0", centred, {0.0}, CameraMode::DAY, 128, 90.0, 0.0},
        {"-90 is 270", centred, {-90.0}, CameraMode::DAY, 128, 180.0, 0.0},
        {"270", centred, {270.0}, CameraMode::DAY, 128, 180.0, 0.0},
        {"a bright sign by day", centred, {90.0}, CameraMode::DAY, 255, 0.0, day},
        {"a dark sign at night", centred, {90.0}, CameraMode::NIGHT, 51, 0.0, day * 0.5},
        {"a dim sign at night", centred, {90.0}, CameraMode::NIGHT, 102, 0.0, day * 0.8},
        {"a lit sign at night", centred, {90.0}, CameraMode::NIGHT, 153, 0.0, day},
        {"a glaring sign at night", centred, {90.0}, CameraMode::NIGHT, 204, 0.0, day * 0.5},
        {"in the left margin", box(38, 10, 120, 90), {64.6875}, CameraMode::DAY, 128, 0.0, day * 0.5},
        {"in the right margin", box(38, 550, 120, 630), {115.3125}, CameraMode::DAY, 128, 0.0, day * 0.5},
        {"no azimuths", centred, {}, CameraMode::DAY, 128, 360.0, 0.0},
    };
    auto module = make_module();
    for (const auto& c : cases) {
        // The camera mode comes with a tick; one without a position is not processed further.
        module->process(input(1, std::nullopt, 1.0, c.mode));
        auto window = sign_window(5, RoofPosition::FRONT_LEFT, 0.9, 0, 0, c.grey);
        SignPost post;
        post.sign_post_id = "sp_t";
        post.azimuths = c.azimuths;
        const auto result =
            module->evaluate_sign(window, SignPostDetection{SignType::PARKING, c.bbox, 0.7}, post, 90.0, -30.0, 30.0);
        EXPECT_NEAR(result.angle_diff, c.angle_diff, 1e-9) << c.what;
        EXPECT_NEAR(result.score, c.score, 1e-9) << c.what;
    }
}

TEST_F(ParkingSignModuleTest, AScoreBelowTheMinimumStoresNothingAndOneEqualToItStores) {
    // Quality q gives the score q × kCentredSize; min_detection_score is 0.05.
    auto module = make_module();
    module->process(input(10, kNearSp1, 0.04 / kCentredSize));
    EXPECT_EQ(module->pending_sign_posts(), 0U);
    module->process(input(20, kNearSp1, 0.05 / kCentredSize));
    EXPECT_EQ(module->pending_sign_posts(), 1U);
}

TEST_F(ParkingSignModuleTest, KeepsTheBestFramesAndEmitsWithContextOnceTheSignPostIsOld) {
    auto module = make_module();
    const auto score = [](double quality) { return quality * kCentredSize; };
    EXPECT_TRUE(module->process(input(10, kNearSp1, 0.8)).sign_posts.empty());
    module->process(input(12, kNearSp1, 0.6));
    // Lower than both kept frames: dropped at once.
    module->process(input(14, kNearSp1, 0.4));
    // Equal to the lowest kept score: displaces the earlier frame of that score.
    module->process(input(16, kNearSp1, 0.6));
    ASSERT_EQ(module->pending_sign_posts(), 1U);

    // 100 ms after the last processed tick (max_fps 5): passed over entirely.
    const auto runs_before = nuvex_.runs().size();
    const auto limited = module->process(input(17, kNearSp1, 0.9));
    EXPECT_FALSE(limited.detections);
    EXPECT_EQ(nuvex_.runs().size(), runs_before);
    // No position: passed over too.
    EXPECT_FALSE(module->process(input(18, std::nullopt)).detections);

    // Exactly 1 s after the newest kept frame: still pending.
    EXPECT_TRUE(module->process(input(26, kNowhere)).sign_posts.empty());
    const auto emitted = module->process(input(28, kNowhere));
    ASSERT_EQ(emitted.sign_posts.size(), 1U);
    EXPECT_EQ(module->pending_sign_posts(), 0U);

    const auto& record = emitted.sign_posts[0];
    EXPECT_EQ(record.sign_post.sign_post_id, "sp_1");
    EXPECT_EQ(record.sign_post.technical_segment_ids, (std::vector<std::string>{"ts_a1_n"}));
    EXPECT_EQ(record.patrol_position.tick.itick, 10U);
    EXPECT_EQ(record.fps_data.fps, 9.5);
    EXPECT_FALSE(record.street_in_id);
    EXPECT_FALSE(record.id.is_nil());

    // By key: the after frame of the latest kept window (0.5 × its score),
    // the two before frames of the earliest (0.5 × its score), then the kept
    // frames themselves.
    std::vector<std::pair<double, std::uint64_t>> images;
    for (const auto& [key, image] : record.evidence_images) images.emplace_back(key, image.camera_data.tick.itick);
    ASSERT_EQ(images.size(), 5U);
    EXPECT_NEAR(images[0].first, 0.5 * score(0.6), 1e-12);
    EXPECT_EQ(images[0].second, 161U);
    EXPECT_NEAR(images[1].first, 0.5 * score(0.8), 1e-12);
    EXPECT_EQ(images[1].second, 98U);
    EXPECT_EQ(images[2].second, 99U);
    EXPECT_NEAR(images[3].first, score(0.6), 1e-12);
    EXPECT_EQ(images[3].second, 16U);
    EXPECT_NEAR(images[4].first, score(0.8), 1e-12);
    EXPECT_EQ(images[4].second, 10U);

    const auto& context = record.evidence_images.begin()->second.confidence_data;
    EXPECT_FALSE(context.bbox);
    EXPECT_FALSE(context.angle_diff);
    EXPECT_FALSE(context.patrol_azimuth);
    const auto& kept = std::prev(record.evidence_images.end())->second.confidence_data;
    ASSERT_TRUE(kept.bbox);
    EXPECT_EQ(corners(*kept.bbox), corners(box(38, 280, 120, 360)));
    EXPECT_NEAR(*kept.angle_diff, 0.0, 1e-9);
    EXPECT_NEAR(*kept.patrol_azimuth, 90.0, 1e-9);
}

TEST_F(ParkingSignModuleTest, WithADebugVideoEveryTickIsProcessed) {
    auto module = make_module(/*debug_video=*/true);
    // Without a position the model still runs for the video, on both frames.
    const auto no_position = module->process(input(10, std::nullopt));
    ASSERT_TRUE(no_position.detections);
    EXPECT_EQ(std::get<1>(*no_position.detections).size(), 1U);
    EXPECT_EQ(std::get<2>(*no_position.detections).size(), 1U);
    // Within the rate limit, and without a post in the cone.
    const auto limited = module->process(input(11, kNowhere));
    ASSERT_TRUE(limited.detections);
    EXPECT_EQ(std::get<0>(*limited.detections).itick, 11U);
    EXPECT_EQ(nuvex_.runs().size(), 4U);
    EXPECT_EQ(module->pending_sign_posts(), 0U);
}

TEST_F(ParkingSignModuleTest, UsesTheBestParkingDetectionAndReturnsEveryDetection) {
    // A stop sign scoring higher, two parking signs of equal score (the first
    // is used), and a parking sign with a lower score.
    const SignSlot stop{{0.1f, 0.1f, 0.3f, 0.2f}, 3.f, 0.99f};
    const SignSlot left_edge{{0.2f, 0.0f, 0.625f, 0.125f}, 0.f, 0.8f};
    const SignSlot weaker{{0.2f, 0.4375f, 0.625f, 0.5625f}, 0.f, 0.3f};
    set_model_output(detection_outputs({stop, kCentredParking, {{0.2f, 0.8f, 0.625f, 0.9f}, 0.f, 0.9f}, weaker, left_edge}));
    auto module = make_module();
    const auto out = module->process(input(10, kNearSp1));
    ASSERT_TRUE(out.detections);
    EXPECT_EQ(std::get<1>(*out.detections).size(), 5U);
    ASSERT_EQ(module->pending_sign_posts(), 1U);
    // Emitted later: the kept frame's box is the first best parking sign.
    const auto emitted = module->process(input(30, kNowhere));
    ASSERT_EQ(emitted.sign_posts.size(), 1U);
    const auto& best = emitted.sign_posts[0].evidence_images.rbegin()->second.confidence_data;
    ASSERT_TRUE(best.bbox);
    EXPECT_EQ(corners(*best.bbox), corners(box(38, 280, 120, 360)));
}

TEST_F(ParkingSignModuleTest, DetectionsWithoutAParkingSignChangeNothing) {
    set_model_output(detection_outputs({{{0.1f, 0.1f, 0.3f, 0.2f}, 2.f, 0.9f}}));
    auto module = make_module();
    const auto out = module->process(input(10, kNearSp1));
    ASSERT_TRUE(out.detections);
    ASSERT_EQ(std::get<1>(*out.detections).size(), 1U);
    EXPECT_EQ(std::get<1>(*out.detections)[0].type, SignType::SIDE_ROAD);
    EXPECT_EQ(module->pending_sign_posts(), 0U);
}

TEST_F(ParkingSignModuleTest, ChecksTheModelOutputsBeforeUse) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        nuvex::tensor_dict_t outputs;
        std::vector<box> boxes;
    };
    const std::vector<Case> cases = {
        {"a box of zero area", detection_outputs({{{0.2f, 0.3f, 0.2f, 0.4f}, 0.f, 0.9f}, kCentredParking}),
         {box(38, 280, 120, 360)}},
        {"classes outside the sign classes",
         detection_outputs({{{0.1f, 0.1f, 0.3f, 0.2f}, 5.f, 0.9f}, {{0.1f, 0.1f, 0.3f, 0.2f}, -1.f, 0.9f},
                       {{0.1f, 0.1f, 0.3f, 0.2f}, nan, 0.9f}, kCentredParking}),
         {box(38, 280, 120, 360)}},
        {"a score or box that is not finite",
         detection_outputs({{{0.1f, 0.1f, 0.3f, 0.2f}, 0.f, nan}, {{nan, 0.1f, 0.3f, 0.2f}, 0.f, 0.9f}, kCentredParking}),
         {box(38, 280, 120, 360)}},
        {"a count above the slots", detection_outputs({kCentredParking}, {7.f}), {box(38, 280, 120, 360)}},
        {"a count of 0", detection_outputs({kCentredParking}, {0.f}), {}},
        {"a count that is not a number", detection_outputs({kCentredParking}, {nan}), {}},
        {"a count of -0.5, which rounds below zero", detection_outputs({kCentredParking}, {-0.5f}), {}},
        {"a count of -0.4, which rounds to zero", detection_outputs({kCentredParking}, {-0.4f}), {}},
        {"an infinite count", detection_outputs({kCentredParking}, {std::numeric_limits<float>::infinity()}), {}},
        {"a count of minus infinity", detection_outputs({kCentredParking}, {-std::numeric_limits<float>::infinity()}),
         {}},
        {"a huge count", detection_outputs({kCentredParking}, {std::numeric_limits<float>::max()}),
         {box(38, 280, 120, 360)}},
    };
    auto module = make_module();
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    for (const auto& c : cases) {
        set_model_output(c.outputs);
        std::vector<std::array<int, 4>> boxes, expected;
        for (const auto& d : module->infer_model(frame)) boxes.push_back(corners(d.bbox));
        for (const auto& b : c.boxes) expected.push_back(corners(b));
        EXPECT_EQ(boxes, expected) << c.what;
    }
    set_model_output(detection_outputs({kCentredParking}, {1.f, 1.f}));
    EXPECT_NE(error_of([&] { module->infer_model(frame); }).find("number_of_detections.size() == 1"),
              std::string::npos);
    // A frame lower than the model's crop of 192 rows.
    EXPECT_NE(error_of([&] { module->infer_model(cv::Mat(100, 640, CV_8UC3)); }).find("192 rows"), std::string::npos);
}

// A "camera_width" is accepted for the frames as far as it cuts the band the
// frames' own width cuts: 640-pixel frames and a 320-pixel model give a band
// of twice the model's 96 rows for every width up to 959, and the widest of
// them still finds the sign where the frames' own width does.
TEST_F(ParkingSignModuleTest, TheWidestAcceptedCameraWidthCutsTheBandOfTheFramesOwnWidth) {
    const FrameSize frames{640, 480, "FL", "in the recording `r`"};
    auto section = sign_module_section(dir_);
    section["camera_width"] = 959;
    auto module = make_module(false, false, section);
    EXPECT_NO_THROW(module->check_frames(frames));
    const auto detections = module->infer_model(cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
    ASSERT_EQ(detections.size(), 1U);
    EXPECT_EQ(corners(detections[0].bbox), corners(box(38, 280, 120, 360)));

    section["camera_width"] = 960;
    const auto refused = error_of([&] { make_module(false, false, section)->check_frames(frames); });
    EXPECT_EQ(refused.rfind("[ParkingSignModule] The key `camera_width` must lie in 640..959 (", 0), 0U) << refused;
}

TEST_F(ParkingSignModuleTest, AFailingModelFailsOnlyThatCameraOfThatTick) {
    LogCapture logs;
    auto module = make_module();
    nuvex_.fail_runs("accelerator lost");
    const auto failed = module->process(input(10, kNearSp1));
    ASSERT_TRUE(failed.detections);
    EXPECT_TRUE(std::get<1>(*failed.detections).empty());
    EXPECT_EQ(module->pending_sign_posts(), 0U);
    const auto errors = logs.at_level("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].dump().find("accelerator lost"), std::string::npos);

    nuvex_.fail_runs("");
    module->process(input(20, kNearSp1));
    EXPECT_EQ(module->pending_sign_posts(), 1U);
}

TEST_F(ParkingSignModuleTest, AnUnreachableDatabaseFailsTheTickWithoutEndingTheModule) {
    LogCapture logs;
    nuvex_.set_outputs(detection_outputs({kCentredParking}));
    registry_.emplace(sign_registry_section(), false, 0);
    YAML::Node db;
    db["connection_string"] = "host=127.0.0.1 port=1 user=postgres dbname=none connect_timeout=2";
    db["schema"] = "Road Net";
    ParkingSignModule module(sign_module_section(dir_), db, dir_.path(), *registry_, false);
    const auto out = module.process(input(10, kNearSp1));
    ASSERT_TRUE(out.detections);
    EXPECT_TRUE(std::get<1>(*out.detections).empty());
    EXPECT_TRUE(std::get<2>(*out.detections).empty());
    std::size_t failures = 0;
    for (const auto& line : logs.at_level("error"))
        if (line.dump().find("Parking-sign update of") != std::string::npos) ++failures;
    EXPECT_EQ(failures, 2U);
}

TEST_F(ParkingSignModuleTest, MockModeYieldsTheFixedParkingSign) {
    auto module = make_module(false, /*mock=*/true);
    const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(128, 128, 128));
    const auto detections = module->infer_model(frame);
    ASSERT_EQ(detections.size(), 1U);
    EXPECT_EQ(detections[0].type, SignType::PARKING);
    EXPECT_EQ(corners(detections[0].bbox), corners(box(100, 100, 500, 500)));
    EXPECT_EQ(detections[0].score, 1.0);
    // The box reaches below the 480-row frame: scoring measures the part inside.
    SignPost post;
    post.azimuths = {90.0};
    module->process(input(1, std::nullopt, 1.0, CameraMode::NIGHT));
    const auto result = module->evaluate_sign(sign_window(5, RoofPosition::FRONT_LEFT, 1.0, 0, 0, 102),
                                              detections[0], post, 90.0, -30.0, 30.0);
    EXPECT_GT(result.score, 0.0);
    EXPECT_TRUE(nuvex_.loads().empty());
}

TEST_F(ParkingSignModuleTest, RefusesSettingsThatCannotWork) {
    struct Case {
        const char* key;
        int value;
    };
    const std::vector<Case> cases = {
        {"images_per_sign", 0}, {"max_fps", 0}, {"max_fps", -2}, {"model_width", 1000}, {"camera_width", 0},
        {"model_height", 0},
    };
    registry_.emplace(sign_registry_section(), true, 0);
    for (const auto& c : cases) {
        auto section = sign_module_section(dir_);
        section[c.key] = c.value;
        const auto error = error_of(
            [&] { ParkingSignModule module(section, sign_database_section(), dir_.path(), *registry_, false); });
        EXPECT_NE(error.find(std::string("\"") + c.key + "\""), std::string::npos) << c.key << ": " << error;
    }
    auto section = sign_module_section(dir_);
    section["offset_file"] = (dir_ / "missing-@SIDE@.yaml").string();
    EXPECT_NE(error_of([&] {
                  ParkingSignModule module(section, sign_database_section(), dir_.path(), *registry_, false);
              }).find("missing-FL.yaml"),
              std::string::npos);
}

TEST(SignPostConfidenceJson, HoldsThePresentFieldsInKeyOrder) {
    EXPECT_EQ(nlohmann::json(SignPostConfidenceData{0.25}).dump(), R"({"confidence":0.25})");
    const SignPostConfidenceData full{0.5, box(1, 2, 3, 4), 12.5, 90.0};
    EXPECT_EQ(nlohmann::json(full).dump(),
              R"({"angle_diff":12.5,"bbox":{"bottom":3,"left":2,"right":4,"top":1},"confidence":0.5,)"
              R"("patrol_azimuth":90.0})");
}

}  // namespace
}  // namespace car::test::test_parking_sign_module
