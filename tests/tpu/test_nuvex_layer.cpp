// The inference layer's own checks of model loads and runs.
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuvex/model.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"
#include "tpu_test_config.h"

namespace {

using car::test::model_file;
using car::test::ScriptedNuvex;
using car::test::TempDir;

// Outputs "a" and "b" differ in size and values, so a mixed-up answer would show. Asking for "b"
// must give a dictionary of one entry, and one unknown name fails the whole request even though
// "a" is known.
TEST(NuvexLayer, RunYieldsExactlyTheRequestedOutputsAndRefusesUnknownNames) {
    TempDir dir;
    ScriptedNuvex nuvex({"/dev/apex_0"});
    nuvex::tensor_dict_t outputs;
    outputs.emplace("a", nuvex::tensor(std::vector<float>{1.0f}, {1}));
    outputs.emplace("b", nuvex::tensor(std::vector<float>{2.0f, 3.0f}, {2}));
    nuvex.set_outputs(outputs);
    nuvex::edgetpu_backend::model model(model_file(dir, "m.tflite"), 1, 0, "/dev/apex_0");
    EXPECT_EQ(model.outputs(), (std::set<std::string>{"a", "b"}));

    const auto only_b = model.infer({}, {"b"});
    ASSERT_EQ(only_b.size(), 1u);
    EXPECT_EQ(only_b.at("b").extract<float>(), (std::vector<float>{2.0f, 3.0f}));
    EXPECT_THROW(model.infer({}, {"a", "c"}), std::invalid_argument);
}

TEST(NuvexLayer, RefusesBadLoadParameters) {
    TempDir dir;
    ScriptedNuvex nuvex({"/dev/apex_0"});
    const auto file = model_file(dir, "m.tflite");
    // Each construction spoils one argument: zero threads, a device type of 2, then a directory in
    // place of the model file. The directory gives runtime_error, the other two invalid_argument.
    EXPECT_THROW(nuvex::edgetpu_backend::model(file, 0, 0, "/dev/apex_0"), std::invalid_argument);
    EXPECT_THROW(nuvex::edgetpu_backend::model(file, 1, 2, "/dev/apex_0"), std::invalid_argument);
    EXPECT_THROW(nuvex::edgetpu_backend::model(dir.path().string(), 1, 0, "/dev/apex_0"), std::runtime_error);
    // No load was recorded, so the refusals come before a model counts as loaded.
    EXPECT_TRUE(nuvex.loads().empty());
}

}  // namespace
