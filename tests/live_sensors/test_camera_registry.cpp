// Camera registry on emulated devices: the runtime's environment, lookups by
// user-defined name, and the retry schedule.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "camera/instant_camera.h"
#include "car/camera_registry.h"
#include "emulated_rig.h"
#include "http/log_capture.h"

namespace {

using car::CameraRegistry;
using car::test::EmulatedRig;
using car::test::registry_config;

// The whole message is compared, so the path must appear in it exactly as it was passed in.
TEST(CameraRegistry, MissingRootFolderStopsTheStart) {
    try {
        CameraRegistry registry(registry_config(), "/nonexistent/pylon-root");
        FAIL() << "constructed without a root folder";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Pylon root `/nonexistent/pylon-root` not found.");
    }
}

TEST(CameraRegistry, PointsTheRuntimeAtTheRootFolderReplacingEarlierPaths) {
    EmulatedRig rig;
    ::setenv("GENICAM_GENTL64_PATH", "/old/path", 1);
    CameraRegistry registry(registry_config(), rig.root());
    EXPECT_EQ(std::string(std::getenv("PYLON_ROOT")), rig.root().string());
    // Equality on the whole value also shows that `/old/path` is gone, not kept before or after
    // the two new folders.
    EXPECT_EQ(std::string(std::getenv("GENICAM_GENTL64_PATH")),
              (rig.root() / "lib/gentlproducer/gtl").string() + ":" + (rig.root() / "lib/pylonCXP/bin").string());
}

TEST(CameraRegistry, FindsTheFirstCameraOfTheNameClosedAndOfTheRequestedKind) {
    EmulatedRig rig;
    // Two area cameras share a name and differ only in serial number, so the serial tells which of
    // them the lookup chose. The depth camera stands first to show that list position alone does
    // not decide.
    rig.describe({EmulatedRig::depth("Cam3d_FL"), EmulatedRig::area("Camera_FL", {1, 2, 3}, 16, 12, {{"serial", "A1"}}),
                  EmulatedRig::area("Camera_FL", {1, 2, 3}, 16, 12, {{"serial", "A2"}})});
    CameraRegistry registry(registry_config(), rig.root());
    auto camera = registry.get<Pylon::CBaslerUniversalInstantCamera>("Camera_FL");
    EXPECT_EQ(camera->GetDeviceInfo().GetSerialNumber(), "A1");
    EXPECT_FALSE(camera->IsOpen());
    auto depth = registry.get<Pylon::CBlazeInstantCamera>("Cam3d_FL");
    EXPECT_FALSE(depth->IsOpen());
    // The name is compared exactly.
    EXPECT_THROW(registry.get<Pylon::CBaslerUniversalInstantCamera>("camera_FL"), std::runtime_error);
}

// With 0 allowed failures the first miss is final. The 1000 ms wait is configured only to be
// noticed: had it been slept even once, the 900 ms limit below would fail.
TEST(CameraRegistry, WithoutRetriesOneScanThenNotFound) {
    EmulatedRig rig;
    CameraRegistry registry(registry_config(1000, 0), rig.root());
    car::test::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    try {
        registry.get<Pylon::CBaslerUniversalInstantCamera>("Camera_FC");
        FAIL() << "found an absent camera";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[CameraRegistry] Camera `Camera_FC` not found.");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(logs.at_level("error").empty());
}

// Three scans are expected, with waits of 50 ms and 100 ms between them, which gives the lower
// bound of 150 ms. A doubled wait after the last scan would add 200 ms and reach the upper bound
// of 350 ms.
TEST(CameraRegistry, RetriesWithDoublingWaitsAndNoWaitAfterTheLastScan) {
    EmulatedRig rig;
    CameraRegistry registry(registry_config(50, 2), rig.root());
    car::test::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(registry.get<Pylon::CBlazeInstantCamera>("Cam3d_FR"), std::runtime_error);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(150));
    EXPECT_LT(elapsed, std::chrono::milliseconds(350));  // no third wait of 200 ms
    const auto errors = logs.at_level("error");
    // One error goes with each wait. The third miss logs nothing and is reported by the exception
    // alone.
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[0]["message"], "Camera `Cam3d_FR` not found, retry in 0.05 seconds.");
    EXPECT_EQ(errors[1]["message"], "Camera `Cam3d_FR` not found, retry in 0.1 seconds.");
    EXPECT_EQ(errors[0]["module"], "CameraRegistry");
}

// The first scan finds an empty list and starts a 200 ms wait. The camera is published about 50 ms
// into it, so the second scan succeeds and only one error is logged, although five failures were
// allowed.
TEST(CameraRegistry, CameraThatAppearsBetweenScansIsFoundAtTheNextScan) {
    EmulatedRig rig;
    rig.describe({});
    CameraRegistry registry(registry_config(200, 5), rig.root());
    car::test::LogCapture logs;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rig.describe({EmulatedRig::area("Camera_FR")});
    });
    auto camera = registry.get<Pylon::CBaslerUniversalInstantCamera>("Camera_FR");
    // The thread uses `rig` by reference, so it has to end before the test's locals are destroyed.
    late.join();
    EXPECT_TRUE(camera);
    EXPECT_EQ(logs.at_level("error").size(), 1U);
}

}  // namespace
