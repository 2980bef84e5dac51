// Streams that raise on failure, JSON files, whole-file reads, fsync and the
// durable replacement of files.
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "misc.h"
#include "support/test_env.h"

namespace car {
namespace {

namespace fs = std::filesystem;
using ::testing::ThrowsMessage;
using ::testing::StrEq;

// Binary mode writes the bytes as they stand, and an existing file is truncated first. The stream
// is closed when the function returns, so a test can read the file straight after the call.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Compared with StrEq below, so the wording, the backquotes and the full stop are all part of what
// the tests fix.
std::string unable_to_open(const fs::path& path) { return "Unable to open `" + path.string() + "`."; }

// Targets that cannot be created, also for root: a folder that does not exist
// and a "folder" that is a regular file.
struct Unwritable {
    std::string name;
    fs::path path;
    // For the missing folder this is the folder itself rather than the file, so a writer that
    // creates parent folders on its own would be noticed.
    fs::path must_not_exist;
};

// Also creates `plain_file` in the folder as a side effect; the caller reads it again at the end
// of its test.
std::vector<Unwritable> unwritable_targets(const test::TempDir& dir) {
    write_text(dir / "plain_file", "x");
    return {{"missing folder", dir / "missing" / "out.json", dir / "missing"},
            {"parent is a regular file", dir / "plain_file" / "out.json", dir / "plain_file" / "out.json"}};
}

TEST(ExceptionStreams, OpeningAnUnwritableTargetRaisesAndLeavesNothing) {
    test::TempDir dir;
    for (const auto& target : unwritable_targets(dir)) {
        SCOPED_TRACE(target.name);
        // The returned stream is dropped at once; only the exception raised while opening matters.
        EXPECT_THAT([&] { make_exc_ofstream(target.path); },
                    ThrowsMessage<std::runtime_error>(StrEq(unable_to_open(target.path))));
        // json_to_file has to raise the same message as make_exc_ofstream, so callers see one text
        // for both.
        EXPECT_THAT([&] { json_to_file(nlohmann::json{{"a", 1}}, target.path, 4); },
                    ThrowsMessage<std::runtime_error>(StrEq(unable_to_open(target.path))));
        // With an error code, exists reports a path below a regular file as absent instead of
        // throwing.
        std::error_code ec;
        EXPECT_FALSE(fs::exists(target.must_not_exist, ec));
    }
    // The regular file used as a parent must keep its one byte: a failed open may not truncate it.
    EXPECT_EQ(test::read_file(dir / "plain_file"), "x");
}

TEST(ExceptionStreams, OpeningAMissingFileForReadingRaises) {
    test::TempDir dir;
    const auto path = dir / "absent.json";
    EXPECT_THAT([&] { make_exc_ifstream(path); }, ThrowsMessage<std::runtime_error>(StrEq(unable_to_open(path))));
    EXPECT_THAT([&] { json_from_file(path); }, ThrowsMessage<std::runtime_error>(StrEq(unable_to_open(path))));
}

TEST(ExceptionStreams, LaterFailuresRaiseTheStreamLibrarysFailure) {
    // /dev/full accepts the open and fails every write, also for root.
    auto out = make_exc_ofstream("/dev/full");
    // The write and the flush share one block because buffering decides which of the two meets the
    // full device first. 1 << 16 is 65536 characters.
    EXPECT_THROW(
        {
            out << std::string(1 << 16, 'x');
            out.flush();
        },
        std::ios_base::failure);
    // A file stream's destructor swallows write errors, so json_to_file has to meet the failure
    // while its stream is still alive for the exception to reach the caller.
    EXPECT_THROW(json_to_file(nlohmann::json{{"a", std::string(1 << 16, 'x')}}, "/dev/full"), std::ios_base::failure);

    test::TempDir dir;
    write_text(dir / "text", "abc");
    auto in = make_exc_ifstream(dir / "text");
    int number = 0;
    // "abc" is no integer, so the extraction sets failbit, which must raise as well as a failed
    // write does.
    EXPECT_THROW(in >> number, std::ios_base::failure);

    // End of file alone raises nothing.
    auto whole = make_exc_ifstream(dir / "text");
    std::string word;
    // Reading the word runs into the end of the file and sets eofbit, but not failbit, since
    // characters were read. The exception mask must therefore leave eofbit out.
    EXPECT_NO_THROW(whole >> word);
    EXPECT_EQ(word, "abc");
    EXPECT_TRUE(whole.eof());
}

TEST(ExceptionStreams, OutputReplacesAnExistingFile) {
    test::TempDir dir;
    write_text(dir / "f", "old content that is longer");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it.
    make_exc_ofstream(dir / "f") << "new";
    EXPECT_EQ(test::read_file(dir / "f"), "new");
}

TEST(JsonFiles, IndentationAndFinalLineFeed) {
    test::TempDir dir;
    // The keys are given as b, a but expected as a, b: nlohmann::json keeps object keys sorted, so
    // the output does not depend on insertion order.
    const nlohmann::json j{{"b", {1, 2}}, {"a", "žluťoučký"}};
    struct Case {
        // No value, 0 and -1 all give the compact form. Passing 0 straight to dump would insert
        // line breaks, so json_to_file has to treat it separately.
        std::optional<int> indent;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt, "{\"a\":\"žluťoučký\",\"b\":[1,2]}\n"},
             {0, "{\"a\":\"žluťoučký\",\"b\":[1,2]}\n"},
             {-1, "{\"a\":\"žluťoučký\",\"b\":[1,2]}\n"},
             {4, "{\n    \"a\": \"žluťoučký\",\n    \"b\": [\n        1,\n        2\n    ]\n}\n"}}) {
        // -100 marks the case without an indent in the trace, distinct from the real case -1.
        SCOPED_TRACE(c.indent.value_or(-100));
        json_to_file(j, dir / "out.json", c.indent);
        EXPECT_EQ(test::read_file(dir / "out.json"), c.text);
        EXPECT_EQ(json_from_file(dir / "out.json"), j);
    }
}

