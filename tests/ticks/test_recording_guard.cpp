// The guard of a recording: the first stream that cannot be written stops
// every stream, logged once; nothing raises out of a recorder's node body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "car/jsonl_recorder.h"
#include "car/recording_guard.h"
#include "car/video_recorder.h"
#include "data_types.h"
#include "tick_test_support.h"

namespace car::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

TEST(RecordingGuard, TheFirstFailedWriteClosesEveryStreamLogsItOnceAndRaisesNothing) {
    TempDir dir;
    LogCapture logs;
    RecordingGuard guard;
    // /dev/full refuses every write with "No space left on device".
    JsonlRecorder<nlohmann::json> full(kNoConfig, "/dev", "full");
    JsonlRecorder<TickerData> ticks(kNoConfig, dir.path(), "ticker.jsonl");
    VideoRecorder<cv::Mat> video(yaml("{width: 64, height: 48, fps: 10}"), dir.path(), "camera.mkv");
    const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(90));

    // Tick 0: every stream takes its record; the large line's write fails on
    // its own thread, unseen yet.
    EXPECT_EQ(guard.record(full, nlohmann::json{{"blob", std::string(1 << 20, 'x')}}), 0);
    EXPECT_EQ(guard.record(ticks, make_tick(0)), 0);
    EXPECT_EQ(guard.record(video, frame), 0);
    EXPECT_FALSE(guard.stopped());
    // Ticks 1 and 2: the failure comes out at the next line and stops the
    // recording; the other streams are closed at their next record and take
    // no more.
    for (std::uint64_t i = 1; i <= 2; ++i) {
        EXPECT_EQ(guard.record(full, nlohmann::json{{"small", i}}), 0);
        EXPECT_TRUE(guard.stopped());
        EXPECT_EQ(guard.record(ticks, make_tick(i)), 0);
        EXPECT_EQ(guard.record(video, frame), 0);
    }

    const std::string expected = "[JsonlRecorder] Unable to write `/dev/full`: No space left on device.";
    EXPECT_THAT(logs.messages("error"), ElementsAre("The recording stops here, unfinished: " + expected));
    ASSERT_TRUE(guard.failure());
    EXPECT_EQ(error_of([&] { std::rethrow_exception(guard.failure()); }), expected);
    EXPECT_EQ(read_file(dir / "ticker.jsonl"), nlohmann::json(make_tick(0)).dump() + "\n");
    EXPECT_THAT(error_of([&] { ticks(make_tick(3)); }), HasSubstr("is already closed"));
    EXPECT_THAT(error_of([&] { video.write(frame); }), HasSubstr("is already closed"));
}

}  // namespace
}  // namespace car::test
