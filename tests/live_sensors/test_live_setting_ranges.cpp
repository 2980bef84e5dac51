// Settings of the live cameras outside the range where they work are refused
// when the module is built, before any camera is opened: the grabbers' times,
// failures and buffers, the frame sizes, the registry's search.

#include <cctype>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "car/cam3d.h"
#include "car/cam3d_grabber.h"
#include "car/camera.h"
#include "car/camera_registry.h"
#include "car/config_value.h"
#include "car/rgb_camera_grabber.h"
#include "car/ticker_callbacks.h"
#include "emulated_rig.h"

namespace {

using car::RoofPosition;
using car::test::EmulatedRig;

// The module a section is read by.
enum class Reader { AreaGrabber, DepthGrabber, AreaFrames, DepthFrames, Registry };

// One case: the section's key is overwritten with value, and building the module that reader names
// must fail with exactly message.
struct Refusal {
    Reader reader;
    std::string key;    // a key of the section
    std::string value;  // as YAML
    std::string message;
};

// GoogleTest prints a failing parameter through this operator, for example "width = 0"; without it
// the report would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Refusal& r) { return out << r.key << " = " << r.value; }

class LiveSettingRanges : public ::testing::TestWithParam<Refusal> {
protected:
    void SetUp() override {
        // One area camera on the front left and one depth camera on the front right, the positions
        // that error_of hands to the two grabbers.
        rig.describe({EmulatedRig::area("Camera_FL"), EmulatedRig::depth("Cam3d_FR")});
        // Built here and not as a plain member, since the rig has to be described first.
        registry.emplace(car::test::registry_config(), rig.root());
    }

    // The refusal's message, or "" when the module was built.
    std::string error_of(const YAML::Node& section) {
        // Only ConfigValueError counts as a refusal. Another exception leaves this function and
        // fails the test, so a module that breaks for a different reason cannot pass as one that
        // refused its setting.
        try {
            switch (GetParam().reader) {
                case Reader::AreaGrabber:
                    (void)car::RgbCameraGrabber(section, RoofPosition::FRONT_LEFT, *registry, callbacks);
                    break;
                case Reader::DepthGrabber:
                    (void)car::Cam3dGrabber(section, RoofPosition::FRONT_RIGHT, *registry, callbacks);
                    break;
                case Reader::AreaFrames:
                    (void)car::Camera(section, RoofPosition::FRONT_LEFT);
                    break;
                case Reader::DepthFrames:
                    (void)car::Cam3d(section, 0.25);
                    break;
                case Reader::Registry:
                    (void)car::CameraRegistry(section, rig.root());
                    break;
            }
        } catch (const car::ConfigValueError& e) {
            return e.what();
        }
        // The module was built. No case expects an empty message, so the comparison in the test
        // then fails.
        return "";
    }

    // Declared before the registry that is given its root folder, so it is destroyed after it.
    EmulatedRig rig;
    std::optional<car::CameraRegistry> registry;
    std::shared_ptr<car::TickerCallbacks> callbacks = std::make_shared<car::TickerCallbacks>();
};

TEST_P(LiveSettingRanges, AreRefusedWhenTheModuleIsBuilt) {
    const auto& refusal = GetParam();
    // The registry reads a section of its own; the grabbers and both frame classes start from the
    // same camera section.
    YAML::Node section = refusal.reader == Reader::Registry ? car::test::registry_config() : car::test::camera_config();
    // Parsing the text as YAML gives the module the value as it would come from a configuration
    // file, including numbers too large for 32 bits such as 10000000000000.
    section[refusal.key] = YAML::Load(refusal.value);
    // The whole text is compared, so the module's tag, the key, both bounds and the refused value
    // are all pinned.
    EXPECT_EQ(error_of(section), refusal.message);
}

// Many values lie one step outside their range, such as 0 for 1..1000, 5 for 0..4 and 100001 for
// 1..100000, so a bound moved by one shows up here.
INSTANTIATE_TEST_SUITE_P(
    Cameras, LiveSettingRanges,
    ::testing::Values(
        Refusal{Reader::AreaGrabber, "retrieve_timeout_ms", "0",
                "[CameraGrabber] The key `retrieve_timeout_ms` must lie in 1..2147483647, got 0."},
        Refusal{Reader::DepthGrabber, "timeout_ms", "10000000000000",
                "[CameraGrabber] The key `timeout_ms` must lie in 1..1000000000000, got 10000000000000."},
        Refusal{Reader::AreaGrabber, "timeout_ms", "-1",
                "[CameraGrabber] The key `timeout_ms` must lie in 1..1000000000000, got -1."},
        Refusal{Reader::AreaGrabber, "delay_ms", "-5", "[CameraGrabber] The key `delay_ms` must lie in 0..1000000000000, got -5."},
        Refusal{Reader::AreaGrabber, "max_failures", "-1",
                "[CameraGrabber] The key `max_failures` must lie in 0..1000000000, got -1."},
        Refusal{Reader::DepthGrabber, "max_num_buffer", "0", "[CameraGrabber] The key `max_num_buffer` must lie in 1..1000, got 0."},
        Refusal{Reader::AreaGrabber, "n_initial_triggers", "5",
                "[CameraGrabber] The key `n_initial_triggers` must lie in 0..4, got 5."},
        Refusal{Reader::AreaFrames, "width", "0", "[Camera] The key `width` must lie in 1..100000, got 0."},
        Refusal{Reader::DepthFrames, "height", "100001", "[Cam3d] The key `height` must lie in 1..100000, got 100001."},
        Refusal{Reader::Registry, "camera_timeout_ms", "-10",
                "[CameraRegistry] The key `camera_timeout_ms` must lie in 0..1000000000000, got -10."},
        Refusal{Reader::Registry, "max_failures", "64", "[CameraRegistry] The key `max_failures` must lie in 0..20, got 64."}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
        // The index keeps the names unique where a key occurs twice: `timeout_ms` gives
        // "1_timeout_ms" and "2_timeout_ms".
        std::string name = std::to_string(info.index) + "_";
        // Test names may hold only letters, digits and underscores. The cast matters because
        // std::isalnum is undefined for negative char values.
        for (const char c : info.param.key) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

}  // namespace
