/*
 * Turns the plate images of one tick into texts with a confidence. For each plate, read_plate_
 * runs infer_ and postprocess_ on its crops and joins the two rows of a motorbike plate;
 * process_crops_ then corrects the text and drops parking signs and texts of a wrong length. The
 * result has one entry per plate in input order, empty where there is no usable reading.
 * operator() feeds these entries into a sliding success rate and passes its mean to
 * on_plate_readings.
 */
#include "car/ocr.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/mat.hpp>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/ocr_preprocessor.h"
#include "ensure.h"
#include "misc.h"

namespace car {
namespace {

const std::string OCR_INPUT_NAME = "serving_default_input_1:0";
const std::string OUTPUT_NAME = "StatefulPartitionedCall:0";
constexpr std::size_t SUCCESS_WINDOW = 1000;
// The model has one class more than there are characters; this last one means no character at this
// step.
constexpr std::size_t BLANK = index_to_char.size();
constexpr float ALL_DIGITS_CONFIDENCE = 0.3f;
constexpr float MOCK_CONFIDENCE = 0.9f;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<unsigned> row_length(const YAML::Node& format, const char* key) { return format[key].as<unsigned>(); }

std::pair<std::optional<unsigned>, std::optional<unsigned>> read_motorbikes_format(const YAML::Node& config) {
    const YAML::Node format = config["motorbikes_format"];
    // Without the section neither row is limited; with it both keys must be there, since
    // as<unsigned> throws on a missing one.
    if (!format) return {};
    return {row_length(format, "first_row"), row_length(format, "second_row")};
}

}  // namespace

// In an eight-character text that starts with A or B, a zero or O in second place becomes the
// letter O and the rest stays as read: "A0123456" gives "AO123456". In other texts each O becomes
// a zero: "1O2" gives "102".
reading_t zero_replacement(reading_t reading) {
    auto& text = reading.first;
    const auto prefix = std::string_view(text).substr(0, 2);
    if (text.size() == 8 && (prefix == "A0" || prefix == "B0" || prefix == "AO" || prefix == "BO")) {
        text[1] = 'O';
    } else {
        std::replace(text.begin(), text.end(), 'O', '0');
    }
    return reading;
}

reading_t digit_penalty(reading_t reading) {
    if (std::all_of(reading.first.begin(), reading.first.end(), is_digit)) reading.second = ALL_DIGITS_CONFIDENCE;
    return reading;
}

bool is_parking_sign(const std::string& text) {
    return text.size() == 6 && text[0] == 'P' && std::all_of(text.begin() + 1, text.end(), is_digit);
}

void Ocr::SuccessRate::operator()(bool success) {
    // Once the window is full, push_back drops the oldest outcome, so a success there must come
    // off the count first, while front still shows it.
    if (outcomes_.full() && outcomes_.front()) --successes_;
    outcomes_.push_back(success);
    if (success) ++successes_;
}

double Ocr::SuccessRate::mean() const {
    return static_cast<double>(successes_) / static_cast<double>(outcomes_.size());
}

Ocr::Ocr(const YAML::Node& config, const std::filesystem::path& resource_dir, RoofPosition position,
         const TpuRegistry& tpu_registry)
    : logger_("Ocr"),
      number_of_strips_(int_setting_at_least("Ocr", config, "number_of_strips", 1)),
      min_plate_length_(int_setting_in_range("Ocr", config, "min_plate_length", 1)),
      max_plate_length_(int_setting_in_range("Ocr", config, "max_plate_length", 1)),
      motorbikes_format_(read_motorbikes_format(config)),
      success_acc_(SUCCESS_WINDOW) {
    if (min_plate_length_ > max_plate_length_)
        throw std::invalid_argument(fmt::format("[Ocr] \"min_plate_length\" ({}) must not exceed \"max_plate_length\" ({}).",
                                                min_plate_length_, max_plate_length_));
    // A motorbike plate keeps at most "first_row" + "second_row" characters
    // (0: all of its row); fewer than "min_plate_length" would refuse every one.
    const auto& [first_row, second_row] = motorbikes_format_;
    // The sum is taken in 64 bits because two large unsigned values could wrap round in 32.
    if (first_row && second_row && *first_row != 0 && *second_row != 0 &&
        std::int64_t{*first_row} + std::int64_t{*second_row} < min_plate_length_)
        throw ConfigValueError(fmt::format(
            "[Ocr] The keys `motorbikes_format → first_row` ({}) and `motorbikes_format → second_row` ({}) together "
            "must be at least `min_plate_length` ({}): a motorbike plate keeps no more characters.",
            *first_row, *second_row, min_plate_length_));
    // Seeds the window so that mean never divides by zero. The seed counts as a failure, so one
    // good reading gives a rate of 0.5, until 1000 further outcomes have pushed it out.
    success_acc_(false);
    const char* model_key = position == RoofPosition::FRONT_LEFT ? "left_model_path" : "right_model_path";
    const auto model_path = (resource_dir / config[model_key].as<std::string>()).string();
    infer_fn_ = with_setting("Ocr", model_key, [&] { return tpu_registry.get_infer_fn(model_path, InferenceType::OCR); });
}

OcrData Ocr::operator()(const OcrPreprocessorData& input) {
    OcrData output{process_crops_(input.crops, input.tick.itick), input.tick};
    // A plate dropped as a parking sign or for its length counts as a failure, just like one that
    // could not be read.
    for (const auto& reading : output.readings) success_acc_(reading.has_value());
    on_plate_readings(success_acc_.mean());
    return output;
}

double Ocr::success_rate() const { return success_acc_.mean(); }

std::vector<std::optional<reading_t>> Ocr::process_crops_(const std::vector<std::vector<cv::Mat>>& crops,
                                                           std::uint64_t itick) const {
    std::vector<std::optional<reading_t>> readings;
    readings.reserve(crops.size());
    for (const auto& plate_crops : crops) {
        // With no inference function there is no model to ask, so the plate gets a made-up reading
        // whatever its crops hold.
        if (!infer_fn_) {
            readings.emplace_back(mock_reading_());
            continue;
        }
        ENSURE(plate_crops.size() <= 2);
        for (const auto& crop : plate_crops) ENSURE(crop.type() == CV_8UC1);
        reading_t reading;
        try {
            reading = read_plate_(plate_crops);
        } catch (const std::exception& e) {
            logger_.error("Plate {} of tick `{}` could not be read, it goes on without a reading: {}", readings.size(),
                          itick, e.what());
            readings.emplace_back();
            continue;
        }
        // The O's must be replaced first: only as "0012345" does "OO12345" count as all digits and
        // get the confidence 0.3, and only as "P10345" is "P1O345" known as a parking sign below.
        reading = digit_penalty(zero_replacement(std::move(reading)));
        const auto length = static_cast<std::int64_t>(reading.first.size());
        if (is_parking_sign(reading.first) || length < min_plate_length_ || length > max_plate_length_) {
            readings.emplace_back();
        } else {
            readings.emplace_back(std::move(reading));
        }
    }
    return readings;
}

reading_t Ocr::read_plate_(const std::vector<cv::Mat>& plate_crops) const {
    if (plate_crops.empty()) return {"", 0.f};
    if (plate_crops.size() == 1) return postprocess_(infer_(plate_crops[0]), std::nullopt);
    const auto [upper_text, upper_confidence] = postprocess_(infer_(plate_crops[0]), motorbikes_format_.first);
    const auto [lower_text, lower_confidence] = postprocess_(infer_(plate_crops[1]), motorbikes_format_.second);
    // The weaker row sets the confidence, doubled and capped at 1: rows with 0.36 and 0.81 give
    // 0.72, while 0.64 and 0.81 give 1.
    return {upper_text + lower_text, std::min(1.f, 2.f * std::min(upper_confidence, lower_confidence))};
}

std::vector<float> Ocr::infer_(const cv::Mat& crop) const {
    ENSURE(crop.type() == CV_8UC1);
    const auto outputs = (*infer_fn_)(img_to_tf_dict(crop, OCR_INPUT_NAME));
    return model_output_floats(outputs, OUTPUT_NAME, "Ocr");
}

// Decodes one row of class values per strip. With best classes 1, 1, blank, 1 and values 0.9, 0.7,
// 0.95, 0.8, the symbols are 1 (0.7), blank (0.95) and 1 (0.8); the text is "11" and the
// confidence 0.7 squared, 0.49.
reading_t Ocr::postprocess_(std::vector<float> logits, std::optional<unsigned> expected_length) const {
    ENSURE(logits.size() == (index_to_char.size() + 1) * number_of_strips_);
    struct Symbol {
        std::size_t index;
        float value;
    };
    constexpr std::size_t classes = index_to_char.size() + 1;

    // Best class of every step; runs of the same class make one symbol with
    // the run's smallest value.
    std::vector<Symbol> symbols;
    for (std::size_t step = 0; step < static_cast<std::size_t>(number_of_strips_); ++step) {
        const float* values = logits.data() + step * classes;
        std::size_t best = 0;
        for (std::size_t i = 1; i < classes; ++i) {
            if (values[i] > values[best]) best = i;
        }
        if (!symbols.empty() && symbols.back().index == best) {
            symbols.back().value = std::min(symbols.back().value, values[best]);
        } else {
            symbols.push_back({best, values[best]});
        }
    }
    // Blanks go only after the runs are merged: until then a blank keeps two equal characters
    // apart that would otherwise become one.
    std::erase_if(symbols, [](const Symbol& s) { return s.index == BLANK; });

    // Taken before the row is cut to length, so a symbol dropped below still lowers the
    // confidence. With no symbols p stays at 1.
    float p = 1.f;
    for (const auto& symbol : symbols) p = std::min(p, symbol.value);
    if (expected_length && *expected_length != 0) {
        // Drops the weakest symbol until the row fits and keeps the order of the rest: values 0.9,
        // 0.4, 0.8 with a length of 2 lose the middle one. A row that is too short stays as it is.
        while (symbols.size() > *expected_length) {
            const auto weakest = std::min_element(symbols.begin(), symbols.end(),
                                                  [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
            symbols.erase(weakest);
        }
    }
    std::string text;
    for (const auto& symbol : symbols) text.push_back(index_to_char[symbol.index]);
    return {text, p * p};
}

reading_t Ocr::mock_reading_() const {
    // n lies in 10000 to 99999, so the text has seven characters, such as "5A12345".
    const int n = std::rand() % 90000 + 10000;
    const int d = std::rand() % 10;
    return {fmt::format("{}A{}", d, n), MOCK_CONFIDENCE};
}

}  // namespace car
