// Plate straightening: crops around plate boxes, the corner model's
// quadrilateral warped upright, motorbike plates cut into two strips, and
// what happens to plates the corner model cannot serve.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "car/detector.h"
#include "car/ocr_preprocessor.h"
#include "car/tpu_registry.h"
#include "cv_utils.h"
#include "detection_test_support.h"
#include "ensure.h"
#include "http/log_capture.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"

namespace car {
namespace {

using test::confirmed_tick;
using test::float_tensor;
using test::ScriptedNuvex;
using test::TempDir;

using test::kNaN;
// cv::Size takes the width first: 640 columns by 480 rows.
const cv::Size kFrame(640, 480);

// The top-level width and height are the size of the images handed on, while the sizes under plate
// are those of the straightened plate. A motorbike plate is thus straightened to 60 × 100, cut,
// and each strip scaled to 120 × 30. Parsed anew on each call, so edits stay within one test.
YAML::Node preprocessor_section() {
    return YAML::Load(R"(
width: 120
height: 30
motorbike_plate_margin: 5
plate: {car_width: 120, car_height: 30, bike_width: 60, bike_height: 100, ratio: 2.0, padding: 4}
model_path: "corners.tflite"
)");
}

// Output 0 holds the four corners as x, y pairs in fractions of the crop's width and height;
// output 1 holds the single plate probability. The vector is passed on at any length, which lets a
// test hand over a malformed one.
nuvex::tensor_dict_t corner_outputs(const std::vector<float>& corners, float is_plate) {
    nuvex::tensor_dict_t outputs;
    outputs.emplace("StatefulPartitionedCall:0", float_tensor(corners));
    outputs.emplace("StatefulPartitionedCall:1", float_tensor({is_plate}));
    return outputs;
}

// The corners run top left, top right, bottom right, bottom left. These four are the crop's own
// corners, so straightening amounts to scaling the whole crop.
const std::vector<float> kWholeCrop = {0.f, 0.f, 1.f, 0.f, 1.f, 1.f, 0.f, 1.f};

// A box is given as top, left, bottom, right, rows before columns, the reverse of OpenCV's x, y
// order.
RawDetection detection(DetectionType type, const box& bbox) { return {bbox, 0.9f, 0.9f, type}; }

// Gives both halves the same tick, which the preprocessor demands; the input check below breaks
// that on purpose.
std::tuple<CameraData, DetectorData> frame_with(const cv::Mat& image, std::vector<RawDetection> detections,
                                                std::uint64_t itick = 5) {
    return {CameraData{RoofPosition::FRONT_LEFT, image, confirmed_tick(itick)},
            DetectorData{RoofPosition::FRONT_LEFT, std::move(detections), confirmed_tick(itick)}};
}

// The value 20 is well under the 128 by which the scripted model below tells a dark patch from a
// bright one.
cv::Mat dark_frame() { return cv::Mat(kFrame, CV_8UC3, cv::Scalar::all(20)); }

class OcrPreprocessorTest : public ::testing::Test {
protected:
    void SetUp() override { model = test::write_model(dir, "corners.tflite"); }

    OcrPreprocessor make(const YAML::Node& section = preprocessor_section()) {
        // Each call replaces the registry, so a preprocessor from an earlier call should be gone
        // by then. The loops below keep theirs local to one round.
        registry.emplace(test::registry_section(), false, 0);
        return OcrPreprocessor(section, dir.path(), *registry);
    }

