// Camera set-up against the emulated devices: the parameters each set-up
// step writes, in order, compared with what the device recorded; the
// triggers' readiness wait and spacing.

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "camera/camera_emulation.h"
#include "car/cam3d_grabber.h"
#include "car/camera_registry.h"
#include "car/rgb_camera_grabber.h"
#include "emulated_rig.h"
#include "ensure.h"

namespace {

using car::CameraMode;
using car::CameraRegistry;
using car::test::EmulatedRig;
using Lines = std::vector<std::string>;

// Start of the expected journal of an area camera. TriggerMode and TriggerSource act on the
// trigger selected last, so the order carries meaning: AcquisitionStart ends up off, while
// FrameStart is on and waits for software.
const Lines software_trigger_configuration{"TriggerSelector=AcquisitionStart", "TriggerMode=Off",
                                           "TriggerSelector=FrameStart", "TriggerMode=On", "TriggerSource=Software"};

// The left operand is a copy, so sums can be chained without changing the shared constants.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The offsets return to 0 before the size is written, because an offset reduces the largest width
// and height a camera accepts. The 16 x 12 area is the default size of EmulatedRig::area, and the
// automatic functions get the same full area.
const Lines full_sensor_and_auto_functions{
    "OffsetX=0", "OffsetY=0", "Width=16", "Height=12", "AutoFunctionAOISelector=AOI1", "AutoFunctionAOIOffsetX=0",
    "AutoFunctionAOIOffsetY=0", "AutoFunctionAOIWidth=16", "AutoFunctionAOIHeight=12"};

// One parameter set and the writes it must cause. The name of the set is also the key into the
// parsed mode configurations.
struct ModeCase {
    CameraMode mode;
    Lines writes;  // after the full-sensor area
};

class RgbCameraSetup : public ::testing::TestWithParam<ModeCase> {};

// Opens and configures the camera as two separate calls, then compares the complete journal. A
// missing, extra or reordered write fails the test, even if the camera would end in the same
// state.
TEST_P(RgbCameraSetup, WritesTheParameterSetInOrder) {
    EmulatedRig rig;
    rig.describe({EmulatedRig::area("Camera_FL")});
    CameraRegistry registry(car::test::registry_config(), rig.root());
    const auto modes = car::read_rgb_mode_configs(car::test::camera_config()["modes"]);
    auto camera = car::open_rgb_camera(registry, "Camera_FL");
    car::configure_rgb_camera(*camera, "Camera_FL", modes.at(GetParam().mode), GetParam().mode);
    const auto expected = software_trigger_configuration + full_sensor_and_auto_functions + GetParam().writes;
    EXPECT_EQ(rig.journal("Camera_FL"), expected);
}

// The two sets differ in branches as well as in numbers. Gamma 0.5 selects the user curve and
// writes Gamma, while gamma 0 selects sRGB and writes no value. Manual white balance writes a
// selector and a ratio for each colour; automatic balance writes no ratios, even though the night
// section has them.
INSTANTIATE_TEST_SUITE_P(
    DayAndNight, RgbCameraSetup,
    ::testing::Values(
        // manual white balance, user gamma 0.5, gain 3.9 and black level 32.7 truncated
        ModeCase{CameraMode::DAY,
                 {"AutoTargetValue=90", "ExposureMode=Timed", "AutoExposureTimeAbsLowerLimit=100",
                  "AutoExposureTimeAbsUpperLimit=35000.5", "ExposureAuto=Continuous", "GainAuto=Continuous",
                  "AutoGainRawLowerLimit=3", "AutoGainRawUpperLimit=200", "AutoFunctionProfile=GainMinimum",
                  "BlackLevelSelector=All", "BlackLevelRaw=32", "BalanceWhiteAuto=Off", "BalanceRatioSelector=Red",
                  "BalanceRatioAbs=1.5", "BalanceRatioSelector=Green", "BalanceRatioAbs=1",
                  "BalanceRatioSelector=Blue", "BalanceRatioAbs=2.25", "GammaEnable=true",
                  "ColorAdjustmentEnable=true", "ColorAdjustmentSaturation=1.25", "GammaSelector=User", "Gamma=0.5",
                  "PixelFormat=BayerRG8"}},
        // automatic white balance on area 2, sRGB gamma without a Gamma value, monochrome
        ModeCase{CameraMode::NIGHT,
                 {"AutoTargetValue=120", "ExposureMode=Timed", "AutoExposureTimeAbsLowerLimit=200",
                  "AutoExposureTimeAbsUpperLimit=60000", "ExposureAuto=Continuous", "GainAuto=Continuous",
                  "AutoGainRawLowerLimit=0", "AutoGainRawUpperLimit=500", "AutoFunctionProfile=GainMinimum",
                  "BlackLevelSelector=All", "BlackLevelRaw=0", "AutoFunctionAOISelector=AOI2",
                  "BalanceWhiteAuto=Continuous", "GammaEnable=true", "ColorAdjustmentEnable=true",
                  "ColorAdjustmentSaturation=1", "GammaSelector=sRGB", "PixelFormat=Mono8"}}),
    [](const auto& info) { return info.param.mode == CameraMode::DAY ? "Day" : "Night"; });

// Shares one described rig between the tests below. The registry is optional because it needs the
// rig's folder at construction, so it is made in SetUp. `rig` is declared first and therefore
// outlives it.
class CameraSetup : public ::testing::Test {
protected:
    void SetUp() override {
        // `Cam3d_FL` and `Camera_FR` are left out on purpose: the last test here relies on their
        // absence.
        rig.describe({EmulatedRig::area("Camera_FC"), EmulatedRig::area("Camera_New", {0, 0, 0}, 16, 12,
                                                                           {{"sfnc_version", "2.1.0"}}),
                      EmulatedRig::depth("Cam3d_FR", 1000, 0.25)});
        registry.emplace(car::test::registry_config(), rig.root());
    }
    EmulatedRig rig;
    std::optional<CameraRegistry> registry;
};

TEST_F(CameraSetup, WhiteBalanceModeIsComparedExactly) {
    auto config = car::read_rgb_mode_config(car::test::camera_config()["modes"]["day"]);
    // The rest of the day set stays valid, so the capital letter is the only possible reason for
    // the refusal.
    config.white_balance.mode = "Auto";
    auto camera = car::open_rgb_camera(*registry, "Camera_FC");
    try {
        car::configure_rgb_camera(*camera, "Camera_FC", config, CameraMode::DAY);
        FAIL() << "accepted white balance `Auto`";
    } catch (const std::runtime_error& e) {
        // This message lacks the "configuration error" prefix that a value refused by the camera
        // receives, so the two kinds of failure can be told apart.
        EXPECT_STREQ(e.what(), "Camera `Camera_FC`: unknown white balance mode (`auto` or `manual`), got `Auto`");
    }
}

// The device reports version 2.1.0, which fails the condition of being below 2.0.0. Opening still
// succeeds; the refusal comes from the configuration call.
TEST_F(CameraSetup, CameraOfTheNewParameterGenerationIsRefused) {
    const auto config = car::read_rgb_mode_config(car::test::camera_config()["modes"]["day"]);
    auto camera = car::open_rgb_camera(*registry, "Camera_New");
    try {
        car::configure_rgb_camera(*camera, "Camera_New", config, CameraMode::DAY);
        FAIL() << "configured a camera of SFNC 2.1";
    } catch (const ensure_error& e) {
        // Only the quoted condition is searched for, so the text around it may change without
        // breaking the test.
        EXPECT_NE(std::string(e.what()).find("`camera_->GetSfncVersion() < Sfnc_2_0_0`"), std::string::npos) << e.what();
    }
}

TEST_F(CameraSetup, ParameterRefusedByTheCameraNamesTheCameraAndTheStep) {
    auto config = car::read_rgb_mode_config(car::test::camera_config()["modes"]["day"]);
    config.brightness_target_value = 300;  // above the camera's limit
    auto camera = car::open_rgb_camera(*registry, "Camera_FC");
    try {
        car::configure_rgb_camera(*camera, "Camera_FC", config, CameraMode::DAY);
        FAIL() << "accepted an out-of-range value";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix. What follows the prefix is left open, and the
        // full text is printed on failure.
        EXPECT_EQ(std::string(e.what()).rfind("Camera `Camera_FC` configuration error: ", 0), 0U) << e.what();
    }
}

TEST_F(CameraSetup, AreaTriggerThatNeverBecomesReadyTimesOut) {
    auto camera = car::open_rgb_camera(*registry, "Camera_FC");
    // Grabbing has to run before the trigger, so that the injected fault is the only obstacle.
    camera->StartGrabbing(Pylon::GrabStrategy_LatestImages);
    ASSERT_TRUE(camera_emulation::inject_fault("Camera_FC", camera_emulation::Fault::NotReady));
    try {
        car::trigger_rgb_camera(*camera, "Camera_FC", std::chrono::milliseconds(0));
        FAIL() << "triggered a camera that was not ready";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[Camera_FC] Trigger timeout.");
    }
    // The fault holds for one trigger only: the same call now succeeds with nothing having cleared
    // it, and an image must arrive within 500 ms. A time-out therefore leaves the camera usable.
    car::trigger_rgb_camera(*camera, "Camera_FC", std::chrono::milliseconds(0));
    Pylon::CGrabResultPtr result;
    EXPECT_TRUE(camera->RetrieveResult(500, result, Pylon::TimeoutHandling_Return));
}

TEST_F(CameraSetup, DepthCameraIsSetUpForSoftwareTriggeredRange) {
    const auto opened = car::open_cam3d_camera(*registry, "Cam3d_FR");
    // The factor equals the `coordinate_scale` given to the emulated device in SetUp.
    EXPECT_DOUBLE_EQ(opened.gray2mm, 0.25);
    // Opening alone must produce both lists. The first enables all three components and ends with
    // Range selected again.
    const Lines default_configuration{"ComponentSelector=Range",      "ComponentEnable=true",
                                      "ComponentSelector=Intensity",  "ComponentEnable=true",
                                      "ComponentSelector=Confidence", "ComponentEnable=true",
                                      "ComponentSelector=Range"};
    // Range is selected once more ahead of PixelFormat, because the format applies to the selected
    // component.
    const Lines set_up{"TriggerMode=On",          "TriggerSource=Software", "FastMode=true",
                       "ConfidenceThreshold=0",   "ComponentSelector=Range", "PixelFormat=Coord3D_C16",
                       "Scan3dCoordinateSelector=CoordinateC"};
    EXPECT_EQ(rig.journal("Cam3d_FR"), default_configuration + set_up);
}

// `last` carries the time of the previous trigger from call to call: it is empty before the first
// one and updated by each. The spacing is judged by these recorded times, not by when the calls
// return, so slow returns do not distort it.
TEST_F(CameraSetup, DepthTriggersKeepTheirSpacing) {
    auto opened = car::open_cam3d_camera(*registry, "Cam3d_FR");
    opened.camera->StartGrabbing(Pylon::GrabStrategy_LatestImages);
    std::optional<std::chrono::steady_clock::time_point> last;
    const auto t0 = std::chrono::steady_clock::now();
    car::trigger_cam3d_camera(*opened.camera, "Cam3d_FR", std::chrono::milliseconds(0), last);  // first: no wait
    ASSERT_TRUE(last);
    const auto first = *last;
    EXPECT_LT(first - t0, std::chrono::milliseconds(30));
    // This request follows the first trigger at once, so the call itself has to wait until the
    // spacing is reached.
    car::trigger_cam3d_camera(*opened.camera, "Cam3d_FR", std::chrono::milliseconds(10), last);
    EXPECT_GE(*last - first, car::cam3d_trigger_spacing);
    // A trigger requested after the spacing has passed does not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const auto before = std::chrono::steady_clock::now();
    car::trigger_cam3d_camera(*opened.camera, "Cam3d_FR", std::chrono::milliseconds(0), last);
    EXPECT_LT(*last - before, std::chrono::milliseconds(20));
}

// The registry was configured with the default of 0 failures, so each lookup gives up after a
// single scan.
TEST_F(CameraSetup, AbsentCameraStopsTheSetUp) {
    EXPECT_THROW(car::open_cam3d_camera(*registry, "Cam3d_FL"), std::runtime_error);
    EXPECT_THROW(car::open_rgb_camera(*registry, "Camera_FR"), std::runtime_error);
}

}  // namespace
