// Guarded inference: outputs by name, the device lock and the time limit.
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "car/tpu_registry.h"
#include "misc.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"
#include "tpu_test_config.h"

using namespace std::chrono_literals;

namespace car {
namespace {

using test::model_file;
using test::ScriptedNuvex;
using test::TempDir;
using test::tpu_section;

const std::vector<std::string> kThree = {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"};

// The number of values in a tensor equals the product of its shape: 1 x 1 x 4 for the four box
// values, 1 x 1 for the others.
nuvex::tensor_dict_t detector_outputs() {
    nuvex::tensor_dict_t outputs;
    outputs.emplace("TFLite_Detection_PostProcess", nuvex::tensor(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, {1, 1, 4}));
    outputs.emplace("TFLite_Detection_PostProcess:1", nuvex::tensor(std::vector<float>{2.0f}, {1, 1}));
    outputs.emplace("TFLite_Detection_PostProcess:2", nuvex::tensor(std::vector<float>{0.875f}, {1, 1}));
    return outputs;
}

nuvex::tensor_dict_t small_input() {
    // 2 rows of 3 pixels with 3 channels are 18 bytes, in one block because the matrix is newly
    // allocated. The largest value, 17 * 7 = 119, fits a byte. The converted tensor gets a leading
    // batch dimension: 1 x 2 x 3 x 3.
    cv::Mat img(2, 3, CV_8UC3);
    for (int i = 0; i < 18; ++i) img.data[i] = static_cast<std::uint8_t>(i * 7);
    return img_to_tf_dict(img, "normalized_input_image_tensor");
}

// Calls fn and returns the message it failed with, or nothing.
std::optional<std::string> failure_of(const infer_fn_t& fn, nuvex::tensor_dict_t inputs) {
    // An empty result stands for success, so one call can be compared either with an error text or
    // with nullopt.
    try {
        (void)(*fn)(std::move(inputs));
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::nullopt;
}

TEST(Inference, PassesInputsAndReturnsEveryOutputByName) {
    TempDir dir;
    ScriptedNuvex nuvex(kThree);
    const auto detector = model_file(dir, "detector.tflite");
    nuvex.set_outputs(detector, detector_outputs());
    nuvex::tensor_dict_t quality;
    quality.emplace("quality", nuvex::tensor(std::vector<float>{0.5f, -1.25f}, {1, 2}));
    // Set without a model path, so it serves models that have no outputs of their own; the
    // detector keeps the three set for its path.
    nuvex.set_outputs(quality);

    // Declared outside the block, so that both functions outlive the registry that made them.
    infer_fn_t detect, assess;
    {
        TpuRegistry registry(tpu_section(2000, 3, false), false, 0);
        detect = registry.get_infer_fn(detector, InferenceType::DETECTOR_LEFT);
        assess = registry.get_infer_fn(model_file(dir, "quality.tflite"), InferenceType::IMAGE_QUALITY);
    }
    // The registry is gone; its functions still work.
    ASSERT_TRUE(detect && assess);
    const auto outputs = (*detect)(small_input());
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs.at("TFLite_Detection_PostProcess").extract<float>(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(outputs.at("TFLite_Detection_PostProcess").shape(), (std::vector<std::int64_t>{1, 1, 4}));
    EXPECT_EQ(outputs.at("TFLite_Detection_PostProcess:1").extract<float>(), std::vector<float>{2.0f});
    EXPECT_EQ(outputs.at("TFLite_Detection_PostProcess:2").extract<float>(), std::vector<float>{0.875f});
    // Extracting with the wrong element type has to fail and not convert the float 0.875 into a
    // byte.
    EXPECT_THROW(outputs.at("TFLite_Detection_PostProcess:2").extract<std::uint8_t>(), std::runtime_error);

    const auto scores = (*assess)(small_input());
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_EQ(scores.at("quality").extract<float>(), (std::vector<float>{0.5f, -1.25f}));

    const auto runs = nuvex.runs();
    ASSERT_EQ(runs.size(), 2u);
    // The purpose of the model picks the device: the left detector runs on the first path, the
    // image quality model on the third.
    EXPECT_EQ(runs[0].device_path, "/dev/apex_0");
    EXPECT_EQ(runs[1].device_path, "/dev/apex_2");
    // Every output is asked for, in the order of the model's set of output names.
    EXPECT_EQ(runs[0].requested, (std::vector<std::string>{"TFLite_Detection_PostProcess",
                                                           "TFLite_Detection_PostProcess:1",
                                                           "TFLite_Detection_PostProcess:2"}));
    ASSERT_EQ(runs[0].inputs.size(), 1u);
    const auto& input = runs[0].inputs.at("normalized_input_image_tensor");
    EXPECT_EQ(input.shape(), (std::vector<std::int64_t>{1, 2, 3, 3}));
    // The input was moved into the call, so the expected bytes come from a second, identical
    // image.
    EXPECT_EQ(input.extract<std::uint8_t>(), small_input().at("normalized_input_image_tensor").extract<std::uint8_t>());
}

TEST(Inference, FailureOfTheModelRunReachesTheCallerUnchanged) {
    TempDir dir;
    ScriptedNuvex nuvex(kThree);
    nuvex.set_outputs(detector_outputs());
    TpuRegistry registry(tpu_section(2000, 3, false), false, 0);
    const auto fn = registry.get_infer_fn(model_file(dir, "ocr.tflite"), InferenceType::OCR);
    nuvex.fail_runs("[nuvex] Input tensor has the wrong shape.");
    EXPECT_EQ(failure_of(fn, small_input()), "[nuvex] Input tensor has the wrong shape.");
    // The lock was released with the failed run.
    nuvex.fail_runs("");
    // Were the device lock still held, this call would end with the timeout text.
    EXPECT_EQ(failure_of(fn, small_input()), std::nullopt);
}

TEST(Inference, LateRunEndsTheCallAfterTheLimitAndHoldsItsDeviceUntilItFinishes) {
    TempDir dir;
    ScriptedNuvex nuvex(kThree);
    nuvex.set_outputs(detector_outputs());
    TpuRegistry registry(tpu_section(600, 3, false), false, 0);
    const auto ocr = registry.get_infer_fn(model_file(dir, "ocr.tflite"), InferenceType::OCR);
    const auto corners = registry.get_infer_fn(model_file(dir, "corners.tflite"), InferenceType::PLATE_CORNERS);
    const auto left = registry.get_infer_fn(model_file(dir, "left.tflite"), InferenceType::DETECTOR_LEFT);

    // The run takes 900 ms against a limit of 600 ms. The call gives up at 600 ms, while the run
    // keeps its device for about 300 ms more.
    nuvex.set_delay(900ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(ocr, small_input()), "Tpu inference timeout");
    const auto returned = std::chrono::steady_clock::now() - start;
    EXPECT_GE(returned, 600ms);
    EXPECT_LT(returned, 900ms);  // the caller does not wait for the late run
    // A run is listed once it has finished, so the late one is not there yet.
    EXPECT_TRUE(nuvex.runs().empty());

    // Another device is free at once; the same device waits for the abandoned run.
    nuvex.set_delay(0ms);
    // Has to come before the call for the corners model, which waits; that way this run starts
    // while the late one is still going.
    EXPECT_EQ(failure_of(left, small_input()), std::nullopt);
    // Waits about 300 ms for the device and then runs without delay, which stays within its own
    // limit of 600 ms.
    EXPECT_EQ(failure_of(corners, small_input()), std::nullopt);

    const auto runs = nuvex.runs();
    // Listed in the order they finished: the left detector first, then the late run, then the
    // corners model that waited for it.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].device_path, "/dev/apex_0");
    EXPECT_LT(runs[0].start, runs[1].end) << "the detector's device waited for the late run";
    EXPECT_EQ(runs[1].model_path, (dir / "ocr.tflite").string());
    EXPECT_EQ(runs[2].model_path, (dir / "corners.tflite").string());
    // The two runs on the shared device must not overlap, even though the first one's caller had
    // long returned.
    EXPECT_GE(runs[2].start, runs[1].end);
}

TEST(Inference, WaitForTheDeviceLockCountsAgainstTheLimit) {
    TempDir dir;
    ScriptedNuvex nuvex(kThree);
    nuvex.set_outputs(detector_outputs());
    TpuRegistry registry(tpu_section(900, 3, false), false, 0);
    const auto ocr = registry.get_infer_fn(model_file(dir, "ocr.tflite"), InferenceType::OCR);
    const auto parking = registry.get_infer_fn(model_file(dir, "signs.tflite"), InferenceType::PARKING_SIGN);

    // Each run alone fits the limit; the second one waits for the first and does not.
    nuvex.set_delay(600ms);
    auto first = std::async(std::launch::async, [&] { return failure_of(ocr, small_input()); });
    // Without this wait the second call might get the device first, and the roles of the two would
    // be swapped.
    nuvex.wait_for_starts(1);  // the first run holds the device
    EXPECT_EQ(failure_of(parking, small_input()), "Tpu inference timeout");
    EXPECT_EQ(first.get(), std::nullopt);
    // The second run still goes on after its caller got the timeout, so the list is read once both
    // have finished.
    nuvex.wait_for_runs(2);
    const auto runs = nuvex.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_GE(runs[1].start, runs[0].end);
}

}  // namespace
}  // namespace car
