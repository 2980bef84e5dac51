// Depth recordings: packed 16-bit frames through the shipped depth pipeline
// come back value for value; the replay's folder, file and end errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "car/cam3d_recorder.h"
#include "car/cam3d_replay.h"
#include "misc.h"
#include "replay/replay_test_support.h"
#include "support/bounded_wait.h"
#include "support/test_env.h"

namespace car {
namespace {

using test::skip_section;
using test::TempDir;
using test::video_section;

// Width and height differ, so swapped dimensions would show up in the size comparisons.
constexpr int W = 32;
constexpr int H = 24;

// A depth image whose values are all multiples of 256 (what packing keeps),
// varying over the image and with the frame number k.
cv::Mat packed_values(int k, int salt) {
    // The largest value is 255 * 256 = 65280, which fits into 16 bits, and the low byte is always
    // zero. Each step of k moves every pixel by 7 levels before wrapping, so a lost or repeated
    // frame is noticed.
    cv::Mat img(H, W, CV_16UC1);
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) img.at<std::uint16_t>(r, c) = static_cast<std::uint16_t>(((r * W + c + 7 * k + salt) % 256) * 256);
    }
    return img;
}

// The offsets 0, 50 and 100 keep the three images apart. In these tests k stays below 7, so frame
// numbers shift the values by at most 42 levels and no frame's range image can equal another
// frame's intensity or confidence image. Mixed-up videos therefore fail the comparison.
Cam3dData depth_frame(int k) {
    Cam3dData d;
    d.position = RoofPosition::FRONT_RIGHT;
    d.range = packed_values(k, 0);
    d.intensity = packed_values(k, 50);
    d.confidence = packed_values(k, 100);
    return d;
}

bool equal(const cv::Mat& a, const cv::Mat& b) {
    // Type and size are compared first because the element-wise comparison needs matching
    // matrices. Counting the differing pixels works here since the images have one channel.
    return a.type() == b.type() && a.size() == b.size() && cv::countNonZero(a != b) == 0;
}

// The recorder lives inside the lambda, so it is destroyed before the caller opens the files for
// replay. The folder name carries FR to match the position set by depth_frame, and each write must
// return 0.
void record_depth(const std::filesystem::path& dir, const std::vector<Cam3dData>& frames) {
    test::run_bounded([&] {
        Cam3dRecorder recorder(video_section(W, H, test::depth_pipeline()), dir, "cam3d_FR");
        for (const auto& f : frames) EXPECT_EQ(recorder(f), 0);
    }, "the depth recording", test::VIDEO_TIMEOUT);
}

TEST(Cam3dRecording, PackedDepthFramesComeBackValueForValue) {
    TempDir dir;
    std::vector<Cam3dData> frames;
    for (int k = 0; k < 4; ++k) frames.push_back(depth_frame(k));
    record_depth(dir.path(), frames);
    for (const char* name : {"range.mkv", "intensity.mkv", "confidence.mkv"}) {
        EXPECT_TRUE(std::filesystem::exists(dir / "cam3d_FR" / name)) << name;
    }

    test::run_bounded([&] {
        // Each call reads the next frame of the three videos, so the results depend on the order
        // of the calls, which fits a concurrency of 1. Position and tick are taken over from the
        // input.
        Cam3dReplay replay(skip_section(0), dir.path(), "cam3d_FR");
        EXPECT_EQ(replay.concurrency(), 1U);
        for (int k = 0; k < 4; ++k) {
            CameraGrabberData in;
            in.position = RoofPosition::FRONT_RIGHT;
            in.tick.itick = static_cast<std::uint64_t>(k);
            const auto out = replay(in);
            EXPECT_EQ(out.position, RoofPosition::FRONT_RIGHT);
            EXPECT_EQ(out.tick.itick, static_cast<std::uint64_t>(k));
            EXPECT_TRUE(equal(out.range, frames[k].range)) << "range " << k;
            EXPECT_TRUE(equal(out.intensity, frames[k].intensity)) << "intensity " << k;
            EXPECT_TRUE(equal(out.confidence, frames[k].confidence)) << "confidence " << k;
        }
        // The four recorded frames are used up, so the fifth call must throw instead of returning
        // empty images.
        try {
            replay(CameraGrabberData{});
            ADD_FAILURE() << "a frame after the last one was read";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "[Cam3dReplay] Empty range mat loaded.");
        }
    }, "the depth replay", test::VIDEO_TIMEOUT);
}

