// Plate reader: greedy decoding of the model's steps, motorbike rows, the
// character corrections and acceptance, the rolling success rate and mock mode.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/ocr.h"
#include "car/ocr_preprocessor.h"
#include "car/tpu_registry.h"
#include "detection_test_support.h"
#include "ensure.h"
#include "http/log_capture.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"

namespace car {
namespace {

using test::confirmed_tick;
using test::ScriptedNuvex;
using test::TempDir;

// Must equal number_of_strips in ocr_section(), since logits() pads its output to this many steps.
// An output one step short is refused, as the failing-plate test below shows with kStrips - 1.
constexpr int kStrips = 12;
// The classes of one step: the characters of index_to_char and, after the last of them, the blank.
// class_of() indexes vectors of this length, so index_to_char may hold at most 36 characters.
constexpr std::size_t kClasses = 37;

// Parses the text anew on each call. A copied YAML::Node shares its tree with the source, so with
// one common node a test that edits a setting would change it for the others too.
YAML::Node ocr_section() {
    return YAML::Load(R"(
number_of_strips: 12
min_plate_length: 1
max_plate_length: 8
left_model_path: "ocr_left.tflite"
right_model_path: "ocr_right.tflite"
)");
}

// One model step: its best class ('_' the blank), that class's value and,
// optionally, a second class with the same value.
struct Step {
    char symbol;
    float value;
    // Zero stands for no second class, and logits() tests it as a flag.
    char tie = 0;
};

// The blank's class is the index just past the last character. A symbol that index_to_char lacks
// would give npos and an index far outside the step's values, so the steps may use only its
// characters and '_'.
std::size_t class_of(char symbol) {
    return symbol == '_' ? index_to_char.size() : index_to_char.find(symbol);
}

// The model's output for the steps, padded with confident blanks.
std::vector<float> logits(const std::vector<Step>& steps, int strips = kStrips) {
    // The result is one flat vector, step after step with kClasses values each: 12 steps make 444
    // values. Steps beyond the given number of strips are dropped silently.
    std::vector<float> out;
    for (int s = 0; s < strips; ++s) {
        // The background lies far below the step values used here, so the best class of a step is
        // the one set next, or the earlier of two when a tie is given.
        std::vector<float> values(kClasses, 0.001f);
        // The padding's 0.99 is above the step values in these tests, so a padded blank can never
        // be the least maximum that sets the confidence.
        const Step step = s < static_cast<int>(steps.size()) ? steps[static_cast<std::size_t>(s)] : Step{'_', 0.99f};
        values[class_of(step.symbol)] = step.value;
        if (step.tie) values[class_of(step.tie)] = step.value;
        out.insert(out.end(), values.begin(), values.end());
    }
    return out;
}

// Steps spelling text, each with the same value.
std::vector<Step> spell(const std::string& text, float value = 0.9f) {
    // No blanks go between the characters, so equal neighbours decode as one symbol: spell("AAA")
    // reads "A". A text with a doubled character needs its steps written out with '_' between
    // them.
    std::vector<Step> steps;
    for (char c : text) steps.push_back({c, value});
    return steps;
}

// A plate image whose fill value tells the scripted model which output to give.
cv::Mat plate_image(int key) { return cv::Mat(30, 120, CV_8UC1, cv::Scalar(key)); }

// A scripted reader model answering each plate image by its fill value.
class Answers {
public:
    // Replaces the earlier answer for the key, which lets a test reuse the same image with new
    // output. The key must fit a pixel, 0 to 255, or no image can ask for it.
    void set(int key, std::vector<float> output) {
        std::lock_guard lock(mutex_);
        by_key_[key] = std::move(output);
    }
    nuvex::tensor_dict_t operator()(const nuvex::tensor_dict_t& inputs) const {
        // The images are uniform, so the first pixel gives the key whatever size the image has
        // been scaled to.
        const auto pixels = inputs.at("serving_default_input_1:0").extract<std::uint8_t>();
        std::lock_guard lock(mutex_);
        // A key that was not set throws std::out_of_range inside the model run. The test with
        // plate 99 uses this as a model failure.
        const auto& values = by_key_.at(pixels.at(0));
        nuvex::tensor_dict_t outputs;
        outputs.emplace("StatefulPartitionedCall:0", test::float_tensor(values));
        return outputs;
    }

private:
    // Guards by_key_, so that a model run and a call to set() may come from different threads. It
    // is mutable because the call operator is const.
    mutable std::mutex mutex_;
    std::map<int, std::vector<float>> by_key_;
};

class OcrTest : public ::testing::Test {
protected:
    void SetUp() override {
        left_model = test::write_model(dir, "ocr_left.tflite");
        test::write_model(dir, "ocr_right.tflite");
        // The lambda holds a copy of the shared pointer, so it sees answers set after SetUp and
        // keeps them alive as long as the responder exists. Only the left model gets a responder,
        // which is why make() builds a left reader.
        nuvex.set_responder(left_model, {"StatefulPartitionedCall:0"},
                            [a = answers](const nuvex::tensor_dict_t& inputs) { return (*a)(inputs); });
        // The false selects real model runs, answered here by the scripted library. The mock tests
        // pass true instead.
        registry.emplace(test::registry_section(), false, 0);
    }

