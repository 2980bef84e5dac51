// Multi-file recordings: part names, the turn order over the parts, replay of
// every frame in order, "skip_tick", and which files a replay reads.

#include <fstream>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "car/camera_replay.h"
#include "car/multi_video_recorder.h"
#include "car/multi_video_replay.h"
#include "ensure.h"
#include "misc.h"
#include "replay/replay_test_support.h"
#include "support/bounded_wait.h"
#include "support/stopping_pipelines.h"
#include "support/test_env.h"

namespace car {
namespace {

using test::frame_number;
using test::numbered_frame;
using test::read_all_frames;
using test::skip_section;
using test::TempDir;
using test::video_section;
using testing::HasSubstr;

// Spreads numbered frames over several video files and checks that they replay as one recording.
// Record k goes to part k % n_files, and the replay visits the parts in the same turn. The helper
// record() writes such a set and replay_numbers() reads the numbers back out of the pictures, so
// the order can be checked after encoding and decoding. Work that moves frames through a recorder
// or replay runs inside run_bounded with a time limit. Further tests fix when a part's write error
// comes out, which files a replay picks, and how CameraReplay joins frames to ticks.
struct PartNameCase {
    int n_files;
    const char* file_name;
    int i;
    const char* expected;
};

class SplitNumberFileName : public testing::TestWithParam<PartNameCase> {};

TEST_P(SplitNumberFileName, NamesPartsByNumberBeforeTheExtension) {
    const auto& c = GetParam();
    EXPECT_EQ(split_number_file_name(c.n_files, c.file_name, c.i), std::filesystem::path(c.expected));
}

// A single file keeps its plain name. The last case shows that the folder is dropped from the
// result and that an index beyond n_files still gets a name, here part 11 of 2.
INSTANTIATE_TEST_SUITE_P(Names, SplitNumberFileName,
                         testing::Values(PartNameCase{1, "camera_FL.mkv", 0, "camera_FL.mkv"},
                                         PartNameCase{3, "camera_FL.mkv", 0, "camera_FL.0.mkv"},
                                         PartNameCase{3, "camera_FL.mkv", 2, "camera_FL.2.mkv"},
                                         PartNameCase{2, "videos/camera_FR.mkv", 11, "camera_FR.11.mkv"}));

TEST(SplitNumberFileName, OneFileHasOnlyPartZero) {
    try {
        split_number_file_name(1, "camera_FL.mkv", 1);
        FAIL() << "part 1 of one file was named";
    } catch (const ensure_error& e) {
        // The error text quotes the violated condition, so changing that condition's wording
        // breaks this check.
        EXPECT_THAT(e.what(), HasSubstr("`i == 0`"));
    }
}

TEST(MultiVideoRecorder, RefusesFewerThanOneFile) {
    TempDir dir;
    // The number of files is the last argument of video_section, here -1. The constructor itself
    // refuses it, before any frame arrives.
    EXPECT_THROW(MultiVideoRecorder<CameraData>(video_section(64, 48, test::camera_pipeline(), -1), dir.path(),
                                                "camera_FL.mkv"),
                 std::runtime_error);
}

// Records n_records numbered frames over n_files parts.
void record(const std::filesystem::path& dir, int n_files, int n_records, const std::string& pipeline) {
    test::run_bounded([&] {
        // The recorder lives inside the bounded call, so finishing the files in its destructor
        // falls under the time limit as well, and the files are complete when record() returns.
        MultiVideoRecorder<CameraData> recorder(video_section(64, 48, pipeline, n_files), dir, "camera_FL.mkv");
        for (int k = 0; k < n_records; ++k) {
            EXPECT_EQ(recorder(CameraData{RoofPosition::FRONT_LEFT, numbered_frame(k), {}}), 0);
        }
    }, "the multi-file recording", test::VIDEO_TIMEOUT);
}

std::vector<int> replay_numbers(const std::filesystem::path& dir, long skip_tick, int n_reads) {
    return test::run_bounded([&] {
        // skip_tick counts records of the whole recording, not frames of one part. Asking for more
        // reads than there are records left makes read() throw.
        MultiVideoReplay replay(skip_section(skip_tick), dir, "camera_FL.mkv");
        std::vector<int> numbers;
        for (int i = 0; i < n_reads; ++i) numbers.push_back(frame_number(replay.read()));
        return numbers;
    }, "the replay", test::VIDEO_TIMEOUT);
}

struct SplitCase {
    int n_files;
    int n_records;
    std::vector<std::vector<int>> parts;  // record numbers per part file
};

class MultiVideoRoundTrip : public testing::TestWithParam<SplitCase> {};

TEST_P(MultiVideoRoundTrip, PartsHoldRecordsInTurnAndReplayRestoresTheOrder) {
    TempDir dir;
    const auto& c = GetParam();
    record(dir.path(), c.n_files, c.n_records, test::camera_pipeline());

    for (int i = 0; i < c.n_files; ++i) {
        // Each part is first read as an ordinary video, without the replay, so a wrong split in
        // the recorder cannot be hidden by a matching mistake in the replay.
        const auto frames = read_all_frames(dir / split_number_file_name(c.n_files, "camera_FL.mkv", i).string());
        std::vector<int> numbers;
        for (const auto& f : frames) numbers.push_back(frame_number(f));
        EXPECT_EQ(numbers, c.parts[i]) << "part " << i;
    }

    std::vector<int> all(c.n_records);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(replay_numbers(dir.path(), 0, c.n_records), all);

    test::run_bounded([&] {
        MultiVideoReplay replay(skip_section(0), dir.path(), "camera_FL.mkv");
        // The replay is given only the plain file name, so it has to find the number of parts from
        // the files in the folder.
        EXPECT_EQ(replay.n_files(), c.n_files);
        for (int k = 0; k < c.n_records; ++k) replay.read();
        try {
            replay.read();
            ADD_FAILURE() << "a frame after the last one was read";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "[MultiVideoReplay] Empty frame loaded.");
        }
    }, "the replay", test::VIDEO_TIMEOUT);
}

// With 7 records over 3 files, record 6 goes to part 6 % 3 = 0, so that part holds three frames
// and the others two. The replay ends when the part whose turn is next, here part 7 % 3 = 1, has
// no frame left.
INSTANTIATE_TEST_SUITE_P(Splits, MultiVideoRoundTrip,
                         testing::Values(SplitCase{1, 4, {{0, 1, 2, 3}}},
                                         SplitCase{2, 5, {{0, 2, 4}, {1, 3}}},
                                         SplitCase{3, 7, {{0, 3, 6}, {1, 4}, {2, 5}}}));

TEST(MultiVideoRecorder, PartWriteErrorIsRaisedAtTheStartOfTheNextCycle) {
    TempDir dir;
    test::run_bounded([&] {
        // Each part takes its size from its first frame.
        MultiVideoRecorder<CameraData> recorder(video_section(-1, -1, test::camera_pipeline(), 2), dir.path(),
                                                "camera_FL.mkv");
        const auto frame = [](int k, int width) { return CameraData{RoofPosition::FRONT_LEFT, numbered_frame(k, width), {}}; };
        // Two parts make a cycle of two records: 0 and 1, 2 and 3, 4 and 5. Record 2 therefore
        // reaches part 0, which took width 64 from record 0, while record 3 goes to part 1 and is
        // written normally.
        recorder(frame(0, 64));
        recorder(frame(1, 64));
        // The camera's size changes: part 0 fails on its own graph ...
        EXPECT_EQ(recorder(frame(2, 32)), 0);
        EXPECT_EQ(recorder(frame(3, 64)), 0);
        // ... and the failure comes out when the next cycle starts.
        try {
            // Record 4 has the right width itself, so the error can only come from record 2, as
            // the 32x48 in its text confirms.
            recorder(frame(4, 64));
            ADD_FAILURE() << "the write error was lost";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "[VideoRecorder] Invalid image size 32x48 vs 64x48.");
        }
    }, "the multi-file recording", test::VIDEO_TIMEOUT);
}

