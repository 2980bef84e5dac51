// `car --replay` of generated recordings: a run to the end that records what
// it replays, the replay of that recording, and broken recordings that fail
// before they are changed.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "support/stopping_pipelines.h"
#include "support/test_env.h"

namespace car::test {
namespace {

constexpr std::uint32_t kTicks = 24;

void expect_no_sanitizer_report(const std::string& err) {
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

// Every stream holds one record per tick, numbered 0..n-1, and every frame
// carries the number of its own tick.
void expect_complete_and_paired(const RecordingContent& content, std::uint32_t ticks) {
    std::vector<std::uint64_t> expected(ticks);
    for (std::uint32_t i = 0; i < ticks; ++i) expected[i] = i;
    EXPECT_EQ(content.ticks, expected);
    EXPECT_EQ(content.switches, ticks);
    EXPECT_EQ(content.gps.size(), ticks);
    for (const auto& [video, stamps] : content.frames) {
        ASSERT_EQ(stamps.size(), ticks) << video;
        for (std::uint32_t i = 0; i < ticks; ++i) EXPECT_EQ(stamps[i], std::optional<std::uint32_t>(i)) << video;
    }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(ReplayEndToEnd, RunsToItsEndAndItsRecordingReplaysTheSame) {
    TempDir source;
    generate_recording(source.path(), kTicks);
    const auto before = snapshot(source.path());
    expect_complete_and_paired(read_recording(source.path()), kTicks);

    const ReplayConfiguration first;
    const auto result = replay_and_record(first, source.path());
    ASSERT_EQ(exit_code(result.status), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"message\":\"Terminating.\""), std::string::npos) << result.out;
    expect_no_sanitizer_report(result.err);
    EXPECT_EQ(snapshot(source.path()), before) << "the replay wrote into its source";

    const auto recorded = first.recording();
    const auto content = read_recording(recorded);
    expect_complete_and_paired(content, kTicks);
    // Ticks, modes and readings come back exactly as they were recorded.
    for (const char* file : {"ticker.jsonl", "switches.jsonl", "gps.jsonl"}) {
        EXPECT_EQ(read_file(recorded / file), read_file(source.path() / file)) << file;
    }
    for (const char* copy : {"calibration-FL.json", "calibration-FR.json", "offsets-FL.yaml", "offsets-FR.yaml"}) {
        EXPECT_EQ(read_file(recorded / copy), read_file(source.path() / copy)) << copy;
    }

    // The recording that the run wrote replays again to the same streams.
    const ReplayConfiguration second;
    const auto again = replay_and_record(second, recorded);
    ASSERT_EQ(exit_code(again.status), 0) << again.out << again.err;
    const auto content_again = read_recording(second.recording());
    expect_complete_and_paired(content_again, kTicks);
    EXPECT_EQ(content_again.gps, content.gps);
}

// More ticks than the replay's initial tickets: only tickets that the
// trackers return let the run reach its end.
TEST(ReplayEndToEnd, WithoutRecordingTheTrackersReturnTheTicketsAndTheRunEnds) {
    constexpr std::uint32_t ticks = 36;
    TempDir source;
    generate_recording(source.path(), ticks);
    ReplayConfiguration config;
    // Fewer tickets than ticks (the example's pool is larger than this
    // drive): the run ends only if the trackers give tickets back. A shorter
    // segment decision lets a pool this small start (2 s: 21 ticks, the
    // trackers' 5 and 4 being decoded).
    config.config["segment_module"]["decision_timeout_ms"] = 2000;
    config.config["replay"]["ticker"]["initial_tickets"] = 30;
    config.write();
    ASSERT_LT(config.config["replay"]["ticker"]["initial_tickets"].as<std::uint32_t>(), ticks);
    const auto result = replay_only(config, source.path());
    ASSERT_EQ(exit_code(result.status), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"message\":\"Terminating.\""), std::string::npos) << result.out;
    expect_no_sanitizer_report(result.err);
    const std::filesystem::path recordings = config.system_config["paths"]["recordings"].as<std::string>();
    EXPECT_FALSE(std::filesystem::exists(recordings) && !std::filesystem::is_empty(recordings))
        << "a run without recording wrote into " << recordings;
}

// Every file is limited during a run with recording: photos, exports and
// packages fail one by one, and the recording's streams cannot be written or
// closed.
// The recording stays unfinished, and the run still ends in order, with a
// non-zero exit status.
TEST(ReplayEndToEnd, ARecordingThatCannotBeClosedLeavesItUnfinishedAndEndsInOrder) {
    TempDir source;
    generate_recording(source.path(), kTicks);
    ReplayConfiguration run;
    // The failing writes slow the run down: no camera restart request (the
    // rate of this replay is no measure of the cameras).
    run.config["camera_restarter"]["too_low_fps"] = 0;
    run.write();
    // Room for the small files (the run's meta.json, the calibration copies,
    // the state file), none for the photos, videos and reading streams.
    const auto result = replay_and_record_with_file_limit(run, source.path(), 4);
    const auto log = result.out + result.err;
    EXPECT_EQ(exit_code(result.status), 2) << log;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    // A stream fails while it is written (the recording stops there) or, with
    // its last lines still buffered, when it is closed.
    EXPECT_TRUE(log.find("The recording stops here, unfinished: ") != std::string::npos ||
                log.find("The recording's streams did not all close: ") != std::string::npos)
        << log;
    // The streams that did not close share one line.
    EXPECT_LE(occurrences(result.out, "The recording's streams did not all close: "), 1U) << log;
    for (const char* message : {"The recording keeps no end mark: it is incomplete.",
                                "The run ends with an unfinished recording.", "\"message\":\"Terminating.\""}) {
        EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    }
    expect_no_sanitizer_report(result.err);
    // Replay refuses the unfinished recording.
    const auto recorded = run.recording();
    const ReplayConfiguration again;
    const auto refused = replay_only(again, recorded);
    EXPECT_EQ(exit_code(refused.status), 1) << refused.out << refused.err;
    EXPECT_NE((refused.out + refused.err).find("The recording has not terminated gracefully."), std::string::npos)
        << refused.out << refused.err;
}

// The data folder's own file system fills during a run with recording: the
// first stream that cannot be written stops the whole recording, logged once
// with its file and the system's reason; the car goes on without recording to
// the end of the replay (packages and logs failing one by one) and the run
// ends in order, its recording unfinished. CAR_E2E_FULL_DISK_TICKS sets the
// length of the drive (tests/e2e/full_disk_runs.sh runs this many times over
// a long one, beside other load).
TEST(ReplayEndToEnd, ADiskThatFillsStopsTheRecordingAndTheRunEndsInOrder) {
    const char* ticks_text = std::getenv("CAR_E2E_FULL_DISK_TICKS");
    const std::uint32_t ticks = ticks_text != nullptr ? static_cast<std::uint32_t>(std::stoul(ticks_text)) : kTicks;
    TempDir source;
    generate_recording(source.path(), ticks);
    ReplayConfiguration run;
    run.config["camera_restarter"]["too_low_fps"] = 0;
    run.write();
    // Room for the start (the logs' first lines, the state, meta.json and the
    // calibration copies) and the first frames of the videos, not for all.
    TempDir kept;
    const auto result = replay_and_record_on_small_disk(run, source.path(), 1024, kept.path());
    const auto log = result.out + result.err;
    ASSERT_NE(exit_code(result.status), 125) << "no file system of its own for the data folder\n" << log;
    EXPECT_EQ(exit_code(result.status), 2) << log;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    // The disk fills while a stream is written (the recording stops there,
    // once) or, on a short or slow drive, only when the streams are closed
    // and write out what they hold.
    const std::string stop = "The recording stops here, unfinished: ";
    const std::string not_closed = "The recording's streams did not all close: ";
    const auto stops = occurrences(result.out, stop);
    EXPECT_LE(stops, 1U) << log;
    EXPECT_LE(occurrences(result.out, not_closed), 1U) << log;
    const auto at = result.out.find(stops == 1 ? stop : not_closed);
    ASSERT_NE(at, std::string::npos) << log;
    const auto line = result.out.substr(at, result.out.find('\n', at) - at);
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    for (const char* message : {"The recording keeps no end mark: it is incomplete.",
                                "The run ends with an unfinished recording.", "\"message\":\"Terminating.\""}) {
        EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
    }
    expect_no_sanitizer_report(result.err);
    // What the disk kept of the recording has no end mark.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kept / "recordings")) {
        if (entry.path().filename() != "meta.json") continue;
        EXPECT_EQ(read_file(entry.path()).find("terminated_at"), std::string::npos) << entry.path();
    }
}

// The area cameras' pipeline ends its stream after three frames, or stalls,
// during a run with recording: the frame it does not take fails the write
// within the writer's bound, the recording stops there unfinished (logged
// once, naming the video and the reason), and the car goes on to the end of
// the replay and ends in order with exit status 2.
TEST(ReplayEndToEnd, ACameraPipelineThatEndsOrStallsStopsTheRecordingAndTheRunEndsInOrder) {
    struct Case {
        const char* name;
        const std::string& head;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"ends", test::kEndingHead, "the pipeline ended the stream before the end of the recording."},
        {"stalls", test::kStallingHead, "the pipeline took no frame within 5 s."},
    };
    TempDir source;
    generate_recording(source.path(), kTicks);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayConfiguration run;
        auto camera = run.config["record"]["camera"];
        camera["gst_pipeline"] = c.head + camera["gst_pipeline"].as<std::string>();
        run.config["camera_restarter"]["too_low_fps"] = 0;
        run.write();
        const auto result = replay_and_record(run, source.path());
        const auto log = result.out + result.err;
        EXPECT_EQ(exit_code(result.status), 2) << log;
        EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
        const std::string stop = "The recording stops here, unfinished: [VideoRecorder] Unable to write video `";
        EXPECT_EQ(occurrences(result.out, stop), 1U) << log;
        const auto at = result.out.find(stop);
        ASSERT_NE(at, std::string::npos) << log;
        const auto line = result.out.substr(at, result.out.find('\n', at) - at);
        EXPECT_NE(line.find("/camera_F"), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        for (const char* message : {"The recording keeps no end mark: it is incomplete.",
                                    "The run ends with an unfinished recording.", "\"message\":\"Terminating.\""}) {
            EXPECT_NE(log.find(message), std::string::npos) << message << "\n" << log;
        }
        EXPECT_EQ(read_file(run.recording() / "meta.json").find("terminated_at"), std::string::npos);
        expect_no_sanitizer_report(result.err);
    }
}

