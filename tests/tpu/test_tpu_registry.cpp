// Accelerator discovery, device choice per model role and mock mode.
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "car/tpu_registry.h"
#include "logger.h"
#include "nuvex/model.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"
#include "tpu_test_config.h"

namespace car {
namespace {

using test::model_file;
using test::ScriptedNuvex;
using test::TempDir;
using test::tpu_section;

// The order matters: ModelRoleChoosesTheDevice compares load i with column i of its table, so a
// type added or moved here needs the same change in each row there.
constexpr InferenceType kAllTypes[] = {InferenceType::DETECTOR_LEFT, InferenceType::DETECTOR_RIGHT,
                                       InferenceType::PARKING_SIGN,  InferenceType::OCR,
                                       InferenceType::PLATE_CORNERS, InferenceType::IMAGE_QUALITY};

// Keeps the registry's own order, so comparing the result with a list also checks the sorting.
std::vector<std::string> device_paths(const TpuRegistry& registry) {
    std::vector<std::string> paths;
    for (const auto& device : registry.devices()) paths.push_back(device.path);
    return paths;
}

// Builds a registry with mock mode off and hands back the text of what it throws. A construction
// that succeeds gives "no error", which then fails the caller's comparison with a readable
// message. Catching std::exception covers both the registry's own errors and those of yaml-cpp.
std::string construction_error(const YAML::Node& section, int offset) {
    try {
        TpuRegistry registry(section, false, offset);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(TpuRegistry, WithoutAnyAcceleratorTheStartFailsWhateverAllowOneTpuSays) {
    // The inference layer's own backend: this machine has no accelerator.
    EXPECT_TRUE(nuvex::edgetpu_backend::model::get_tpu_paths().empty());
    // Allowing fewer than three devices does not extend to none: both values must give the same
    // message.
    for (const bool allow_one : {false, true}) {
        EXPECT_EQ(construction_error(tpu_section(1000, 3, allow_one), 0),
                  "Not enough tpu devices. Required 3, found 0 tpus on system");
    }
    TempDir dir;
    // The model file exists here, so the load fails for lack of the device.
    EXPECT_THROW(nuvex::edgetpu_backend::model(model_file(dir, "m.tflite"), 1, 0, "/dev/apex_0"), std::runtime_error);
}

// One discovery case. Either expected or error is filled: the test takes an empty expected list to
// mean that construction must fail, so a case that should succeed has to list at least one device.
struct Selection {
    std::string name;
    std::vector<std::string> library_paths;
    // Counts paths in the order the library reports them, before any sorting.
    int offset;
    int max_units;
    // With nullopt the key is left out of the section, which is not the same as false.
    std::optional<bool> allow_one;
    std::vector<std::string> expected;  // empty: the error below
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Selection. Without it a failing case would be printed as raw bytes.
void PrintTo(const Selection& s, std::ostream* os) { *os << s.name; }

class TpuSelection : public testing::TestWithParam<Selection> {};

TEST_P(TpuSelection, SkipsTheOffsetKeepsAtMostMaxUnitsAndSortsThem) {
    const auto& c = GetParam();
    // Has to exist before the registry, whose constructor asks the library for its paths.
    ScriptedNuvex nuvex(c.library_paths);
    const auto section = tpu_section(1000, c.max_units, c.allow_one);
    if (c.expected.empty()) {
        EXPECT_EQ(construction_error(section, c.offset), c.error);
        return;
    }
    TpuRegistry registry(section, false, c.offset);
    EXPECT_EQ(device_paths(registry), c.expected);
    EXPECT_FALSE(registry.mock());
}

// Shuffled so that library order and sorted order differ. The first three are 4, 2 and 0, sorted
// to 0, 2, 4; sorting before the cut would give 0, 1, 2 instead.
const std::vector<std::string> kFive = {"/dev/apex_4", "/dev/apex_2", "/dev/apex_0", "/dev/apex_3", "/dev/apex_1"};

// The setting is read when one or two devices remain: three start without the key, while two
// without it fail with the yaml-cpp error. "Required 3" is a fixed number and not max_units, as
// NoUnitsAllowed shows with a limit of 0. In OffsetThenMaxUnits the offset drops 4, the limit
// keeps 2, 0 and 3, and sorting gives 0, 2, 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, TpuSelection,
    testing::Values(
        Selection{"OffsetPastTheEnd", {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"}, 3, 3, true, {},
                  "Not enough tpu devices. Required 3, found 0 tpus on system"},
        Selection{"NoUnitsAllowed", {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"}, 0, 0, true, {},
                  "Not enough tpu devices. Required 3, found 0 tpus on system"},
        Selection{"OneRefused", {"/dev/apex_0"}, 0, 3, false, {},
                  "Not enough tpu devices. Required 3, found 1 tpus on system"},
        Selection{"TwoAfterOffsetRefused", {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"}, 1, 3, false, {},
                  "Not enough tpu devices. Required 3, found 2 tpus on system"},
        Selection{"TwoWithoutTheSettingRefused", {"/dev/apex_0", "/dev/apex_1"}, 0, 3, std::nullopt, {},
                  "invalid node; first invalid key: \"allow_one_tpu\""},
        Selection{"OneAllowed", {"/sys/bus/usb/1-2"}, 0, 3, true, {"/sys/bus/usb/1-2"}, ""},
        Selection{"TwoAllowedSorted", {"/dev/apex_1", "/dev/apex_0"}, 0, 3, true, {"/dev/apex_0", "/dev/apex_1"}, ""},
        Selection{"ThreeNeedNoSetting", {"/dev/apex_2", "/dev/apex_0", "/dev/apex_1"}, 0, 3, std::nullopt,
                  {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"}, ""},
        Selection{"FirstThreeOfFiveInLibraryOrder", kFive, 0, 3, false,
                  {"/dev/apex_0", "/dev/apex_2", "/dev/apex_4"}, ""},
        Selection{"OffsetThenMaxUnits", kFive, 1, 3, false, {"/dev/apex_0", "/dev/apex_2", "/dev/apex_3"}, ""},
        Selection{"NoUpperBound", kFive, 0, 10, false,
                  {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2", "/dev/apex_3", "/dev/apex_4"}, ""},
        Selection{"UnsupportedPath", {"/dev/apex_0", "/dev/pci_tpu", "/dev/apex_1"}, 0, 3, false, {},
                  "Unsupported tpu path: /dev/pci_tpu"},
        Selection{"NegativeOffsetRefused", {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"}, -1, 3, false, {},
                  "[TpuRegistry] \"tpu-offset\" must not be negative, got -1."},
        Selection{"NegativeMaxUnitsRefused", {"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"}, 0, -2, false, {},
                  "[TpuRegistry] \"max_units_used\" must not be negative, got -2."}),
    [](const auto& info) { return info.param.name; });

TEST(TpuRegistry, DeviceTypeComesFromThePathApexBeforeUsb) {
    ScriptedNuvex nuvex({"/dev/usb_apex_0", "/sys/usb/2-1", "/dev/apex_1"});
    TpuRegistry registry(tpu_section(1000, 3, false), false, 0);
    ASSERT_EQ(device_paths(registry), (std::vector<std::string>{"/dev/apex_1", "/dev/usb_apex_0", "/sys/usb/2-1"}));
    // The path with both words in it gets type 0 like a plain apex path; the one with just "usb"
    // gets 1.
    EXPECT_EQ(registry.devices()[0].type, 0);
    EXPECT_EQ(registry.devices()[1].type, 0);
    EXPECT_EQ(registry.devices()[2].type, 1);
    // Compares the pointers: the two devices have separate locks, so holding one does not block
    // the other.
    EXPECT_NE(registry.devices()[0].mutex, registry.devices()[1].mutex);
}

TEST(TpuRegistry, LogsTheNumberOfAllAcceleratorsFound) {
    TempDir dir;
    setup_logger(YAML::Load("{file_size: 100000, number_of_files: 1}"), dir.path());
    {
        // Offset 1 and a limit of 3 leave three devices in use, yet the log must say 5, because
        // the count is taken before the selection.
        ScriptedNuvex nuvex(kFive);
        TpuRegistry registry(tpu_section(1000, 3, false), false, 1);
    }
    // Buffered lines must be in the file before it is read.
    spdlog::default_logger()->flush();
    const auto text = test::read_file(dir / "debug.jsonl");
    // Sets the logger up again without a directory, so later tests do not go on logging into this
    // one's.
    setup_logger(YAML::Node(), std::nullopt);
    EXPECT_NE(text.find(R"("message":"Found 5 tpus on the system","module":"TpuRegistry")"), std::string::npos)
        << text;
}

TEST(TpuRegistry, ModelRoleChoosesTheDevice) {
    TempDir dir;
    const auto model = model_file(dir, "model.tflite");
    // Expected device index per type, in the order of kAllTypes.
    const std::vector<std::pair<int, std::vector<int>>> cases = {
        {1, {0, 0, 0, 0, 0, 0}}, {2, {0, 1, 1, 1, 1, 1}}, {3, {0, 1, 2, 2, 2, 2}}, {4, {0, 1, 2, 3, 3, 3}}};
    // With n devices the left detector takes index 0, the right one min(1, n-1), the parking-sign
    // model min(2, n-1) and the other three min(3, n-1). For n = 3 that gives 0, 1, 2, 2, 2, 2.
    // The limit of 4 lets the fourth device in, and allowing one lets the rows with one and two
    // devices start.
    for (const auto& [count, expected] : cases) {
        std::vector<std::string> paths;
        for (int i = 0; i < count; ++i) paths.push_back("/dev/apex_" + std::to_string(i));
        ScriptedNuvex nuvex(paths);
        TpuRegistry registry(tpu_section(1000, 4, true), false, 0);
        // Loads are recorded in call order, which ties loads[i] to kAllTypes[i] below.
        for (const auto type : kAllTypes) ASSERT_TRUE(registry.get_infer_fn(model, type).has_value());
        const auto loads = nuvex.loads();
        ASSERT_EQ(loads.size(), expected.size());
        for (std::size_t i = 0; i < loads.size(); ++i) {
            SCOPED_TRACE(testing::Message() << count << " devices, type " << i);
            EXPECT_EQ(loads[i].device_path, paths[static_cast<std::size_t>(expected[i])]);
            EXPECT_EQ(loads[i].model_path, model);
            EXPECT_EQ(loads[i].num_threads, 1);
            EXPECT_EQ(loads[i].device_type, 0);
        }
    }
}

TEST(TpuRegistry, UsbDeviceTypeReachesTheLibrary) {
    TempDir dir;
    ScriptedNuvex nuvex({"/sys/usb/1-1"});
    // A single device starts because the last argument allows it.
    TpuRegistry registry(tpu_section(1000, 3, true), false, 0);
    ASSERT_TRUE(registry.get_infer_fn(model_file(dir, "ocr.tflite"), InferenceType::OCR));
    ASSERT_EQ(nuvex.loads().size(), 1u);
    EXPECT_EQ(nuvex.loads()[0].device_type, 1);
}

TEST(TpuRegistry, MockModeQueriesNothingAndHandsOutEmptyFunctions) {
    // Three devices are on offer, so the zero path queries below show that mock mode does not
    // look. The offset of 7 would leave no device in normal mode, and here it does no harm.
    ScriptedNuvex nuvex({"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"});
    // Only the time limit is read; the other keys may be absent.
    TpuRegistry registry(tpu_section(250, std::nullopt, std::nullopt), true, 7);
    EXPECT_TRUE(registry.mock());
    EXPECT_TRUE(registry.devices().empty());
    EXPECT_EQ(registry.inference_timeout(), std::chrono::milliseconds(250));
    // The model file does not exist, so an empty result instead of an error shows that the path is
    // not checked either.
    for (const auto type : kAllTypes) EXPECT_FALSE(registry.get_infer_fn("/no/such/model.tflite", type).has_value());
    EXPECT_EQ(nuvex.path_queries(), 0);
    EXPECT_TRUE(nuvex.loads().empty());

    // The time limit stays required even in mock mode.
    EXPECT_THROW(TpuRegistry(tpu_section(std::nullopt, 3, true), true, 0), YAML::Exception);
}

TEST(TpuRegistry, EachCallLoadsItsOwnModelOnTheSharedDeviceLock) {
    TempDir dir;
    const auto model = model_file(dir, "corners.tflite");
    ScriptedNuvex nuvex({"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"});
    TpuRegistry registry(tpu_section(1000, 3, false), false, 0);
    const auto first = registry.get_infer_fn(model, InferenceType::PLATE_CORNERS);
    const auto second = registry.get_infer_fn(model, InferenceType::PLATE_CORNERS);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(nuvex.loads().size(), 2u);
    EXPECT_EQ(nuvex.loads()[0].device_path, "/dev/apex_2");
    // The three owners are the registry's device entry and the two functions, so both results must
    // still be alive here. A count of 1 would mean that the functions lock something else and
    // could run on the device at the same time.
    EXPECT_EQ(nuvex.loads()[1].device_path, "/dev/apex_2");
    // The lock stays shared by the registry and both functions.
    EXPECT_EQ(registry.devices()[2].mutex.use_count(), 3);
}

TEST(TpuRegistry, ModelLoadFailuresReachTheCaller) {
    TempDir dir;
    ScriptedNuvex nuvex({"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"});
    TpuRegistry registry(tpu_section(1000, 3, false), false, 0);
    try {
        (void)registry.get_infer_fn((dir / "missing.tflite").string(), InferenceType::OCR);
        // Without this line a load that wrongly succeeds would skip the handler and pass
        // unnoticed.
        ADD_FAILURE() << "a missing model file was loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[nuvex] Cannot read model file `" + (dir / "missing.tflite").string() + "`.");
    }
    // From here loads fail with this text although the model file exists, so the error comes from
    // the library and must arrive unchanged.
    nuvex.fail_loading("[nuvex] Model is not compiled for the accelerator.");
    EXPECT_THROW(
        {
            try {
                (void)registry.get_infer_fn(model_file(dir, "ocr.tflite"), InferenceType::OCR);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "[nuvex] Model is not compiled for the accelerator.");
                // The inner handler checks the text, which EXPECT_THROW cannot do; rethrowing lets
                // the macro still see the exception and check its type.
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
}  // namespace car
