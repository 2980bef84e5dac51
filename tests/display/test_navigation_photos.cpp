// The photo endpoints: placeholders before the first frame, the strips in
// left-to-right order scaled to the configured width, raw against enhanced,
// the full-size photo, the depth strip, and enhancement outside the lock.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "cv_utils.h"
#include "display/display_test_support.h"
#include "support/bounded_wait.h"

namespace car::test::navigation_photos {

using namespace car::test::display;

// The colour at the centre of column band `index` of `bands` equal bands.
cv::Vec3b band_colour(const cv::Mat& image, int index, int bands) {
    // Integer division drops a remainder, so a width that is not a multiple of the bands leaves a
    // few columns at the right unused.
    const int width = image.cols / bands;
    // Only the middle half of the band is measured in both directions, which keeps blur from
    // scaling and JPEG compression at the borders out of the mean. In a 90 by 20 strip of three
    // bands, band 1 starts at 30 and the rectangle covers 15 columns from 37 and 10 rows from 5.
    const cv::Rect inner(index * width + width / 4, image.rows / 4, width / 2, image.rows / 2);
    const cv::Scalar mean = cv::mean(image(inner));
    return {cv::saturate_cast<uchar>(mean[0]), cv::saturate_cast<uchar>(mean[1]), cv::saturate_cast<uchar>(mean[2])};
}

void expect_near(const cv::Vec3b& actual, const cv::Vec3b& expected) {
    for (int c = 0; c < 3; ++c) {
        // JPEG is lossy, so a channel may be off by up to 14 levels. Colours meant to be told
        // apart must differ by clearly more than that.
        EXPECT_NEAR(actual[c], expected[c], 14) << "channel " << c << " of " << actual << " against " << expected;
    }
}

// OpenCV keeps channels in blue, green, red order, so red has its 255 in the last place.
const cv::Vec3b RED{0, 0, 255}, GREEN{0, 255, 0}, BLUE{255, 0, 0};

// The enhanced picture is expected to be the inverse of the raw one, so serving one in place of
// the other fails the colour check. The casts are needed because 255 - c[0] is an int, which
// braces would refuse to narrow.
cv::Vec3b inverse(const cv::Vec3b& c) { return {uchar(255 - c[0]), uchar(255 - c[1]), uchar(255 - c[2])}; }

// Tests below reach into this tuple by position: 1 is the front left frame and 2 the front centre
// one. The order of the elements must therefore stay as it is.
NavigationApi::CamerasInput frames_of(std::uint64_t itick, std::uint16_t left_mm = 1500, std::uint16_t right_mm = 2500) {
    return {tick(itick),
            area_frame(RoofPosition::FRONT_LEFT, RED, itick),
            area_frame(RoofPosition::FRONT_CENTER, GREEN, itick),
            area_frame(RoofPosition::FRONT_RIGHT, BLUE, itick),
            depth_frame(RoofPosition::FRONT_LEFT, left_mm, itick),
            depth_frame(RoofPosition::FRONT_RIGHT, right_mm, itick)};
}

class NavigationPhotos : public DisplayTest {};

TEST_F(NavigationPhotos, PlaceholdersStandInBeforeTheFirstFrame) {
    for (const char* target : {"/photos", "/raw-photos"}) {
        SCOPED_TRACE(target);
        const auto strip = decode_jpeg(get(target));
        ASSERT_FALSE(strip.empty());
        EXPECT_EQ(strip.cols, 90);
        // Three frames side by side are scaled to 90 pixels, so the height shrinks by the same
        // factor. The depth strip below joins two frames and divides by two widths.
        EXPECT_EQ(strip.rows, AREA_SIZE.height * 90 / (3 * AREA_SIZE.width));
        for (int i = 0; i < 3; ++i) expect_near(band_colour(strip, i, 3), AREA_PLACEHOLDER_COLOUR);
    }
    const auto depth = decode_jpeg(get("/photos-3d"));
    EXPECT_EQ(depth.cols, 90);
    EXPECT_EQ(depth.rows, DEPTH_SIZE.height * 90 / (2 * DEPTH_SIZE.width));
    for (int i = 0; i < 2; ++i) expect_near(band_colour(depth, i, 2), DEPTH_PLACEHOLDER_COLOUR);
    const auto single = decode_jpeg(get("/photo-hq/FR"));
    EXPECT_EQ(single.size(), AREA_SIZE);
    expect_near(band_colour(single, 0, 1), AREA_PLACEHOLDER_COLOUR);
}

TEST_F(NavigationPhotos, StripsShowTheCamerasLeftToRightRawOrEnhanced) {
    (*api)(frames_of(1));
    const auto raw = decode_jpeg(get("/raw-photos"));
    const auto enhanced = decode_jpeg(get("/photos"));
    for (const auto* strip : {&raw, &enhanced}) {
        EXPECT_EQ(strip->cols, 90);
        EXPECT_EQ(strip->rows, 20);
    }
    const cv::Vec3b order[] = {RED, GREEN, BLUE};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expect_near(band_colour(raw, i, 3), order[i]);
        // For the first band, red {0, 0, 255} must come back as {255, 255, 0}.
        expect_near(band_colour(enhanced, i, 3), inverse(order[i]));
    }
}

