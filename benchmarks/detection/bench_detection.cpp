// Our own code around the detection models, on the scripted accelerator
// backend (its model runs return at once), with the example configuration's
// sections: per frame of the configured camera size, the detector's
// pre-processing, guarded inference, decoding and suppression; per plate, the
// straightening (crop, corner model, warp) and the reading (decoding,
// corrections); and one tick of both sides in mock mode. Compare the figures
// with the example's tick period ("ticker" → "duration_ms"). Also the two
// area resizes of every frame, by cv_resize against the library's own.
//
// Run: build/release/benchmarks/detection/bench_detection (from the source
// folder, or with CAR_CONFIG pointing at a config.yaml).

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "car/detector.h"
#include "car/detector_preprocessor.h"
#include "car/ocr.h"
#include "car/ocr_preprocessor.h"
#include "car/tpu_registry.h"
#include "car/receiver_gateway.h"
#include "cv_utils.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"

namespace {

using car::test::ScriptedNuvex;

const YAML::Node& example_config() {
    static const YAML::Node config = [] {
        const char* path = std::getenv("CAR_CONFIG");
        return YAML::LoadFile(path ? path : "config/config.yaml");
    }();
    return config;
}

// Keeps the latest record put and lets the caller wait for the n-th.
class LatestGateway final : public car::receiver_gateway<car::DetectorData> {
public:
    bool try_put(const car::DetectorData& d) override {
        {
            std::lock_guard lock(mutex_);
            latest_ = d;
            ++puts_;
        }
        changed_.notify_all();
        return true;
    }
    void reserve_wait() override {}
    void release_wait() override {}
    car::DetectorData wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return puts_ >= n; });
        return latest_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    car::DetectorData latest_;
    std::size_t puts_ = 0;
};

// A scripted rig: three accelerators, model files for every role and the
// example sections with the model paths of the scratch folder.
struct Rig {
    Rig() : nuvex({"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"}) {
        for (const char* name : {"detector", "corners", "ocr_left", "ocr_right"})
            std::ofstream(dir / (std::string(name) + ".tflite")) << name;
        detector = YAML::Clone(example_config()["detector"]);
        detector["model_path"] = "detector.tflite";
        ocr_preprocessor = YAML::Clone(example_config()["ocr_preprocessor"]);
        ocr_preprocessor["model_path"] = "corners.tflite";
        ocr = YAML::Clone(example_config()["ocr"]);
        ocr["left_model_path"] = "ocr_left.tflite";
        ocr["right_model_path"] = "ocr_right.tflite";
        width = detector["camera_width"].as<int>();
        height = detector["camera_height"].as<int>();
    }
    std::string model(const char* name) const { return (dir / (std::string(name) + ".tflite")).string(); }

    car::test::TempDir dir;
    ScriptedNuvex nuvex;
    YAML::Node detector, ocr_preprocessor, ocr;
    int width = 0, height = 0;
};

// A frame of the camera size with some texture.
cv::Mat camera_frame(int width, int height) {
    cv::Mat frame(height, width, CV_8UC3);
    cv::randu(frame, 0, 255);
    return frame;
}

// Twenty output slots, eight of them valid: four vehicles with their plates.
nuvex::tensor_dict_t detector_outputs() {
    std::vector<float> boxes, classes, scores;
    for (int i = 0; i < 20; ++i) {
        const float x = 0.04f * static_cast<float>(i % 10);
        const bool plate = i % 2 == 1;
        const float top = plate ? 0.6f : 0.3f;
        boxes.insert(boxes.end(), {top, x, top + (plate ? 0.05f : 0.4f), x + (plate ? 0.05f : 0.2f)});
        classes.push_back(plate ? 0.f : 3.f);
        scores.push_back(0.9f - 0.01f * static_cast<float>(i));
    }
    nuvex::tensor_dict_t outputs;
    outputs.emplace("TFLite_Detection_PostProcess", nuvex::tensor(boxes, {1, 20, 4}));
    outputs.emplace("TFLite_Detection_PostProcess:1", nuvex::tensor(classes, {1, 20}));
    outputs.emplace("TFLite_Detection_PostProcess:2", nuvex::tensor(scores, {1, 20}));
    outputs.emplace("TFLite_Detection_PostProcess:3", nuvex::tensor(std::vector<float>{8.f}, {1}));
    return outputs;
}

