// JSON-lines recorder and replay: line format, order, end of file, skipped
// lines, and errors that name the file and line and change nothing on disk.
#include <future>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/jsonl_recorder.h"
#include "car/jsonl_replay.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "data_types.h"
#include "tick_test_support.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// dump() without an indent gives a single line with no line feed at its end; the tests add "\n"
// themselves where a file is expected to have it.
std::string line_of(const TickerData& tick) { return nlohmann::json(tick).dump(); }


// Record a cannot be turned into text until its confirmed future is decided, while b and c are
// ready at once. The file must still hold a, b, c, so a slow record may delay later ones but never
// be overtaken by them.
TEST(JsonlRecorder, WritesOneCompactLinePerRecordInCallOrderEvenWhenAWriteIsSlow) {
    TempDir dir;
    const auto folder = dir / "run" / "nested";
    std::promise<bool> decision;
    auto a = make_tick(0);
    a.confirmed = decision.get_future().share();  // undecided: its write waits
    const auto b = make_tick(1);
    const auto c = make_tick(2);
    {
        JsonlRecorder<TickerData> recorder(kNoConfig, folder, "ticker.jsonl");
        EXPECT_EQ(recorder(a), 0);
        // The decision has to come from another thread: recorder(b) blocks this one until a is
        // written, so a set_value placed after that call would never be reached.
        std::thread decide([&] {
            std::this_thread::sleep_for(50ms);
            decision.set_value(true);
        });
        EXPECT_EQ(recorder(b), 0);  // waits for the write of a
        EXPECT_EQ(recorder(c), 0);
        decide.join();
    }  // destroyed right after its last record
    // Read only after the recorder's scope has ended, because nothing before that guarantees that
    // c has reached the disk. make_tick(0) takes the place of a, whose future was decided as true
    // and so gives the same text.
    EXPECT_EQ(read_file(folder / "ticker.jsonl"), line_of(make_tick(0)) + "\n" + line_of(b) + "\n" + line_of(c) + "\n");
    EXPECT_THAT(read_file(folder / "ticker.jsonl"), StartsWith(R"({"confirmed":true,"itick":0,"steady_time":)"));
}

TEST(JsonlRecorder, ReplacesAnExistingFileAndWritesTextAsItIs) {
    TempDir dir;
    write_file(dir / "raw.jsonl", "old line\nanother\n");
    {
        JsonlRecorder<nlohmann::json> recorder(kNoConfig, dir.path(), "raw.jsonl");
        recorder(nlohmann::json{{"street", "Náměstí Míru"}, {"b", 1}, {"a", nullptr}});
    }
    EXPECT_EQ(read_file(dir / "raw.jsonl"), "{\"a\":null,\"b\":1,\"street\":\"Náměstí Míru\"}\n");
}

TEST(JsonlRecorder, AFileThatCannotBeOpenedFailsTheConstructorNamingIt) {
    TempDir dir;
    std::filesystem::create_directories(dir / "ticker.jsonl");  // a folder in the way
    // The recorder is built inside the lambda so that error_of can catch what its constructor
    // throws.
    EXPECT_EQ(error_of([&] { JsonlRecorder<TickerData> recorder(kNoConfig, dir.path(), "ticker.jsonl"); }),
              "Unable to open `" + (dir / "ticker.jsonl").string() + "`.");
}

TEST(JsonlRecorder, AFailedWriteNamesTheFileAndTheSystemsReasonAtTheNextRecordAndAtClose) {
    // /dev/full refuses every write with "No space left on device": the large
    // record's write fails on its own thread and the next call reports it;
    // what is left in the buffer cannot be written out at close.
    const std::string expected = "[JsonlRecorder] Unable to write `/dev/full`: No space left on device.";
    LogCapture logs;
    {
        JsonlRecorder<nlohmann::json> recorder(kNoConfig, "/dev", "full");
        // 1 << 20 is 1,048,576 characters, meant to be too much to stay in a buffer, so the device
        // refuses it right away. The call itself does not throw; the failure surfaces at the next
        // one.
        recorder(nlohmann::json{{"blob", std::string(1 << 20, 'x')}});
        EXPECT_EQ(error_of([&] { recorder(nlohmann::json{{"small", 1}}); }), expected);
        // close() reports the failure too, yet the recorder counts as closed afterwards: the
        // following call gets the "already closed" message and not the write error again.
        EXPECT_EQ(error_of([&] { recorder.close(); }), expected);
        EXPECT_EQ(error_of([&] { recorder(nlohmann::json{{"late", 1}}); }), "[JsonlRecorder] `/dev/full` is already closed.");
    }
    EXPECT_THAT(logs.messages("error"), testing::IsEmpty());  // closed already: nothing left for the destructor
}