    Ocr make(const YAML::Node& section = ocr_section()) {
        return Ocr(section, dir.path(), RoofPosition::FRONT_LEFT, *registry);
    }

    // The outer vector has one entry per plate and the inner one that plate's images: one for a
    // car plate, two rows for a motorbike plate, upper row first.
    static OcrData read(Ocr& ocr, std::vector<std::vector<cv::Mat>> crops, std::uint64_t itick = 3) {
        return ocr(OcrPreprocessorData{std::move(crops), confirmed_tick(itick)});
    }

    // Members are destroyed in reverse order, so the registry goes before the scripted library and
    // the directory. Keep it last.
    TempDir dir;
    ScriptedNuvex nuvex{test::kThreeTpus};
    std::string left_model;
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
    std::optional<TpuRegistry> registry;
};

struct Outcome {
    std::string text;
    float confidence;
};

// An empty expected value means the plate must give no reading.
void expect_reading(const std::optional<reading_t>& actual, const std::optional<Outcome>& expected) {
    // A failed ASSERT leaves only this helper, not the calling test, but it does protect the
    // dereferences below from an empty reading.
    ASSERT_EQ(actual.has_value(), expected.has_value()) << (actual ? actual->first : "no reading");
    if (!expected) return;
    EXPECT_EQ(actual->first, expected->text);
    // The confidence is a product of floats, so 0.9f squared need not equal the literal .81f
    // exactly.
    EXPECT_NEAR(actual->second, expected->confidence, 1e-6);
}

// All cases go through one reader in a single frame, each as its own plate, so this also checks
// that readings keep the order of the crops.
TEST_F(OcrTest, DecodesCorrectsAndAcceptsCarPlatesAsTabled) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<Outcome> expected;
    };
    // Most confidences are 0.9 squared, .81. "1O2O345" gets .3 because the corrections run in
    // order: the O's become zeros first, and only then is the text all digits. "P12345" is not all
    // digits, so it is turned away as a parking sign rather than penalised.
    const std::vector<Case> cases = {
        {"a blank separates repeated characters", {{'A', .9f}, {'A', .9f}, {'_', .9f}, {'A', .9f}}, Outcome{"AA", .81f}},
        {"a run of one character is one symbol", spell("AAA"), Outcome{"A", .81f}},
        {"the confidence is the square of the least step maximum",
         {{'X', .9f}, {'Y', .8f}, {'Z', .95f}}, Outcome{"XYZ", .64f}},
        {"a run takes its smallest value", {{'B', .9f}, {'B', .7f}, {'C', .95f}}, Outcome{"BC", .49f}},
        {"equal maxima take the first class", {{'X', .9f, 'A'}, {'5', .9f, 'Q'}}, Outcome{"A5", .81f}},
        {"only blanks read nothing", {}, std::nullopt},
        {"B0 at the start of eight characters becomes BO, nothing else changes", spell("B0O12345"),
         Outcome{"BOO12345", .81f}},
        {"AO at the start of eight characters stays", spell("AO123456"), Outcome{"AO123456", .81f}},
        {"in other texts every O becomes 0", spell("1O2O345"), Outcome{"1020345", .3f}},
        {"in other texts every O becomes 0, letters kept", spell("O1234AB"), Outcome{"01234AB", .81f}},
        {"an all-digit text keeps its length and gets 0.3", spell("1234567"), Outcome{"1234567", .3f}},
        {"a parking-sign number reads nothing", spell("P12345"), std::nullopt},
        {"P and four digits and a letter is judged by its length", spell("P1234A"), Outcome{"P1234A", .81f}},
        {"P and six digits is judged by its length", spell("P123456"), Outcome{"P123456", .81f}},
        {"a text above the longest length reads nothing", spell("ABCDEFGHJ"), std::nullopt},
    };
    int key = 0;
    // Keys start at 1, so case i is answered through fill value i + 1 and comes back as
    // readings[i].
    for (const auto& c : cases) answers->set(++key, logits(c.steps));
    auto ocr = make();
    std::vector<std::vector<cv::Mat>> crops;
    for (int k = 1; k <= key; ++k) crops.push_back({plate_image(k)});
    const auto out = read(ocr, crops, 21);
    EXPECT_EQ(out.tick.itick, 21U);
    ASSERT_EQ(out.readings.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        expect_reading(out.readings[i], cases[i].expected);
    }
    // The shortest accepted length counts: with 3, "AA" and "A" read nothing.
    auto section = ocr_section();
    section["min_plate_length"] = 3;
    auto strict = make(section);
    // Plates 1 to 3 are the first three cases, "AA", "A" and "XYZ". Three characters pass, so the
    // limit is inclusive.
    const auto short_texts = read(strict, {{plate_image(1)}, {plate_image(2)}, {plate_image(3)}});
    expect_reading(short_texts.readings[0], std::nullopt);
    expect_reading(short_texts.readings[1], std::nullopt);
    expect_reading(short_texts.readings[2], Outcome{"XYZ", .64f});
}

