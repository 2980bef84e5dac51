// The live frame stages on grab results: BGR conversion, rotation and size
// checks of the area cameras; component extraction and millimetre scaling of
// the depth cameras.

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/cam3d.h"
#include "car/camera.h"
#include "cv_utils.h"
#include "ensure.h"

namespace car {
namespace {

using testing::HasSubstr;

// Builds grab results by hand, passes them through the camera stages as function calls and
// compares the resulting pixels, sizes and error texts with exact values. Small sections stand for
// the configuration, `component` packs an image into bytes, and `grab` wraps such components into
// the stage's input. Several tests let go of the grab before they read the output, so an output
// that only pointed into the grab's memory would show up. The pool tests keep one output alive
// while later calls run, then compare buffer addresses.
Pylon::GrabComponent component(Pylon::EComponentType type, Pylon::EPixelType pixel_type, const cv::Mat& img) {
    Pylon::GrabComponent c;
    c.type = type;
    c.pixel_type = pixel_type;
    c.width = static_cast<std::uint32_t>(img.cols);
    c.height = static_cast<std::uint32_t>(img.rows);
    // The clone is continuous, so `datastart` to `dataend` spans exactly the pixels: 72 bytes for
    // a 6x4 BGR image. A region of a larger image would otherwise bring its row gaps along.
    const cv::Mat packed = img.clone();
    c.data.assign(packed.datastart, packed.dataend);
    return c;
}

// Position and tick number 7 are fixed here; tests that check them on the output rely on these
// values. With `succeeded` false the component list may be empty.
CameraGrabberData grab(std::vector<Pylon::GrabComponent> components, bool succeeded = true) {
    Pylon::CGrabResultData::Content content;
    content.succeeded = succeeded;
    content.components = std::move(components);
    CameraGrabberData in;
    in.position = RoofPosition::FRONT_CENTER;
    in.grab_result_ptr = Pylon::CGrabResultPtr(std::make_shared<Pylon::CGrabResultData>(std::move(content)));
    in.tick.itick = 7;
    return in;
}

// The angle is stored under `FC` only, which fits the `FRONT_CENTER` cameras built here; a camera
// at another position would need its own key.
YAML::Node camera_section(int width, int height, int rotate) {
    YAML::Node node;
    node["width"] = width;
    node["height"] = height;
    node["rotate"]["FC"] = rotate;
    return node;
}

// A BGR image whose every pixel tells its row and column.
cv::Mat coded_bgr(int width, int height) {
    cv::Mat img(height, width, CV_8UC3);
    for (int r = 0; r < height; ++r) {
        // Row and column fit in a byte only below 256; a larger image would repeat its codes.
        for (int c = 0; c < width; ++c) img.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>(r), static_cast<uchar>(c), 9);
    }
    return img;
}

TEST(Camera, UnrotatedFrameOwnsItsPixelsAfterTheGrabIsReleased) {
    Camera camera(camera_section(6, 4, 0), RoofPosition::FRONT_CENTER);
    EXPECT_EQ(camera.concurrency(), 0U);
    const cv::Mat expected = coded_bgr(6, 4);
    auto in = grab({component(Pylon::ComponentType_Intensity, Pylon::PixelType_BGR8packed, expected)});
    auto out = camera(in);
    // The grab goes before any pixel is read, so the comparison below sees only what the output
    // itself keeps alive.
    in.grab_result_ptr.Release();
    EXPECT_EQ(out.position, RoofPosition::FRONT_CENTER);
    EXPECT_EQ(out.tick.itick, 7U);
    ASSERT_EQ(out.image.type(), CV_8UC3);
    // The comparison yields a three-channel mask, while `countNonZero` takes one channel;
    // `reshape(1)` turns the 4x6 mask into 4 rows of 18 values.
    EXPECT_EQ(cv::countNonZero(cv::Mat(out.image != expected).reshape(1)), 0);
}

// Width and height are the configured size, not the sensor's, which is 6x4 in each case.
struct RotationCase {
    int rotate;
    int width;   // required after rotation
    int height;
    bool passes;
};

class CameraRotation : public testing::TestWithParam<RotationCase> {};

// A sensor image 6 wide and 4 high passes the check only at its size after the turn.
TEST_P(CameraRotation, SizeIsCheckedAfterTheTurn) {
    const auto& c = GetParam();
    Camera camera(camera_section(c.width, c.height, c.rotate), RoofPosition::FRONT_CENTER);
    const auto in = grab({component(Pylon::ComponentType_Intensity, Pylon::PixelType_BGR8packed, coded_bgr(6, 4))});
    if (c.passes) {
        const auto out = camera(in);
        EXPECT_EQ(out.image.size(), cv::Size(c.width, c.height));
        // The size cannot tell 90 from 270 degrees, as both give 4x6. A 270 degree turn would put
        // the top-right pixel (0, 5, 9) first.
        if (c.rotate == 90) {
            // Clockwise: the sensor's bottom-left pixel (row 3, column 0) comes first.
            EXPECT_EQ(out.image.at<cv::Vec3b>(0, 0), cv::Vec3b(3, 0, 9));
        }
    } else {
        try {
            camera(in);
            FAIL() << "a frame of the wrong size passed";
        } catch (const std::runtime_error& e) {
            // The reported size is the one after the turn: for 90 degrees with 6x4 requested, the
            // text ends in 4x6. Wrapping `what()` in a string compares characters, not pointers.
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("[Camera] Image width or height do not match the requested size (requested: "
                                  "{}x{}, got: {}x{}).",
                                  c.width, c.height, c.rotate % 180 == 0 ? 6 : 4, c.rotate % 180 == 0 ? 4 : 6));
        }
    }
}

