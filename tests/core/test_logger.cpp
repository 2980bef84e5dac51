/*
 * Sets up the process-wide logger in a temporary folder, writes through it and reads back the JSON
 * lines from debug.jsonl, error.jsonl and a redirected standard output. The fixture flushes before
 * each read and puts the logger back to console only after each test, since the setup is shared by
 * the whole process. What happens on std::terminate cannot be tested in the same process, so those
 * cases start a child program and examine its exit status, its output and the files it leaves.
 */
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "logger.h"
#include "misc.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace {

using car::test::read_lines;
using car::test::TempDir;
using testing::AllOf;
using testing::ElementsAre;
using testing::EndsWith;
using testing::Eq;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// The size limit is far above what the tests write, even the 300 lines of the threaded one, so a
// test finds its lines in one file and no rotation interferes.
const YAML::Node kSection = YAML::Load("{file_size: 1048576, number_of_files: 3}");

// Redirects standard output into a file while it lives; stop() returns its lines.
class ConsoleCapture {
public:
    // Flushes first, so that text already buffered still goes to the old output and not into the
    // file. The duplicate in saved_ is the way back.
    explicit ConsoleCapture(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        // Truncates an older file of that name. Once the descriptor has been copied over standard
        // output it is no longer needed, and closing it leaves the redirection in place.
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    // Restores the output even when a failed assertion leaves the test before stop() is called.
    ~ConsoleCapture() { stop(); }
    // A copy would hold the same saved descriptor, and both objects would restore and close it.
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // May be called more than once: only the first call restores the output, later ones just read
    // the file again.
    std::vector<std::string> stop() {
        if (saved_ >= 0) {
            // Must come before the output is switched back, otherwise text still in the buffer
            // would land on the real console and be missing from the file.
            std::fflush(stdout);
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        return read_lines(file_);
    }

private:
    std::filesystem::path file_;
    // -1 means that there is nothing to restore.
    int saved_ = -1;
};

// Throws on text that is not valid JSON, so using it also checks that a log line is whole.
nlohmann::json parse(const std::string& line) { return nlohmann::json::parse(line); }

std::vector<std::string> messages(const std::vector<std::string>& lines) {
    std::vector<std::string> result;
    // at() throws if the key is missing, so a line without a message fails the test.
    for (const auto& line : lines) result.push_back(parse(line).at("message").get<std::string>());
    return result;
}

// The message exactly as serialised in the line, escapes included.
std::string raw_message(const std::string& line) {
    // Works on the text, since parsing would undo the very escapes the test wants to see.
    const std::string key = R"("message":")";
    const auto begin = line.find(key);
    // The returned text cannot match an expected message and shows the line in the failure output.
    if (begin == std::string::npos) return "<no message in " + line + ">";
    std::string text;
    // Ends at the first quote that is not escaped. A backslash takes the character after it along,
    // so in say \"hi\" the inner quotes do not end the message.
    for (auto i = begin + key.size(); i < line.size() && line[i] != '"'; ++i) {
        text += line[i];
        if (line[i] == '\\' && i + 1 < line.size()) text += line[++i];
    }
    return text;
}

// Whether text has the form 2024-03-05T14:07:09.123456789+00:00.
bool is_utc_with_nanoseconds(const std::string& text) {
    // A d stands for one digit; the other characters must match literally.
    const std::string form = "dddd-dd-ddTdd:dd:dd.ddddddddd+00:00";
    if (text.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        // The cast is needed because std::isdigit is undefined for negative values, which a plain
        // char can hold for bytes above 0x7F.
        if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != form[i]) return false;
    }
    return true;
}

class LoggerTest : public testing::Test {
protected:
    void TearDown() override {
        // Back to the console alone, so that no sink keeps a file of this test open.
        car::setup_logger(YAML::Node(), std::nullopt);
    }