// The raw receiver log cannot be written (its file is /dev/full, which
// refuses every write): it stops, logged once, and the run with its recording
// goes on to the end as if it had none: the recording is finished, the exit
// status 0.
TEST(ReplayEndToEnd, ARawReceiverLogThatCannotBeWrittenStopsAloneAndTheRunEndsAsUsual) {
    TempDir source;
    generate_recording(source.path(), kTicks);
    ReplayConfiguration run;
    // A line per reading: far more than the file's buffer holds, so the
    // failure comes while the run goes on.
    run.config["gps_raw_recorder"]["min_gap_ms"] = 0;
    run.config["gps_raw_recorder"]["filename"] = "/dev/full";
    run.write();
    const auto result = replay_and_record(run, source.path(), {"--log-gps-raw"});
    const auto log = result.out + result.err;
    EXPECT_EQ(exit_code(result.status), 0) << log;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    EXPECT_EQ(occurrences(result.out,
                          "The raw receiver log stops here: [JsonlRecorder] Unable to write `/dev/full`: No space left "
                          "on device."),
              1U)
        << log;
    EXPECT_NE(log.find("\"message\":\"Terminating.\""), std::string::npos) << log;
    expect_complete_and_paired(read_recording(run.recording()), kTicks);
    EXPECT_NE(read_file(run.recording() / "meta.json").find("terminated_at"), std::string::npos);
    expect_no_sanitizer_report(result.err);
}

