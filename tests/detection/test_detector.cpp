// Vehicle and plate detector: pre-processing, decoding of the model's outputs,
// cross-class suppression, the asynchronous delivery and mock mode.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/detector.h"
#include "car/detector_preprocessor.h"
#include "car/tpu_registry.h"
#include "detection_test_support.h"
#include "flow_graph.h"
#include "http/log_capture.h"
#include "support/recording_gateway.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"

using namespace std::chrono_literals;

namespace car {
namespace {

using test::confirmed_tick;
using test::RecordingGateway;
using test::ScriptedNuvex;
using test::TempDir;

using test::kNaN;
// Fed into counts, classes and boxes to check that values without a valid integer form are
// rejected before conversion.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Frames of 640 × 480 with the top 80 rows cut away: boxes scale by 640
// across and 400 down, then move 80 rows down.
YAML::Node detector_section() {
    // Both thresholds are 0.5, which a float holds exactly, so the cases that sit right on a
    // threshold do not depend on rounding.
    return YAML::Load(R"(
width: 64
height: 40
y_offset: 80
camera_width: 640
camera_height: 480
nms_iou_threshold: 0.5
min_confidence: 0.5
model_path: "detector.tflite"
)");
}

using test::detection_outputs;
using Slot = test::DetectionSlot;

// A detection as the detector hands it on (frame pixels).
struct Expected {
    // Corners keep the order of the model's boxes. A slot of {0.25, 0.25, 0.5, 0.5} becomes top
    // 0.25 × 400 + 80 = 180, left 0.25 × 640 = 160, bottom 0.5 × 400 + 80 = 280 and right 0.5 ×
    // 640 = 320.
    DetectionType type;
    int top, left, bottom, right;
    float confidence;
};

DetectorPreprocessorData model_input(std::uint64_t itick, int fill = 0) {
    // The image already has the model's input size, so tests can skip the preprocessor. The fill
    // value lets a scripted model tell frames apart by their pixels.
    return {cv::Mat(40, 64, CV_8UC3, cv::Scalar::all(fill)), confirmed_tick(itick)};
}

void expect_detections(const std::vector<RawDetection>& actual, const std::vector<Expected>& expected) {
    // A different size ends the comparison here, which keeps the loop from indexing past the
    // shorter vector. The order counts too: detections are expected from the highest confidence to
    // the lowest.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& a = actual[i];
        const auto& e = expected[i];
        EXPECT_EQ(a.type, e.type);
        EXPECT_EQ((std::array{a.bbox.top(), a.bbox.left(), a.bbox.bottom(), a.bbox.right()}),
                  (std::array{e.top, e.left, e.bottom, e.right}));
        EXPECT_FLOAT_EQ(a.confidence, e.confidence);
        // With a real model the vehicle type confidence is the same score as the confidence. Mock
        // mode gives the two different values.
        EXPECT_FLOAT_EQ(a.vehicle_type_confidence, e.confidence);
    }
}

class DetectorTest : public ::testing::Test {
protected:
    // The file must exist before a Detector is built, since the model is loaded in its
    // constructor. The full path is also the key under which the scripted outputs are registered.
    void SetUp() override { model = test::write_model(dir, "detector.tflite"); }

    // The detections that one frame yields when the model answers outputs.
    std::vector<RawDetection> detect(const nuvex::tensor_dict_t& outputs) {
        // Outputs are set before the detector exists, and each call builds a fresh registry,
        // gateway and detector, so one case leaves no detector state to the next.
        nuvex.set_outputs(model, outputs);
        const TpuRegistry registry(test::registry_section(), false, 0);
        RecordingGateway<DetectorData> gateway;  // outlives the detector's thread
        Detector detector(detector_section(), dir.path(), RoofPosition::FRONT_LEFT, registry);
        detector(model_input(7), gateway);
        // The call above returns before the inference has finished, so the result must be awaited
        // before it is read.
        gateway.wait_for(1);
        const auto puts = gateway.puts();
        EXPECT_EQ(puts.size(), 1U);
        EXPECT_EQ(puts.at(0).tick.itick, 7U);
        EXPECT_EQ(puts.at(0).position, RoofPosition::FRONT_LEFT);
        return puts.at(0).detections;
    }