    // Only a path; the folder is not created here, and one test relies on it staying absent.
    std::filesystem::path log_dir() const { return dir_ / "logs"; }
    void configure() { car::setup_logger(kSection, log_dir()); }
    // The files may lag behind the calls until the sinks are flushed, so the readers below call
    // this first.
    static void flush() { spdlog::default_logger()->flush(); }
    std::vector<std::string> debug_lines() const {
        flush();
        return read_lines(log_dir() / "debug.jsonl");
    }
    std::vector<std::string> error_lines() const {
        flush();
        return read_lines(log_dir() / "error.jsonl");
    }

    // Destroyed after TearDown has run, so the sinks have let go of their files by then.
    TempDir dir_;
};

TEST_F(LoggerTest, WritesKeysInOrderAndRequestIdOnlyWhenGiven) {
    configure();
    const car::Logger logger("Tester");
    // Given in upper case on purpose: the log must show the id in lower case.
    const auto id = boost::uuids::string_generator()("0F8E7A6B-5C4D-4E3F-A2B1-C0D9E8F7A6B5");
    logger.info("Plate {} read {} times", "AB123", 3);
    logger.warning(id, "Record {} sent", std::int64_t{7});
    logger.error(id, std::string("Format given as a string {}"), true);

    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 3u);
    // Takes the time from the line itself, as it cannot be known in advance, and compares
    // everything else as exact text. That fixes the order of the keys too, which a comparison of
    // parsed JSON would not notice.
    const auto line = [&](std::size_t i, const std::string& rest) {
        return R"({"asctime":")" + parse(lines[i]).at("asctime").get<std::string>() + R"(",)" + rest;
    };
    EXPECT_EQ(lines[0], line(0, R"("level":"info","message":"Plate AB123 read 3 times","module":"Tester"})"));
    EXPECT_EQ(lines[1], line(1, R"("level":"warning","message":"Record 7 sent","module":"Tester",)"
                                R"("request_id":"0f8e7a6b-5c4d-4e3f-a2b1-c0d9e8f7a6b5"})"));
    EXPECT_EQ(lines[2], line(2, R"("level":"error","message":"Format given as a string true","module":"Tester",)"
                                R"("request_id":"0f8e7a6b-5c4d-4e3f-a2b1-c0d9e8f7a6b5"})"));
}

TEST_F(LoggerTest, AsctimeIsUtcWithNanosecondsTakenAtTheCall) {
    configure();
    const car::Logger logger("Tester");
    const auto before = car::to_iso(std::chrono::system_clock::now());
    logger.info("Tick");
    // Taken before debug_lines() flushes, so a time stamped only when the line reaches the file
    // would be later than this and fail the upper bound.
    const auto after = car::to_iso(std::chrono::system_clock::now());

    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto asctime = parse(lines[0]).at("asctime").get<std::string>();
    EXPECT_TRUE(is_utc_with_nanoseconds(asctime)) << asctime;
    // Same fixed-width form, so the text order is the time order.
    EXPECT_LE(before, asctime);
    EXPECT_GE(after, asctime);
}

TEST_F(LoggerTest, ReplacesLineFeedsAndEscapesOtherControlCharacters) {
    struct Case {
        std::string text;
        std::string serialised;
    };
    const std::vector<Case> cases = {
        {"first\nsecond\nthird", "first second third"},
        {"carriage\rreturn", R"(carriage\rreturn)"},
        {"tab\there", R"(tab\there)"},
        {"bell\x07", R"(bell\u0007)"},
        {"say \"hi\" \\ bye", R"(say \"hi\" \\ bye)"},
        {"Straße Ørsted", "Straße Ørsted"},
    };
    configure();
    const car::Logger logger("Tester");
    // The text goes in as an argument, so nothing in it is read as part of the format.
    for (const auto& c : cases) logger.info("{}", c.text);

    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(raw_message(lines[i]), cases[i].serialised) << lines[i];
    }
}