TEST_F(NavigationPhotos, HighQualityPhotoIsTheWholeFrameOfThatCamera) {
    (*api)(frames_of(1));
    const struct {
        const char* target;
        cv::Vec3b colour;
    } cases[] = {{"/photo-hq/FL", inverse(RED)},     {"/photo-hq/FC", inverse(GREEN)}, {"/photo-hq/FR", inverse(BLUE)},
                 {"/raw-photo-hq/FL", RED},          {"/raw-photo-hq/FC", GREEN},      {"/raw-photo-hq/FR", BLUE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto photo = decode_jpeg(get(c.target));
        EXPECT_EQ(photo.size(), AREA_SIZE);
        expect_near(band_colour(photo, 0, 1), c.colour);
    }
}

TEST_F(NavigationPhotos, StripOfTheConfiguredWidthIsNotResampled) {
    // Three full frame widths make the scale exactly one, so the strip must keep the height of a
    // frame.
    restart([](YAML::Node& section) { section["photos_width"] = 3 * AREA_SIZE.width; });
    (*api)(frames_of(1));
    const auto strip = decode_jpeg(get("/raw-photos"));
    EXPECT_EQ(strip.cols, 3 * AREA_SIZE.width);
    EXPECT_EQ(strip.rows, AREA_SIZE.height);
}

TEST_F(NavigationPhotos, DepthStripMakesBothRangesVisible) {
    (*api)(frames_of(1, 1500, 5000));
    const auto strip = decode_jpeg(get("/photos-3d"));
    ASSERT_FALSE(strip.empty());
    // The expected colour comes from the same conversion functions, run on a picture of one
    // uniform depth. Any pixel would do, so the first is taken.
    const auto visible = [](std::uint16_t mm) {
        return visualize_range(cv_16uc1_to_8uc3(cv::Mat(DEPTH_SIZE, CV_16UC1, cv::Scalar(mm)))).at<cv::Vec3b>(0, 0);
    };
    // If both depths had the same colour, the two checks below could not tell the left half from
    // the right.
    ASSERT_NE(visible(1500), visible(5000));
    expect_near(band_colour(strip, 0, 2), visible(1500));
    expect_near(band_colour(strip, 1, 2), visible(5000));
}

TEST_F(NavigationPhotos, StripThatCannotBeJoinedAnswers500AndServingGoesOn) {
    auto frames = frames_of(1);
    // Frames joined side by side must have the same height, and this centre frame breaks that.
    // Just the raw image is replaced; the enhanced one made by area_frame stays, which is why
    // /photos still answers 200 below.
    std::get<2>(frames).image = cv::Mat(cv::Size(60, 30), CV_8UC3, cv::Scalar(0, 0, 0));
    (*api)(frames);
    const auto reply = get("/raw-photos");
    EXPECT_EQ(reply.status, 500U);
    EXPECT_EQ(reply.body, "Internal error.");
    EXPECT_EQ(get("/photos").status, 200U);
}

TEST_F(NavigationPhotos, EnhancementRunsWithoutHoldingUpTheCameraSink) {
    std::promise<void> started, release;
    auto released = release.get_future().share();
    auto frames = frames_of(1);
    const cv::Mat image = std::get<1>(frames).image;
    // A deferred task runs in the thread that first asks for its result, which here is the one
    // answering the request. It signals that it has begun and then stays there until released.
    std::get<1>(frames).beautified_image = std::async(std::launch::deferred, [&started, released, image] {
                                               started.set_value();
                                               released.wait();
                                               return image.clone();
                                           }).share();
    (*api)(frames);
    // The request needs its own thread, since it cannot finish before the release further down.
    std::future<Reply> reply = std::async(std::launch::async, [this] { return get("/photos"); });
    if (!wait_ready(started.get_future(), "the photo request to reach the enhancement")) {
        // The release must come before the return: the future from std::async waits for its task
        // when destroyed, so a request still held in the enhancement would hang the test.
        release.set_value();
        return;
    }
    // The request is inside the enhancement now; the sink must still get through.
    (*api)(frames_of(2));
    // The second set of frames had to get through before this point. A sink that waited for the
    // running enhancement would never have come back, as nothing else releases it.
    release.set_value();
    ASSERT_TRUE(wait_ready(reply, "the answer to the photo request"));
    EXPECT_EQ(reply.get().status, 200U);
}

}  // namespace car::test::navigation_photos