// Parts whose pipelines stall: each part's frame that is not taken fails
// within its bound, the recorder raises it when the next cycle starts and at
// every later cycle, and close() still finishes every part, raising each
// part's failure once.
TEST(MultiVideoRecorder, PartsThatStallFailTheRecorderAndItStillCloses) {
    TempDir dir;
    const auto stalled = [&](int part) {
        return "[VideoRecorder] Unable to write video `" + (dir / ("camera_FL." + std::to_string(part) + ".mkv")).string() +
               "`: the pipeline took no frame within 5 s.";
    };
    test::run_bounded([&] {
        MultiVideoRecorder<CameraData> recorder(video_section(64, 48, test::kStallingHead + test::camera_pipeline(), 2),
                                                dir.path(), "camera_FL.mkv");
        const auto frame = [](int k) { return CameraData{RoofPosition::FRONT_LEFT, numbered_frame(k), {}}; };
        int k = 0;
        std::string error = "no error";
        // The record at which the stall shows is not fixed, so up to 20 are tried. The increment
        // also runs after the failing record, leaving k one past it: if record 4 raised the error,
        // record 5 completes that cycle without one and record 6 starts the next cycle.
        for (; k < 20 && error == "no error"; ++k) error = test::error_of([&] { recorder(frame(k)); });
        // Both parts stall, and which failure is noticed first depends on timing.
        EXPECT_THAT(error, testing::AnyOf(stalled(0), stalled(1)));
        // It came out at the start of a cycle; the next cycle raises it again.
        recorder(frame(k));
        EXPECT_EQ(test::error_of([&] { recorder(frame(k + 1)); }), error);
        // Both failures come in part order, joined by a semicolon, including the one that a record
        // has already raised.
        EXPECT_EQ(test::error_of([&] { recorder.close(); }), stalled(0) + "; " + stalled(1));
        // Once: the stopped recording closes its streams again at every record.
        EXPECT_EQ(test::error_of([&] { recorder.close(); }), "no error");
    }, "the stalled multi-file recording", test::VIDEO_TIMEOUT);
}

