// The replay's own video reader against OpenCV's FFmpeg capture on the
// fixture recording (every frame byte for byte, the depth frames after
// unpacking too), files cut short or damaged, and the frame pools that let
// the replay readers decode into buffers of earlier frames.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <yaml-cpp/yaml.h>

#include "car/cam3d_replay.h"
#include "car/ffmpeg_video_reader.h"
#include "car/frame_pool.h"
#include "car/gst_video_writer.h"
#include "car/multi_video_replay.h"
#include "car/replay_data_error.h"
#include "cv_utils.h"
#include "misc.h"
#include "recording_fixture/recording_fixture.h"
#include "replay/replay_test_support.h"
#include "support/bounded_wait.h"
#include "support/test_env.h"

namespace car {
namespace {

using test::skip_section;
using test::TempDir;
using testing::HasSubstr;

constexpr std::uint32_t FIXTURE_TICKS = 12;

// A recording of the fixture generator with the example configuration's
// recorders and frame sizes (area cameras in two parts, lossless depth).
void write_fixture_recording(const std::filesystem::path& dir) {
    const auto options = fixture::example_fixture_options(CAR_TEST_SOURCE_DIR, dir, FIXTURE_TICKS);
    test::run_bounded([&] { fixture::write_recording(options); }, "the fixture recording", test::VIDEO_TIMEOUT);
}

// Every video file of a recording folder, depth folders included.
std::vector<std::filesystem::path> videos_of(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> videos;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".mkv") videos.push_back(entry.path());
    }
    std::sort(videos.begin(), videos.end());
    return videos;
}

std::vector<cv::Mat> opencv_frames(const std::filesystem::path& path) {
    cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
    EXPECT_TRUE(capture.isOpened()) << path;
    std::vector<cv::Mat> frames;
    for (cv::Mat frame; capture.read(frame);) frames.push_back(frame.clone());
    return frames;
}