TEST_F(LoggerTest, EachLevelReachesItsSinks) {
    configure();
    const car::Logger logger("Tester");
    ConsoleCapture console(dir_ / "console.txt");
    logger.debug("d");
    logger.info("i");
    logger.warning("w");
    logger.error("e");
    logger.critical("c");
    // Has to happen while the output is still redirected, or lines held back by the console sink
    // would miss the file.
    flush();
    const auto console_lines = console.stop();

    // The console starts at info, the debug file takes every level and the error file takes error
    // and critical only.
    EXPECT_THAT(messages(console_lines), ElementsAre("i", "w", "e", "c"));
    EXPECT_THAT(messages(debug_lines()), ElementsAre("d", "i", "w", "e", "c"));
    EXPECT_THAT(messages(error_lines()), ElementsAre("e", "c"));
    std::vector<std::string> levels;
    for (const auto& line : debug_lines()) levels.push_back(parse(line).at("level"));
    EXPECT_THAT(levels, ElementsAre("debug", "info", "warning", "error", "critical"));
}

TEST_F(LoggerTest, WithoutLogDirectoryOnlyTheConsoleWritesFromInfoOn) {
    car::setup_logger(kSection, std::nullopt);
    const car::Logger logger("Tester");
    ConsoleCapture console(dir_ / "console.txt");
    logger.debug("d");
    logger.info("i");
    logger.error("e");
    flush();
    EXPECT_THAT(messages(console.stop()), ElementsAre("i", "e"));
    EXPECT_FALSE(std::filesystem::exists(log_dir()));
}

TEST_F(LoggerTest, ContinuesExistingFilesWithoutRotating) {
    std::filesystem::create_directories(log_dir());
    // The temporary streams close at the end of their statements, so the old lines are on disk
    // before the logger opens the files.
    std::ofstream(log_dir() / "debug.jsonl") << R"({"message":"old debug"})" << '\n';
    std::ofstream(log_dir() / "error.jsonl") << R"({"message":"old error"})" << '\n';
    configure();
    // An error goes to both files, so one call is enough to show that each was continued.
    car::Logger("Tester").error("new");

    EXPECT_THAT(messages(debug_lines()), ElementsAre("old debug", "new"));
    EXPECT_THAT(messages(error_lines()), ElementsAre("old error", "new"));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir())) {
        files.push_back(entry.path().filename().string());
    }
    // A rotation at start would have left a further file beside these two.
    EXPECT_THAT(files, testing::UnorderedElementsAre("debug.jsonl", "error.jsonl"));
}

TEST_F(LoggerTest, AfterATornLastLineTheNextLineStartsOnItsOwn) {
    struct Case {
        const char* name;
        std::string before;              // the file's content at start
        std::vector<std::string> lines;  // its lines afterwards, the new one last
    };
    const std::string torn = R"({"message":"torn)";
    const std::string whole = R"({"message":"old"})";
    // The torn text lacks both its closing brace and its line break. The new record must not be
    // glued to it, yet a file that ends properly, or is empty, must not gain a blank line either.
    const std::vector<Case> cases = {
        {"torn line", whole + "\n" + torn, {whole, torn, "new"}},
        {"only a torn line", torn, {torn, "new"}},
        {"whole lines", whole + "\n", {whole, "new"}},
        {"empty file", "", {"new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(log_dir());
        std::filesystem::create_directories(log_dir());
        for (const char* name : {"debug.jsonl", "error.jsonl"}) std::ofstream(log_dir() / name) << c.before;
        configure();
        car::Logger("Tester").error("new");

        for (const auto& lines : {debug_lines(), error_lines()}) {
            ASSERT_EQ(lines.size(), c.lines.size());
            // Compared as text, not parsed, because the torn line is not valid JSON and has to
            // stay as it was.
            for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i]);
            // The new line is whole JSON of its own.
            EXPECT_EQ(parse(lines.back()).at("message"), "new");
        }
        // Releases the files before the next round deletes the folder.
        car::setup_logger(YAML::Node(), std::nullopt);
    }
}