TEST(JsonFiles, UnwritableValueLeavesTheExistingFileIntact) {
    test::TempDir dir;
    const auto path = dir / "state.json";
    json_to_file(nlohmann::json{{"kept", true}}, path);
    // The byte 0xff cannot occur in UTF-8, so dump raises type_error while turning the value into
    // text.
    const nlohmann::json invalid_utf8{{"text", std::string("\xff\xfe broken")}};
    // The old content survives only if the value is serialised before the file is opened, because
    // opening for output truncates it.
    EXPECT_THROW(json_to_file(invalid_utf8, path, 2), nlohmann::json::type_error);
    EXPECT_EQ(test::read_file(path), "{\"kept\":true}\n");
}

TEST(JsonFiles, ReadingParsesOneValue) {
    test::TempDir dir;
    write_text(dir / "trailing.json", "{\"a\": 1}\n{\"b\": 2} and text");
    // Reading stops after the first complete value, so the second object and the text behind it
    // raise nothing. json::parse on the whole text would refuse them.
    EXPECT_EQ(json_from_file(dir / "trailing.json"), (nlohmann::json{{"a", 1}}));
    write_text(dir / "broken.json", "{\"a\": ");
    EXPECT_THROW(json_from_file(dir / "broken.json"), nlohmann::json::parse_error);
    write_text(dir / "empty.json", "");
    // An empty file is a parse error, not a null value.
    EXPECT_THROW(json_from_file(dir / "empty.json"), nlohmann::json::parse_error);
}

TEST(BinaryFiles, ReadsEveryByteUnchanged) {
    test::TempDir dir;
    // The explicit length 8 is needed because the literal contains zero bytes; without it the
    // string would end after "a".
    const std::string bytes("a\0b\r\n\xff\x00z", 8);
    write_text(dir / "bin", bytes);
    EXPECT_EQ(read_binary_file(dir / "bin"), bytes);
    write_text(dir / "empty", "");
    EXPECT_EQ(read_binary_file(dir / "empty"), "");
    // A missing file gives a filesystem_error here, not the `Unable to open` message of the stream
    // helpers.
    EXPECT_THROW(read_binary_file(dir / "absent"), fs::filesystem_error);
}