    TempDir dir;
    ScriptedNuvex nuvex{test::kThreeTpus};
    std::string model;
    std::optional<TpuRegistry> registry;
};

// An upright plate (left half white, right half grey) is drawn into a dark
// frame as a tilted quadrilateral; with the quadrilateral's corners from the
// corner model it comes back upright at the car plate size.
TEST_F(OcrPreprocessorTest, StraightensTheCornerModelsQuadrilateralIntoTheUprightPlate) {
    // The two halves differ so that a plate turned round or mirrored left to right would fail, not
    // just a blurred one.
    cv::Mat plate(30, 120, CV_8UC1, cv::Scalar(128));
    plate.colRange(0, 60).setTo(255);
    const std::vector<cv::Point2f> upright = {{0, 0}, {120, 0}, {120, 30}, {0, 30}};
    // Listed in the same order as the upright corners. The transform pairs them by index, so
    // another order would turn or mirror the plate.
    const std::vector<cv::Point2f> quad = {{200, 160}, {330, 145}, {335, 190}, {206, 196}};
    cv::Mat frame = dark_frame();
    cv::Mat plate_bgr;
    // The plate needs the frame's type: warpPerspective would otherwise reallocate the frame and
    // lose its dark background.
    cv::cvtColor(plate, plate_bgr, cv::COLOR_GRAY2BGR);
    // BORDER_TRANSPARENT leaves the frame's pixels outside the quadrilateral as they were, so the
    // plate is drawn into the dark frame instead of replacing it.
    cv::warpPerspective(plate_bgr, frame, cv::getPerspectiveTransform(upright, quad), kFrame, cv::INTER_LINEAR,
                        cv::BORDER_TRANSPARENT);

    // Top 145, left 200, bottom 196, right 335: the bounding box of the quadrilateral above.
    const box plate_box(145, 200, 196, 335);
    // The crop the preprocessor takes (padding 4, ratio 2) and the corners
    // normalised to it, as a corner model reports them.
    const cv::Mat crop = crop_and_pad(frame, plate_box, 4, 2.0);
    cv::Size whole;
    cv::Point offset;
    // This works because the crop is a view into the frame: locateROI gives the crop's top left
    // corner in frame coordinates. With a copied crop the offset would be zero and the corners
    // wrong.
    crop.locateROI(whole, offset);
    std::vector<float> corners;
    for (const auto& p : quad) {
        // Shifts the corner to the crop's origin, then divides by its size, so a point on the
        // crop's top left corner becomes 0, 0 and one on its far edge 1.
        corners.push_back((p.x - static_cast<float>(offset.x)) / static_cast<float>(crop.cols));
        corners.push_back((p.y - static_cast<float>(offset.y)) / static_cast<float>(crop.rows));
    }
    nuvex.set_outputs(model, corner_outputs(corners, 0.9f));
    const auto preprocessor = make();

    const auto out = preprocessor(frame_with(frame, {detection(DetectionType::plate, plate_box)}));
    EXPECT_EQ(out.tick.itick, 5U);
    ASSERT_EQ(out.crops.size(), 1U);
    ASSERT_EQ(out.crops[0].size(), 1U);
    const cv::Mat& straight = out.crops[0][0];
    ASSERT_EQ(straight.size(), cv::Size(120, 30));
    ASSERT_EQ(straight.type(), CV_8UC1);
    // Away from the edges and the white/grey boundary the plate is recovered.
    const cv::Rect left(4, 4, 50, 22), right(66, 4, 50, 22);
    EXPECT_GT(cv::mean(straight(left))[0], 245.0);
    EXPECT_NEAR(cv::mean(straight(right))[0], 128.0, 6.0);
    cv::Mat diff;
    // This region includes the boundary at column 60, so the mean difference may reach 8 although
    // each half alone is held to a tighter limit.
    cv::absdiff(straight(cv::Rect(4, 4, 112, 22)), plate(cv::Rect(4, 4, 112, 22)), diff);
    EXPECT_LT(cv::mean(diff)[0], 8.0);

    // The corner model saw the grey crop at its own input size.
    const auto runs = nuvex.runs();
    ASSERT_EQ(runs.size(), 1U);
    const auto& input = runs[0].inputs.at("serving_default_input_1:0");
    EXPECT_EQ(input.shape(), (std::vector<std::int64_t>{1, 100, 160, 1}));
}

// The first plate lies on a dark patch (the model says: no plate), the
// second on a bright one; entries keep the detection order.
TEST_F(OcrPreprocessorTest, PlateProbabilityBelowOneHalfGivesAnEmptyEntry) {
    // 0.5 itself is kept. NaN must be dropped although every ordering comparison with it is false,
    // so a check written as "reject if below 0.5" would let it through.
    const std::vector<std::pair<float, bool>> thresholds = {{0.49f, false}, {0.5f, true}, {kNaN, false}};
    for (const auto& [probability, kept] : thresholds) {
        SCOPED_TRACE(probability);
        nuvex.set_responder(model, {"StatefulPartitionedCall:0", "StatefulPartitionedCall:1"},
                            [p = probability](const nuvex::tensor_dict_t& inputs) {
                                const auto pixels = inputs.at("serving_default_input_1:0").extract<std::uint8_t>();
                                // In the 1 × 100 × 160 × 1 input, the middle index 8000 is row 50,
                                // column 0: the crop's left edge, not its centre. The patch
                                // therefore has to be wider than the crop.
                                const bool bright = pixels.at(pixels.size() / 2) > 128;
                                return corner_outputs(kWholeCrop, bright ? 0.9f : p);
                            });
        cv::Mat frame = dark_frame();
        // The patch reaches 60 pixels beyond the second plate's box on the left and right and 30
        // above and below, which leaves room for the crop's padding.
        frame(cv::Rect(400, 300, 200, 100)).setTo(cv::Scalar::all(240));
        const auto preprocessor = make();
        // The car between the two plates gets no entry, so the second plate is crops[1] although
        // it is the third detection.
        const auto out = preprocessor(frame_with(frame, {detection(DetectionType::plate, box(100, 100, 140, 180)),
                                                         detection(DetectionType::car_rear, box(50, 50, 300, 300)),
                                                         detection(DetectionType::plate, box(330, 460, 370, 540))}));
        ASSERT_EQ(out.crops.size(), 2U);
        // A rejected plate keeps its place with an empty entry, so entries can still be matched to
        // plates by position.
        EXPECT_EQ(out.crops[0].size(), kept ? 1U : 0U);
        ASSERT_EQ(out.crops[1].size(), 1U);
        EXPECT_EQ(out.crops[1][0].size(), cv::Size(120, 30));
    }
}

// Each case spoils one part of an otherwise good answer. Both plates get the same answer, so both
// must end as empty entries and the call must not throw.
TEST_F(OcrPreprocessorTest, PlatesTheCornerModelCannotServeGoOnWithoutAnImage) {
    struct Case {
        const char* name;
        nuvex::tensor_dict_t outputs;
        std::string run_failure;
    };
    nuvex::tensor_dict_t no_probability;
    no_probability.emplace("StatefulPartitionedCall:0", float_tensor(kWholeCrop));
    const std::vector<Case> cases = {
        {"six corner values", corner_outputs({0.f, 0.f, 1.f, 0.f, 1.f, 1.f}, 0.9f), ""},
        {"two plate probabilities", [] {
             auto o = corner_outputs(kWholeCrop, 0.9f);
             // The key already exists, and emplace would leave the old tensor in place, so the
             // value has to be assigned.
             o.insert_or_assign("StatefulPartitionedCall:1", float_tensor({0.9f, 0.9f}));
             return o;
         }(), ""},
        {"a corner that is not a number", corner_outputs({0.f, kNaN, 1.f, 0.f, 1.f, 1.f, 0.f, 1.f}, 0.9f), ""},
        {"the probability output missing", no_probability, ""},
        {"the model run fails", corner_outputs(kWholeCrop, 0.9f), "accelerator fault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture in each round, so the two errors counted below belong to this case alone.
        test::LogCapture log;
        nuvex.set_outputs(model, c.outputs);
        nuvex.fail_runs(c.run_failure);
        const auto preprocessor = make();
        const auto out = preprocessor(frame_with(dark_frame(), {detection(DetectionType::plate, box(100, 100, 140, 180)),
                                                                detection(DetectionType::plate, box(200, 100, 240, 180))},
                                                 9));
        ASSERT_EQ(out.crops.size(), 2U);
        EXPECT_TRUE(out.crops[0].empty());
        EXPECT_TRUE(out.crops[1].empty());
        const auto errors = log.at_level("error");
        // One error for each plate shows that the second was still tried after the first had
        // failed.
        ASSERT_EQ(errors.size(), 2U);
        EXPECT_EQ(errors[0]["module"], "OcrPreprocessor");
        EXPECT_NE(errors[1]["message"].get<std::string>().find("Plate 1 of tick `9` could not be straightened"),
                  std::string::npos)
            << errors[1];
    }
}

TEST(OcrPreprocessorMock, ScalesTheGreyCropToThePlateSizeAndStillCutsMotorbikePlates) {
    TempDir dir;
    const TpuRegistry registry(test::registry_section(), true, 0);
    // No corner model is written to the directory, because the mock does not need one.
    const OcrPreprocessor preprocessor(preprocessor_section(), dir.path(), registry);
    struct Case {
        const char* name;
        box motorbike;
        std::size_t images;
    };
    const box plate(200, 300, 230, 360);
    // The plate ends at row 230 and column 360, both exclusive. A motorbike box from 229, 359
    // shares just its last pixel; one starting at row 230 shares none, so the plate stays a car
    // plate with one image.
    const std::vector<Case> cases = {
        {"overlapping the motorbike box by one pixel: a motorbike plate", box(229, 359, 400, 500), 2},
        {"sharing only an edge with it: a car plate", box(230, 300, 400, 500), 1},
        {"apart from it: a car plate", box(300, 0, 400, 100), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = preprocessor(
            frame_with(dark_frame(), {detection(DetectionType::motorbike, c.motorbike), detection(DetectionType::plate, plate)}));
        // The motorbike itself gives no entry; it only decides how the plate is cut.
        ASSERT_EQ(out.crops.size(), 1U);
        ASSERT_EQ(out.crops[0].size(), c.images);
        for (const auto& image : out.crops[0]) {
            EXPECT_EQ(image.type(), CV_8UC1);
            // Both strips of a motorbike plate get the same size as a car plate, so the reader
            // meets a single image size.
            EXPECT_EQ(image.size(), cv::Size(120, 30));
        }
    }
    // A frame without plates still hands on its tick, with no crops.
    const auto none = preprocessor(frame_with(dark_frame(), {detection(DetectionType::car_front, plate)}, 17));
    EXPECT_TRUE(none.crops.empty());
    EXPECT_EQ(none.tick.itick, 17U);
}

// A motorbike plate of 100 rows and a margin of 5: the upper strip holds rows
// 0 to 54, the lower strip rows 45 to 99 of the straightened plate. The crop
// is made to be exactly the motorbike plate size, so rows can be followed.
TEST(OcrPreprocessorMock, MotorbikeStripsOverlapByTheMarginAroundTheMiddleRow) {
    TempDir dir;
    const TpuRegistry registry(test::registry_section(), true, 0);
    auto section = preprocessor_section();
    section["width"] = 50;
    // Half of the 100 rows plus the margin of 5 makes 55, so the strips are not rescaled and each
    // row keeps its value.
    section["height"] = 55;
    section["plate"]["bike_width"] = 50;
    // Width over height of the 50 × 100 plate. With this ratio and no padding the crop is the box
    // itself.
    section["plate"]["ratio"] = 0.5;
    section["plate"]["padding"] = 0;
    const OcrPreprocessor preprocessor(section, dir.path(), registry);
    const box plate(150, 300, 250, 350);  // 50 × 100
    cv::Mat frame = dark_frame();
    // Each plate row gets its own number as grey value. Equal channels keep that value in the grey
    // conversion, so a pixel tells which row it came from.
    for (int r = 0; r < 100; ++r) frame.row(150 + r).colRange(300, 350).setTo(cv::Scalar::all(r));
    const auto out = preprocessor(
        frame_with(frame, {detection(DetectionType::motorbike, box(100, 250, 300, 400)), detection(DetectionType::plate, plate)}));
    ASSERT_EQ(out.crops.size(), 1U);
    ASSERT_EQ(out.crops[0].size(), 2U);
    const cv::Mat& upper = out.crops[0][0];
    const cv::Mat& lower = out.crops[0][1];
    ASSERT_EQ(upper.size(), cv::Size(50, 55));
    ASSERT_EQ(lower.size(), cv::Size(50, 55));
    for (int k = 0; k < 55; ++k) {
        EXPECT_EQ(upper.at<std::uint8_t>(k, 25), k) << k;
        // Row 0 of the lower strip is plate row 45 and row 54 is row 99. Rows 45 to 54 are thus in
        // both strips, and a character crossing the middle is not lost to the cut.
        EXPECT_EQ(lower.at<std::uint8_t>(k, 25), 45 + k) << k;
    }
}

TEST(OcrPreprocessor, ChecksItsInputAndRefusesStripsOutsideThePlate) {
    TempDir dir;
    const TpuRegistry registry(test::registry_section(), true, 0);
    const OcrPreprocessor preprocessor(preprocessor_section(), dir.path(), registry);
    auto mismatched = frame_with(dark_frame(), {});
    // The image keeps tick 5, so the two halves no longer belong to the same frame.
    std::get<DetectorData>(mismatched).tick = confirmed_tick(6);
    EXPECT_THROW(preprocessor(mismatched), ensure_error);
    // An empty image is refused even when there is no detection to crop.
    EXPECT_THROW(preprocessor(frame_with(cv::Mat(), {})), ensure_error);

    const std::vector<std::pair<std::string, YAML::Node>> refused = {
        {"motorbike_plate_margin", YAML::Node(51)}, {"motorbike_plate_margin", YAML::Node(-1)}};
    for (const auto& [key, value] : refused) {
        auto section = preprocessor_section();
        section[key] = value;
        const auto error = test::error_of([&] { OcrPreprocessor(section, dir.path(), registry); });
        EXPECT_NE(error.find("\"motorbike_plate_margin\""), std::string::npos) << error;
    }
    auto section = preprocessor_section();
    // The ratio is width over height, so zero would describe a crop without width.
    section["plate"]["ratio"] = 0.0;
    EXPECT_NE(test::error_of([&] { OcrPreprocessor(section, dir.path(), registry); }).find("\"ratio\""),
              std::string::npos);
}

}  // namespace
}  // namespace car
