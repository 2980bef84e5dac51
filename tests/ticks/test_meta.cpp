// "meta.json": written at the start of a recording, completed at its orderly
// end, and checked before a replay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/meta_recorder.h"
#include "car/meta_replay.h"
#include "car/project_version.h"
#include "misc.h"
#include "tick_test_support.h"

namespace car::test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A default-constructed node is null. The recorder and the replay get it in every test here, so
// neither may depend on a setting.
const YAML::Node kNoConfig;


// The nested folder does not exist beforehand, so the recorder has to create it. The first read
// happens while the recorder is alive: the start data must be on disk from construction on, and a
// replay must be refused until the destructor has added the end.
TEST(MetaRecorder, HoldsStartAndVersionWhileRunningAndTheEndAfterwards) {
    TempDir dir;
    const auto folder = dir / "vehicle" / "run";
    {
        MetaRecorder recorder(kNoConfig, folder, "meta.json");
        const auto text = read_file(folder / "meta.json");
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text.find("\n  \"started_at\": \""), std::string::npos);  // indented by 2
        const auto running = nlohmann::json::parse(text);
        EXPECT_EQ(running.size(), 2u);
        EXPECT_EQ(running.at("version"), PROJECT_VERSION);
        EXPECT_THROW(MetaReplay(kNoConfig, folder, "meta.json"), std::runtime_error);
    }
    const auto done = json_from_file(folder / "meta.json");
    ASSERT_EQ(done.size(), 3u);
    const auto started = to_sys_time(done.at("started_at").get<std::string>());
    const auto terminated = to_sys_time(done.at("terminated_at").get<std::string>());
    EXPECT_GT(started.time_since_epoch().count(), 0);
    // Equal times are allowed, as a short run may start and end within one clock step.
    EXPECT_LE(started, terminated);
    // The sample has 35 characters: 19 for date and time, 10 for the point and nine digits, 6 for
    // the offset. Equal length means trailing zeros of the fraction are kept.
    EXPECT_EQ(done.at("terminated_at").get<std::string>().size(), std::string("2024-05-02T08:15:30.250000000+00:00").size());
    MetaReplay replay(kNoConfig, folder, "meta.json");
    EXPECT_EQ(replay.meta(), done);
}

// The first call decides: after abandon() neither finish() nor the destructor may add an end mark,
// and after finish() the destructor must not write a later one.
TEST(MetaRecorder, AnAbandonedRecordingKeepsNoEndMarkAndAFinishedOneIsMarkedOnce) {
    TempDir dir;
    {
        MetaRecorder recorder(kNoConfig, dir / "abandoned", "meta.json");
        recorder.abandon();
        recorder.finish();  // too late: the recording stays unfinished
    }
    EXPECT_FALSE(json_from_file(dir / "abandoned" / "meta.json").contains("terminated_at"));
    EXPECT_EQ(error_of([&] { MetaReplay(kNoConfig, dir / "abandoned", "meta.json"); }),
              "The recording has not terminated gracefully.");

    std::string marked;
    {
        MetaRecorder recorder(kNoConfig, dir / "finished", "meta.json");
        recorder.finish();
        // Kept as text, because a second marking would probably change only the time in
        // terminated_at, which a check for the key alone would miss.
        marked = read_file(dir / "finished" / "meta.json");
        EXPECT_TRUE(nlohmann::json::parse(marked).contains("terminated_at"));
    }
    EXPECT_EQ(read_file(dir / "finished" / "meta.json"), marked);  // not marked again at destruction
}

TEST(MetaRecorder, ReplacesTheMetadataOfAnEarlierRecording) {
    TempDir dir;
    // The old file is a finished recording of version 0.13; the new recorder must overwrite it
    // rather than keep its values.
    write_file(dir / "meta.json", R"({"started_at":"x","terminated_at":"y","version":"0.13"})");
    { MetaRecorder recorder(kNoConfig, dir.path(), "meta.json"); }
    EXPECT_EQ(json_from_file(dir / "meta.json").at("version"), PROJECT_VERSION);
}

// One metadata file that a replay must refuse. With exact set to false only the beginning of the
// message is compared, as in the cases where details follow the "Malformed" prefix.
struct BadMeta {
    const char* what;
    std::optional<std::string> text;  // nullopt: no file
    std::string message;              // "@" stands for the file's path
    bool exact = true;
};

// Shows the case's short name in GoogleTest's output.
void PrintTo(const BadMeta& c, std::ostream* os) { *os << c.what; }

class MetaReplayRefuses : public testing::TestWithParam<BadMeta> {};

TEST_P(MetaReplayRefuses, WithAClearErrorAndChangesNothing) {
    TempDir dir;
    // Gives the folder a recording file, so the snapshots compare something even in the case
    // without meta.json.
    write_file(dir / "ticker.jsonl", "{}\n");
    if (GetParam().text) write_file(dir / "meta.json", *GetParam().text);
    const auto before = snapshot(dir.path());
    auto expected = GetParam().message;
    // Only the first "@" is replaced, and messages without one stay as they are. The path is known
    // only now because each run has its own temporary folder.
    if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, (dir / "meta.json").string());

    const auto message = error_of([&] { MetaReplay(kNoConfig, dir.path(), "meta.json"); });
    if (GetParam().exact) {
        EXPECT_EQ(message, expected);
    } else {
        EXPECT_THAT(message, StartsWith(expected));
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

// The first case expects "current: 0.14" literally, so it has to follow PROJECT_VERSION. The "no
// version" case does carry an end mark, which leaves the absent version as the reason for its
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Folders, MetaReplayRefuses,
    testing::Values(
        BadMeta{"another version",
                R"({"started_at":"2024-05-02T08:15:30.250000000+00:00","terminated_at":"2024-05-02T09:15:30.250000000+00:00","version":"0.13"})",
                "Meta version number mismatch (replay: 0.13, current: 0.14)."},
        BadMeta{"unfinished", R"({"started_at":"2024-05-02T08:15:30.250000000+00:00","version":"0.14"})",
                "The recording has not terminated gracefully."},
        BadMeta{"missing", std::nullopt, "Unable to open `@`."},
        BadMeta{"cut short", "{\n  \"started_at\": \"2024-05-02T08:15", "[MetaReplay] Malformed `@`: ", false},
        BadMeta{"no version", R"({"terminated_at":"x"})", "[MetaReplay] Malformed `@`: ", false}),
    [](const testing::TestParamInfo<BadMeta>& info) {
        // Turns "cut short" into "cut_short", since GoogleTest allows no spaces in parameter
        // names.
        std::string name = info.param.what;
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
}  // namespace car::test