// An exception that leaves a destructor normally ends the process through std::terminate, so the
// destructor has to turn the failure into a log message. That message wraps the same text that
// close() would have thrown.
TEST(JsonlRecorder, AFailureLeftForTheDestructorIsLoggedWithoutEndingTheProcess) {
    LogCapture logs;
    {
        JsonlRecorder<nlohmann::json> recorder(kNoConfig, "/dev", "full");
        recorder(nlohmann::json{{"small", 1}});  // still in the buffer
    }
    EXPECT_THAT(logs.messages("error"),
                ElementsAre("Closing `/dev/full` failed: [JsonlRecorder] Unable to write `/dev/full`: No space left on "
                            "device."));
}

TEST(JsonlRecorder, CloseWritesEverythingOutAndLaterRecordsAreRefused) {
    TempDir dir;
    // This recorder stays alive until the end of the test, so the file contents checked below come
    // from close() and not from the destructor.
    JsonlRecorder<TickerData> recorder(kNoConfig, dir.path(), "ticker.jsonl");
    recorder(make_tick(0));
    recorder(make_tick(1));
    recorder.close();
    EXPECT_EQ(read_file(dir / "ticker.jsonl"), line_of(make_tick(0)) + "\n" + line_of(make_tick(1)) + "\n");
    // The refused record must leave no trace: the last check expects the same two lines as before,
    // after both this call and the second close.
    EXPECT_THROW(recorder(make_tick(2)), std::runtime_error);
    recorder.close();  // a second close does nothing
    EXPECT_EQ(read_file(dir / "ticker.jsonl"), line_of(make_tick(0)) + "\n" + line_of(make_tick(1)) + "\n");
}

TEST(JsonlReplay, EndOfFileIsKnownAsSoonAsTheLastRecordWasRead) {
    TempDir dir;
    // The two records are followed by blank lines, one of them holding two spaces. None of these
    // is a record, so eof() must be true straight after tick 1 instead of promising a third read
    // that would fail.
    write_file(dir / "ticker.jsonl", line_of(make_tick(0)) + "\n" + line_of(make_tick(1)) + "\n\n  \n\n");
    JsonlReplay<TickerData> replay(yaml("{skip_tick: 0}"), dir.path(), "ticker.jsonl");
    EXPECT_FALSE(replay.eof());
    EXPECT_EQ(replay(), make_tick(0));
    EXPECT_FALSE(replay.eof());
    EXPECT_EQ(replay(), make_tick(1));
    EXPECT_TRUE(replay.eof());
    EXPECT_EQ(error_of([&] { replay(); }), "[JsonlReplay] Reading after the end of file.");

    // With no record at all, eof() is already true after construction.
    write_file(dir / "empty.jsonl", "");
    EXPECT_TRUE(JsonlReplay<TickerData>(yaml("{skip_tick: 0}"), dir.path(), "empty.jsonl").eof());
}