nuvex::tensor_dict_t corner_outputs() {
    nuvex::tensor_dict_t outputs;
    outputs.emplace("StatefulPartitionedCall:0",
                    nuvex::tensor(std::vector<float>{0.1f, 0.2f, 0.9f, 0.15f, 0.92f, 0.8f, 0.08f, 0.85f}, {1, 8}));
    outputs.emplace("StatefulPartitionedCall:1", nuvex::tensor(std::vector<float>{0.95f}, {1, 1}));
    return outputs;
}

// Seven characters then blanks, over the configured number of steps.
nuvex::tensor_dict_t ocr_outputs(int strips) {
    const std::string text = "1AB2345";
    std::vector<float> logits;
    for (int s = 0; s < strips; ++s) {
        std::vector<float> step(car::index_to_char.size() + 1, 0.01f);
        const bool character = s % 2 == 0 && s / 2 < static_cast<int>(text.size());
        step[character ? car::index_to_char.find(text[static_cast<std::size_t>(s / 2)]) : car::index_to_char.size()] = 0.9f;
        logits.insert(logits.end(), step.begin(), step.end());
    }
    nuvex::tensor_dict_t outputs;
    outputs.emplace("StatefulPartitionedCall:0",
                    nuvex::tensor(logits, {1, strips, static_cast<std::int64_t>(car::index_to_char.size() + 1)}));
    return outputs;
}

car::TickerData tick(std::uint64_t itick) {
    car::TickerData t;
    t.itick = itick;
    return t;
}

// Pre-processing, then one detector frame: input map, guarded inference on
// its own thread, decoding and suppression, delivered through the gateway.
void BM_DetectorFrame(benchmark::State& state) {
    Rig rig;
    rig.nuvex.set_outputs(rig.model("detector"), detector_outputs());
    const car::TpuRegistry registry(YAML::Load("{inference_timeout_ms: 5000, max_units_used: 3}"), false, 0);
    const car::DetectorPreprocessor preprocessor(rig.detector);
    car::Detector detector(rig.detector, rig.dir.path(), car::RoofPosition::FRONT_LEFT, registry);
    const car::CameraData frame{car::RoofPosition::FRONT_LEFT, camera_frame(rig.width, rig.height), tick(0)};
    LatestGateway gateway;
    std::size_t n = 0;
    std::size_t detections = 0;
    for (auto _ : state) {
        detector(preprocessor(frame), gateway);
        detections = gateway.wait_for(++n).detections.size();
    }
    state.counters["detections"] = static_cast<double>(detections);
}

void BM_DetectorPreprocessing(benchmark::State& state) {
    Rig rig;
    const car::DetectorPreprocessor preprocessor(rig.detector);
    const car::CameraData frame{car::RoofPosition::FRONT_LEFT, camera_frame(rig.width, rig.height), tick(0)};
    for (auto _ : state) benchmark::DoNotOptimize(preprocessor(frame));
}

// Straightening of one car plate of the frame with the corner model.
void BM_StraightenPlate(benchmark::State& state) {
    Rig rig;
    rig.nuvex.set_outputs(rig.model("corners"), corner_outputs());
    const car::TpuRegistry registry(YAML::Load("{inference_timeout_ms: 5000, max_units_used: 3}"), false, 0);
    const car::OcrPreprocessor preprocessor(rig.ocr_preprocessor, rig.dir.path(), registry);
    const auto image = camera_frame(rig.width, rig.height);
    const std::tuple<car::CameraData, car::DetectorData> input{
        car::CameraData{car::RoofPosition::FRONT_LEFT, image, tick(0)},
        car::DetectorData{car::RoofPosition::FRONT_LEFT,
                          {car::RawDetection{car::box(700, 900, 740, 1060), 0.9f, 0.9f, car::DetectionType::plate}},
                          tick(0)}};
    for (auto _ : state) benchmark::DoNotOptimize(preprocessor(input));
}

