// The pixel rectangle: construction from model output, area, overlap,
// containment and the band around a box.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/types.hpp>

#include "data_types.h"
#include "ensure.h"

namespace car {
namespace {

using ::testing::HasSubstr;

// Sides go in the order top, left, bottom, right, the same order as the four-integer constructor
// of box. Each side has its own non-fatal check, so one failing case reports every side that is
// wrong.
void expect_box(const box& b, int top, int left, int bottom, int right) {
    EXPECT_EQ(b.top(), top);
    EXPECT_EQ(b.left(), left);
    EXPECT_EQ(b.bottom(), bottom);
    EXPECT_EQ(b.right(), right);
}

// The vector holds top, left, bottom, right as fractions, while the constructor takes the image
// width before the height. Rows therefore scale by 500 and columns by 1000: 0.1 gives top 50 and
// 0.2 gives left 200.
TEST(Box, FromNormalisedFloatsScalesTruncatesAndClamps) {
    struct Case {
        std::vector<float> values;
        int top, left, bottom, right;
    };
    // Case two shows that the upper limit is the image size itself: 1.5 * 500 = 750 becomes 500,
    // not 499. In case three 0.0019 gives 0.95 rows and 1.9 columns, which truncate to 0 and 1.
    // Case four keeps bottom above top, because the sides are not sorted.
    for (const auto& c : std::vector<Case>{{{0.1f, 0.2f, 0.5f, 0.9f}, 50, 200, 250, 900},
                                           {{-0.1f, 0.f, 1.5f, 2.f}, 0, 0, 500, 1000},
                                           {{0.0019f, 0.0019f, 0.9999f, 0.9999f}, 0, 1, 499, 999},
                                           {{0.5f, 0.5f, 0.1f, 0.1f}, 250, 500, 50, 100}}) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        expect_box(box(c.values, 1000, 500), c.top, c.left, c.bottom, c.right);
    }
    expect_box(box({0.1f, 0.2f, 0.5f, 0.9f}, 1000, 500), 50, 200, 250, 900);
}

TEST(Box, MalformedModelOutputFailsTheChecks) {
    // Returning the text "no error" makes a constructor that accepts bad input fail the matcher
    // with a readable message. An exception of another type is not caught here and fails the test
    // by itself.
    const auto message_of = [](std::vector<float> values) {
        try {
            box b(values, 1000, 500);
        } catch (const ensure_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // These strings are the checked conditions as source text, so rewording a condition in the box
    // constructor changes the message and needs the same change here.
    const std::string value_check = "`ranges::all_of(rng, [](float f) { return f <= 2.f; })`";
    const std::string size_check = "`ranges::size(rng) == 4`";
    EXPECT_THAT(message_of({0.1f, 2.5f, 0.5f, 0.9f}), HasSubstr(value_check));
    EXPECT_THAT(message_of({0.1f, 0.2f, 0.5f}), HasSubstr(size_check));
    EXPECT_THAT(message_of({0.1f, 0.2f, 0.5f, 0.9f, 0.3f}), HasSubstr(size_check));
    // The value check runs over the whole range before the size check.
    EXPECT_THAT(message_of({0.1f, 0.2f, 2.01f}), HasSubstr(value_check));
}

TEST(Box, WidthHeightAndVolume) {
    struct Case {
        box b;
        int width, height, volume;
    };
    // Width is right minus left and height is bottom minus top, both signed. Volume does not take
    // the product of a reversed box: 40 * -20 would be -800, but 0 is expected.
    for (const auto& c : std::vector<Case>{{box(10, 20, 30, 60), 40, 20, 800},
                                           {box(0, 0, 0, 0), 0, 0, 0},
                                           {box(30, 20, 10, 60), 40, -20, 0},
                                           {box(10, 60, 30, 20), -40, 20, 0}}) {
        EXPECT_EQ(c.b.width(), c.width);
        EXPECT_EQ(c.b.height(), c.height);
        EXPECT_EQ(c.b.volume(), c.volume);
    }
}

TEST(Box, IntersectionAndIou) {
    struct Case {
        std::string name;
        box a, b;
        int intersection;
        double iou;
    };
    const box a(0, 0, 10, 10);
    // The ratio is the shared area over the union: for the half overlap 50 / (100 + 100 - 50) = 50
    // / 150. Each axis has to be limited to zero before multiplying. For the disjoint pair both
    // extents are 10 - 50 = -40, and their raw product would be a false overlap of 1600.
    for (const auto& c : std::vector<Case>{
             {"identical", a, a, 100, 1.0},
             {"half overlap", a, box(0, 5, 10, 15), 50, 50.0 / 150.0},
             {"quarter overlap", a, box(5, 5, 15, 15), 25, 25.0 / 175.0},
             {"contained", a, box(2, 2, 4, 4), 4, 4.0 / 100.0},
             {"touching at an edge", a, box(0, 10, 10, 20), 0, 0.0},
             {"touching at a corner", a, box(10, 10, 20, 20), 0, 0.0},
             {"disjoint", a, box(50, 50, 60, 60), 0, 0.0},
             {"disjoint in rows only", a, box(20, 0, 30, 10), 0, 0.0}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a.intersection(c.b), c.intersection);
        EXPECT_EQ(c.b.intersection(c.a), c.intersection);
        EXPECT_DOUBLE_EQ(c.a.iou(c.b), c.iou);
        EXPECT_DOUBLE_EQ(c.b.iou(c.a), c.iou);
    }
    // Two empty boxes have a union of 0, so the ratio is 0 / 0 and comes out as NaN. A caller
    // comparing it with a threshold gets false.
    EXPECT_TRUE(std::isnan(box(0, 0, 0, 0).iou(box(5, 5, 5, 5))));
}

TEST(Box, WrapsWithMargin) {
    const box outer(10, 10, 100, 100);
    struct Case {
        box inner;
        int margin;
        bool wraps;
    };
    // A side may lie exactly on the margin: 95 + 5 = 100 still fits, while 96 + 5 = 101 does not,
    // and neither does 14 - 5 = 9 against the outer top of 10.
    for (const auto& c : std::vector<Case>{{outer, 0, true},
                                           {outer, 1, false},
                                           {box(15, 15, 95, 95), 5, true},
                                           {box(15, 15, 95, 96), 5, false},
                                           {box(14, 15, 95, 95), 5, false},
                                           {box(0, 0, 50, 50), 0, false}}) {
        SCOPED_TRACE(::testing::Message() << c.inner.top() << "," << c.inner.left() << " margin " << c.margin);
        EXPECT_EQ(outer.wraps(c.inner, c.margin), c.wraps);
    }
}

TEST(Box, WrappingBandMovesInsideTheImage) {
    struct Case {
        box b;
        cv::Size image;
        double ratio;
        int top, bottom;
    };
    // The band is as wide as the image and its height is the width divided by the ratio, 1920 / 3
    // = 640. It is centred on the box, then shifted without changing height: rows 500 to 600 have
    // centre 550, giving 230 to 870, while centre 1035 would give 715 to 1355 and moves up to 440
    // to 1080. In the last case 666.67 rows become 667.
    for (const auto& c : std::vector<Case>{{box(100, 50, 200, 90), {1920, 1080}, 3.0, 0, 640},
                                           {box(500, 50, 600, 90), {1920, 1080}, 3.0, 230, 870},
                                           {box(1000, 50, 1070, 90), {1920, 1080}, 3.0, 440, 1080},
                                           {box(0, 0, 100, 100), {1000, 1000}, 1.5, 0, 667}}) {
        SCOPED_TRACE(c.b.top());
        expect_box(c.b.wrapping_box(c.image, c.ratio), c.top, 0, c.bottom, c.image.width);
    }
    // A band of 1920 / 2 = 960 rows cannot fit into 500. Aligning its bottom with the image leaves
    // the top at 500 - 960 = -460, the number in the message.
    try {
        box(100, 0, 200, 10).wrapping_box(cv::Size(1920, 500), 2.0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Image crop out of bound. Top: -460");
    }
}

TEST(Box, JsonHasTheFourSides) {
    // Comparing parsed values instead of text keeps the order of the keys out of the test.
    EXPECT_EQ(nlohmann::json(box(1, 2, 3, 4)), nlohmann::json::parse(R"({"top":1,"left":2,"bottom":3,"right":4})"));
}

}  // namespace
}  // namespace car