TEST(JsonlReplay, SkipTickDropsThatManyLines) {
    TempDir dir;
    std::string text;
    for (std::uint64_t i = 0; i < 5; ++i) text += line_of(make_tick(i)) + "\n";
    write_file(dir / "ticker.jsonl", text);
    JsonlReplay<TickerData> replay(yaml("{skip_tick: 2}"), dir.path(), "ticker.jsonl");
    // Of the ticks 0 to 4 the first two lines are dropped, so the first read gives tick 2. Its
    // number stays as recorded; this class does not count anew from 0.
    EXPECT_EQ(replay(), make_tick(2));

    // Five lines cannot satisfy a skip of 6, which fails in the constructor and not at the first
    // read.
    EXPECT_EQ(error_of([&] { JsonlReplay<TickerData>(yaml("{skip_tick: 6}"), dir.path(), "ticker.jsonl"); }),
              "[JsonlReplay] `" + (dir / "ticker.jsonl").string() + "` has fewer than 6 lines to skip.");
    // skip_tick is required: leaving it out throws and does not fall back to 0.
    EXPECT_THROW(JsonlReplay<TickerData>(yaml("{other: 1}"), dir.path(), "ticker.jsonl"), YAML::Exception);
}

TEST(JsonlReplay, ACompleteLastRecordWithoutItsLineFeedIsRead) {
    TempDir dir;
    write_file(dir / "ticker.jsonl", line_of(make_tick(0)) + "\n" + line_of(make_tick(1)));
    JsonlReplay<TickerData> replay(yaml("{skip_tick: 0}"), dir.path(), "ticker.jsonl");
    EXPECT_EQ(replay(), make_tick(0));
    EXPECT_EQ(replay(), make_tick(1));
    EXPECT_TRUE(replay.eof());
}

struct BadLine {
    const char* what;
    std::string text;  // the file's content; two good records come first
    int line;          // the line the error names
    const char* reason;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's short name
// where it would otherwise dump the bytes of the struct.
void PrintTo(const BadLine& c, std::ostream* os) { *os << c.what; }

class JsonlReplayBadLine : public testing::TestWithParam<BadLine> {};

TEST_P(JsonlReplayBadLine, NamesTheFileAndLineAndChangesNothing) {
    TempDir dir;
    const auto good = line_of(make_tick(0)) + "\n\n" + line_of(make_tick(1)) + "\n";
    write_file(dir / "ticker.jsonl", good + GetParam().text);
    const auto before = snapshot(dir.path());

    JsonlReplay<TickerData> replay(yaml("{skip_tick: 0}"), dir.path(), "ticker.jsonl");
    EXPECT_EQ(replay(), make_tick(0));
    // The second good record must still be delivered although a malformed line follows it; the
    // error belongs to the read that asks for that line.
    EXPECT_EQ(replay(), make_tick(1));
    const auto message = error_of([&] { replay(); });
    EXPECT_THAT(message, StartsWith("[JsonlReplay] Malformed line " + std::to_string(GetParam().line) + " of `" +
                                    (dir / "ticker.jsonl").string() + "`: "));
    EXPECT_THAT(message, HasSubstr(GetParam().reason));
    EXPECT_EQ(snapshot(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, JsonlReplayBadLine,
    testing::Values(BadLine{"truncated last line", R"({"confirmed":true,"itick":2,"steady_ti)", 4, "parse error"},
                    BadLine{"not JSON", "ticker stopped here\n" + line_of(make_tick(3)) + "\n", 4, "parse error"},
                    BadLine{"a missing key", R"({"confirmed":true,"itick":2,"steady_time":1.0})" "\n", 4, "sys_time"},
                    BadLine{"a wrong type", R"({"confirmed":"yes","itick":2,"steady_time":1.0,"sys_time":"2024-05-02T08:15:30.2+00:00"})" "\n",
                            4, "type must be boolean"},
                    BadLine{"a comment", "\n  // comment\n", 5, "parse error"}),
    [](const testing::TestParamInfo<BadLine>& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so "a
        // missing key" becomes "a_missing_key". The results must also be unique within the suite.
        std::string name = info.param.what;
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(JsonlReplay, AMissingFileNamesItAndCreatesNothing) {
    TempDir dir;
    // The error must come from the constructor, and the open must not create the file as a side
    // effect, which the empty folder confirms.
    EXPECT_EQ(error_of([&] { JsonlReplay<SwitchesData>(yaml("{skip_tick: 0}"), dir.path(), "switches.jsonl"); }),
              "Unable to open `" + (dir / "switches.jsonl").string() + "`.");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace car::test
