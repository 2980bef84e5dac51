// Images as model inputs, and the outputs of a model's answer.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "ensure.h"
#include "misc.h"

namespace car {
namespace {

// Each pixel encodes its own position as row, column and their sum, so a wrong offset or a swapped
// axis shows in the values. Numbers above 255 wrap: column 256 is stored as 0.
cv::Mat numbered_bgr(int rows, int cols) {
    cv::Mat img(rows, cols, CV_8UC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) img.at<cv::Vec3b>(r, c) = cv::Vec3b(uchar(r), uchar(c), uchar(r + c));
    return img;
}

TEST(ModelInputs, TensorHasBatchHeightWidthChannels) {
    const auto img = numbered_bgr(240, 320);
    struct Case {
        cv::Mat img;
        std::vector<std::int64_t> shape;
        std::size_t bytes;
    };
    // The byte counts are height * width * 3, for example 4 * 5 * 3 = 60. Rect takes x, y, width,
    // height, so Rect(10, 20, 5, 4) gives the shape 4, 5.
    for (const auto& c : std::vector<Case>{{img, {1, 240, 320, 3}, 230400},
                                           {img.rowRange(0, 120), {1, 120, 320, 3}, 115200},
                                           {img(cv::Rect(10, 20, 5, 4)), {1, 4, 5, 3}, 60}}) {
        const auto dict = img_to_tf_dict(c.img, "input_1");
        ASSERT_EQ(dict.size(), 1u);
        const auto& t = dict.at("input_1");
        EXPECT_EQ(t.type(), nuvex::element_type::uint8);
        EXPECT_EQ(t.shape(), c.shape);
        EXPECT_EQ(t.size_bytes(), c.bytes);
        EXPECT_EQ(t.extract<std::uint8_t>(), img_to_vector<std::uint8_t>(c.img));
        // Extracting another element type raises; the bytes are neither converted nor
        // reinterpreted.
        EXPECT_THROW(t.extract<float>(), std::runtime_error);
    }
}

TEST(ModelInputs, ViewCopiesOnlyItsOwnPixelsRowByRow) {
    const auto img = numbered_bgr(240, 320);
    const cv::Mat view = img(cv::Rect(10, 20, 2, 2));  // columns 10..11, rows 20..21
    // Rows of the view lie a full 320-pixel image row apart, so copying one contiguous block would
    // pick up pixels outside the view.
    ASSERT_FALSE(view.isContinuous());
    // The first pixel is row 20, column 10, so 20, 10, 30; the last is row 21, column 11, so 21,
    // 11, 32.
    const std::vector<std::uint8_t> expected{20, 10, 30, 20, 11, 31, 21, 10, 31, 21, 11, 32};
    EXPECT_EQ(img_to_vector<std::uint8_t>(view), expected);
}

TEST(ModelInputs, SixteenBitImageIsRefused) {
    EXPECT_THROW(img_to_tf_dict(cv::Mat(4, 4, CV_16UC1, cv::Scalar(1)), "input"), ensure_error);
}

TEST(ModelOutputs, AnOutputIsReadAsFloatsAndAMissingOneIsNamedWithItsOwner) {
    nuvex::tensor_dict_t outputs;
    outputs.emplace("boxes", nuvex::tensor(std::vector<float>{0.25f, -1.f}, {1, 2}));
    // The values come back as a flat vector; the shape 1, 2 is not part of the result.
    EXPECT_EQ(model_output_floats(outputs, "boxes", "Detector"), (std::vector<float>{0.25f, -1.f}));
    EXPECT_THAT([&] { model_output_floats(outputs, "scores", "Detector"); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::StrEq("[Detector] The model's output `scores` is missing.")));
    // The fourth argument replaces the word "model" in the message, which tells apart several
    // models of one owner.
    EXPECT_THAT([&] { model_output_floats(outputs, "corners", "Track", "plate-corner model"); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    ::testing::StrEq("[Track] The plate-corner model's output `corners` is missing.")));
}

}  // namespace
}  // namespace car