// Set up again while the logger in use is in the middle of a line: the
// half-written line is this process's own and is completed in place, not cut.
TEST_F(LoggerTest, ALineInFlightWhenSetUpAgainIsNotTakenForATornOne) {
    configure();
    car::Logger("Tester").info("before");
    const std::string first_half = R"({"message":"in )";
    std::ofstream(log_dir() / "debug.jsonl", std::ios::app) << first_half;
    configure();
    std::ofstream(log_dir() / "debug.jsonl", std::ios::app) << "flight\"}\n";
    car::Logger("Tester").info("after");

    EXPECT_THAT(messages(debug_lines()), ElementsAre("before", "in flight", "after"));
}

TEST_F(LoggerTest, FileKeysAreReadOnlyWithLogDirectory) {
    // Each section spoils one of the two keys, by leaving it out or by giving it a value of the
    // wrong kind.
    const std::vector<std::string> sections = {
        "{number_of_files: 3}",
        "{file_size: 1048576}",
        "{file_size: large, number_of_files: 3}",
        "{file_size: 1048576, number_of_files: [3]}",
    };
    for (const auto& text : sections) {
        SCOPED_TRACE(text);
        const YAML::Node section = YAML::Load(text);
        // Without a folder no file sink is made, so the spoilt keys must go unnoticed.
        EXPECT_NO_THROW(car::setup_logger(section, std::nullopt));

        configure();
        EXPECT_THROW(car::setup_logger(section, dir_ / "other"), YAML::Exception);
        // The failed call left the configured logger in place.
        car::Logger("Tester").info("still configured");
        EXPECT_THAT(messages(debug_lines()), ElementsAre("still configured"));
        // The next round expects a single line. The configure() call at its start opens a new file
        // in place of the removed one.
        std::filesystem::remove(log_dir() / "debug.jsonl");
    }
}

TEST_F(LoggerTest, UnfitFormatsAndInvalidUtf8StillWriteALine) {
    using Call = std::function<void(const car::Logger&)>;
    struct Case {
        Call call;
        std::string message;
    };
    // When the arguments do not fit, the format string itself becomes the message, with line feeds
    // still replaced. Braces inside an argument are plain text and are not expanded again. A byte
    // that is not valid UTF-8 turns into U+FFFD, the bytes EF BF BD.
    const std::vector<Case> cases = {
        {[](const car::Logger& l) { l.info("{} and {}", 1); }, "{} and {}"},
        {[](const car::Logger& l) { l.warning("{:d}", "text"); }, "{:d}"},
        {[](const car::Logger& l) { l.error("unbalanced { brace"); }, "unbalanced { brace"},
        {[](const car::Logger& l) { l.critical(std::string("line\nwith {} and {}"), 1); }, "line with {} and {}"},
        {[](const car::Logger& l) { l.info("{}", "outside {} text"); }, "outside {} text"},
        {[](const car::Logger& l) { l.info("Value {}", "bad \xff byte"); }, "Value bad \xEF\xBF\xBD byte"},
    };
    configure();
    const car::Logger logger("Tester");
    for (const auto& c : cases) EXPECT_NO_THROW(c.call(logger));
    // The module name takes the same route into the JSON, so an invalid byte there must not lose
    // the line either.
    const car::Logger bad_module("Mod\xfe");
    EXPECT_NO_THROW(bad_module.info("From a bad module name"));

    const auto lines = debug_lines();
    ASSERT_EQ(lines.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(parse(lines[i]).at("message"), cases[i].message) << lines[i];
    }
    EXPECT_EQ(parse(lines.back()).at("module"), "Mod\xEF\xBF\xBD");
}