TEST_F(OcrTest, JoinsTheRowsOfMotorbikePlates) {
    struct Case {
        const char* name;
        bool with_format;
        std::vector<Step> upper, lower;
        Outcome expected;
    };
    // In the third case both rows have .81, and twice that, 1.62, is capped at 1. Rows already as
    // long as the format asks, such as "AB" and "123", lose nothing.
    const std::vector<Case> cases = {
        {"the upper row loses its least probable character", true,
         {{'A', .9f}, {'B', .6f}, {'C', .8f}}, spell("123"), {"AC123", .72f}},
        {"the first of equally probable characters goes", true,
         {{'A', .7f}, {'B', .7f}, {'C', .9f}}, spell("123"), {"BC123", .98f}},
        {"twice the weaker row's confidence, at most 1", true, spell("AB"), spell("123"), {"AB123", 1.f}},
        {"without a format nothing is cut", false,
         {{'A', .9f}, {'B', .6f}, {'C', .8f}}, spell("1234"), {"ABC1234", .72f}},
    };
    auto formatted = ocr_section();
    formatted["motorbikes_format"]["first_row"] = 2;
    formatted["motorbikes_format"]["second_row"] = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keys 1 and 2 are overwritten in each round, so the order of the cases does not matter.
        answers->set(1, logits(c.upper));
        answers->set(2, logits(c.lower));
        auto ocr = make(c.with_format ? formatted : ocr_section());
        const auto out = read(ocr, {{plate_image(1), plate_image(2)}});
        ASSERT_EQ(out.readings.size(), 1U);
        expect_reading(out.readings[0], c.expected);
    }
}

TEST_F(OcrTest, APlateTheModelCannotServeReadsNothingAndTheFrameGoesOn) {
    test::LogCapture log;
    answers->set(1, logits(spell("ABC123")));
    // 37 × 11 makes 407 values where the reader needs 444. The logged message names the failed
    // size check.
    answers->set(2, std::vector<float>(kClasses * (kStrips - 1), 0.5f));  // one step short
    auto ocr = make();
    // The good plate stands between two failing ones, to show that a failure neither stops the
    // frame nor shifts the readings of its neighbours.
    const auto out = read(ocr, {{plate_image(2)}, {plate_image(1)}, {plate_image(99)}}, 8);  // 99: no answer
    ASSERT_EQ(out.readings.size(), 3U);
    expect_reading(out.readings[0], std::nullopt);
    expect_reading(out.readings[1], Outcome{"ABC123", .81f});
    expect_reading(out.readings[2], std::nullopt);
    const auto errors = log.at_level("error");
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[0]["module"], "Ocr");
    EXPECT_NE(errors[0]["message"].get<std::string>().find("Plate 0 of tick `8` could not be read"), std::string::npos);
    EXPECT_NE(errors[0]["message"].get<std::string>().find("logits.size()"), std::string::npos) << errors[0];
    // The window holds the seed's 0 and the outcomes 0, 1 and 0, so failed plates count in the
    // rate.
    EXPECT_NEAR(ocr.success_rate(), 1.0 / 4.0, 1e-12);
}