struct Breakage {
    const char* name;
    void (*apply)(const std::filesystem::path& dir);
    const char* message;
    // Found while the replay sources are built: the start-up ends with exit
    // status 1; found while the graph runs: the run ends there in order, with
    // exit status 2 (never an abort).
    bool at_start_up = true;
};

// Cuts the largest file whose name starts with prefix to a third of its size.
void truncate_video(const std::filesystem::path& dir, const std::string& prefix) {
    std::filesystem::path largest;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const auto relative = std::filesystem::relative(entry.path(), dir).string();
        if (!entry.is_regular_file() || relative.rfind(prefix, 0) != 0) continue;
        if (largest.empty() || entry.file_size() > std::filesystem::file_size(largest)) largest = entry.path();
    }
    ASSERT_FALSE(largest.empty()) << "no " << prefix << " in " << dir;
    std::filesystem::resize_file(largest, std::filesystem::file_size(largest) / 3);
}

// Replays a copy of pristine broken as c says and checks how the run ends.
void expect_clear_failure(const std::filesystem::path& pristine, const Breakage& c) {
    SCOPED_TRACE(c.name);
    TempDir source;
    std::filesystem::copy(pristine, source.path(), std::filesystem::copy_options::recursive);
    c.apply(source.path());
    const auto before = snapshot(source.path());

    const ReplayConfiguration run;
    const auto result = replay_and_record(run, source.path());
    const auto log = result.out + result.err;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    if (c.at_start_up) {
        EXPECT_EQ(exit_code(result.status), 1) << log;
        EXPECT_NE(log.find("Unexpected event: "), std::string::npos) << log;
    } else {
        // Ended in order: the error, the streams of the run's own
        // recording closed, the application destroyed.
        EXPECT_EQ(exit_code(result.status), 2) << log;
        EXPECT_NE(log.find("The replay of `" + source.path().string() +
                           "` ends here: the recording is damaged: "),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("The recording's streams did not all close"), std::string::npos) << log;
        // The graph stopped with ticks in flight: the run's own recording
        // stays unfinished.
        EXPECT_NE(log.find("The recording keeps no end mark: it is incomplete."), std::string::npos) << log;
        EXPECT_NE(log.find("The run ends with an unfinished recording."), std::string::npos) << log;
        EXPECT_EQ(read_file(run.recording() / "meta.json").find("terminated_at"), std::string::npos);
        EXPECT_NE(log.find("\"message\":\"Terminating.\""), std::string::npos) << log;
        expect_no_sanitizer_report(result.err);
    }
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(snapshot(source.path()), before) << "the failed replay wrote into its source";
}