// Reads every frame into one reused image, as the replay does.
std::vector<cv::Mat> own_frames(const std::filesystem::path& path, int decoder_threads) {
    FfmpegVideoReader reader;
    EXPECT_TRUE(reader.open(path, decoder_threads)) << reader.error();
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    while (reader.read(frame)) frames.push_back(frame.clone());
    EXPECT_FALSE(reader.read(frame)) << "a reader at its end read on";
    return frames;
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    for (int r = 0; r < a.rows; ++r) {
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

void expect_same_frames(const std::vector<cv::Mat>& expected, const std::vector<cv::Mat>& got,
                        const std::string& what) {
    ASSERT_EQ(got.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(same_bytes(expected[i], got[i])) << what << " frame " << i;
}

class FixtureRecording : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        write_fixture_recording(dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static const std::filesystem::path& recording() { return dir_->path(); }

private:
    static TempDir* dir_;
};

TempDir* FixtureRecording::dir_ = nullptr;

TEST_F(FixtureRecording, OwnReaderGivesOpenCvsFramesByteForByteWithAnyThreadCount) {
    const auto videos = videos_of(recording());
    // Three area cameras in two parts each, two depth folders of three videos.
    ASSERT_EQ(videos.size(), 12u);
    for (const auto& video : videos) {
        const auto expected = opencv_frames(video);
        ASSERT_FALSE(expected.empty()) << video;
        for (int threads : {1, 2, 4}) {
            expect_same_frames(expected, own_frames(video, threads),
                               video.string() + " with " + std::to_string(threads) + " decoder threads");
        }
    }
}

TEST_F(FixtureRecording, DepthReplayUnpacksTheFramesOpenCvsReaderGives) {
    for (const char* side : {"cam3d_FL", "cam3d_FR"}) {
        SCOPED_TRACE(side);
        std::map<std::string, std::vector<cv::Mat>> expected;
        for (const char* kind : {"range", "intensity", "confidence"}) {
            for (const auto& frame : opencv_frames(recording() / side / (std::string(kind) + ".mkv"))) {
                expected[kind].push_back(cv_8uc3_to_16uc1(frame));
            }
            ASSERT_EQ(expected[kind].size(), FIXTURE_TICKS) << kind;
        }
        Cam3dReplay replay(skip_section(0), recording(), side, 2);
        for (std::uint32_t i = 0; i < FIXTURE_TICKS; ++i) {
            const auto frame = replay(CameraGrabberData{});
            EXPECT_TRUE(same_bytes(frame.range, expected["range"][i])) << "range " << i;
            EXPECT_TRUE(same_bytes(frame.intensity, expected["intensity"][i])) << "intensity " << i;
            EXPECT_TRUE(same_bytes(frame.confidence, expected["confidence"][i])) << "confidence " << i;
        }
        EXPECT_THROW(replay(CameraGrabberData{}), ReplayDataError);
    }
}

// A grey read is the grey conversion of the colour read, whatever the stream
// holds: a grey plane (every value 0..255, taken as it is, and the values
// written come back) or 4:2:0 colour (converted to BGR and then to grey).
TEST(FfmpegVideoReader, GreyReadIsTheGreyConversionOfTheColourRead) {
    TempDir dir;
    const cv::Size size(320, 240);
    std::vector<cv::Mat> written;
    for (int i = 0; i < 4; ++i) {
        cv::Mat grey(size, CV_8UC1);
        for (int r = 0; r < grey.rows; ++r) {
            for (int c = 0; c < grey.cols; ++c) grey.at<uchar>(r, c) = static_cast<uchar>((r * grey.cols + c) * 7 + i * 31);
        }
        written.push_back(grey);
    }
    for (const std::string format : {"GRAY8", "I420"}) {
        const auto path = dir / (format + ".mkv");
        {
            // The car's own GStreamer writer, whose hand-over to the pipeline's
            // threads the thread sanitizer can follow.
            GstVideoWriter writer(fmt::format("appsrc ! autovideoconvert ! videoconvert ! video/x-raw,format={} ! "
                                              "avenc_ffv1 ! matroskamux ! filesink location={} ",
                                              format, path.string()),
                                  size, 10.0, true, "the " + format + " writer did not open");
            for (const auto& grey : written) writer.write(cv_cvt_color(grey, cv::COLOR_GRAY2BGR), path.string());
            writer.close(path.string());
        }
        FfmpegVideoReader colour_reader;
        FfmpegVideoReader grey_reader;
        ASSERT_TRUE(colour_reader.open(path, 1)) << colour_reader.error();
        ASSERT_TRUE(grey_reader.open(path, 1)) << grey_reader.error();
        std::size_t n = 0;
        cv::Mat grey;
        for (cv::Mat colour; colour_reader.read(colour); ++n) {
            ASSERT_TRUE(grey_reader.read_grey(grey)) << format << " frame " << n;
            EXPECT_TRUE(same_bytes(grey, cv_cvt_color(colour, cv::COLOR_BGR2GRAY))) << format << " frame " << n;
            if (format == "GRAY8") {
                EXPECT_TRUE(same_bytes(grey, written[n])) << "frame " << n;
            }
        }
        EXPECT_EQ(n, written.size()) << format;
        EXPECT_FALSE(grey_reader.read_grey(grey)) << format;
    }
}

// A file cut short, as a recording that lost its end: the frames before the
// cut are read as OpenCV reads them, then the reader ends; the replay reports
// the end as it did with OpenCV's reader.
TEST_F(FixtureRecording, CutFileEndsWhereOpenCvsReaderEnds) {
    TempDir dir;
    for (const auto& [source, target] : {std::pair{recording() / "camera_FL.0.mkv", dir / "camera_FL.mkv"},
                                         std::pair{recording() / "cam3d_FR" / "range.mkv", dir / "range.mkv"}}) {
        std::filesystem::copy_file(source, target);
        std::filesystem::resize_file(target, std::filesystem::file_size(target) / 3);
        const auto expected = opencv_frames(target);
        const auto got = own_frames(target, 2);
        expect_same_frames(expected, got, target.string());
        EXPECT_LT(got.size(), opencv_frames(source).size()) << "the cut took no frame away";
    }
    MultiVideoReplay replay(skip_section(0), dir.path(), "camera_FL.mkv");
    try {
        for (;;) replay.read();
    } catch (const ReplayDataError& e) {
        EXPECT_STREQ(e.what(), "[MultiVideoReplay] Empty frame loaded.");
    }
}

TEST(FfmpegVideoReader, FileThatIsNoVideoDoesNotOpenAndIsNamed) {
    TempDir dir;
    std::ofstream(dir / "noise.mkv") << std::string(4096, '\x5a');
    for (const auto& path : {dir / "noise.mkv", dir / "missing.mkv"}) {
        FfmpegVideoReader reader;
        EXPECT_FALSE(reader.open(path, 1));
        EXPECT_FALSE(reader.is_open());
        EXPECT_THAT(reader.error(), HasSubstr("[FfmpegVideoReader] Unable to read video `" + path.string() + "`: "));
        cv::Mat frame;
        EXPECT_FALSE(reader.read(frame));
        EXPECT_TRUE(frame.empty());
    }
    EXPECT_THROW(FfmpegVideoReader().open(dir / "noise.mkv", 0), std::invalid_argument);
    EXPECT_THROW(FfmpegVideoReader().open(dir / "noise.mkv", 17), std::invalid_argument);
}

// The thread count is a required key of each replay section, like every key.
TEST(FfmpegVideoReader, DecoderThreadsAreRequiredAndInRange) {
    EXPECT_EQ(read_decoder_threads("Cam3dReplay", YAML::Load("{skip_tick: 0, decoder_threads: 16}")), 16);
    const std::vector<std::pair<std::string, std::string>> refused{
        {"{skip_tick: 0}", "invalid node; first invalid key: \"decoder_threads\""},
        {"{skip_tick: 0, decoder_threads: 0}", "[Cam3dReplay] The key `decoder_threads` must lie in 1..16, got 0."},
    };
    for (const auto& [section, message] : refused) {
        try {
            read_decoder_threads("Cam3dReplay", YAML::Load(section));
            ADD_FAILURE() << section;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), message) << section;
        }
    }
}

// The frames of a replay come from the stream's pool: a frame that nothing
// holds any more gives its buffer to a later frame; a frame still held (a
// record in flight, a copy, a region of it) keeps its pixels.
TEST_F(FixtureRecording, ReplayDecodesIntoBuffersOfReleasedFramesOnly) {
    MultiVideoReplay replay(skip_section(0), recording(), "camera_FC.mkv", 3);
    const cv::Mat first = replay.read();
    const cv::Mat first_pixels = first.clone();
    const cv::Mat region = replay.read()(cv::Rect(0, 0, 8, 8));
    cv::Mat third = replay.read();
    std::vector<const uchar*> buffers = {first.datastart, region.datastart, third.datastart};
    EXPECT_NE(buffers[0], buffers[1]);
    EXPECT_NE(buffers[1], buffers[2]);
    EXPECT_NE(buffers[0], buffers[2]);
    // The pool is full and every buffer is held: a new one.
    cv::Mat fourth = replay.read();
    EXPECT_TRUE(same_bytes(first, first_pixels)) << "a held frame was written over";
    for (const auto* buffer : buffers) EXPECT_NE(fourth.datastart, buffer);
    // Released: the next frames use the released buffers again.
    fourth.release();
    const uchar* third_buffer = third.datastart;
    third.release();
    const cv::Mat fifth = replay.read();
    EXPECT_EQ(fifth.datastart, third_buffer);
    EXPECT_TRUE(same_bytes(first, first_pixels)) << "a held frame was written over";
}

TEST(FramePool, HandsOutABufferAgainOnlyWhenThePoolAloneHoldsIt) {
    FramePool pool(2);
    cv::Mat a = pool.acquire(4, 6, CV_8UC3);
    const uchar* a_buffer = a.data;
    cv::Mat b = pool.acquire(4, 6, CV_8UC3);
    EXPECT_NE(b.data, a_buffer);
    EXPECT_EQ(pool.size(), 2u);
    // Beyond the capacity: a plain image, not kept.
    cv::Mat c = pool.acquire(4, 6, CV_8UC3);
    EXPECT_NE(c.data, a_buffer);
    EXPECT_NE(c.data, b.data);
    EXPECT_EQ(pool.size(), 2u);

    cv::Mat copy_of_a = a;
    a.release();
    EXPECT_NE(pool.acquire(4, 6, CV_8UC3).data, a_buffer) << "handed out while a copy held it";
    copy_of_a.release();
    cv::Mat again = pool.acquire(4, 6, CV_8UC3);
    EXPECT_EQ(again.data, a_buffer);
    EXPECT_EQ(again.size(), cv::Size(6, 4));
    again.release();
    // A free buffer of another size or type gives way to one of the new size.
    cv::Mat grey = pool.acquire(3, 5, CV_16UC1);
    EXPECT_EQ(grey.type(), CV_16UC1);
    EXPECT_EQ(grey.size(), cv::Size(5, 3));
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_THROW(FramePool(0), std::invalid_argument);
}

// Frame-sized buffers are mapped on huge-page boundaries; whatever way a
// buffer was made, a frame outlives its pool, keeps its pixels, and its last
// holder frees it (the sanitizer builds check the freeing).
TEST(FramePool, FrameSizedBuffersStartOnAHugePageAndOutliveThePool) {
    cv::Mat frame;
    cv::Mat depth;
    cv::Mat beyond;
    {
        FramePool pool(2);
        frame = pool.acquire(1200, 1920, CV_8UC3);
        depth = pool.acquire(480, 640, CV_16UC1);
        beyond = pool.acquire(1200, 1920, CV_8UC3);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frame.data) % (std::uintptr_t{2} << 20), 0u);
        frame.setTo(cv::Scalar(1, 2, 3));
        depth.setTo(cv::Scalar(4567));
        beyond.setTo(cv::Scalar(7, 8, 9));
        // A copy that takes another size allocates a plain image of its own.
        cv::Mat copy = frame;
        copy.create(10, 10, CV_8UC3);
        EXPECT_NE(copy.data, frame.data);
    }
    EXPECT_EQ(cv::countNonZero(frame.reshape(1) != cv::Mat(frame.size(), CV_8UC3, cv::Scalar(1, 2, 3)).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(depth != 4567), 0);
    EXPECT_EQ(cv::countNonZero(beyond.reshape(1) != cv::Mat(beyond.size(), CV_8UC3, cv::Scalar(7, 8, 9)).reshape(1)), 0);
}

}  // namespace
}  // namespace car