    TempDir dir;
    // This member does not hide the namespace of the same name, because a name before :: is looked
    // up among namespaces and types only.
    ScriptedNuvex nuvex{test::kThreeTpus};
    std::string model;
};

TEST_F(DetectorTest, DecodesThresholdsBoxesAndSuppressionAsTabled) {
    using enum DetectionType;
    struct Case {
        const char* name;
        // Each slot is a box, a class and a score. Class 0 is a plate, 2 and 3 are car front and
        // rear, 4 and 5 truck front and rear. Fractions are cut off, so 5.7 is a rear truck. A
        // score must exceed 0.5, and a car at exactly 0.5 is dropped. Plates of class 0 are exempt
        // unless the score is NaN, but a class of 0.7, which also becomes a plate, is not: it
        // stays with 0.6 and goes with 0.4.
        std::vector<Slot> slots;
        // The model reports its count as a float. It is rounded with halves away from zero, so 2.5
        // takes three slots and -0.5 becomes -1 and takes none. Infinite and NaN counts take none,
        // while a finite count that is too large is cut to the number of slots.
        std::vector<float> count;
        // Empty when nothing may come out; otherwise sorted by falling confidence, which can
        // differ from the order of the slots.
        std::vector<Expected> expected;
    };
    // Suppression works across classes and needs an overlap above 0.5. Two boxes of equal height,
    // 50 and 100 pixels wide from the same corner, overlap by exactly 50 / 100 = 0.5 and both
    // stay. The plate inside the car box covers 80 × 25 of 320 × 200 pixels, about 0.03, and stays
    // as well. In the case with three competing boxes the overlaps are 0.9375 and 1, so the score
    // of 0.8 removes those of 0.7 and 0.3. Box values up to 2 are clamped to the image, while 2.5
    // drops the box.
    const std::vector<Case> cases = {
        {"a plate below the score threshold is kept, a car at it is dropped",
         {{{0.25f, 0.25f, 0.5f, 0.5f}, 0.f, 0.1f},
          {{0.5f, 0.5f, 0.75f, 0.75f}, 3.f, 0.5f},
          {{0.f, 0.75f, 0.25f, 1.f}, 4.f, 0.6f}},
         {3.f},
         {{truck_front, 80, 480, 180, 640, 0.6f}, {plate, 180, 160, 280, 320, 0.1f}}},
        {"a plate inside a car box with a small overlap survives beside it",
         {{{0.f, 0.f, 0.5f, 0.5f}, 2.f, 0.9f}, {{0.375f, 0.125f, 0.4375f, 0.25f}, 0.f, 0.95f}},
         {2.f},
         {{plate, 230, 80, 255, 160, 0.95f}, {car_front, 80, 0, 280, 320, 0.9f}}},
        {"classes compete: boxes overlapping above the threshold leave the most confident",
         {{{0.f, 0.f, 0.5f, 0.46875f}, 1.f, 0.7f},
          {{0.f, 0.f, 0.5f, 0.5f}, 3.f, 0.8f},
          {{0.f, 0.f, 0.5f, 0.5f}, 0.f, 0.3f}},
         {3.f},
         {{car_rear, 80, 0, 280, 320, 0.8f}}},
        {"an overlap equal to the threshold suppresses nothing",
         {{{0.f, 0.f, 0.25f, 0.078125f}, 2.f, 0.8f}, {{0.f, 0.f, 0.25f, 0.15625f}, 2.f, 0.9f}},
         {2.f},
         {{car_front, 80, 0, 180, 100, 0.9f}, {car_front, 80, 0, 180, 50, 0.8f}}},
        {"boxes of zero area after clamping are dropped",
         {{{0.5f, 0.5f, 0.5f, 0.75f}, 3.f, 0.9f},
          {{0.25f, 1.5f, 0.5f, 1.8f}, 3.f, 0.9f},
          {{-0.5f, 0.f, -0.1f, 0.5f}, 0.f, 0.9f},
          {{0.5f, 0.5f, 0.75f, 0.75f}, 3.f, 0.7f}},
         {4.f},
         {{car_rear, 280, 320, 380, 480, 0.7f}}},
        {"boxes past the image border are clamped to it, then moved below the cut rows",
         {{{-0.1f, -0.2f, 0.25f, 1.25f}, 3.f, 0.9f}, {{0.75f, 0.f, 1.5f, 2.f}, 5.f, 0.8f}},
         {2.f},
         {{car_rear, 80, 0, 180, 640, 0.9f}, {truck_rear, 380, 0, 480, 640, 0.8f}}},
        {"a count of 2.5 takes three detections",
         {{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f},
          {{0.2f, 0.2f, 0.3f, 0.3f}, 3.f, 0.8f},
          {{0.4f, 0.4f, 0.5f, 0.5f}, 3.f, 0.7f},
          {{0.6f, 0.6f, 0.7f, 0.7f}, 3.f, 0.6f}},
         {2.5f},
         {{car_rear, 80, 0, 120, 64, 0.9f}, {car_rear, 160, 128, 200, 192, 0.8f}, {car_rear, 240, 256, 280, 320, 0.7f}}},
        {"a count of 0 yields none", {{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}}, {0.f}, {}},
        {"a count above the output slots is capped at them",
         {{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}, {{0.2f, 0.2f, 0.3f, 0.3f}, 0.f, 0.8f}},
         {7.f},
         {{car_rear, 80, 0, 120, 64, 0.9f}, {plate, 160, 128, 200, 192, 0.8f}}},
        {"a negative count yields none", {{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}}, {-3.f}, {}},
        {"a count that is not a number yields none", {{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}}, {kNaN}, {}},
        {"a count of -0.5 rounds below zero and yields none", {{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}}, {-0.5f}, {}},
        {"a count of -0.4 rounds to zero and yields none", {{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}}, {-0.4f}, {}},
        {"an infinite count yields none", {{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}}, {kInf}, {}},
        {"a count of minus infinity yields none", {{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}}, {-kInf}, {}},
        {"a huge count is capped at the output slots",
         {{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}},
         {std::numeric_limits<float>::max()},
         {{car_rear, 80, 0, 120, 64, 0.9f}}},
        {"classes that are not finite or not a detector class are dropped",
         {{{0.f, 0.f, 0.1f, 0.1f}, kNaN, 0.9f},
          {{0.f, 0.2f, 0.1f, 0.3f}, -1.f, 0.9f},
          {{0.f, 0.4f, 0.1f, 0.5f}, 6.f, 0.9f},
          {{0.f, 0.6f, 0.1f, 0.7f}, kInf, 0.9f},
          {{0.2f, 0.f, 0.3f, 0.1f}, 5.7f, 0.9f},
          {{0.2f, 0.2f, 0.3f, 0.3f}, 0.7f, 0.6f},
          {{0.2f, 0.4f, 0.3f, 0.5f}, 0.7f, 0.4f}},
         {7.f},
         {{truck_rear, 160, 0, 200, 64, 0.9f}, {plate, 160, 128, 200, 192, 0.6f}}},
        {"boxes with values that are not finite or beyond 2 are dropped",
         {{{0.f, 0.f, kNaN, 0.1f}, 3.f, 0.9f},
          {{0.f, 0.2f, 2.5f, 0.3f}, 3.f, 0.9f},
          {{-kInf, 0.4f, 0.1f, 0.5f}, 3.f, 0.9f},
          {{0.f, 0.5f, 0.25f, 2.f}, 3.f, 0.9f}},
         {4.f},
         {{car_rear, 80, 320, 180, 640, 0.9f}}},
        {"a plate whose score is not a number is dropped, any other plate score is kept",
         {{{0.f, 0.f, 0.1f, 0.1f}, 0.f, kNaN}, {{0.2f, 0.2f, 0.3f, 0.3f}, 0.f, -1.f}},
         {2.f},
         {{plate, 160, 128, 200, 192, -1.f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_detections(detect(detection_outputs(c.slots, c.count)), c.expected);
    }
}

TEST_F(DetectorTest, UnusableOutputsAreLoggedWarnings) {
    test::LogCapture log;
    // A count of 5 with one slot is capped first, then the remaining slot is dropped for its
    // class. One call therefore gives both warnings, in that order.
    detect(detection_outputs({{{0.f, 0.f, 0.1f, 0.1f}, 9.f, 0.9f}}, {5.f}));
    std::vector<std::string> warnings;
    for (const auto& line : log.at_level("warning")) {
        if (line["module"] == "Detector") warnings.push_back(line["message"]);
    }
    // The exact list also shows that each problem is logged once. The side appears by its short
    // label, here `FL`.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Detection count `5` on `FL` exceeds the `1` output slots; capped.",
                            "Detection of class `9` on `FL` dropped: not a detector class."}));
}

TEST_F(DetectorTest, FailedInferenceYieldsTheFrameWithoutDetections) {
    struct Case {
        const char* name;
        nuvex::tensor_dict_t outputs;
        std::string run_failure;
        int timeout_ms;
        std::chrono::milliseconds delay;
    };
    auto without_count = detection_outputs({{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}});
    // The count is the fourth output, so the name ending in :3 is the one to remove.
    without_count.erase("TFLite_Detection_PostProcess:3");
    // Each case breaks the inference at a different point: the shape of an output, its presence,
    // the run itself, and its duration, where a run of 400 ms meets a limit of 20 ms.
    const std::vector<Case> cases = {
        {"count output of two values", detection_outputs({{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}}, {1.f, 1.f}), "", 5000, 0ms},
        {"count output missing", without_count, "", 5000, 0ms},
        {"the model run fails", detection_outputs({}), "accelerator fault", 5000, 0ms},
        {"the run passes its time limit", detection_outputs({}), "", 20, 400ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // The scripted backend is shared by all cases, so outputs, failure and delay are set anew
        // each time and none carries over from the case before.
        nuvex.set_outputs(model, c.outputs);
        nuvex.fail_runs(c.run_failure);
        nuvex.set_delay(c.delay);
        const TpuRegistry registry(test::registry_section(c.timeout_ms), false, 0);
        RecordingGateway<DetectorData> gateway;
        {
            Detector detector(detector_section(), dir.path(), RoofPosition::FRONT_RIGHT, registry);
            detector(model_input(3), gateway);
            // The second frame shows that a failed inference neither stops the detector nor
            // changes the order of the records.
            detector(model_input(4), gateway);
        }
        // Leaving the scope above destroyed the detector, which joins its last inference, so the
        // list is complete without a wait.
        const auto puts = gateway.puts();
        ASSERT_EQ(puts.size(), 2U);
        EXPECT_EQ(puts[0].tick.itick, 3U);
        EXPECT_EQ(puts[1].tick.itick, 4U);
        EXPECT_TRUE(puts[0].detections.empty());
        EXPECT_TRUE(puts[1].detections.empty());
        // A failed frame must still release its reservation. In a real flow graph one left over
        // would keep wait_for_all from returning.
        EXPECT_EQ(gateway.reserves(), 2);
        EXPECT_EQ(gateway.releases(), 2);
        const auto errors = log.at_level("error");
        ASSERT_EQ(errors.size(), 2U);
        EXPECT_EQ(errors[0]["module"], "Detector");
        EXPECT_NE(errors[0]["message"].get<std::string>().find("Detection on `FR` failed for tick `3`"),
                  std::string::npos)
            << errors[0];
        // A run given up at the 20 ms limit may still be sleeping in the backend. Waiting for it
        // keeps it out of the next case and the fixture's teardown.
        nuvex.wait_idle();
    }
}

// Reserve before the inference thread starts, put while reserved, release
// after: one pair per frame, never two inferences at once.
TEST_F(DetectorTest, ReserveAndReleaseBalanceAroundEachPut) {
    nuvex.set_outputs(model, detection_outputs({{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}}));
    // The delay keeps an inference busy while the next frame arrives. Without it the runs might
    // follow one another by chance and prove nothing about overlap.
    nuvex.set_delay(5ms);
    const TpuRegistry registry(test::registry_section(), false, 0);
    RecordingGateway<DetectorData> gateway;
    {
        Detector detector(detector_section(), dir.path(), RoofPosition::FRONT_LEFT, registry);
        for (std::uint64_t i = 0; i < 5; ++i) detector(model_input(i), gateway);
    }  // destruction joins the last inference
    EXPECT_EQ(gateway.puts().size(), 5U);
    EXPECT_EQ(gateway.reserves(), 5);
    EXPECT_EQ(gateway.releases(), 5);
    // A maximum of one means that the next frame reserves only after the previous one has
    // released.
    EXPECT_EQ(gateway.max_held(), 1);
    // Five entries of 1 show that every record was put while its own reservation was still held.
    // Releasing first could let the graph count as finished before the record had arrived.
    EXPECT_EQ(gateway.held_at_put(), std::vector<int>(5, 1));
    const auto runs = nuvex.runs();
    ASSERT_EQ(runs.size(), 5U);
    // The backend's own times confirm it: no run starts before the one ahead of it has ended.
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i].start, runs[i - 1].end) << i;
}