// Malformed input from the caller throws out of the call, whereas a failing model run is logged
// and costs only its own plate.
TEST_F(OcrTest, EntriesOfMoreThanTwoImagesOrOfColourImagesAreInvariantFailures) {
    answers->set(1, logits(spell("AB")));
    auto ocr = make();
    EXPECT_THROW(read(ocr, {{plate_image(1), plate_image(1), plate_image(1)}}), ensure_error);
    EXPECT_THROW(read(ocr, {{cv::Mat(30, 120, CV_8UC3, cv::Scalar::all(1))}}), ensure_error);
}

TEST_F(OcrTest, SuccessRateIsTheRollingMeanOfPlateOutcomesSeededWithZero) {
    answers->set(1, logits(spell("ABC123")));
    auto ocr = make();
    std::vector<double> reported;
    ocr.on_plate_readings = [&](double rate) { reported.push_back(rate); };
    EXPECT_EQ(ocr.success_rate(), 0.0);
    // The window is now 0, 1, 0, which gives 1/3: an entry without images counts as a failure.
    read(ocr, {{plate_image(1)}, {}});  // one read, one entry without images
    read(ocr, {});                       // no plates: reported unchanged
    // Two more successes make 0, 1, 0, 1, 1, hence 3/5. The frame without plates added no outcome,
    // although it did call the callback.
    read(ocr, {{plate_image(1)}, {plate_image(1)}});
    ASSERT_EQ(reported.size(), 3U);
    EXPECT_NEAR(reported[0], 1.0 / 3.0, 1e-12);
    EXPECT_NEAR(reported[1], 1.0 / 3.0, 1e-12);
    EXPECT_NEAR(reported[2], 3.0 / 5.0, 1e-12);
}

TEST(OcrMock, EveryPlateReadsADigitAFiveDigitsWithConfidence09) {
    TempDir dir;
    // With true the readers run as mocks, so no model file is written to the directory and no
    // scripted library is set up.
    const TpuRegistry registry(test::registry_section(), true, 0);
    Ocr left(ocr_section(), dir.path(), RoofPosition::FRONT_LEFT, registry);
    Ocr right(ocr_section(), dir.path(), RoofPosition::FRONT_RIGHT, registry);
    std::vector<double> rates;
    left.on_plate_readings = [&](double rate) { rates.push_back(rate); };
    // A digit, "A", then a number of five digits (10000 to 99999).
    const auto of_pattern = [](const std::string& t) {
        const auto digit = [](char c) { return c >= '0' && c <= '9'; };
        // Refusing '0' at index 2 is what keeps the number at 10000 or above.
        return t.size() == 7 && digit(t[0]) && t[1] == 'A' && t[2] != '0' &&
               std::all_of(t.begin() + 2, t.end(), digit);
    };
    for (int frame = 0; frame < 20; ++frame) {
        for (Ocr* ocr : {&left, &right}) {
            // The three plates have no image, one image and two images. In mock mode even the
            // plate without an image gets a reading, unlike in a real run.
            const auto out = (*ocr)(OcrPreprocessorData{{{}, {plate_image(1)}, {plate_image(1), plate_image(2)}},
                                                        confirmed_tick(static_cast<std::uint64_t>(frame))});
            ASSERT_EQ(out.readings.size(), 3U);
            for (const auto& reading : out.readings) {
                ASSERT_TRUE(reading.has_value());
                EXPECT_TRUE(of_pattern(reading->first)) << reading->first;
                EXPECT_FLOAT_EQ(reading->second, 0.9f);
            }
        }
    }
    // Every mock plate is a success: 60 after the seed's 0.
    EXPECT_NEAR(rates.back(), 60.0 / 61.0, 1e-12);
}

// The window is 1000 outcomes: the seed drops out with the thousandth plate.
TEST(OcrMock, SuccessRateForgetsOutcomesOlderThanTheLastThousand) {
    TempDir dir;
    const TpuRegistry registry(test::registry_section(), true, 0);
    Ocr ocr(ocr_section(), dir.path(), RoofPosition::FRONT_RIGHT, registry);
    // The 999 entries are empty vectors, which the mock still counts as successes. With the seed
    // they fill the window exactly, so the rate is 999/1000.
    ocr(OcrPreprocessorData{std::vector<std::vector<cv::Mat>>(999), confirmed_tick(0)});
    EXPECT_NEAR(ocr.success_rate(), 999.0 / 1000.0, 1e-12);
    ocr(OcrPreprocessorData{std::vector<std::vector<cv::Mat>>(1), confirmed_tick(1)});
    // Exactly 1 is possible only once the seed's 0 has left the window; a longer window would give
    // 1000/1001.
    EXPECT_EQ(ocr.success_rate(), 1.0);
}