// The case of 90 degrees with 6x4 fails only if the check follows the turn; checked before it, the
// 6x4 sensor image would pass.
INSTANTIATE_TEST_SUITE_P(Angles, CameraRotation,
                         testing::Values(RotationCase{0, 6, 4, true}, RotationCase{90, 4, 6, true},
                                         RotationCase{270, 4, 6, true}, RotationCase{180, 6, 4, true},
                                         RotationCase{90, 6, 4, false}, RotationCase{0, 4, 6, false}));

// Frames come from the stage's pool: a frame still held is never written
// over, and a released one lends its buffer to a later frame.
class CameraFramePool : public testing::TestWithParam<int> {};

TEST_P(CameraFramePool, HeldFramesKeepTheirPixelsAndReleasedOnesAreUsedAgain) {
    const int rotate = GetParam();
    // A quarter turn swaps width and height, so the configured size must be swapped too or the
    // size check refuses the frame.
    const bool quarter = rotate % 180 != 0;
    Camera camera(camera_section(quarter ? 4 : 6, quarter ? 6 : 4, rotate), RoofPosition::FRONT_CENTER, 2);
    // Only the image leaves the lambda; the grab and the rest of the output are gone on return.
    // The caller's `cv::Mat` therefore decides how long the frame counts as held.
    const auto frame_of = [&](const cv::Mat& sensor) {
        return camera(grab({component(Pylon::ComponentType_Intensity, Pylon::PixelType_BGR8packed, sensor)})).image;
    };
    const auto turned = [&](const cv::Mat& sensor) { return rotate == 0 ? sensor.clone() : cv_rotate(sensor, rotate); };
    const cv::Mat first_sensor = coded_bgr(6, 4);
    const cv::Mat second_sensor(4, 6, CV_8UC3, cv::Scalar(1, 2, 3));

    const cv::Mat held = frame_of(first_sensor);
    // Computed from the sensor image and not copied from `held`, so it also proves that the held
    // frame was right to begin with.
    const cv::Mat expected_held = turned(first_sensor);
    std::vector<const uchar*> buffers;
    for (int i = 0; i < 4; ++i) {
        // Neighbouring frames differ, so a reused buffer that kept its old pixels would fail the
        // comparison.
        const cv::Mat& sensor = i % 2 == 0 ? second_sensor : first_sensor;
        const cv::Mat frame = frame_of(sensor);
        EXPECT_EQ(cv::norm(frame, turned(sensor), cv::NORM_INF), 0) << "frame " << i;
        EXPECT_NE(frame.data, held.data);
        EXPECT_EQ(cv::norm(held, expected_held, cv::NORM_INF), 0) << "held frame after frame " << i;
        // The address is kept for comparison only; `frame` lets go of the buffer at the end of
        // each pass.
        buffers.push_back(frame.data);
    }
    // Each frame was released before the next: all of them used one buffer.
    EXPECT_EQ(std::set<const uchar*>(buffers.begin(), buffers.end()).size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Angles, CameraFramePool, testing::Values(0, 90, 180));

// No grab is made: the constructor itself must throw, and the message must name the key path and
// the value.
TEST(Camera, UnsupportedAngleIsRefusedWhenTheCameraIsBuilt) {
    try {
        Camera camera(camera_section(6, 4, 45), RoofPosition::FRONT_CENTER);
        FAIL() << "45 degrees were accepted";
    } catch (const ConfigValueError& e) {
        EXPECT_STREQ(e.what(), "[Camera] The key `rotate` → `FC` must be 0, 90, 180 or 270, got 45.");
    }
}

TEST(Camera, NightGreyFrameBecomesThreeChannels) {
    Camera camera(camera_section(6, 4, 0), RoofPosition::FRONT_CENTER);
    const cv::Mat grey(4, 6, CV_8UC1, cv::Scalar(77));
    // The temporary grab is destroyed at the end of this statement, before the pixels are read.
    const auto out = camera(grab({component(Pylon::ComponentType_Intensity, Pylon::PixelType_Mono8, grey)}));
    ASSERT_EQ(out.image.type(), CV_8UC3);
    EXPECT_EQ(out.image.at<cv::Vec3b>(2, 3), cv::Vec3b(77, 77, 77));
}

// The component list is empty as well, so the success check has to come before any search for a
// component to give this message.
TEST(Camera, FailedGrabIsAnInvariantViolation) {
    Camera camera(camera_section(6, 4, 0), RoofPosition::FRONT_CENTER);
    try {
        camera(grab({}, false));
        FAIL() << "a failed grab was converted";
    } catch (const ensure_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("`in.grab_result_ptr->GrabSucceeded()`"));
    }
}