// The first frame's inference is slow; the graph still receives every
// record in input order, and waiting for the graph waits for all of them.
TEST_F(DetectorTest, RecordsLeaveInInputOrderWhenAnInferenceIsSlow) {
    const auto outputs = detection_outputs({{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}});
    nuvex.set_responder(model,
                        {"TFLite_Detection_PostProcess", "TFLite_Detection_PostProcess:1",
                         "TFLite_Detection_PostProcess:2", "TFLite_Detection_PostProcess:3"},
                        [outputs](const nuvex::tensor_dict_t& inputs) {
                            // The frame's fill value is its tick number.
                            const auto pixels = inputs.at("normalized_input_image_tensor").extract<std::uint8_t>();
                            // Frame 0 sleeps for 200 ms while the others answer at once, so any
                            // frame able to overtake it would show up first in the delivered list.
                            if (pixels.at(0) == 0) std::this_thread::sleep_for(200ms);
                            return outputs;
                        });
    const TpuRegistry registry(test::registry_section(), false, 0);
    // Declared before the graph and so destroyed after it, because the node keeps only a reference
    // to the detector.
    Detector detector(detector_section(), dir.path(), RoofPosition::FRONT_LEFT, registry);
    std::vector<std::uint64_t> delivered;
    {
        FlowGraph graph;
        using namespace tbb::flow;
        // The queueing policy stores frames that arrive while the body is busy, so none of the
        // quick puts below is refused. std::ref makes the node call this detector and not a copy
        // of it.
        auto detector_node = graph.node<async_node<DetectorPreprocessorData, DetectorData, queueing>>(
            1, std::ref(detector), MODEL_PRIORITY);
        // A concurrency of 1 means one call at a time, so push_back needs no lock.
        auto sink = graph.node<function_node<DetectorData, int, queueing>>(1, [&](const DetectorData& d) {
            delivered.push_back(d.tick.itick);
            return 0;
        });
        make_edge(*detector_node, *sink);
        for (int i = 0; i < 6; ++i) detector_node->try_put(model_input(static_cast<std::uint64_t>(i), i));
        // The reservations keep this call waiting for inferences that run outside the graph's own
        // tasks. After it returns, the vector can be read without a race.
        graph.wait_for_all();
        EXPECT_EQ(delivered, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    }
}

TEST(DetectorMock, TenFramesInEveryHundredCarryNothingTheRestTwoFixedDetections) {
    TempDir dir;
    // The second argument switches on mock mode. No model file is written and no scripted backend
    // is set up here.
    const TpuRegistry registry(test::registry_section(), true, 0);
    Detector detector(detector_section(), dir.path(), RoofPosition::FRONT_RIGHT, registry);
    RecordingGateway<DetectorData> gateway;
    // 220 frames pass the wrap at 100 twice, which shows that the pattern repeats and is not just
    // a pause at the start.
    for (int frame = 1; frame <= 220; ++frame) {
        detector(model_input(static_cast<std::uint64_t>(frame)), gateway);
        // Delivered at once, from the calling thread, without a reservation.
        ASSERT_EQ(gateway.puts().size(), static_cast<std::size_t>(frame));
        const auto data = gateway.puts().back();
        SCOPED_TRACE(frame);
        EXPECT_EQ(data.position, RoofPosition::FRONT_RIGHT);
        EXPECT_EQ(data.tick.itick, static_cast<std::uint64_t>(frame));
        // Frames 1 to 9, 100 to 109 and 200 to 209 are empty. The first group is one short because
        // counting starts at 1.
        if (frame % 100 <= 9) {
            EXPECT_TRUE(data.detections.empty());
        } else {
            ASSERT_EQ(data.detections.size(), 2U);
            EXPECT_EQ(data.detections[0].type, DetectionType::car_rear);
            EXPECT_EQ(data.detections[1].type, DetectionType::plate);
            for (const auto& d : data.detections) {
                // The fixed box arrives as it is: the 80 cut rows are not added as they are for
                // model output.
                EXPECT_EQ((std::array{d.bbox.top(), d.bbox.left(), d.bbox.bottom(), d.bbox.right()}),
                          (std::array{10, 20, 30, 40}));
                EXPECT_FLOAT_EQ(d.confidence, 0.9f);
                EXPECT_FLOAT_EQ(d.vehicle_type_confidence, 0.8f);
            }
        }
    }
    // The put happens inside the call of the node's body, which already keeps a graph busy, so no
    // reservation is needed.
    EXPECT_EQ(gateway.reserves(), 0);
}

TEST(Detector, ChoosesTheAcceleratorOfItsSide) {
    TempDir dir;
    ScriptedNuvex nuvex(test::kThreeTpus);
    test::write_model(dir, "detector.tflite");
    const TpuRegistry registry(test::registry_section(), false, 0);
    const Detector left(detector_section(), dir.path(), RoofPosition::FRONT_LEFT, registry);
    const Detector right(detector_section(), dir.path(), RoofPosition::FRONT_RIGHT, registry);
    // No frame has been processed yet, so these loads come from the two constructors, in the order
    // in which the detectors were built.
    const auto loads = nuvex.loads();
    ASSERT_EQ(loads.size(), 2U);
    EXPECT_EQ(loads[0].device_path, "/dev/apex_0");
    EXPECT_EQ(loads[1].device_path, "/dev/apex_1");
    EXPECT_EQ(loads[0].model_path, (dir / "detector.tflite").string());
}

TEST(Detector, RefusesSettingsThatCannotDetect) {
    TempDir dir;
    // Mock mode is on, so the settings are checked even when no model will run.
    const TpuRegistry registry(test::registry_section(), true, 0);
    // An offset of 480 equals the camera height and leaves no row to search, and -1 would start
    // above the image. A width or height of 0 leaves no frame at all.
    const std::vector<std::pair<std::string, int>> cases = {
        {"y_offset", 480}, {"y_offset", -1}, {"camera_width", 0}, {"camera_height", 0}};
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        // Parsed anew for each case. YAML nodes share their data when copied, so changing one
        // common section would carry a bad value into the next case.
        auto section = detector_section();
        section[key] = value;
        const auto error =
            test::error_of([&] { Detector(section, dir.path(), RoofPosition::FRONT_LEFT, registry); });
        // The message must name the key in quotes, so that the reader of the error can find the
        // wrong setting.
        EXPECT_NE(error.find('"' + key + '"'), std::string::npos) << error;
    }
    auto section = detector_section();
    section.remove("min_confidence");
    EXPECT_NE(test::error_of([&] { Detector(section, dir.path(), RoofPosition::FRONT_LEFT, registry); })
                  .find("min_confidence"),
              std::string::npos);
}

