// VideoRecorder: frames through each shipped pipeline and the default backend
// come back with the right count and size; type and size checks; a close
// while another thread writes; pipelines that stop taking frames.

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "car/camera_base.h"
#include "car/config_value.h"
#include "car/video_recorder.h"
#include "misc.h"
#include "replay/replay_test_support.h"
#include "support/bounded_wait.h"
#include "support/stopping_pipelines.h"
#include "support/test_env.h"

namespace car {
namespace {

using test::read_all_frames;
using test::TempDir;
using test::video_section;
using testing::HasSubstr;

// The name becomes the suffix of the generated test's name through the lambda at the end of the
// instantiation, so it must be unique within the suite and hold just letters, digits and
// underscores.
struct EncoderCase {
    const char* name;
    std::string gst_pipeline;
    const char* file_name;
};

class VideoRecorderEncoders : public testing::TestWithParam<EncoderCase> {};

TEST_P(VideoRecorderEncoders, WrittenFramesReadBackWithCountAndSize) {
    TempDir dir;
    const auto& c = GetParam();
    constexpr int n_frames = 6;
    // The recorder is local to the lambda and no close is called, so this test relies on the
    // destructor to finish the file before the reading below starts.
    test::run_bounded([&] {
        VideoRecorder<CameraData> recorder(video_section(64, 48, c.gst_pipeline), dir.path(), c.file_name);
        for (int k = 0; k < n_frames; ++k) {
            EXPECT_EQ(recorder(CameraData{RoofPosition::FRONT_LEFT, test::numbered_frame(k), {}}), 0);
        }
    }, "the video's writing", test::VIDEO_TIMEOUT);
    const auto frames =
        test::run_bounded([&] { return read_all_frames(dir / c.file_name); }, "the video's reading", test::VIDEO_TIMEOUT);
    // ASSERT rather than EXPECT, because the loop below indexes frames up to n_frames and would
    // run past the end of a shorter vector.
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(n_frames));
    for (int k = 0; k < n_frames; ++k) {
        EXPECT_EQ(frames[k].size(), cv::Size(64, 48));
        EXPECT_EQ(frames[k].type(), CV_8UC3);
        // The number is recovered from the picture itself, so swapped or repeated frames fail here
        // even when the count is right.
        EXPECT_EQ(test::frame_number(frames[k]), k);
    }
}

INSTANTIATE_TEST_SUITE_P(Pipelines, VideoRecorderEncoders,
                         testing::Values(EncoderCase{"camera_pipeline", test::camera_pipeline(), "camera_FL.mkv"},
                                         EncoderCase{"depth_pipeline", test::depth_pipeline(), "range.mkv"},
                                         // The default backend writes MPEG-4 whatever the extension.
                                         EncoderCase{"default_backend", "", "camera_FC.mkv"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Needs no recorder or file: it pins the exact text, including the space after the path. The tests
// of error messages build their expected text with the same function, so a change in its wording
// shows up here and not there.
TEST(VideoRecorder, PipelineTextPutsEncoderAndPathBetweenFixedHeadAndTail) {
    EXPECT_EQ(video_pipeline("videoconvert ! avenc_ffv1 ! matroskamux", "/rec/cam3d_FL/range.mkv"),
              "appsrc ! autovideoconvert ! videoconvert ! avenc_ffv1 ! matroskamux ! filesink "
              "location=/rec/cam3d_FL/range.mkv ");
}

TEST(VideoRecorder, BrokenPipelineFailsAtConstructionNamingPathAndPipeline) {
    TempDir dir;
    const auto target = dir / "camera_FL.mkv";
    const auto expected = "[VideoRecorder] Unable to write video `" + target.string() + "` using pipeline `" +
                          video_pipeline("no_such_element_xyz", target) + "`.";
    test::run_bounded([&] {
        try {
            // With a size of 64x48 given, the writer can open during construction, so the error is
            // expected before any frame is passed.
            VideoRecorder<cv::Mat> recorder(video_section(64, 48, "no_such_element_xyz"), dir.path(), "camera_FL.mkv");
            ADD_FAILURE() << "a broken pipeline opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }, "the broken pipeline's error", test::VIDEO_TIMEOUT);
}

TEST(VideoRecorder, AWriterThatFailsToOpenAtTheFirstImageFailsEveryLaterImageToo) {
    TempDir dir;
    const auto target = dir / "camera_FL.mkv";
    const auto expected = "[VideoRecorder] Unable to write video `" + target.string() + "` using pipeline `" +
                          video_pipeline("no_such_element_xyz", target) + "`.";
    test::run_bounded([&] {
        // A size of -1 by -1 is unknown until an image arrives, so construction succeeds with the
        // same broken pipeline and the error moves to the first call.
        VideoRecorder<cv::Mat> recorder(video_section(-1, -1, "no_such_element_xyz"), dir.path(), "camera_FL.mkv");
        // The first failing call has already seen an image size. The second and third must still
        // report the full opening error, rather than take the known size as a sign that a writer
        // is open.
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(test::error_of([&] { recorder(test::numbered_frame(k)); }), expected) << "frame " << k;
        }
    }, "the broken pipeline's error", test::VIDEO_TIMEOUT);
}

TEST(VideoRecorder, AClosedRecorderRefusesFrames) {
    TempDir dir;
    test::run_bounded([&] {
        VideoRecorder<cv::Mat> recorder(video_section(64, 48, test::camera_pipeline()), dir.path(), "video.mkv");
        recorder(test::numbered_frame(0));
        recorder.close();
        // A second close must do nothing: an exception from it would leave the lambda before the
        // refusal below is checked.
        recorder.close();
        EXPECT_EQ(test::error_of([&] { recorder(test::numbered_frame(1)); }),
                  "[VideoRecorder] The video `" + (dir / "video.mkv").string() + "` is already closed.");
    }, "the video's writing", test::VIDEO_TIMEOUT);
    // One frame and not two: the refused image must leave no trace in the finished file.
    EXPECT_EQ(read_all_frames(dir / "video.mkv").size(), 1U);
}

TEST(VideoRecorder, ACloseWhileAWorkerWritesKeepsEveryFrameWrittenAndRefusesTheRest) {
    // The end of a run closes the streams on the main thread while a worker
    // may still be writing to one: each frame is either in the finished file
    // or refused as closed, never lost or written into a released writer.
    TempDir dir;
    constexpr int most_frames = 2000;  // far more than are written before the close
    // Frame numbers repeat with this period, so frame 25 carries the number 1. The check at the
    // end applies the same remainder to the position in the file.
    constexpr int distinct_levels = 12;
    // Counts accepted frames: the increment follows the try block, and a refused frame breaks out
    // before reaching it.
    std::atomic<int> written{0};
    // Lets the waiting loop below end when the worker stops before three frames are written;
    // without it an early error would keep that loop spinning until the time limit.
    std::atomic<bool> worker_done{false};
    // A plain string is enough although two threads use it: the worker writes it and the test
    // reads it after the join, which orders the two accesses. It stays empty if the worker gets
    // through all its frames, and the check on the message then fails.
    std::string refusal;
    test::run_bounded([&] {
        VideoRecorder<cv::Mat> recorder(video_section(64, 48, test::camera_pipeline()), dir.path(), "video.mkv");
        std::thread worker([&] {
            for (int k = 0; k < most_frames; ++k) {
                try {
                    recorder(test::numbered_frame(k % distinct_levels));
                } catch (const std::runtime_error& e) {
                    refusal = e.what();
                    break;
                }
                ++written;
            }
            worker_done.store(true);
        });
        while (written.load() < 3 && !worker_done.load()) std::this_thread::yield();
        // Called while the worker is still in its loop, so the close can fall between two frames
        // or during one. At least three frames are in by then unless the worker stopped early.
        recorder.close();
        // The join must come before the lambda ends, because the worker uses the recorder by
        // reference and destroying a joinable thread terminates the process.
        worker.join();
    }, "the video's writing and closing", test::VIDEO_TIMEOUT);
    EXPECT_EQ(refusal, "[VideoRecorder] The video `" + (dir / "video.mkv").string() + "` is already closed.");
    const auto frames = read_all_frames(dir / "video.mkv");
    // Equality catches both faults: fewer frames than counted means an accepted one was lost, more
    // means a refused one was written.
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(written.load()));
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(test::frame_number(frames[k]), static_cast<int>(k) % distinct_levels) << "frame " << k;
    }
}

struct StoppingCase {
    const char* name;
    // A reference, so the string must outlive each copy of the case that the test framework keeps;
    // a temporary would dangle.
    const std::string& head;
    // Frames that leave the source before the pipeline stops.
    int taken;
    // The end of the expected message, appended after the path and a colon.
    const char* reason;
    // Frames the finished file holds.
    std::size_t kept;
};

class VideoRecorderStoppingPipelines : public testing::TestWithParam<StoppingCase> {};

// A pipeline that ends its stream or stalls fails the frame it does not take
// (never a wait for ever), every later frame and the close, with the reason;
// what reached the file before the end stays readable.
TEST_P(VideoRecorderStoppingPipelines, FailTheFrameTheyDoNotTakeAndEveryLaterOne) {
    TempDir dir;
    const auto& c = GetParam();
    const auto expected = "[VideoRecorder] Unable to write video `" + (dir / "video.mkv").string() + "`: " + c.reason;
    test::run_bounded([&] {
        // The head goes in front of the normal encoder text, so frames meet the stopping part
        // before they reach the encoder.
        VideoRecorder<cv::Mat> recorder(video_section(64, 48, c.head + test::camera_pipeline()), dir.path(),
                                        "video.mkv");
        int k = 0;
        std::string error = "no error";
        // Stops at the first error or after 20 frames. The increment also runs after the failing
        // call, so the failed frame is k - 1. With taken at 3, a failure at frame 3 leaves k at 4
        // and passes the check below, while a failure at frame 2 leaves k at 3 and does not. A
        // later failure is accepted, as buffering may take in more frames.
        for (; k < 20 && error == "no error"; ++k) error = test::error_of([&] { recorder(test::numbered_frame(k)); });
        EXPECT_EQ(error, expected);
        EXPECT_GT(k, c.taken) << "failed at frame " << k - 1;
        EXPECT_EQ(test::error_of([&] { recorder(test::numbered_frame(k)); }), expected);
        EXPECT_EQ(test::error_of([&] { recorder.close(); }), expected);
    }, "the stopped pipeline's error", test::VIDEO_TIMEOUT);
    // A row with kept at 0 makes no claim about the file, which need not be readable.
    if (c.kept > 0) {
        EXPECT_EQ(read_all_frames(dir / "video.mkv").size(), c.kept);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipelines, VideoRecorderStoppingPipelines,
    testing::Values(StoppingCase{"ends", test::kEndingHead, 3,
                                 "the pipeline ended the stream before the end of the recording.", 2},
                    StoppingCase{"stalls", test::kStallingHead, 2, "the pipeline took no frame within 5 s.", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoRecorder, AFrameRateOfZeroOrLessIsRefusedNamingTheKey) {
    TempDir dir;
    // Zero is the boundary itself and must be refused along with negative rates.
    for (const double fps : {0.0, -10.0}) {
        auto section = video_section(64, 48, test::camera_pipeline());
        section["fps"] = fps;
        // The section is used for two constructions: this one checks the exception's type, the
        // next one its text.
        EXPECT_THROW(VideoRecorder<cv::Mat>(section, dir.path(), "video.mkv"), ConfigValueError);
        EXPECT_EQ(test::error_of([&] { VideoRecorder<cv::Mat>(section, dir.path(), "video.mkv"); }),
                  fmt::format("[VideoRecorder] The key `fps` must be greater than 0 (got {}).", fps));
    }
}

TEST(VideoRecorder, FirstImageFixesAnUnknownSizeAndLaterSizesMustMatch) {
    TempDir dir;
    test::run_bounded([&] {
        // One negative dimension is enough to make the size unknown, even though the height is
        // given as 48.
        VideoRecorder<cv::Mat> recorder(video_section(-1, 48, test::camera_pipeline()), dir / "sub" / "dir",
                                        "video.mkv");
        EXPECT_TRUE(recorder.unknown_frame_size());
        // The folder exists before the writer opens.
        EXPECT_TRUE(std::filesystem::is_directory(dir / "sub" / "dir"));
        // The image fixes both dimensions: its height of 40 replaces the configured 48.
        recorder(test::numbered_frame(0, 64, 40));
        EXPECT_FALSE(recorder.unknown_frame_size());
        try {
            // This image has the configured height of 48 and is still refused, since 64x40 now
            // holds. The message names the offending size first and the fixed one second.
            recorder(test::numbered_frame(1, 64, 48));
            ADD_FAILURE() << "a frame of another size was written";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "[VideoRecorder] Invalid image size 64x48 vs 64x40.");
        }
    }, "the video's writing", test::VIDEO_TIMEOUT);
}

struct TypeCase {
    const char* name;
    int recorder_type;
    int image_type;
    // Holds OpenCV's numeric type codes: 0 for CV_8UC1, 2 for CV_16UC1 and 16 for CV_8UC3. The
    // recorder's type comes first and the image's second, the reverse of the order in the size
    // message.
    const char* message;
};

class VideoRecorderTypes : public testing::TestWithParam<TypeCase> {};

TEST_P(VideoRecorderTypes, ImageOfAnotherTypeIsRefused) {
    TempDir dir;
    const auto& c = GetParam();
    test::run_bounded([&] {
        VideoRecorder<cv::Mat> recorder(video_section(64, 48, test::depth_pipeline()), dir.path(), "v.mkv",
                                        c.recorder_type);
        try {
            // The matrix takes rows before columns, so this is 64 wide and 48 high as configured,
            // and the type is the one thing that can be refused.
            recorder(cv::Mat(48, 64, c.image_type, cv::Scalar::all(0)));
            ADD_FAILURE() << "an image of another type was written";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }, "the video's writing", test::VIDEO_TIMEOUT);
}

// The rows cover a wrong channel count at equal depth, a wrong depth at equal channel count or
// both: grey into colour differs in channels alone, while the other two differ in depth and
// channels.
INSTANTIATE_TEST_SUITE_P(
    Types, VideoRecorderTypes,
    testing::Values(TypeCase{"grey_into_colour", CV_8UC3, CV_8UC1, "[VideoRecorder] Invalid image type 16 vs 0."},
                    TypeCase{"colour_into_depth", CV_16UC1, CV_8UC3, "[VideoRecorder] Invalid image type 2 vs 16."},
                    TypeCase{"depth_into_colour", CV_8UC3, CV_16UC1, "[VideoRecorder] Invalid image type 16 vs 2."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace car
