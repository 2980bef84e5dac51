// Image utilities: range packing, range view, crops, scores, short cuts and
// the wrappers' own errors, checked against tables of pixel values; the area
// resize against the library's, byte for byte.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "area_resize.h"
#include "cv_utils.h"
#include "data_types.h"
#include "ensure.h"
#include "support/test_env.h"

namespace {

using car::test::error_of;

// datastart is the start of the whole underlying buffer, so a crop matches its parent even though
// its first pixel lies elsewhere. A copy has a buffer of its own and does not match.
bool shares_pixels(const cv::Mat& view, const cv::Mat& img) { return view.datastart == img.datastart; }

// Builds a one-row image with each value repeated in all three channels. Values must lie in 0 to
// 255, since the cast would wrap others.
cv::Mat packed_row(const std::vector<int>& values) {
    cv::Mat img(1, static_cast<int>(values.size()), CV_8UC3);
    for (int i = 0; i < img.cols; ++i) img.at<cv::Vec3b>(0, i) = cv::Vec3b::all(static_cast<uchar>(values[i]));
    return img;
}

TEST(RangePacking, PacksRangesIntoEqualChannelsOfSteps) {
    // A step is range / 256 rounded to nearest: 127 gives 0.496 and so 0, 129 gives 0.504 and so
    // 1, 385 gives 1.504 and so 2. 65535 would round to 256, which does not fit a byte, and is
    // held at 255.
    const std::vector<std::pair<int, int>> table{{0, 0},     {127, 0},   {129, 1},   {383, 1},
                                                 {385, 2},   {65280, 255}, {65535, 255}};
    cv::Mat range(1, static_cast<int>(table.size()), CV_16UC1);
    for (int i = 0; i < range.cols; ++i) range.at<std::uint16_t>(0, i) = static_cast<std::uint16_t>(table[i].first);

    const cv::Mat packed = car::cv_16uc1_to_8uc3(range);
    ASSERT_EQ(packed.type(), CV_8UC3);
    for (int i = 0; i < packed.cols; ++i)
        EXPECT_EQ(packed.at<cv::Vec3b>(0, i), cv::Vec3b::all(static_cast<uchar>(table[i].second)))
            << "range " << table[i].first;
}

TEST(RangePacking, RoundTripKeepsTheNearestMultipleOf256) {
    // Packing keeps only the step, so unpacking returns step * 256: 1000 becomes step 4 and then
    // 1024. At the top the step is held at 255, so 65535 comes back as 65280, a loss of 255.
    const std::vector<std::pair<int, int>> table{{0, 0}, {127, 0}, {129, 256}, {1000, 1024}, {65280, 65280},
                                                 {65535, 65280}};
    cv::Mat range(1, static_cast<int>(table.size()), CV_16UC1);
    for (int i = 0; i < range.cols; ++i) range.at<std::uint16_t>(0, i) = static_cast<std::uint16_t>(table[i].first);

    const cv::Mat back = car::cv_8uc3_to_16uc1(car::cv_16uc1_to_8uc3(range));
    ASSERT_EQ(back.type(), CV_16UC1);
    for (int i = 0; i < back.cols; ++i)
        EXPECT_EQ(back.at<std::uint16_t>(0, i), table[i].second) << "range " << table[i].first;
}

// Each conversion checks its input type first, and the error quotes the failed condition, so
// rewording a check in the code breaks these expectations.
TEST(RangePacking, RefusesOtherPixelTypes) {
    EXPECT_THAT(error_of([] { car::cv_16uc1_to_8uc3(cv::Mat(2, 2, CV_8UC3)); }),
                ::testing::HasSubstr("`img.type() == CV_16UC1`"));
    EXPECT_THAT(error_of([] { car::cv_8uc3_to_16uc1(cv::Mat(2, 2, CV_16UC1)); }),
                ::testing::HasSubstr("`img.type() == CV_8UC3`"));
    cv::Mat out;
    EXPECT_THAT(error_of([&] { car::cv_grey_to_16uc1(cv::Mat(2, 2, CV_8UC3), out); }),
                ::testing::HasSubstr("`grey.type() == CV_8UC1`"));
    // Right depth but three channels: the check has to cover the channel count as well as the 16
    // bits.
    EXPECT_THROW(car::cv_16uc1_to_8uc3(cv::Mat(2, 2, CV_16UC3)), ensure_error);
}

TEST(VisualizeRange, MapsStepsFiveToThirtyNineFromBrightToDark) {
    // The grey values fit 255 * (1 - step / 40) with the fraction dropped: step 5 gives 223.1, 20
    // gives 127.5 and 39 gives 6.4. Steps 4 and 40 lie just outside the shown span and must be
    // black.
    const std::vector<std::pair<int, int>> table{{0, 0},   {4, 0}, {5, 223}, {20, 127},
                                                 {39, 6}, {40, 0}, {255, 0}};
    std::vector<int> steps;
    for (const auto& [step, grey] : table) steps.push_back(step);
    // Large enough for the per-pixel loop to be split.
    const cv::Mat packed = cv::repeat(packed_row(steps), 200, 100);

    const cv::Mat view = car::visualize_range(packed);
    ASSERT_EQ(view.type(), CV_8UC3);
    ASSERT_EQ(view.size(), packed.size());
    for (int r = 0; r < view.rows; ++r)
        for (int c = 0; c < view.cols; ++c) {
            const auto& [step, grey] = table[static_cast<std::size_t>(c) % table.size()];
            // ASSERT stops at the first wrong pixel, which keeps a broken mapping from printing up
            // to 140000 failures.
            ASSERT_EQ(view.at<cv::Vec3b>(r, c), cv::Vec3b::all(static_cast<uchar>(grey)))
                << "step " << step << " at " << r << "," << c;
        }
}

struct PadCase {
    const char* name;
    // The box takes its coordinates as top, left, bottom, right, whereas the cv::Rect in expected
    // is x, y, width, height.
    car::box bbox;
    int padding;
    // Wanted width divided by height. Only the side that is too short grows, and only as far as
    // the image allows.
    double ratio;
    cv::Rect expected;
};

// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// the raw bytes of the struct.
void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

class CropAndPad : public ::testing::TestWithParam<PadCase> {};

TEST_P(CropAndPad, GrowsTowardsTheRatioWithinTheImage) {
    const cv::Mat img(1080, 1920, CV_8UC3, cv::Scalar::all(0));
    const PadCase& c = GetParam();
    const cv::Mat crop = car::crop_and_pad(img, c.bbox, c.padding, c.ratio);

    cv::Size whole;
    cv::Point offset;
    // Recovers where the crop sits in the image. This works because the crop is a view; a copy
    // would report offset 0,0.
    crop.locateROI(whole, offset);
    EXPECT_TRUE(shares_pixels(crop, img));
    EXPECT_EQ(cv::Rect(offset, crop.size()), c.expected);
}

// In the first case padding turns 200x50 into 220x70, and ratio 2 then asks for height 110,
// centred on row 525, so rows 470 to 580. A box that already touches a border does not grow on
// that axis: the corner box stays 10x10, and the box cut at column 1920 stays 70x50. In the last
// case the padded size of 60x40 is kept while its corner moves from -5,-5 to 0,0.
INSTANTIATE_TEST_SUITE_P(
    Boxes, CropAndPad,
    ::testing::Values(PadCase{"wide_box_made_taller", car::box(500, 100, 550, 300), 10, 2.0, {90, 470, 220, 110}},
                      PadCase{"tall_box_made_wider", car::box(100, 1000, 200, 1040), 0, 2.0, {920, 100, 200, 100}},
                      PadCase{"corner_box_cannot_grow", car::box(0, 0, 10, 10), 0, 4.0, {0, 0, 10, 10}},
                      PadCase{"past_right_border_cut_first", car::box(500, 1850, 550, 1950), 0, 2.0,
                              {1850, 500, 70, 50}},
                      PadCase{"past_bottom_border_cut_first", car::box(1050, 500, 1100, 700), 0, 2.0,
                              {500, 1050, 200, 30}},
                      PadCase{"padding_clipped_at_origin", car::box(5, 5, 25, 45), 10, 2.0, {0, 0, 60, 40}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CvCrop, RegionsAtTheEdgeAreViewsAndRegionsAcrossItFail) {
    const cv::Mat img(10, 20, CV_8UC1, cv::Scalar(7));
    struct Case {
        cv::Rect rect;
        bool inside;
    };
    // Right and bottom ends are exclusive: {10, 5, 10, 5} ends at exactly 20,10 and fits, while
    // {15, 5, 10, 5} would end at column 25 and {0, 8, 5, 5} at row 13.
    const std::vector<Case> table{{{0, 0, 20, 10}, true},  {{10, 5, 10, 5}, true},  {{15, 5, 10, 5}, false},
                                  {{-1, 0, 5, 5}, false}, {{0, 8, 5, 5}, false}};
    for (const Case& c : table) {
        SCOPED_TRACE(::testing::Message() << c.rect);
        if (c.inside) {
            const cv::Mat view = car::cv_crop(img, c.rect);
            EXPECT_EQ(view.size(), c.rect.size());
            EXPECT_TRUE(shares_pixels(view, img));
        } else {
            EXPECT_THROW(car::cv_crop(img, c.rect), cv::Exception);
        }
    }
    const cv::Mat by_box = car::cv_crop(img, car::box(5, 10, 10, 20));
    EXPECT_EQ(by_box.size(), cv::Size(10, 5));
    // Row 5, column 10 of the same buffer; adding 10 bytes is right only because the image has one
    // byte per pixel.
    EXPECT_EQ(by_box.ptr(), img.ptr(5) + 10);
    EXPECT_THROW(car::cv_crop(img, car::box(5, 15, 10, 25)), cv::Exception);
}

TEST(CvResize, ShortCutsAndArgumentChecks) {
    cv::Mat img(48, 64, CV_8UC3);
    cv::randu(img, 0, 256);
    // With nothing to resize the result shares the source's pixels, so writing to it changes the
    // source too. Callers that need their own copy must clone.
    EXPECT_TRUE(shares_pixels(car::cv_resize(img, img.size(), cv::INTER_AREA), img));
    EXPECT_TRUE(shares_pixels(car::cv_resize(img, 1.0, cv::INTER_AREA), img));
    EXPECT_EQ(error_of([&] { car::cv_resize(img, cv::Size(-1, 10), cv::INTER_AREA); }),
              "Invalid resize dimensions -1x10.");
    EXPECT_EQ(error_of([&] { car::cv_resize(img, -0.5, cv::INTER_AREA); }),
              "Cannot resize an image with negative scale -0.5.");
    // Zero is not negative, yet it is refused as well, here with OpenCV's exception type.
    EXPECT_THROW(car::cv_resize(img, cv::Size(0, 0), cv::INTER_AREA), cv::Exception);
}

TEST(CvResize, UsesTheGivenInterpolation) {
    cv::Mat img(48, 64, CV_8UC3);
    cv::randu(img, 0, 256);
    cv::Mat area;
    cv::Mat linear;
    // Both axes shrink by 1.6, where area and linear interpolation give different results on
    // random pixels. Matching one and differing from the other therefore shows that the argument
    // is really passed on.
    cv::resize(img, area, cv::Size(40, 30), 0, 0, cv::INTER_AREA);
    cv::resize(img, linear, cv::Size(40, 30), 0, 0, cv::INTER_LINEAR);
    const cv::Mat smaller = car::cv_resize(img, cv::Size(40, 30), cv::INTER_AREA);
    EXPECT_EQ(cv::norm(smaller, area, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(smaller, linear, cv::NORM_INF), 0.0);
    const cv::Mat half = car::cv_resize(img, 0.5, cv::INTER_AREA);
    EXPECT_EQ(half.size(), cv::Size(32, 24));
    EXPECT_FALSE(shares_pixels(half, img));
}

// Area resizes compared with the library's byte for byte: the source is roi
// of a frame (the whole frame when roi is empty) filled with fill, resized to
// size, or by scale when size is empty; own says whether area_downscale_8u
// computes it (otherwise it is the library's resize).
enum class Fill { random, white, black, checkered };

// A case sets either size or scale and leaves the other empty or 0.0, since cv::resize derives the
// factors from the size whenever one is given.
struct AreaCase {
    const char* name;
    cv::Size frame;
    cv::Rect roi;
    int type;
    cv::Size size;
    double scale;
    Fill fill;
    bool own;
};

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

cv::Mat area_source(const AreaCase& c) {
    cv::Mat frame(c.frame, c.type);
    switch (c.fill) {
        case Fill::random: {
            // The fixed seed gives the same pixels on each run, so a failing case can be repeated.
            cv::RNG rng(20240611);
            // The upper bound is exclusive, so 256 and 65536 let the largest value of each depth
            // occur.
            rng.fill(frame, cv::RNG::UNIFORM, 0, c.type == CV_16UC1 ? 65536 : 256);
            break;
        }
        case Fill::white:
            frame.setTo(cv::Scalar::all(255));
            break;
        case Fill::black:
            frame.setTo(cv::Scalar::all(0));
            break;
        case Fill::checkered:
            frame.setTo(cv::Scalar::all(0));
            // Each row starts at y % 2, which shifts the pattern by one pixel from row to row.
            // elemSize bytes are filled per pixel, so all channels turn white together.
            for (int y = 0; y < frame.rows; ++y)
                for (int x = y % 2; x < frame.cols; x += 2)
                    std::fill_n(frame.ptr(y, x), frame.elemSize(), std::uint8_t{255});
            break;
    }
    // The region is a view that keeps the frame's buffer alive after this function returns. Its
    // rows are spaced by the frame's width, so a narrower region also checks that the resize
    // honours the row step.
    return c.roi.empty() ? frame : frame(c.roi);
}

// Elements in which a and b differ; -1 when their sizes or types do.
int differing_elements(const cv::Mat& a, const cv::Mat& b) {
    // Comparing arrays of different shape would throw, and -1 can't be mistaken for the 0 that the
    // callers expect.
    if (a.size() != b.size() || a.type() != b.type()) return -1;
    cv::Mat different;
    // countNonZero takes a single channel only, so channels are first spread over columns: a 2x3
    // image with three channels is compared as 2x9 elements.
    cv::compare(a.reshape(1), b.reshape(1), different, cv::CMP_NE);
    return cv::countNonZero(different);
}

class AreaResize : public ::testing::TestWithParam<AreaCase> {};

TEST_P(AreaResize, IsTheLibrarysByteForByte) {
    const AreaCase& c = GetParam();
    const cv::Mat src = area_source(c);
    cv::Mat expected;
    // The reference gets both size and scale, as cv::resize takes the scale only when the size is
    // empty. car::cv_resize has a separate overload for each, hence the choice below.
    cv::resize(src, expected, c.size, c.scale, c.scale, cv::INTER_AREA);

    const cv::Mat resized =
        c.size.empty() ? car::cv_resize(src, c.scale, cv::INTER_AREA) : car::cv_resize(src, c.size, cv::INTER_AREA);
    EXPECT_EQ(differing_elements(resized, expected), 0);
    cv::Mat own;
    // The return value tells whether the function took the job. When it is false, own is not
    // looked at, and only the cv_resize result above has to match.
    ASSERT_EQ(car::area_downscale_8u(src, own, c.size, c.scale, c.scale), c.own);
    if (c.own) {
        EXPECT_EQ(differing_elements(own, expected), 0);
    }
}

// The function takes 8-bit images with one or three channels that shrink on both axes with at
// least one fractional factor, such as 3 by 1.33. It declines whole factors on both axes,
// enlarging on either axis, 16-bit data and four channels. Scale 0.999 is declined as well,
// because 64x48 gives 63.9x48.0, which rounds back to 64x48.
INSTANTIATE_TEST_SUITE_P(
    Cases, AreaResize,
    ::testing::Values(
        AreaCase{"detector_roi", {1920, 1200}, {0, 200, 1920, 1000}, CV_8UC3, {300, 300}, 0.0, Fill::random, true},
        AreaCase{"brightness_frame", {1920, 1200}, {}, CV_8UC3, {100, 100}, 0.0, Fill::random, true},
        AreaCase{"frame_to_300", {1920, 1200}, {}, CV_8UC3, {300, 300}, 0.0, Fill::random, true},
        AreaCase{"grey_frame_to_300", {1920, 1200}, {}, CV_8UC1, {300, 300}, 0.0, Fill::random, true},
        AreaCase{"tiny", {7, 5}, {}, CV_8UC1, {3, 2}, 0.0, Fill::random, true},
        AreaCase{"tiny_colour", {7, 5}, {}, CV_8UC3, {3, 2}, 0.0, Fill::random, true},
        AreaCase{"odd_region", {660, 490}, {11, 7, 641, 479}, CV_8UC3, {100, 77}, 0.0, Fill::random, true},
        AreaCase{"thin", {1001, 3}, {}, CV_8UC1, {10, 1}, 0.0, Fill::random, true},
        AreaCase{"whole_in_x_fractional_in_y", {300, 200}, {}, CV_8UC3, {100, 150}, 0.0, Fill::random, true},
        AreaCase{"scale_0_3", {1920, 1200}, {}, CV_8UC3, {}, 0.3, Fill::random, true},
        AreaCase{"scale_1_over_6_4", {1920, 1000}, {}, CV_8UC1, {}, 1 / 6.4, Fill::random, true},
        AreaCase{"white", {1920, 1200}, {0, 200, 1920, 1000}, CV_8UC3, {300, 300}, 0.0, Fill::white, true},
        AreaCase{"black", {641, 479}, {}, CV_8UC1, {100, 77}, 0.0, Fill::black, true},
        AreaCase{"checkered", {1920, 1200}, {}, CV_8UC3, {100, 100}, 0.0, Fill::checkered, true},
        AreaCase{"checkered_grey", {1001, 3}, {}, CV_8UC1, {10, 1}, 0.0, Fill::checkered, true},
        AreaCase{"whole_factor_2", {640, 480}, {}, CV_8UC3, {320, 240}, 0.0, Fill::random, false},
        AreaCase{"whole_scale_0_25", {640, 480}, {}, CV_8UC1, {}, 0.25, Fill::random, false},
        AreaCase{"upscale", {64, 48}, {}, CV_8UC3, {100, 75}, 0.0, Fill::random, false},
        AreaCase{"down_in_x_up_in_y", {300, 200}, {}, CV_8UC3, {100, 250}, 0.0, Fill::random, false},
        AreaCase{"scale_rounding_to_own_size", {64, 48}, {}, CV_8UC3, {}, 0.999, Fill::random, false},
        AreaCase{"sixteen_bit", {1920, 1200}, {}, CV_16UC1, {300, 300}, 0.0, Fill::random, false},
        AreaCase{"four_channels", {640, 480}, {}, CV_8UC4, {300, 300}, 0.0, Fill::random, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CvRotate, QuarterTurnsOnly) {
    cv::Mat img(480, 640, CV_8UC1);
    cv::randu(img, 0, 256);
    EXPECT_TRUE(shares_pixels(car::cv_rotate(img, 0), img));
    EXPECT_EQ(error_of([&] { car::cv_rotate(img, 45); }), "[Camera] Unsupported rotation angle 45.");

    const cv::Mat turned = car::cv_rotate(img, 270);
    ASSERT_EQ(turned.size(), cv::Size(480, 640));
    // Angles count clockwise, so after 270 degrees the right column, read downwards, is the top
    // row read from left to right. It is transposed because norm needs both operands in the same
    // shape.
    cv::Mat right_column = img.col(639).t();
    EXPECT_EQ(cv::norm(turned.row(0), right_column, cv::NORM_INF), 0.0);
    EXPECT_EQ(car::cv_rotate(img, 90).size(), cv::Size(480, 640));
    // A half turn brings the last pixel to the first place.
    EXPECT_EQ(car::cv_rotate(img, 180).at<uchar>(0, 0), img.at<uchar>(479, 639));
}

TEST(CvInvert, SingularMatrixIsAnError) {
    // The second row is twice the first, so the determinant is 0 and no inverse exists.
    const cv::Mat singular = (cv::Mat_<double>(3, 3) << 1, 2, 3, 2, 4, 6, 0, 0, 1);
    EXPECT_EQ(error_of([&] { car::cv_invert(singular, 0); }), "Matrix cannot be inverted.");
    const cv::Mat scale = (cv::Mat_<double>(3, 3) << 2, 0, 0, 0, 4, 0, 0, 0, 1);
    const cv::Mat inverse = car::cv_invert(scale, 0);
    EXPECT_DOUBLE_EQ(inverse.at<double>(0, 0), 0.5);
    EXPECT_DOUBLE_EQ(inverse.at<double>(1, 1), 0.25);
}

TEST(CvImread, MissingFileIsAnError) {
    car::test::TempDir tmp;
    const auto path = tmp / "none.png";
    // cv::imread reports a missing file only by returning an empty image; the wrapper has to turn
    // that into an error naming the path.
    EXPECT_EQ(error_of([&] { car::cv_imread(path, 1); }), "Failed to read image `" + path.string() + "`.");
}

TEST(CvImencode, EncodesOrRaises) {
    cv::Mat img(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
    const std::vector<unsigned char> png = car::cv_imencode(".png", img);
    const cv::Mat decoded = cv::imdecode(png, cv::IMREAD_COLOR);
    // PNG is lossless, so the decoded pixels must be exactly equal; JPEG would not allow this
    // check.
    EXPECT_EQ(cv::norm(decoded, img, cv::NORM_INF), 0.0);

    // The library's own errors reach the caller unchanged, with its reason.
    struct Case {
        std::string ext;
        cv::Mat image;
        std::string reason;
    };
    // Three ways to fail: a width of 70000 above the encoder's limit of 65500, an empty image, and
    // an extension without an encoder.
    const std::vector<Case> cases{
        {".jpg", cv::Mat(1, 70000, CV_8UC3, cv::Scalar::all(1)), "Maximum supported image dimension is 65500 pixels"},
        {".jpg", cv::Mat(), "!image.empty()"},
        {".nosuchformat", img, "could not find encoder for the specified extension"},
    };
    for (const auto& c : cases) {
        try {
            car::cv_imencode(c.ext, c.image);
            // ADD_FAILURE lets the loop go on, so one case that wrongly encodes does not hide the
            // others.
            ADD_FAILURE() << c.reason << ": encoded";
        } catch (const cv::Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(Scores, BrightnessIsTheMeanGreyLevel) {
    const cv::Mat grey51(200, 300, CV_8UC3, cv::Scalar::all(51));
    // 51 / 255 is 0.2. On a flat image the flag must make no difference to the mean.
    EXPECT_DOUBLE_EQ(car::cv_image_brightness(grey51, true), 0.2);
    EXPECT_DOUBLE_EQ(car::cv_image_brightness(grey51, false), 0.2);
    EXPECT_DOUBLE_EQ(car::cv_image_brightness(cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(255)), false), 1.0);
}

TEST(Scores, SharpnessOfFlatAndCheckeredImages) {
    cv::Mat checkers(16, 16, CV_8UC3);
    for (int r = 0; r < checkers.rows; ++r)
        for (int c = 0; c < checkers.cols; ++c) checkers.at<cv::Vec3b>(r, c) = cv::Vec3b::all((r + c) % 2 ? 255 : 0);
    // The saturated Laplacian of the checkers is 255 on every dark pixel and
    // 0 on every bright one: mean and deviation 127.5.
    const double product = 127.5 * 127.5;
    // The quotient product / (2 * product) is 0.5, and the expected 0.25 is its square, so a score
    // linear in the quotient would fail here.
    EXPECT_DOUBLE_EQ(car::cv_image_sharpness(checkers, 2.0 * product), 0.25);
    // The product of 16256.25 is far above the limit of 1.0, so the score is capped at 1. The flat
    // image below has a zero Laplacian and scores 0.
    EXPECT_DOUBLE_EQ(car::cv_image_sharpness(checkers, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(car::cv_image_sharpness(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(90)), 1.0), 0.0);
    EXPECT_THROW(car::cv_image_sharpness(cv::Mat(16, 16, CV_8UC1), 1.0), ensure_error);
}

TEST(CvToPoints2i, RoundsHalvesToEven) {
    // Halves go to the even neighbour: 1.5 and 2.5 both become 2, and -1.5 and -2.5 both become
    // -2. Rounding away from zero would give 3 and -3 for the 2.5 values.
    const auto points = car::cv_to_points2i({{1.5, 2.5}, {-1.5, 0.4}, {3.6, -2.5}});
    EXPECT_THAT(points, ::testing::ElementsAre(cv::Point2i(2, 2), cv::Point2i(-2, 0), cv::Point2i(4, -2)));
}

TEST(ImageFiles, AFileThatCannotBeWrittenIsNamedWithTheSystemsReason) {
    car::test::TempDir dir;
    // On Linux /dev/full can be opened, but writes to it fail for lack of space, so this tests the
    // write step. The link supplies the .jpg name that selects the encoder.
    std::filesystem::create_symlink("/dev/full", dir / "full.jpg");
    // A regular file used as a directory in the second case makes the open itself fail.
    std::ofstream(dir / "plain") << "x";
    struct Case {
        std::filesystem::path path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {dir / "full.jpg", "No space left on device"},
        {dir / "plain" / "photo.jpg", "Not a directory"},
    };
    const cv::Mat image(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        try {
            car::cv_imwrite(c.path, image);
            ADD_FAILURE() << "no failure was raised";
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write `" + c.path.string() + "`: " + c.reason);
        }
    }
    // A good target is written whole.
    EXPECT_TRUE(car::cv_imwrite(dir / "fine.jpg", image));
    // JPEG is lossy, so only the size is compared after reading back.
    EXPECT_EQ(cv::imread((dir / "fine.jpg").string()).size(), image.size());
}

}  // namespace