TEST(Fsync, SynchronisesARegularFileAndNamesThePathOnFailure) {
    test::TempDir dir;
    write_text(dir / "f", "data");
    EXPECT_NO_THROW(fsync(dir / "f"));
    // The first path is a folder, the second does not exist; both must be reported as a failure to
    // open, with the path in the message.
    for (const auto& path : {dir.path(), dir / "absent"}) {
        SCOPED_TRACE(path.string());
        EXPECT_THAT([&] { fsync(path); },
                    ThrowsMessage<std::runtime_error>(StrEq("Fsync open failed for `" + path.string() + "`.")));
    }
}

TEST(DurableReplacement, ReplacesTheContentAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const auto path = dir / "index.json";
    write_text(path, "old");
    replace_file(path, "new\n");
    EXPECT_EQ(test::read_file(path), "new\n");
    EXPECT_FALSE(fs::exists(temporary_name(path)));
    // The tilde is appended to the whole file name, extension included. The temporary file thus
    // lies in the target's folder, where a rename need not cross file systems.
    EXPECT_EQ(temporary_name(path), dir / "index.json~");
}

TEST(DurableReplacement, AnExactModeHoldsAlsoWhenTheTemporaryFileExistedBefore) {
    test::TempDir dir;
    const auto path = dir / "state.json";
    const auto tmp = dir / "state.tmp.json";
    write_text(tmp, "left over");
    // A mode passed when creating a file has no effect on one that already exists. Starting from
    // full access for everybody shows that the mode is set explicitly.
    fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    replace_file(path, "{}\n", tmp, owner_only);
    EXPECT_EQ(test::read_file(path), "{}\n");
    // The rename carries the temporary file's mode over to the target, so the target ends with
    // read and write for the owner only.
    EXPECT_EQ(fs::status(path).permissions(), owner_only);
    EXPECT_FALSE(fs::exists(tmp));
}

TEST(DurableReplacement, AFailureNamesTheFileAndTheReasonRemovesTheTemporaryFileAndKeepsTheOldContent) {
    // The steps and the message are functions of the folder because each case gets a fresh
    // TempDir, whose path is not known when the table is built.
    struct Case {
        std::string name;
        std::function<void(const fs::path& dir)> prepare;
        std::function<void(const fs::path& dir)> replace;
        std::function<std::string(const fs::path& dir)> message;
        // Relative to the case's folder; the loop joins the two before checking that nothing is
        // left.
        fs::path temporary;
    };
    const std::vector<Case> cases{
        {"temporary file in a missing folder", [](const fs::path&) {},
         [](const fs::path& d) { replace_file(d / "old.json", "new", d / "missing" / "old.json~"); },
         [](const fs::path& d) {
             return "Cannot write `" + (d / "missing" / "old.json~").string() + "`: No such file or directory";
         },
         "missing/old.json~"},
        {"temporary name is a folder", [](const fs::path& d) { fs::create_directory(d / "old.json~"); },
         [](const fs::path& d) { commit_file(d / "old.json~", d / "old.json"); },
         [](const fs::path& d) {
             // Here commit_file gets a folder as its temporary name, so it fails at synchronising,
             // before any rename. The empty folder must be gone afterwards, like a temporary file.
             return "filesystem error: cannot synchronise: Is a directory [" + (d / "old.json~").string() + "]";
         },
         "old.json~"},
        {"target is a folder", [](const fs::path& d) { fs::create_directory(d / "folder"); },
         [](const fs::path& d) { replace_file(d / "folder", "new"); },
         [](const fs::path& d) {
             // The temporary file is written in full and only the rename fails, because a file
             // cannot replace a folder. The message names both paths.
             return "filesystem error: cannot rename: Is a directory [" + (d / "folder~").string() + "] [" +
                    (d / "folder").string() + "]";
         },
         "folder~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        write_text(dir / "old.json", "old");
        c.prepare(dir.path());
        // filesystem_error derives from system_error, so this one matcher covers the plain write
        // failure and both file system failures.
        EXPECT_THAT([&] { c.replace(dir.path()); }, ThrowsMessage<std::system_error>(StrEq(c.message(dir.path()))));
        EXPECT_FALSE(fs::exists(dir / c.temporary));
        EXPECT_EQ(test::read_file(dir / "old.json"), "old");
    }
}

}  // namespace
}  // namespace car