// No plate is read here, so the recorded loads come from the constructors alone, in the order
// left, right. The paths must differ while the device is the same for both.
TEST(Ocr, EachSideLoadsItsOwnModelOnTheSharedAccelerator) {
    TempDir dir;
    ScriptedNuvex nuvex(test::kThreeTpus);
    test::write_model(dir, "ocr_left.tflite");
    test::write_model(dir, "ocr_right.tflite");
    const TpuRegistry registry(test::registry_section(), false, 0);
    const Ocr left(ocr_section(), dir.path(), RoofPosition::FRONT_LEFT, registry);
    const Ocr right(ocr_section(), dir.path(), RoofPosition::FRONT_RIGHT, registry);
    const auto loads = nuvex.loads();
    ASSERT_EQ(loads.size(), 2U);
    EXPECT_EQ(loads[0].model_path, (dir / "ocr_left.tflite").string());
    EXPECT_EQ(loads[1].model_path, (dir / "ocr_right.tflite").string());
    EXPECT_EQ(loads[0].device_path, "/dev/apex_2");
    EXPECT_EQ(loads[1].device_path, "/dev/apex_2");
}

// The mock registry needs no model files, so the error must come from the settings themselves.
// Each change breaks one setting of an otherwise valid section.
TEST(Ocr, RefusesSettingsThatCouldNeverRead) {
    TempDir dir;
    const TpuRegistry registry(test::registry_section(), true, 0);
    const auto error_with = [&](const std::function<void(YAML::Node&)>& change) {
        auto section = ocr_section();
        change(section);
        return test::error_of([&] { Ocr(section, dir.path(), RoofPosition::FRONT_LEFT, registry); });
    };
    EXPECT_NE(error_with([](YAML::Node& s) { s["number_of_strips"] = 0; }).find("\"number_of_strips\""),
              std::string::npos);
    // Nine is above the section's max_plate_length of 8, so no text could satisfy both limits.
    EXPECT_NE(error_with([](YAML::Node& s) { s["min_plate_length"] = 9; }).find("\"min_plate_length\""),
              std::string::npos);
    // A format with only one of its two row lengths is refused, and the message names the one left
    // out.
    EXPECT_NE(error_with([](YAML::Node& s) { s["motorbikes_format"]["first_row"] = 2; }).find("second_row"),
              std::string::npos);
}

TEST(PlateCorrections, ZeroReplacementDigitPenaltyAndParkingSigns) {
    // An O survives only in the first places of eight characters beginning with A or B. "A012345"
    // has seven, so its 0 stays and "AO12345" loses its O; "C0O12345" has eight but begins with C,
    // so its O becomes 0.
    const std::vector<std::pair<std::string, std::string>> zeros = {
        {"A0123456", "AO123456"}, {"B0O12345", "BOO12345"}, {"BO000000", "BO000000"},
        {"A012345", "A012345"},   {"AO12345", "A012345"},   {"C0O12345", "C0012345"}, {"", ""}};
    for (const auto& [in, out] : zeros) EXPECT_EQ(zero_replacement({in, 0.5f}).first, out) << in;
    // The correction changes the text only and passes the confidence through.
    EXPECT_FLOAT_EQ(zero_replacement({"AO12345", 0.7f}).second, 0.7f);

    EXPECT_FLOAT_EQ(digit_penalty({"1234567", 0.9f}).second, 0.3f);
    // The empty text counts as all digits, because no character in it is anything else.
    EXPECT_FLOAT_EQ(digit_penalty({"", 0.9f}).second, 0.3f);
    // One letter anywhere is enough to keep the confidence.
    EXPECT_FLOAT_EQ(digit_penalty({"123456A", 0.9f}).second, 0.9f);

    // A parking sign is P followed by exactly five digits: a letter at the end, a sixth digit or
    // another first letter each rule it out.
    EXPECT_TRUE(is_parking_sign("P12345"));
    EXPECT_FALSE(is_parking_sign("P1234A"));
    EXPECT_FALSE(is_parking_sign("P123456"));
    EXPECT_FALSE(is_parking_sign("R12345"));
}

}  // namespace
}  // namespace car
