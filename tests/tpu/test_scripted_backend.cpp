// The scripted inference backend: its marks survive what the car's modules do
// to a frame, its answers follow the script, the car's own plate
// straightening and plate reader read the drawn plates through it, and a bad
// script is refused with a clear error.
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "car/ocr.h"
#include "car/ocr_preprocessor.h"
#include "car/tpu_registry.h"
#include "misc.h"
#include "nuvex/model.h"
#include "nuvex/scripted_backend.h"
#include "nuvex/scripted_marks.h"
#include "recording_fixture/fixture_scene.h"
#include "recording_fixture/recording_fixture.h"
#include "support/test_env.h"
#include "tpu_test_config.h"

namespace car::test::test_scripted_backend {

namespace fs = std::filesystem;
namespace scripted = nuvex::scripted;

const fs::path SOURCE_DIR = CAR_TEST_SOURCE_DIR;

YAML::Node example_config() { return YAML::LoadFile((SOURCE_DIR / "config/config.yaml").string()); }

// A script with one detection per side for tick 7 and the given plates.
nlohmann::json small_script(const YAML::Node& config, const std::vector<std::string>& plates) {
    return {{"tpu_paths", {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"}},
            {"models",
             {{config["detector"]["model_path"].as<std::string>(), "detector"},
              {config["ocr_preprocessor"]["model_path"].as<std::string>(), "plate_corners"},
              {config["ocr"]["left_model_path"].as<std::string>(), "plate_reader"},
              {config["ocr"]["right_model_path"].as<std::string>(), "plate_reader"},
              {config["camera_enhancer"]["model_path"].as<std::string>(), "image_quality"}}},
            {"detectors", {{"/dev/apex_0", "FL"}, {"/dev/apex_1", "FR"}}},
            {"detection_slots", 4},
            {"number_of_strips", config["ocr"]["number_of_strips"].as<int>()},
            {"plates", plates},
            {"detections",
             {{"FL", {{"7", {{3, 0.9, 0.1, 0.2, 0.5, 0.6}}}}},
              {"FR", {{"7", {{3, 0.8, 0.2, 0.3, 0.6, 0.7}, {0, 0.7, 0.4, 0.4, 0.5, 0.5}}}}}}}};
}

fs::path write_script(const TempDir& dir, const nlohmann::json& script, const std::string& name = "script.json") {
    const fs::path file = dir / name;
    std::ofstream(file) << script.dump();
    return file;
}

// The scripted backend installed for one test, the built-in one back after it.
class Installed {
public:
    explicit Installed(const fs::path& script) : previous_(nuvex::set_backend(nuvex::make_scripted_backend(script))) {}
    ~Installed() { nuvex::set_backend(previous_); }
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;

private:
    std::shared_ptr<nuvex::backend> previous_;
};

// A detector's input as the preprocessor makes it: the rows below the cut,
// scaled to the model's input with area interpolation.
cv::Mat detector_input(const cv::Mat& frame, const YAML::Node& detector) {
    const int y_offset = detector["y_offset"].as<int>();
    cv::Mat out;
    cv::resize(frame(cv::Rect(0, y_offset, frame.cols, frame.rows - y_offset)), out,
               cv::Size(detector["width"].as<int>(), detector["height"].as<int>()), 0, 0, cv::INTER_AREA);
    return out;
}

TEST(ScriptedMarks, TickBandSurvivesTheDetectorsCutAndScale) {
    const YAML::Node config = example_config();
    const cv::Size size(config["detector"]["camera_width"].as<int>(), config["detector"]["camera_height"].as<int>());
    for (const std::uint32_t tick : {0U, 1U, 255U, 123'456U, scripted::MAX_TICK_MARK}) {
        cv::Mat frame = fixture::area_frame(RoofPosition::FRONT_LEFT, tick, size);
        scripted::draw_tick_band(frame, tick);
        EXPECT_EQ(scripted::read_tick_band(detector_input(frame, config["detector"])), tick) << tick;
    }
    // A frame without a band has none to read, and a band too large is refused.
    EXPECT_EQ(scripted::read_tick_band(detector_input(fixture::area_frame(RoofPosition::FRONT_LEFT, 9, size),
                                                      config["detector"])),
              std::nullopt);
    cv::Mat frame = fixture::area_frame(RoofPosition::FRONT_LEFT, 0, size);
    EXPECT_THROW(scripted::draw_tick_band(frame, scripted::MAX_TICK_MARK + 1), std::invalid_argument);
}

TEST(ScriptedMarks, PlateIsFoundInACropAndItsCodeReadWhenStraightened) {
    for (const unsigned code : {0U, 1U, 42U, scripted::MAX_PLATE_CODE}) {
        cv::Mat frame(400, 600, CV_8UC3, cv::Scalar(90, 160, 200));
        const cv::Rect plate(210, 170, 180, 50);
        scripted::draw_plate(frame, plate, code);
        // A crop with the plate off its centre, grey and scaled as for the corner model.
        const cv::Rect crop_rect(150, 120, 320, 160);
        cv::Mat grey;
        cv::cvtColor(frame(crop_rect), grey, cv::COLOR_BGR2GRAY);
        cv::Mat small;
        cv::resize(grey, small, cv::Size(160, 100), 0, 0, cv::INTER_AREA);
        const auto found = scripted::find_plate(small);
        ASSERT_TRUE(found) << code;
        EXPECT_NEAR(found->left, 60.0 / 320.0, 0.02);
        EXPECT_NEAR(found->top, 50.0 / 160.0, 0.02);
        EXPECT_NEAR(found->right, 240.0 / 320.0, 0.02);
        EXPECT_NEAR(found->bottom, 100.0 / 160.0, 0.02);
        cv::Mat straight;
        cv::resize(grey(cv::Rect(60, 50, 180, 50)), straight, cv::Size(256, 64), 0, 0, cv::INTER_CUBIC);
        EXPECT_EQ(scripted::read_plate_code(straight), code);
    }
    const cv::Mat empty(100, 160, CV_8UC1, cv::Scalar(120));
    EXPECT_EQ(scripted::find_plate(empty), std::nullopt);
    EXPECT_EQ(scripted::read_plate_code(cv::Mat(64, 256, CV_8UC1, cv::Scalar(255))), std::nullopt);
}

TEST(ScriptedBackend, DetectorAnswersTheStampedTickOfItsSide) {
    const TempDir dir;
    const YAML::Node config = example_config();
    const Installed installed(write_script(dir, small_script(config, {})));
    fs::create_directories(dir / "models");
    const auto model_path = model_file(dir, config["detector"]["model_path"].as<std::string>());
    nuvex::edgetpu_backend::model left(model_path, 1, 0, "/dev/apex_0");
    nuvex::edgetpu_backend::model right(model_path, 1, 0, "/dev/apex_1");
    const std::vector<std::string> outputs(left.outputs().begin(), left.outputs().end());

    const cv::Size size(1920, 1200);
    const auto input = [&](std::optional<std::uint32_t> tick) {
        cv::Mat frame = fixture::area_frame(RoofPosition::FRONT_RIGHT, 7, size);
        if (tick) scripted::draw_tick_band(frame, *tick);
        return img_to_tf_dict(detector_input(frame, config["detector"]), "normalized_input_image_tensor");
    };
    const auto count = [](const nuvex::tensor_dict_t& out) {
        return out.at("TFLite_Detection_PostProcess:3").extract<float>();
    };
    const auto r = right.infer(input(7), outputs);
    EXPECT_EQ(count(r), std::vector<float>{2.f});
    EXPECT_EQ(r.at("TFLite_Detection_PostProcess:1").extract<float>(), (std::vector<float>{3.f, 0.f, 0.f, 0.f}));
    EXPECT_EQ(r.at("TFLite_Detection_PostProcess:2").extract<float>(), (std::vector<float>{0.8f, 0.7f, 0.f, 0.f}));
    const auto boxes = r.at("TFLite_Detection_PostProcess").extract<float>();
    ASSERT_EQ(boxes.size(), 16U);
    EXPECT_EQ(std::vector<float>(boxes.begin(), boxes.begin() + 8),
              (std::vector<float>{0.2f, 0.3f, 0.6f, 0.7f, 0.4f, 0.4f, 0.5f, 0.5f}));
    EXPECT_EQ(count(left.infer(input(7), outputs)), std::vector<float>{1.f});
    // Another tick, or a frame without its band: nothing seen.
    EXPECT_EQ(count(right.infer(input(8), outputs)), std::vector<float>{0.f});
    EXPECT_EQ(count(right.infer(input(std::nullopt), outputs)), std::vector<float>{0.f});
    // The third accelerator carries no detector, and models the script does not know are refused.
    EXPECT_THROW(nuvex::edgetpu_backend::model(model_path, 1, 0, "/dev/apex_2"), std::runtime_error);
    EXPECT_THROW(nuvex::edgetpu_backend::model(model_file(dir, "models/other.tflite"), 1, 0, "/dev/apex_2"),
                 std::runtime_error);
}

// The parking-sign model's input as the parking-sign module makes it: the
// frame's top band of the model's aspect ratio, scaled with area
// interpolation to a model of 300 x 200 pixels (the whole 1920 x 1200 frame).
cv::Mat sign_input(const cv::Mat& frame) {
    constexpr int model_width = 300;
    constexpr int model_height = 200;
    const int band = model_height * (frame.cols / model_width);
    cv::Mat out;
    cv::resize(frame(cv::Rect(0, 0, frame.cols, band)), out, cv::Size(model_width, model_height), 0, 0,
               cv::INTER_AREA);
    return out;
}

TEST(ScriptedMarks, CameraMarkIsReadWithTheTickAfterEitherModelsCutAndScale) {
    const YAML::Node config = example_config();
    const cv::Size size(1920, 1200);
    for (const unsigned camera : {1U, 2U, scripted::MAX_CAMERA_MARK}) {
        for (const std::uint32_t tick : {0U, 77U, scripted::MAX_TICK_MARK}) {
            cv::Mat frame = fixture::area_frame(RoofPosition::FRONT_LEFT, tick, size);
            scripted::draw_tick_band(frame, tick);
            scripted::draw_camera_mark(frame, camera);
            for (const cv::Mat& input : {sign_input(frame), detector_input(frame, config["detector"])}) {
                const auto mark = scripted::read_tick_mark(input);
                ASSERT_TRUE(mark) << camera << " " << tick;
                EXPECT_EQ(mark->tick, tick);
                EXPECT_EQ(mark->camera, camera);
                EXPECT_EQ(scripted::read_tick_band(input), tick);
            }
        }
    }
    // A band without a camera mark reads without a camera; codes out of range are refused.
    cv::Mat frame = fixture::area_frame(RoofPosition::FRONT_LEFT, 5, size);
    scripted::draw_tick_band(frame, 5);
    const auto mark = scripted::read_tick_mark(sign_input(frame));
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->tick, 5U);
    EXPECT_EQ(mark->camera, std::nullopt);
    EXPECT_THROW(scripted::draw_camera_mark(frame, 0), std::invalid_argument);
    EXPECT_THROW(scripted::draw_camera_mark(frame, scripted::MAX_CAMERA_MARK + 1), std::invalid_argument);
}

TEST(ScriptedBackend, ParkingSignModelAnswersTheSignsOfTheMarkedTickAndCamera) {
    const TempDir dir;
    const YAML::Node config = example_config();
    nlohmann::json script = small_script(config, {});
    const std::string sign_model = config["parking_sign_module"]["model_path"].as<std::string>();
    script["models"][sign_model] = "parking_sign";
    script["signs"] = {{"FL", {{"7", {{0, 0.9, 0.1, 0.5, 0.2, 0.56}, {2, 0.6, 0.3, 0.1, 0.4, 0.2}}}}}};
    const Installed installed(write_script(dir, script));
    fs::create_directories(dir / "models");
    nuvex::edgetpu_backend::model model(model_file(dir, sign_model), 1, 0, "/dev/apex_2");
    const std::vector<std::string> outputs(model.outputs().begin(), model.outputs().end());

    const auto input = [&](RoofPosition position, std::uint32_t tick, std::optional<unsigned> camera) {
        cv::Mat frame = fixture::area_frame(position, tick, cv::Size(1920, 1200));
        scripted::draw_tick_band(frame, tick);
        if (camera) scripted::draw_camera_mark(frame, *camera);
        return img_to_tf_dict(sign_input(frame), "normalized_input_image_tensor");
    };
    const auto count = [](const nuvex::tensor_dict_t& out) {
        return out.at("TFLite_Detection_PostProcess:3").extract<float>();
    };
    const auto answer = model.infer(input(RoofPosition::FRONT_LEFT, 7, 1U), outputs);
    EXPECT_EQ(count(answer), std::vector<float>{2.f});
    const auto classes = answer.at("TFLite_Detection_PostProcess:1").extract<float>();
    ASSERT_EQ(classes.size(), 10U);
    EXPECT_EQ(std::vector<float>(classes.begin(), classes.begin() + 2), (std::vector<float>{0.f, 2.f}));
    const auto scores = answer.at("TFLite_Detection_PostProcess:2").extract<float>();
    EXPECT_EQ(std::vector<float>(scores.begin(), scores.begin() + 3), (std::vector<float>{0.9f, 0.6f, 0.f}));
    const auto boxes = answer.at("TFLite_Detection_PostProcess").extract<float>();
    ASSERT_EQ(boxes.size(), 40U);
    EXPECT_EQ(std::vector<float>(boxes.begin(), boxes.begin() + 4), (std::vector<float>{0.1f, 0.5f, 0.2f, 0.56f}));
    // The same tick of the right camera, another tick, or a frame without
    // its camera mark: no sign.
    EXPECT_EQ(count(model.infer(input(RoofPosition::FRONT_RIGHT, 7, 3U), outputs)), std::vector<float>{0.f});
    EXPECT_EQ(count(model.infer(input(RoofPosition::FRONT_LEFT, 8, 1U), outputs)), std::vector<float>{0.f});
    EXPECT_EQ(count(model.infer(input(RoofPosition::FRONT_LEFT, 7, std::nullopt), outputs)), std::vector<float>{0.f});
}

// The fixture's parking sign on sp_1 is seen by the left camera only while
// the car passes it, high in the frame, at the column of its bearing.
TEST(SceneSigns, TheSignIsSeenByTheLeftCameraWhileTheCarPassesIt) {
    const auto signs = fixture::default_signs();
    ASSERT_EQ(signs.size(), 1U);
    EXPECT_EQ(signs[0].sign_post_id, "sp_1");
    fixture::SceneGeometry geometry;  // the example's offsets: left camera -120 to -60 degrees
    EXPECT_TRUE(fixture::sign_views(signs, geometry, 60.0).empty());
    EXPECT_TRUE(fixture::sign_views(signs, geometry, 80.0).empty());
    // Level with the sign: bearing -90 degrees, the middle of the frame.
    const auto level = fixture::sign_views(signs, geometry, signs[0].along_m);
    ASSERT_EQ(level.size(), 1U);
    EXPECT_EQ(level[0].side, RoofPosition::FRONT_LEFT);
    EXPECT_NEAR(level[0].box.x + level[0].box.width / 2.0, geometry.camera_size.width / 2.0, 1.0);
    EXPECT_LE(level[0].box.y + level[0].box.height, geometry.sign_crop_height);
    // Ahead of the car it is nearer the frame's right edge (-60 degrees).
    const auto ahead = fixture::sign_views(signs, geometry, signs[0].along_m - 4.0);
    ASSERT_EQ(ahead.size(), 1U);
    EXPECT_GT(ahead[0].box.x, level[0].box.x);
    // Outside the parking-sign model's band it is not drawn at all.
    geometry.sign_crop_height = 300;
    EXPECT_TRUE(fixture::sign_views(signs, geometry, signs[0].along_m).empty());
}

// The car's own plate straightening and plate reader, on the scripted
// backend, read a plate drawn as the recording generator draws it.
TEST(ScriptedBackend, PlateStraighteningAndReaderReadTheDrawnPlate) {
    const TempDir dir;
    const YAML::Node config = example_config();
    const std::vector<std::string> plates{"1AB2345", "2CD3456", "BB11CC"};
    const Installed installed(write_script(dir, small_script(config, plates)));
    for (const char* key : {"left_model_path", "right_model_path"}) {
        fs::create_directories((dir / config["ocr"][key].as<std::string>()).parent_path());
        model_file(dir, config["ocr"][key].as<std::string>());
    }
    model_file(dir, config["ocr_preprocessor"]["model_path"].as<std::string>());

    const TpuRegistry registry(tpu_section(1000, 3, false), false, 0);
    const OcrPreprocessor preprocessor(config["ocr_preprocessor"], dir.path(), registry);
    Ocr ocr(config["ocr"], dir.path(), RoofPosition::FRONT_RIGHT, registry);

    // A vehicle as the generator draws it, with its plate and code.
    fixture::SceneGeometry geometry;
    const std::vector<fixture::SceneVehicle> scene{{"x", RoofPosition::FRONT_RIGHT, 10.0, 8.0, 0.0}};
    const auto views = fixture::scene_views(scene, geometry, 10.0, 1.0);
    ASSERT_EQ(views.size(), 1U);
    for (unsigned code = 0; code < plates.size() + 1; ++code) {
        cv::Mat frame = fixture::area_frame(RoofPosition::FRONT_RIGHT, 3, geometry.camera_size);
        frame(views[0].vehicle_box).setTo(cv::Scalar(150, 40, 40));
        scripted::draw_plate(frame, views[0].plate_box, code);
        const auto& p = views[0].plate_box;
        RawDetection plate{box(p.y, p.x, p.y + p.height, p.x + p.width), 0.8f, 0.8f, DetectionType::plate};
        TickerData tick;
        tick.itick = 3;
        const auto crops = preprocessor(std::tuple{CameraData{RoofPosition::FRONT_RIGHT, frame, tick},
                                                   DetectorData{RoofPosition::FRONT_RIGHT, {plate}, tick}});
        ASSERT_EQ(crops.crops.size(), 1U);
        ASSERT_EQ(crops.crops[0].size(), 1U) << "the corner answer took the crop for no plate";
        const OcrData read = ocr(crops);
        ASSERT_EQ(read.readings.size(), 1U);
        if (code < plates.size()) {
            ASSERT_TRUE(read.readings[0]) << code;
            EXPECT_EQ(read.readings[0]->first, plates[code]);
            EXPECT_NEAR(read.readings[0]->second, 0.95 * 0.95, 1e-4);
        } else {
            // A code the script has no plate for reads as nothing.
            EXPECT_FALSE(read.readings[0]);
        }
    }
}

TEST(ScriptedBackend, BadScriptsAreRefusedNamingTheFile) {
    const TempDir dir;
    const YAML::Node config = example_config();
    auto unknown_role = small_script(config, {});
    unknown_role["models"]["x.tflite"] = "sign_reader";
    auto short_detection = small_script(config, {});
    short_detection["detections"]["FL"]["3"] = {{3, 0.9, 0.1, 0.2, 0.5}};
    auto no_slots = small_script(config, {});
    no_slots["detection_slots"] = 0;
    auto too_many = small_script(config, {});
    too_many["detection_slots"] = 1;
    auto unknown_camera = small_script(config, {});
    unknown_camera["signs"] = {{"FX", {{"1", {{0, 0.9, 0.1, 0.2, 0.3, 0.4}}}}}};
    auto too_many_signs = small_script(config, {});
    too_many_signs["signs"]["FL"]["1"] = nlohmann::json::array();
    for (int i = 0; i < 11; ++i) too_many_signs["signs"]["FL"]["1"].push_back({0, 0.9, 0.1, 0.2, 0.3, 0.4});
    struct Case {
        const char* name;
        std::optional<nlohmann::json> script;
        const char* text;
    };
    const std::vector<Case> cases{{"missing.json", std::nullopt, "Cannot read inference script"},
                                  {"unknown_role.json", unknown_role, "unknown model role `sign_reader`"},
                                  {"short.json", short_detection, "Invalid inference script"},
                                  {"no_slots.json", no_slots, "must be at least 1"},
                                  {"too_many.json", too_many, "more detections than"},
                                  {"unknown_camera.json", unknown_camera, "unknown camera `FX`"},
                                  {"too_many_signs.json", too_many_signs, "more detections than"}};
    for (const auto& c : cases) {
        const fs::path file = c.script ? write_script(dir, *c.script, c.name) : dir / c.name;
        try {
            nuvex::make_scripted_backend(file);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_TRUE(what.starts_with("[nuvex] ")) << what;
            EXPECT_NE(what.find(file.string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.text), std::string::npos) << what;
        }
    }
    // Text that is not JSON at all.
    const fs::path garbage = dir / "garbage.json";
    std::ofstream(garbage) << "{ not json";
    EXPECT_THROW(nuvex::make_scripted_backend(garbage), std::runtime_error);
}

}  // namespace car::test::test_scripted_backend