TEST(DetectorPreprocessor, CutsTheTopRowsAndScalesTheRestToTheModelSize) {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(0));
    frame.rowRange(0, 80).setTo(cv::Scalar::all(255));         // cut away
    // Row 280 is the middle of the 400 rows left after the cut: 80 + 200. Both directions shrink
    // by ten, so the colour change falls exactly on row 20 of the 40 output rows.
    frame.rowRange(280, 480).setTo(cv::Scalar(10, 20, 30));     // lower half of the rest
    const DetectorPreprocessor preprocessor(detector_section());
    const auto out = preprocessor(CameraData{RoofPosition::FRONT_LEFT, frame, confirmed_tick(12)});
    EXPECT_EQ(out.tick.itick, 12U);
    ASSERT_EQ(out.resized_image.size(), cv::Size(64, 40));
    ASSERT_EQ(out.resized_image.type(), CV_8UC3);
    // A mean of exactly zero shows that none of the white rows leaked in and that the lower half
    // begins no earlier than row 20.
    EXPECT_EQ(cv::mean(out.resized_image.rowRange(0, 20)), cv::Scalar::all(0));
    // The mean has four components, and the last is 0 for an image of three channels.
    EXPECT_EQ(cv::mean(out.resized_image.rowRange(20, 40)), cv::Scalar(10, 20, 30, 0));

}