TEST(MultiVideoReplay, SkipTickStartsAtThatRecordAcrossParts) {
    TempDir dir;
    // Part 0 gets records 0, 2, 4, 6 and 8, and part 1 gets 1, 3, 5 and 7. Starting at record 5
    // means that the turn must begin with part 1; beginning with part 0 would swap neighbouring
    // frames.
    record(dir.path(), 2, 9, test::camera_pipeline());
    // Part 1 starts at its frame 2 (record 5), part 0 at its frame 3 (record 6).
    EXPECT_EQ(replay_numbers(dir.path(), 5, 4), (std::vector<int>{5, 6, 7, 8}));
}

TEST(MultiVideoReplay, OneFileTakesPrecedenceOverParts) {
    TempDir dir;
    record(dir.path(), 1, 3, "");
    // A stray part 0 holding other frames beside the one file.
    test::run_bounded([&] {
        VideoRecorder<cv::Mat> stray(video_section(64, 48), dir.path(), "camera_FL.0.mkv");
        stray(numbered_frame(9));
    }, "the recording", test::VIDEO_TIMEOUT);
    // The stray file holds only frame 9, so its number would show up here if the parts were
    // preferred or mixed in.
    EXPECT_EQ(replay_numbers(dir.path(), 0, 3), (std::vector<int>{0, 1, 2}));
}

TEST(MultiVideoReplay, PartsAfterAGapAreNotRead) {
    TempDir dir;
    // The parts hold records {0, 3}, {1, 4} and {2, 5}. Once part 1 is gone the search stops at
    // the gap, so part 2 is ignored although it exists, and part 0 alone replays as 0, 3 without
    // an error.
    record(dir.path(), 3, 6, "");
    std::filesystem::remove(dir / "camera_FL.1.mkv");
    test::run_bounded([&] {
        MultiVideoReplay replay(skip_section(0), dir.path(), "camera_FL.mkv");
        EXPECT_EQ(replay.n_files(), 1);
        EXPECT_EQ(frame_number(replay.read()), 0);
        EXPECT_EQ(frame_number(replay.read()), 3);
    }, "the replay", test::VIDEO_TIMEOUT);
}

TEST(MultiVideoReplay, FolderWithoutTheVideoFails) {
    TempDir dir;
    try {
        // The failure comes from the constructor, so a wrong folder is noticed before the first
        // read.
        MultiVideoReplay replay(skip_section(0), dir.path(), "camera_FL.mkv");
        FAIL() << "a replay without videos was opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[MultiVideoReplay] No video files found.");
    }
}

TEST(MultiVideoReplay, UnreadableFileIsNamed) {
    TempDir dir;
    {
        std::ofstream out(dir / "camera_FL.mkv");
        out << "not a video";
    }
    try {
        MultiVideoReplay replay(skip_section(0), dir.path(), "camera_FL.mkv");
        FAIL() << "an unreadable video was opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "[MultiVideoReplay] Unable to read video `" + (dir / "camera_FL.mkv").string() + "`.");
    }
}

TEST(CameraReplay, PairsTheNextFrameWithTheReplayedTickAndPosition) {
    TempDir dir;
    record(dir.path(), 2, 6, test::camera_pipeline());
    test::run_bounded([&] {
        CameraReplay replay(skip_section(3), dir.path(), "camera_FL.mkv");
        // Each call takes the next frame of the recording, so parallel calls could pair frames
        // with the wrong ticks.
        EXPECT_EQ(replay.concurrency(), 1U);
        for (std::uint64_t itick = 0; itick < 3; ++itick) {
            CameraGrabberData in;
            in.position = RoofPosition::FRONT_LEFT;
            in.tick.itick = itick;
            const auto out = replay(in);
            EXPECT_EQ(out.position, RoofPosition::FRONT_LEFT);
            EXPECT_EQ(out.tick.itick, itick);
            EXPECT_EQ(out.image.type(), CV_8UC3);
            // The input's tick does not select the frame. Three records are skipped, so ticks 0, 1
            // and 2 receive frames 3, 4 and 5 simply by the order of the calls.
            EXPECT_EQ(frame_number(out.image), static_cast<int>(itick) + 3);
        }
        // The three calls above used up the six records, so a further call has no frame to return
        // and must throw.
        EXPECT_THROW(replay(CameraGrabberData{}), std::runtime_error);
    }, "the replay", test::VIDEO_TIMEOUT);
}

}  // namespace
}  // namespace car