TEST_F(LoggerTest, DisabledLoggerWritesNothingAndCopiesKeepTheirState) {
    configure();
    car::Logger logger("Quiet");
    // Copied while the logger is still enabled, so it has to go on writing after the original is
    // disabled.
    const car::Logger copied_before = logger;
    logger.disable();
    const car::Logger copied_after = logger;
    car::Logger assigned("Other");
    assigned = logger;

    ConsoleCapture console(dir_ / "console.txt");
    // The braced list needs elements of one type, and std::as_const makes all three pointers to
    // const. The loop also passes a format that lacks an argument, which must not throw from a
    // disabled logger either.
    for (const car::Logger* l : {&std::as_const(logger), &copied_after, &std::as_const(assigned)}) {
        EXPECT_NO_THROW(l->debug("d"));
        EXPECT_NO_THROW(l->info("i {}", 1));
        EXPECT_NO_THROW(l->warning("w"));
        EXPECT_NO_THROW(l->error("e {} {}", "only one"));
        EXPECT_NO_THROW(l->critical("c"));
    }
    copied_before.info("copy made before");
    // Disabling belongs to the object, not to the name: a new logger called Quiet writes normally.
    car::Logger("Quiet").info("same name");
    flush();
    const auto console_lines = console.stop();

    EXPECT_THAT(messages(console_lines), ElementsAre("copy made before", "same name"));
    const auto lines = debug_lines();
    EXPECT_THAT(messages(lines), ElementsAre("copy made before", "same name"));
    for (const auto& line : lines) EXPECT_EQ(parse(line).at("module"), "Quiet");
    EXPECT_THAT(error_lines(), IsEmpty());
}

// Logging set up again while another thread logs (in the car: a termination
// request logged on the signal thread during start-up): every line is
// written, through the library logger before or after the change, and the one
// replaced is not freed under a line still being written.
TEST_F(LoggerTest, SetUpAgainWhileAnotherThreadLogsLosesNoLine) {
    configure();
    // Keeps the writer's lines out of the test's own output.
    ConsoleCapture console(dir_ / "console.txt");
    constexpr int n_lines = 300;
    std::thread writer([] {
        const car::Logger logger("Writer");
        for (int i = 0; i < n_lines; ++i) logger.info("line {}", i);
    });
    // The 40 setups run while the writer is busy, each replacing the logger that the writer may be
    // using at that moment.
    for (int i = 0; i < 40; ++i) configure();
    writer.join();
    console.stop();

    std::vector<std::string> expected;
    for (int i = 0; i < n_lines; ++i) expected.push_back("line " + std::to_string(i));
    // There is only one writing thread, so its lines must be complete and also in their original
    // order.
    EXPECT_EQ(messages(debug_lines()), expected);
}

TEST(LoggerHook, SecondHookIsRefusedUntilTheHolderIsDestroyed) {
    const auto previous = std::get_terminate();
    {
        car::Logger holder("Holder");
        holder.hook_terminate_handler();
        const auto installed = std::get_terminate();
        EXPECT_NE(installed, previous);

        car::Logger other("Other");
        // The holder is refused as well: hooking twice from the same logger is no exception.
        for (car::Logger* l : {&other, &holder}) {
            try {
                l->hook_terminate_handler();
                ADD_FAILURE() << "second hook accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "[Logger] Terminate handler already set.");
            }
            // A refused call must leave the installed handler untouched.
            EXPECT_EQ(std::get_terminate(), installed);
        }
    }
    // Destroying the holder puts back the handler found before the hook, and this also frees the
    // place for the next logger.
    EXPECT_EQ(std::get_terminate(), previous);

    car::Logger next("Next");
    EXPECT_NO_THROW(next.hook_terminate_handler());
}

// A child process that sets up the logger in a folder of its own, hooks the
// terminate handler and ends in the way its mode names.
struct TerminationCase {
    // Becomes the last part of the test's name, so it must be unique within the suite.
    std::string name;
    std::string mode;
    // Without a value, the run must leave no critical line at all.
    std::optional<testing::Matcher<const std::string&>> message;  // the critical line's message, if one
    std::string module = "Child";
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const TerminationCase& c, std::ostream* os) { *os << c.name; }

