// dir_to_zip against the real 7z archiver, and against small stand-in
// archivers put first on PATH for the failure cases.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_package.h"
#include "misc.h"
#include "support/bounded_wait.h"
#include "support/immutable_file.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using car::test::TempDir;
using namespace std::chrono_literals;

namespace {

// Top-level names that make_package creates. Blank, `*`, `;` and `$` mean something to a shell, so
// an archiver started through an unquoted command line would pack wrong names. `sub/inner` is not
// listed, hence the `+ 1` where tests count a whole archive; change this set together with
// make_package.
const std::set<std::string> package_entries{"*", "a b", "plain", "sub", "x;$y"};

// Replaces an existing file. The stream closes on return, so the text is written out before an
// archiver or a check reads the file; the parent folder must exist.
void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Creating `sub` also creates `dir` and its parents, which the writes below need.
void make_package(const fs::path& dir) {
    fs::create_directories(dir / "sub");
    write(dir / "a b", "blank");
    write(dir / "x;$y", "shell");
    write(dir / "*", "star");
    write(dir / "plain", "plain");
    write(dir / "sub" / "inner", "inner");
}

struct Entry {
    std::string method;
    bool folder = false;
};

// Entries of an archive by path, as the real archiver lists them.
std::map<std::string, Entry> list_archive(const fs::path& archive) {
    // `-slt` lists one `Key = value` pair per line, which the loop below reads. The single quotes
    // keep a path with blanks in one piece, but the path itself must hold no single quote.
    const std::string command = "7z l -slt '" + archive.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    // The output is read to its end first, so the archiver cannot block on a full pipe; pclose
    // then gives its exit status.
    EXPECT_EQ(pclose(pipe), 0) << output;

    std::map<std::string, Entry> entries;
    // The lines above the dashes describe the archive itself and have a `Path = ` of their own,
    // which would count as an entry. Without dashes the text to parse is empty, and so is the
    // result.
    const auto body = output.find("----------");
    std::istringstream lines(output.substr(body == std::string::npos ? output.size() : body));
    std::string line;
    std::string path;
    while (std::getline(lines, line)) {
        if (line.rfind("Path = ", 0) == 0) {
            path = line.substr(7);
            // Creates the entry at once, so that it counts even if no method or attributes follow.
            entries[path];
        } else if (line.rfind("Method = ", 0) == 0 && !path.empty()) {
            entries[path].method = line.substr(9);
        } else if (line.rfind("Attributes = ", 0) == 0 && !path.empty()) {
            // The key `Attributes` has no capital `D`, so the whole line can be searched for the
            // folder flag.
            entries[path].folder = line.find('D') != std::string::npos;
        }
    }
    return entries;
}

// Looks only at the direct entries of `dir`, for the `~` that dir_to_zip appends to the archive's
// name while it is being written.
std::vector<fs::path> leftovers(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find('~') != std::string::npos) found.push_back(entry.path());
    return found;
}

using car::test::error_of;

// The tests change the current directory and PATH, which belong to the whole process. TearDown
// puts both back before tmp_ is destroyed, so that no later test starts in a folder of this one.
class DirToZip : public ::testing::Test {
protected:
    void SetUp() override {
        cwd_ = fs::current_path();
        const char* path = std::getenv("PATH");
        // Copied, because the pointer from getenv may not outlive the next setenv.
        path_ = path ? path : "";
    }
    void TearDown() override {
        fs::current_path(cwd_);
        setenv("PATH", path_.c_str(), 1);
    }

    // Puts an archiver of the given shell text first on PATH.
    void fake_archiver(const std::string& script) {
        const fs::path bin = tmp_ / "bin";
        fs::create_directories(bin);
        // The script sees the arguments of dir_to_zip's call: `$1` is `a`, `$2` is `-mx=0` and
        // `$3` the temporary archive, so scripts write to `$3`.
        write(bin / "7z", "#!/bin/sh\n" + script);
        fs::permissions(bin / "7z", fs::perms::owner_all);
        // The earlier PATH stays behind the fake folder, because the scripts themselves call
        // programs such as `find`, `mkdir` and `sleep`.
        setenv("PATH", (bin.string() + ":" + path_).c_str(), 1);
    }