YAML::Node cam3d_section(int width, int height) {
    YAML::Node node;
    node["width"] = width;
    node["height"] = height;
    return node;
}

// One row with a column per value, so three values need a section of width 3 and height 1.
cv::Mat depth(std::initializer_list<std::uint16_t> values) {
    cv::Mat img(1, static_cast<int>(values.size()), CV_16UC1);
    int i = 0;
    for (auto v : values) img.at<std::uint16_t>(0, i++) = v;
    return img;
}

// Intensity and confidence hold different fixed values, so swapped planes are noticed. The order
// matters to the bad-component test, which reaches intensity by index 0 and confidence as the last
// element.
std::vector<Pylon::GrabComponent> depth_components(const cv::Mat& range) {
    return {component(Pylon::ComponentType_Intensity, Pylon::PixelType_Mono16, depth({1, 2, 3})),
            component(Pylon::ComponentType_Range, Pylon::PixelType_Coord3D_C16, range),
            component(Pylon::ComponentType_Confidence, Pylon::PixelType_Confidence16, depth({4, 5, 6}))};
}

std::vector<std::uint16_t> values(const cv::Mat& img) { return {img.begin<std::uint16_t>(), img.end<std::uint16_t>()}; }

TEST(Cam3d, RangeIsScaledToMillimetresRoundedAndSaturated) {
    // 1002 and 1006 both scale to a half: 250.5 goes down to 250 and 251.5 up to 252. Rounding
    // halves up would give 251 for the first.
    Cam3d quarter(cam3d_section(3, 1), 0.25);
    EXPECT_EQ(quarter.concurrency(), 0U);
    auto in = grab(depth_components(depth({1002, 1006, 3})));
    const auto out = quarter(in);
    in.grab_result_ptr.Release();
    EXPECT_EQ(values(out.range), (std::vector<std::uint16_t>{250, 252, 1}));  // 250.5 and 0.75 round to even / up
    // The scale applies to the range alone; intensity and confidence must come through unchanged.
    EXPECT_EQ(values(out.intensity), (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(values(out.confidence), (std::vector<std::uint16_t>{4, 5, 6}));
    EXPECT_EQ(out.tick.itick, 7U);

    // 30000 * 3 = 90000 must stop at 65535, where wrapping would give 24464. 21845 * 3 is exactly
    // 65535, the largest value that fits, and 0 stays 0.
    Cam3d triple(cam3d_section(3, 1), 3.0);
    EXPECT_EQ(values(triple(grab(depth_components(depth({30000, 21845, 0})))).range),
              (std::vector<std::uint16_t>{65535, 65535, 0}));
}

TEST(Cam3d, HeldFramesKeepTheirPixelsAndReleasedOnesAreUsedAgain) {
    Cam3d cam3d(cam3d_section(3, 1), 1.0, 2);
    const auto held = cam3d(grab(depth_components(depth({10, 20, 30}))));
    std::set<const uchar*> buffers;
    // The counter has the element type because an `int` variable inside the braces below would be
    // a narrowing conversion, which does not compile.
    for (std::uint16_t i = 0; i < 3; ++i) {
        const auto out = cam3d(grab(depth_components(depth({i, 7, 8}))));
        EXPECT_EQ(values(out.range), (std::vector<std::uint16_t>{i, 7, 8}));
        EXPECT_EQ(values(out.intensity), (std::vector<std::uint16_t>{1, 2, 3}));
        EXPECT_EQ(values(out.confidence), (std::vector<std::uint16_t>{4, 5, 6}));
        EXPECT_EQ(values(held.range), (std::vector<std::uint16_t>{10, 20, 30}));
        // Checked by address as well as by pixels, since sharing a buffer is wrong even where the
        // values happen to agree.
        EXPECT_NE(out.range.data, held.range.data);
        buffers.insert(out.range.data);
        buffers.insert(out.intensity.data);
        buffers.insert(out.confidence.data);
    }
    // Released after each call: the next one writes into the same three buffers.
    EXPECT_EQ(buffers.size(), 3U);
}

TEST(Cam3d, InvalidOrMissingComponentIsRefused) {
    Cam3d cam3d(cam3d_section(3, 1), 1.0);
    auto invalid = depth_components(depth({1, 2, 3}));
    // Index 0 is the intensity: a component that is present but marked invalid is refused just
    // like the missing confidence below.
    invalid[0].valid = false;
    auto no_confidence = depth_components(depth({1, 2, 3}));
    no_confidence.pop_back();
    for (auto& components : {invalid, no_confidence}) {
        try {
            cam3d(grab(components));
            // Records the failure without leaving the test, so the second component list is still
            // tried on the same stage.
            ADD_FAILURE() << "a grab with a bad component was converted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "[Cam3d] Invalid component.");
        }
    }
}

TEST(Cam3d, RangeOfAnotherSizeIsRefused) {
    // The section asks for four columns while the grab has three; the message gives both sizes as
    // width x height, the requested one first.
    Cam3d cam3d(cam3d_section(4, 1), 1.0);
    try {
        cam3d(grab(depth_components(depth({1, 2, 3}))));
        FAIL() << "a range of the wrong size was converted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "[Cam3d] Image width or height do not match the requested size (requested: 4x1, got: 3x1).");
    }
}

}  // namespace
}  // namespace car