class LoggerTermination : public testing::TestWithParam<TerminationCase> {};

TEST_P(LoggerTermination, WritesOneFlushedCriticalLineThenRunsThePreviousHandler) {
    const auto& param = GetParam();
    const TempDir dir;
    // The run needs a process of its own, because the terminate handler never returns to the
    // caller.
    const auto result = car::test::run_child({CAR_LOGGER_CHILD, param.mode, dir.path().string()});

    // With the library's default handler in place the process aborts, so it ends by signal and has
    // no exit status. The other modes end in the child's own handler with status 3.
    if (param.mode == "default_handler") {
        ASSERT_TRUE(WIFSIGNALED(result.status)) << result.err;
        EXPECT_EQ(WTERMSIG(result.status), SIGABRT);
        EXPECT_THAT(result.err, HasSubstr("terminate called after throwing an instance of 'std::runtime_error'"));
    } else {
        ASSERT_TRUE(WIFEXITED(result.status)) << result.err;
        EXPECT_EQ(WEXITSTATUS(result.status), 3) << result.err;
        EXPECT_THAT(result.err, HasSubstr("previous handler"));
    }
    if (param.mode == "second_hook") {
        EXPECT_THAT(result.err, HasSubstr("refused: [Logger] Terminate handler already set."));
    }

    const auto console = car::test::json_lines(result.out);
    const auto debug = read_lines(dir.path() / "debug.jsonl");
    const auto error = read_lines(dir.path() / "error.jsonl");
    if (!param.message) {
        EXPECT_THAT(console, IsEmpty()) << result.out;
        EXPECT_THAT(error, IsEmpty());
        // The debug line written before the end may or may not have reached the file, as nothing
        // has to flush it in these modes. So only the absence of a critical line is checked.
        for (const auto& line : debug) EXPECT_THAT(line, testing::Not(HasSubstr("critical")));
        return;
    }
    // The debug line stays below the console's level, which leaves the critical line alone there.
    ASSERT_EQ(console.size(), 1u) << result.out;
    const auto record = parse(console[0]);
    EXPECT_EQ(record.at("level"), "critical");
    EXPECT_EQ(record.at("module"), param.module);
    EXPECT_THAT(record.at("message").get<std::string>(), *param.message);
    // The same text, time included, must be in each sink: one record is written to all of them.
    EXPECT_THAT(error, ElementsAre(console[0]));
    // The debug line before it was flushed with it.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(parse(debug[0]).at("message"), "Before the end");
    EXPECT_EQ(debug[1], console[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LoggerTermination,
    testing::Values(
        TerminationCase{"UncaughtRuntimeError", "runtime_error", Eq("Unexpected event: Disk on fire")},
        TerminationCase{"DefaultPreviousHandler", "default_handler", Eq("Unexpected event: Disk on fire")},
        TerminationCase{"TerminateWhileHandling", "while_handled", Eq("Unexpected event: Disk on fire")},
        TerminationCase{"NonException", "unknown", Eq("Unexpected event: <unknown>.")},
        TerminationCase{"CameraException", "genicam", Eq("Unexpected event: Camera gone")},
        TerminationCase{"FailedCheckOnThread", "thread_ensure",
                        AllOf(StartsWith("Unexpected event: Condition failed at "), HasSubstr("logger_child.cpp:"),
                              EndsWith(": `std::strlen(\"abc\") == 2` (Thread check)"))},
        TerminationCase{"SecondHookRefused", "second_hook", Eq("Unexpected event: Disk on fire")},
        TerminationCase{"HookedAgainAfterRelease", "rehook", Eq("Unexpected event: Disk on fire")},
        TerminationCase{"NoException", "no_exception", std::nullopt},
        TerminationCase{"HolderDestroyed", "released", std::nullopt}),
    [](const testing::TestParamInfo<TerminationCase>& info) { return info.param.name; });

}  // namespace