    TempDir tmp_;
    fs::path cwd_;
    std::string path_;
};

struct PathCase {
    const char* name;
    bool relative;
};

class DirToZipPaths : public DirToZip, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DirToZipPaths, PutsEveryEntryAtTheTopLevelStoredAndRemovesTheFolder) {
    const fs::path work = tmp_ / "work";
    make_package(work / "pkg");
    const fs::path zip = work / "pkg.7z";
    if (GetParam().relative) {
        fs::current_path(tmp_.path());
        car::dir_to_zip("work/pkg", "work/pkg.7z");
    } else {
        // A current directory away from the package shows that absolute paths do not depend on
        // where the caller stands.
        fs::current_path("/");
        car::dir_to_zip(work / "pkg", zip);
    }

    const auto entries = list_archive(zip);
    std::set<std::string> top;
    for (const auto& [path, entry] : entries) {
        // Had the folder itself been packed, the paths would read `pkg/plain` and this set would
        // lack `plain`.
        if (path.find('/') == std::string::npos) top.insert(path);
        if (!entry.folder) {
            // `Copy` is 7z's name for data stored without compression; folders hold no data and
            // are skipped.
            EXPECT_EQ(entry.method, "Copy") << path;
        }
    }
    EXPECT_EQ(top, package_entries);
    // Five top-level names and `sub/inner` make 6 entries.
    EXPECT_EQ(entries.size(), package_entries.size() + 1);
    EXPECT_TRUE(entries.count("sub/inner"));
    EXPECT_FALSE(fs::exists(work / "pkg"));
    EXPECT_THAT(leftovers(work), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(CallerDirectory, DirToZipPaths,
                         ::testing::Values(PathCase{"relative", true}, PathCase{"absolute", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirToZip, MissingFolderIsRefused) {
    const fs::path dir = tmp_ / "missing";
    EXPECT_EQ(error_of([&] { car::dir_to_zip(dir, tmp_ / "out.7z"); }),
              "The directory to be zipped does not exist `" + dir.string() + "`.");
    EXPECT_FALSE(fs::exists(tmp_ / "out.7z"));
}

TEST_F(DirToZip, ExistingArchiveIsRefusedAndLeftAlone) {
    make_package(tmp_ / "pkg");
    const fs::path zip = tmp_ / "out.7z";
    write(zip, "earlier");
    EXPECT_EQ(error_of([&] { car::dir_to_zip(tmp_ / "pkg", zip); }),
              "Requested zip destination already existst `" + zip.string() + "`.");
    EXPECT_EQ(car::test::read_file(zip), "earlier");
    EXPECT_TRUE(fs::exists(tmp_ / "pkg" / "a b"));
}

TEST_F(DirToZip, LeftoverTemporaryArchiveIsRefused) {
    make_package(tmp_ / "pkg");
    const fs::path zip = tmp_ / "out.7z";
    // The final name stays free, so the refusal can only come from the temporary name.
    write(tmp_ / "out.7z~", "leftover");
    EXPECT_EQ(error_of([&] { car::dir_to_zip(tmp_ / "pkg", zip); }),
              "Requested zip temporary destination already existst `" + zip.string() + "~`.");
    EXPECT_EQ(car::test::read_file(tmp_ / "out.7z~"), "leftover");
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_TRUE(fs::exists(tmp_ / "pkg" / "a b"));
}

TEST_F(DirToZip, FailingArchiverGetsPlainArgumentsAndLeavesNoTemporaryFile) {
    make_package(tmp_ / "pkg");
    const fs::path args = tmp_ / "args.txt";
    // Writes one argument per line, so `a b` split in two would show as two lines. It then leaves
    // a partial archive and fails, which dir_to_zip has to clean up.
    fake_archiver("printf '%s\\n' \"$@\" > '" + args.string() + "'\nprintf partial > \"$3\"\nexit 1\n");
    const fs::path zip = tmp_ / "out.7z";

    EXPECT_EQ(error_of([&] { car::dir_to_zip(tmp_ / "pkg", zip); }),
              "Could not create evidence archive at path `" + zip.string() + "~`.");

    const fs::path pkg = fs::canonical(tmp_ / "pkg");
    // ElementsAre also checks the order: the entries come sorted by name, with the package folder
    // resolved, and the file named `*` arrives as a literal path rather than expanded.
    EXPECT_THAT(car::test::read_lines(args),
                ::testing::ElementsAre("a", "-mx=0", zip.string() + "~", (pkg / "*").string(), (pkg / "a b").string(),
                                       (pkg / "plain").string(), (pkg / "sub").string(), (pkg / "x;$y").string()));
    EXPECT_TRUE(fs::exists(tmp_ / "pkg" / "x;$y"));
    EXPECT_THAT(leftovers(tmp_.path()), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(zip));
}

// Signal 0 only asks whether the process exists; an error other than ESRCH means it does. The
// third field of its stat file is the state, as in `42 (sleep) Z`, which holds only for a program
// name without blanks. If the process vanishes between the two steps the result is false, and the
// next poll finds it gone.
bool gone_or_zombie(pid_t pid) {
    if (kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field; ++i) {
    }
    return field == "Z";
}

TEST_F(DirToZip, ArchiverPastTheLimitIsKilledAndARetrySucceeds) {
    make_package(tmp_ / "pkg");
    const fs::path zip = tmp_ / "out.7z";
    const fs::path pid_file = tmp_ / "pid";
    const fs::path sleeper_file = tmp_ / "sleeper";
    // `$$` is the shell and `$!` its background child. `wait` keeps the shell running for the 30
    // seconds of the sleep, far past the limit of 3, so only the kill ends it in time.
    fake_archiver("echo $$ > '" + pid_file.string() + "'\nprintf partial > \"$3\"\nsleep 30 &\necho $! > '" +
                  sleeper_file.string() + "'\nwait\n");

    // A limit that leaves a loaded machine time to start the fake archiver's
    // shell and let it write both process ids before the kill.
    EXPECT_EQ(error_of([&] { car::dir_to_zip(tmp_ / "pkg", zip, 3s); }), "7z command timeout.");

    const pid_t archiver = std::stoi(car::test::read_file(pid_file));
    const pid_t sleeper = std::stoi(car::test::read_file(sleeper_file));
    // A killed but unreaped child would still answer signal 0, so this needs dir_to_zip to have
    // waited for it before throwing.
    EXPECT_EQ(kill(archiver, 0), -1) << "the archiver was not reaped";
    // The kill reaches the archiver's child at once, but a loaded machine may
    // take a moment to run it to its end.
    car::test::poll_until([&] { return gone_or_zombie(sleeper); }, "the end of the archiver's child");
    EXPECT_TRUE(fs::exists(tmp_ / "pkg" / "a b"));
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_FALSE(fs::exists(zip.string() + "~"));

    // With the real archiver back, the retry works only because the partial `out.7z~` is gone; a
    // leftover one is refused.
    setenv("PATH", path_.c_str(), 1);
    car::dir_to_zip(tmp_ / "pkg", zip);
    EXPECT_EQ(list_archive(zip).size(), package_entries.size() + 1);
    EXPECT_FALSE(fs::exists(tmp_ / "pkg"));
}

TEST_F(DirToZip, MissingArchiverIsReportedAsFailure) {
    make_package(tmp_ / "pkg");
    // No such folder exists, so `7z` is found nowhere; the message is the same as for an archiver
    // that fails.
    setenv("PATH", (tmp_ / "nothing").c_str(), 1);
    const fs::path zip = tmp_ / "out.7z";
    EXPECT_EQ(error_of([&] { car::dir_to_zip(tmp_ / "pkg", zip); }),
              "Could not create evidence archive at path `" + zip.string() + "~`.");
    EXPECT_TRUE(fs::exists(tmp_ / "pkg" / "plain"));
}

TEST_F(DirToZip, ArchiverGetsOnlyStandardInputAndOutputOfTheProgramsDescriptors) {
    make_package(tmp_ / "pkg");
    // Descriptors the program holds without close-on-exec: a file and a
    // listening socket (as a log file and the metrics port would be).
    const fs::path held_file = tmp_ / "held.log";
    const int file = ::open(held_file.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the system picks a free one and parallel runs do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    const fs::path fds = tmp_ / "fds.txt";
    // The shell's own descriptors, listed before it redirects anything (the
    // command substitution adds only the pipe it reads from).
    fake_archiver("fds=$(find /proc/$$/fd -mindepth 1 -printf '%f %l\\n')\nprintf '%s\\n' \"$fds\" > '" + fds.string() +
                  "'\nprintf archive > \"$3\"\n");
    const fs::path zip = tmp_ / "out.7z";
    car::dir_to_zip(tmp_ / "pkg", zip);
    ::close(file);
    ::close(listener);

    std::map<int, std::string> open_fds;
    for (const auto& line : car::test::read_lines(fds)) {
        const auto blank = line.find(' ');
        // A line such as `0 /dev/null` gives key 0 and target `/dev/null`.
        open_fds[std::stoi(line.substr(0, blank))] = line.substr(blank + 1);
    }
    // Indexing adds an empty target for a descriptor that is not listed, so a closed one fails
    // here too.
    EXPECT_EQ(open_fds[0], "/dev/null");
    EXPECT_EQ(open_fds[1], "/dev/null");
    EXPECT_EQ(open_fds[2], "/dev/null");
    for (const auto& [fd, target] : open_fds) {
        EXPECT_EQ(target.find("socket:"), std::string::npos) << fd << " " << target;
        EXPECT_EQ(target.find("held.log"), std::string::npos) << fd << " " << target;
    }
    EXPECT_EQ(car::test::read_file(zip), "archive");
}

TEST_F(DirToZip, PackageStaysUntilTheArchiveIsInPlaceUnderItsFinalName) {
    // The archiver writes the temporary archive, then something takes the
    // final name (a folder that is not empty): the rename fails.
    make_package(tmp_ / "pkg");
    const fs::path zip = tmp_ / "out.7z";
    // The folder appears only while the archiver runs, after the check for an existing destination
    // has passed.
    fake_archiver("printf archive > \"$3\"\nmkdir -p '" + zip.string() + "/taken'\n");
    EXPECT_THROW(car::dir_to_zip(tmp_ / "pkg", zip), std::filesystem::filesystem_error);
    for (const auto& name : package_entries) EXPECT_TRUE(fs::exists(tmp_ / "pkg" / name)) << name;
    EXPECT_EQ(car::test::read_file(tmp_ / "pkg" / "sub" / "inner"), "inner");
    EXPECT_TRUE(fs::is_directory(zip / "taken"));
}

TEST_F(DirToZip, AFolderThatCannotBeRemovedOnceTheArchiveIsInPlaceKeepsTheArchive) {
    make_package(tmp_ / "pkg");
    const fs::path zip = tmp_ / "out.7z";
    // An immutable file can be read and packed but not deleted, even by root, whom plain
    // permissions would not stop.
    const car::test::ImmutableFile stuck(tmp_ / "pkg" / "plain");
    ASSERT_TRUE(stuck.ok()) << "the test needs a file system with the immutable flag";
    EXPECT_THROW(car::dir_to_zip(tmp_ / "pkg", zip), car::ArchiveFolderNotRemoved);
    ASSERT_TRUE(fs::exists(zip));
    std::set<std::string> names;
    for (const auto& [path, entry] : list_archive(zip)) names.insert(path);
    // std::includes needs both ranges sorted, which sets are; the extra `sub/inner` is allowed.
    EXPECT_TRUE(std::includes(names.begin(), names.end(), package_entries.begin(), package_entries.end()));
    EXPECT_FALSE(fs::exists(zip.string() + "~"));
    EXPECT_TRUE(fs::exists(tmp_ / "pkg" / "plain"));
}

TEST_F(DirToZip, EmptyFolderIsRefusedInsteadOfPackingTheCurrentDirectory) {
    fs::create_directories(tmp_ / "empty");
    write(tmp_ / "bystander", "not part of any package");
    // `7z a` without file names packs the current directory, so the call is made where `bystander`
    // would end up in the archive.
    fs::current_path(tmp_.path());
    const fs::path zip = tmp_ / "out.7z";
    EXPECT_EQ(error_of([&] { car::dir_to_zip(tmp_ / "empty", zip); }),
              "Could not create evidence archive at path `" + zip.string() + "~`.");
    EXPECT_TRUE(fs::is_directory(tmp_ / "empty"));
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_THAT(leftovers(tmp_.path()), ::testing::IsEmpty());
}

}  // namespace