// A recording of smaller frames than configured: logged, not searched, and
// the detector still answers the frame in its turn.
TEST_F(DetectorTest, AFrameNotTallerThanTheCutGoesOnWithoutDetections) {
    test::LogCapture log;
    const DetectorPreprocessor preprocessor(detector_section());
    // A height of 80 equals the offset, the largest height that still leaves nothing. The tick
    // must be kept so that the frame can be answered in its turn.
    const auto cut = preprocessor(CameraData{RoofPosition::FRONT_LEFT, cv::Mat(80, 640, CV_8UC3), confirmed_tick(2)});
    EXPECT_TRUE(cut.resized_image.empty());
    EXPECT_EQ(cut.tick.itick, 2U);
    const auto errors = log.at_level("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]["message"], "The frame of tick `2` (640x80) is not taller than the y offset `80`; it is not searched.");

    nuvex.set_outputs(model, detection_outputs({{{0.f, 0.f, 0.1f, 0.1f}, 3.f, 0.9f}}));
    // The delay keeps the first frame in inference when the empty one arrives, so an answer given
    // at once would come out ahead of it.
    nuvex.set_delay(50ms);
    const TpuRegistry registry(test::registry_section(), false, 0);
    RecordingGateway<DetectorData> gateway;
    {
        Detector detector(detector_section(), dir.path(), RoofPosition::FRONT_LEFT, registry);
        detector(model_input(1), gateway);
        detector(cut, gateway);
    }
    const auto puts = gateway.puts();
    ASSERT_EQ(puts.size(), 2U);
    EXPECT_EQ(puts[0].tick.itick, 1U);
    // The model is scripted to find a car in any frame it is given, so the empty list for the
    // second frame shows that the detector did not take over the first one's result.
    EXPECT_EQ(puts[0].detections.size(), 1U);
    EXPECT_EQ(puts[1].tick.itick, 2U);
    EXPECT_TRUE(puts[1].detections.empty());
    // Only the balance is checked, which leaves open whether an empty frame takes a reservation of
    // its own.
    EXPECT_EQ(gateway.reserves(), gateway.releases());
}

}  // namespace
}  // namespace car