TEST(Cam3dRecording, OnlyTheHighByteOfEachValueIsKept) {
    TempDir dir;
    Cam3dData d = depth_frame(0);
    // The fills go from the whole image to ever smaller parts, since a later one overwrites an
    // earlier one. Columns 0 to 7 end up with 200, columns 8 to 15 with 1100 and the rest with
    // 1000.
    d.range = cv::Mat(H, W, CV_16UC1, cv::Scalar(1000));
    d.range(cv::Rect(0, 0, W / 2, H)).setTo(1100);
    d.range(cv::Rect(0, 0, W / 4, H)).setTo(200);
    record_depth(dir.path(), {d});
    test::run_bounded([&] {
        Cam3dReplay replay(skip_section(0), dir.path(), "cam3d_FR");
        const auto out = replay(CameraGrabberData{});
        // Values come back as the nearest multiple of 256, not cut down: 1000 / 256 = 3.9 and 1100
        // / 256 = 4.3 both give 4 * 256 = 1024, and 200 / 256 = 0.78 gives 256. Truncation would
        // turn them into 768, 1024 and 0.
        EXPECT_EQ(out.range.at<std::uint16_t>(0, W - 1), 1024);  // 1000
        EXPECT_EQ(out.range.at<std::uint16_t>(0, W / 2 - 1), 1024);  // 1100
        EXPECT_EQ(out.range.at<std::uint16_t>(0, 0), 256);  // 200
    }, "the depth replay", test::VIDEO_TIMEOUT);
}

TEST(Cam3dReplay, SkipTickSkipsThatManyFramesOfEachVideo) {
    TempDir dir;
    std::vector<Cam3dData> frames;
    for (int k = 0; k < 7; ++k) frames.push_back(depth_frame(k));
    record_depth(dir.path(), frames);
    test::run_bounded([&] {
        // Skipping five frames makes the first call return the one with index 5. Checking the
        // three images shows that the videos were advanced together and stay aligned.
        Cam3dReplay replay(skip_section(5), dir.path(), "cam3d_FR");
        const auto out = replay(CameraGrabberData{});
        EXPECT_TRUE(equal(out.range, frames[5].range));
        EXPECT_TRUE(equal(out.intensity, frames[5].intensity));
        EXPECT_TRUE(equal(out.confidence, frames[5].confidence));
    }, "the depth replay", test::VIDEO_TIMEOUT);
}

TEST(Cam3dReplay, RangeVideoEndingFirstIsNamed) {
    TempDir dir;
    test::run_bounded([&] {
        const auto section = video_section(W, H, test::depth_pipeline());
        // Separate recorders are used because Cam3dRecorder takes the three images together,
        // whereas this test needs unequal lengths: one range frame against two of the others.
        VideoRecorder<cv::Mat> range(section, dir / "cam3d_FL", "range.mkv", CV_16UC1);
        VideoRecorder<cv::Mat> intensity(section, dir / "cam3d_FL", "intensity.mkv", CV_16UC1);
        VideoRecorder<cv::Mat> confidence(section, dir / "cam3d_FL", "confidence.mkv", CV_16UC1);
        range(packed_values(0, 0));
        for (int k = 0; k < 2; ++k) {
            intensity(packed_values(k, 0));
            confidence(packed_values(k, 0));
        }
    }, "the depth recording", test::VIDEO_TIMEOUT);
    test::run_bounded([&] {
        Cam3dReplay replay(skip_section(0), dir.path(), "cam3d_FL");
        // The first call succeeds and uses up the range video. The second finds intensity and
        // confidence frames still present, and the error must name range.
        replay(CameraGrabberData{});
        try {
            replay(CameraGrabberData{});
            ADD_FAILURE() << "the range video had a second frame";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "[Cam3dReplay] Empty range mat loaded.");
        }
    }, "the depth replay", test::VIDEO_TIMEOUT);
}

TEST(Cam3dReplay, MissingSideFolderIsNamed) {
    TempDir dir;
    try {
        // The folder is checked on construction, before any frame is requested. This message names
        // the side folder itself, whereas a missing video is reported with the folder above it.
        Cam3dReplay replay(skip_section(0), dir.path(), "cam3d_FL");
        FAIL() << "a missing folder was replayed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "[Cam3dReplay] Invalid cam3d replay directory `" + (dir / "cam3d_FL").string() + "`.");
    }
}

TEST(Cam3dReplay, MissingVideoNamesTheReplayFolder) {
    TempDir dir;
    // A complete recording is made first and one file removed, so the other two are readable and
    // the absent video alone causes the error.
    record_depth(dir.path(), {depth_frame(0)});
    std::filesystem::remove(dir / "cam3d_FR" / "confidence.mkv");
    try {
        Cam3dReplay replay(skip_section(0), dir.path(), "cam3d_FR");
        FAIL() << "a folder without confidence.mkv was replayed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "[Cam3dReplay] Unable to read videos in replay drectory `" + dir.path().string() + "`.");
    }
}

TEST(Cam3dRecorder, WrongImageSizeIsRefused) {
    TempDir dir;
    test::run_bounded([&] {
        Cam3dRecorder recorder(video_section(W, H, test::depth_pipeline()), dir.path(), "cam3d_FL");
        Cam3dData d = depth_frame(0);
        // The matrix takes rows before columns, while the message prints width before height,
        // hence 32x26 for H + 2 rows. The recorder is built without complaint and the size is
        // refused when the frame is written.
        d.range = cv::Mat(H + 2, W, CV_16UC1, cv::Scalar(0));
        try {
            recorder(d);
            ADD_FAILURE() << "a range image of another size was written";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "[VideoRecorder] Invalid image size 32x26 vs 32x24.");
        }
    }, "the depth recording", test::VIDEO_TIMEOUT);
}

}  // namespace
}  // namespace car
