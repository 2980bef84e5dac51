#pragma once
// Plate reader of one front side camera.
//
// The reader turns the straightened plates of a frame into plate texts with a
// confidence. The recognition model gives, for a fixed number of time steps,
// a probability for each of 36 characters and a blank; the reader decodes it
// greedily (one symbol per run of equal best classes, blanks dropped), joins
// the two rows of a motorbike plate, applies the character corrections and
// the all-digit penalty, and discards texts that are too short, too long or
// read like a parking-sign number. It keeps the rolling success rate of the
// last 1000 plates, reported through `on_plate_readings` after every frame.
// Without an inference function (mock accelerators) every plate reads as a
// digit, "A" and five digits with confidence 0.9, drawn from the C library's
// unseeded random sequence, which both readers share.
//
// A plate whose reading fails (the model's output is of the wrong size, or
// its inference fails or runs past its limit) gets no reading, logged at
// error; the frame goes on.
//
// The reader is the body of a graph function node of concurrency 1: calls
// never overlap, so the success rate needs no lock. `on_plate_readings` is set
// before the graph is built and called on the graph worker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "car/ticker_base.h"
#include "car/tpu_registry.h"
#include "data_types.h"
#include "logger.h"

namespace cv {
class Mat;
}
namespace YAML {
class Node;
}

namespace car {

struct OcrPreprocessorData;

// A plate text and its confidence.
using reading_t = std::pair<std::string, float>;

// The readings of one front side frame.
struct OcrData {
    // One entry per plate detection of the frame, in detection order; empty
    // where no acceptable text was read.
    std::vector<std::optional<reading_t>> readings;
    TickerData tick;
};

// The model's alphabet: class i below 36 is the i-th character; 36 is the blank.
inline constexpr std::string_view index_to_char = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// An eight-character text starting with "A0", "B0", "AO" or "BO" gets the
// letter O as its second character; in every other text each letter O
// becomes the digit 0.
reading_t zero_replacement(reading_t reading);
// A text of decimal digits only (the empty text too) gets confidence 0.3.
reading_t digit_penalty(reading_t reading);
// "P" followed by exactly five decimal digits.
bool is_parking_sign(const std::string& text);

class Ocr {
public:
    // config: the "ocr" section. FRONT_LEFT reads "left_model_path", every
    // other position "right_model_path" (relative to resource_dir); asks the
    // registry for OCR. Throws the YAML library's exception for a missing or
    // mistyped key, std::invalid_argument naming the key for a
    // "number_of_strips" below 1 or a "min_plate_length" above
    // "max_plate_length", and the registry's error when the model cannot be
    // loaded.
    Ocr(const YAML::Node& config, const std::filesystem::path& resource_dir, RoofPosition position,
        const TpuRegistry& tpu_registry);

    // Node body: the readings of one frame's plates. Feeds each plate's
    // outcome into the success rate, then calls `on_plate_readings` with it
    // (also for a frame without plates). Throws ensure_error for a plate entry
    // of more than two images or an image that is not 8-bit single-channel.
    OcrData operator()(const OcrPreprocessorData& input);

    // Mean of the last 1000 outcomes (1 read, 0 not), seeded with one 0.
    double success_rate() const;

    // Metric hook taking the success rate; does nothing unless set.
    gauge_fn_t on_plate_readings = [](double) {};

private:
    // Mean over a fixed window of 0/1 outcomes.
    class SuccessRate {
    public:
        explicit SuccessRate(std::size_t window) : outcomes_(window) {}
        void operator()(bool success);
        double mean() const;

    private:
        boost::circular_buffer<bool> outcomes_;
        std::size_t successes_ = 0;
    };

    std::vector<std::optional<reading_t>> process_crops_(const std::vector<std::vector<cv::Mat>>& crops,
                                                          std::uint64_t itick) const;
    // The raw reading of one plate entry (no corrections yet).
    reading_t read_plate_(const std::vector<cv::Mat>& plate_crops) const;
    std::vector<float> infer_(const cv::Mat& crop) const;
    reading_t postprocess_(std::vector<float> logits, std::optional<unsigned> expected_length) const;
    reading_t mock_reading_() const;

    Logger logger_;
    infer_fn_t infer_fn_;
    int number_of_strips_;
    std::int64_t min_plate_length_;
    std::int64_t max_plate_length_;
    std::pair<std::optional<unsigned>, std::optional<unsigned>> motorbikes_format_;
    SuccessRate success_acc_;
};

}  // namespace car