// Reading of one car plate (state.range(0) == 1) or one motorbike plate (2 strips).
void BM_ReadPlate(benchmark::State& state) {
    Rig rig;
    rig.nuvex.set_outputs(rig.model("ocr_left"), ocr_outputs(rig.ocr["number_of_strips"].as<int>()));
    const car::TpuRegistry registry(YAML::Load("{inference_timeout_ms: 5000, max_units_used: 3}"), false, 0);
    car::Ocr ocr(rig.ocr, rig.dir.path(), car::RoofPosition::FRONT_LEFT, registry);
    const auto plate_size = cv::Size(rig.ocr_preprocessor["width"].as<int>(), rig.ocr_preprocessor["height"].as<int>());
    const cv::Mat plate(plate_size, CV_8UC1, cv::Scalar(128));
    const car::OcrPreprocessorData input{{std::vector<cv::Mat>(static_cast<std::size_t>(state.range(0)), plate)}, tick(0)};
    for (auto _ : state) benchmark::DoNotOptimize(ocr(input));
}

// One tick of both front sides with mock accelerators, as a replay with
// --mock-tpu runs it: pre-processing, mock detections, straightening of the
// mock plate and its mock reading.
void BM_MockTickBothSides(benchmark::State& state) {
    Rig rig;
    const car::TpuRegistry registry(YAML::Load("{inference_timeout_ms: 5000}"), true, 0);
    const car::DetectorPreprocessor preprocessor(rig.detector);
    car::Detector left(rig.detector, rig.dir.path(), car::RoofPosition::FRONT_LEFT, registry);
    car::Detector right(rig.detector, rig.dir.path(), car::RoofPosition::FRONT_RIGHT, registry);
    const car::OcrPreprocessor straighten(rig.ocr_preprocessor, rig.dir.path(), registry);
    car::Ocr ocr_left(rig.ocr, rig.dir.path(), car::RoofPosition::FRONT_LEFT, registry);
    car::Ocr ocr_right(rig.ocr, rig.dir.path(), car::RoofPosition::FRONT_RIGHT, registry);
    const auto image = camera_frame(rig.width, rig.height);
    LatestGateway gateway;
    std::uint64_t n = 0;
    std::size_t puts = 0;
    for (auto _ : state) {
        for (auto* side : {&left, &right}) {
            const car::CameraData frame{side->position(), image, tick(n)};
            (*side)(preprocessor(frame), gateway);
            const auto detections = gateway.wait_for(++puts);
            auto& ocr = side == &left ? ocr_left : ocr_right;
            benchmark::DoNotOptimize(ocr(straighten({frame, detections})));
        }
        ++n;
    }
}

// INTER_AREA resize of src to size by cv_resize (library:0) or by the
// library's resize (library:1). Run on one core (taskset -c 7) both are
// single-threaded.
void area_resize_loop(benchmark::State& state, const cv::Mat& src, cv::Size size) {
    const bool library = state.range(0) == 1;
    cv::Mat out;
    for (auto _ : state) {
        if (library)
            cv::resize(src, out, size, 0.0, 0.0, cv::INTER_AREA);
        else
            out = car::cv_resize(src, size, cv::INTER_AREA);
        benchmark::DoNotOptimize(out.data);
    }
}

// The detector's input: the frame below the y offset to the model's size.
void BM_ResizeDetectorInput(benchmark::State& state) {
    const YAML::Node detector = example_config()["detector"];
    const cv::Mat frame = camera_frame(detector["camera_width"].as<int>(), detector["camera_height"].as<int>());
    const int y_offset = detector["y_offset"].as<int>();
    const cv::Mat cut = frame(cv::Rect(0, y_offset, frame.cols, frame.rows - y_offset));
    area_resize_loop(state, cut, cv::Size(detector["width"].as<int>(), detector["height"].as<int>()));
}

// The brightness measure's: a whole frame to 100 × 100.
void BM_ResizeBrightnessFrame(benchmark::State& state) {
    const YAML::Node detector = example_config()["detector"];
    const cv::Mat frame = camera_frame(detector["camera_width"].as<int>(), detector["camera_height"].as<int>());
    area_resize_loop(state, frame, cv::Size(100, 100));
}

}  // namespace

BENCHMARK(BM_DetectorPreprocessing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectorFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StraightenPlate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPlate)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MockTickBothSides)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeDetectorInput)->ArgName("library")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizeBrightnessFrame)->ArgName("library")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