TEST(ReplayEndToEnd, BrokenRecordingFailsClearlyAndStaysUntouched) {
    const std::vector<Breakage> cases = {
        {"missing camera file",
         [](const auto& dir) {
             for (const auto& entry : std::filesystem::directory_iterator(dir)) {
                 if (entry.path().filename().string().rfind("camera_FC", 0) == 0) std::filesystem::remove(entry.path());
             }
         },
         "[MultiVideoReplay] No video files found."},
        {"unfinished meta.json",
         [](const auto& dir) {
             std::ofstream(dir / "meta.json") << "{\n  \"started_at\": \"2026-12-15T10:00:00.000000000+00:00\",\n"
                                                 "  \"version\": \"0.14\"\n}\n";
         },
         "The recording has not terminated gracefully."},
        {"corrupt gps.jsonl",
         [](const auto& dir) {
             auto lines = read_lines(dir / "gps.jsonl");
             lines[kTicks / 2] = "{\"accuracy\": 0.03, \"cno_mean\": ";
             std::ofstream out(dir / "gps.jsonl");
             for (const auto& line : lines) out << line << "\n";
         },
         "gps.jsonl", false},
        {"tick time before the clock's start",
         [](const auto& dir) {
             auto lines = read_lines(dir / "ticker.jsonl");
             auto tick = nlohmann::json::parse(lines[9]);
             tick["steady_time"] = -1;
             lines[9] = tick.dump();
             std::ofstream out(dir / "ticker.jsonl");
             for (const auto& line : lines) out << line << "\n";
         },
         "ticker.jsonl`: -1 s is not a time of the steady clock", false},
        {"area camera video cut short", [](const auto& dir) { truncate_video(dir, "camera_FL"); },
         "[MultiVideoReplay] Empty frame loaded.", false},
        {"depth video cut short", [](const auto& dir) { truncate_video(dir, "cam3d_FR/range"); },
         "[Cam3dReplay] Empty range mat loaded.", false},
    };
    TempDir pristine;
    generate_recording(pristine.path(), kTicks);
    for (const auto& c : cases) expect_clear_failure(pristine.path(), c);
}

// Sets key of the line with the given index of the recording's file (from
// the end when negative) to value.
void set_in_line(const std::filesystem::path& dir, const char* file, int index, const char* key,
                 const nlohmann::json& value) {
    auto lines = read_lines(dir / file);
    auto& line = lines.at(index < 0 ? lines.size() - static_cast<std::size_t>(-index) : static_cast<std::size_t>(index));
    auto record = nlohmann::json::parse(line);
    record[key] = value;
    line = record.dump();
    std::ofstream out(dir / file);
    for (const auto& l : lines) out << l << "\n";
}

// Recorded times that the modules could not order or add their windows to
// (the ticks are 100 ms apart from 1000 s on).
TEST(ReplayEndToEnd, RecordedTimesThatAreNoTicksTimesEndTheRunInOrder) {
    const std::vector<Breakage> cases = {
        {"a tick at the time of the tick before",
         [](const auto& dir) { set_in_line(dir, "ticker.jsonl", 11, "steady_time", 1001.0); },
         "ticker.jsonl`: steady_time 1001.000000000 s is not after 1001.000000000 s of line 11", false},
        {"the last tick near the clock's limit",
         [](const auto& dir) { set_in_line(dir, "ticker.jsonl", -1, "steady_time", 9223372036.0); },
         "ticker.jsonl`: 9223372036 s is not a time of the steady clock", false},
        {"the first tick at the clock's epoch",
         [](const auto& dir) { set_in_line(dir, "ticker.jsonl", 0, "steady_time", 0.0); },
         "ticker.jsonl`: 0 s is not a time of the steady clock", false},
        {"a tick's wall-clock time in a year nanoseconds cannot hold",
         [](const auto& dir) { set_in_line(dir, "ticker.jsonl", 7, "sys_time", "9999-12-31T23:59:59.000000000+00:00"); },
         "ticker.jsonl`: `9999-12-31T23:59:59.000000000+00:00` is not a time", false},
    };
    TempDir pristine;
    generate_recording(pristine.path(), kTicks);
    for (const auto& c : cases) expect_clear_failure(pristine.path(), c);
}

}  // namespace
}  // namespace car::test
