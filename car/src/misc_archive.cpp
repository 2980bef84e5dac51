// Store-only 7z archives of package directories.
//
// The archiver runs as a child process in a process group of its own, with
// standard input, output and error on the null device and no other
// descriptor of the program. The time-limited worker only watches it (waitid
// with WNOWAIT, which leaves the child unreaped); reaping is left to the
// caller's thread. While the child is
// unreaped its pid, which is also its group id, cannot be reused, so killing
// the group after a time-out reaches the archiver and whatever it started,
// never an unrelated process.

#include "archive_package.h"
#include "ensure.h"
#include "misc.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace car {

namespace fs = std::filesystem;

namespace {

constexpr const char* archiver_program = "7z";

// How long the caller waits for a killed archiver to be gone before it leaves
// the reaping (and the removal of the temporary file) to a thread of its own.
constexpr auto reap_grace = std::chrono::seconds(5);
constexpr auto reap_poll = std::chrono::milliseconds(5);

class SpawnSettings {
public:
    SpawnSettings() {
        if (posix_spawn_file_actions_init(&actions_) != 0) return;
        if (posix_spawnattr_init(&attr_) != 0) {
            posix_spawn_file_actions_destroy(&actions_);
            return;
        }
        ok_ = true;
        // Input from and output to the null device, and no other descriptor:
        // the program's sockets and files (listening ports, connections,
        // logs) must not stay open in an archiver that outlives a restart.
        ok_ = ok_ && posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0;
        ok_ = ok_ && posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0;
        ok_ = ok_ && posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO) == 0;
        ok_ = ok_ && posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0;
        // The program blocks its termination signals in every thread; the
        // archiver must not inherit that mask.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        ok_ = ok_ && posix_spawnattr_setsigmask(&attr_, &none) == 0;
        ok_ = ok_ && posix_spawnattr_setsigdefault(&attr_, &defaults) == 0;
        ok_ = ok_ && posix_spawnattr_setpgroup(&attr_, 0) == 0;
        ok_ = ok_ &&
              posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) ==
                  0;
        initialised_ = true;
    }
    ~SpawnSettings() {
        if (!initialised_) return;
        posix_spawnattr_destroy(&attr_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // The child's pid, or -1 when it could not be started.
    pid_t spawn(const std::vector<std::string>& args) {
        if (!ok_) return -1;
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], &actions_, &attr_, argv.data(), environ) != 0) return -1;
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool initialised_ = false;
    bool ok_ = false;
};

// Waits until the child has ended without reaping it. Its exit status, or -1
// when it was ended by a signal or cannot be waited for.
int watch_archiver(pid_t pid) {
    siginfo_t info{};
    int rc = 0;
    do {
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || info.si_code != CLD_EXITED) return -1;
    return info.si_status;
}

// Reaps the child; true once it is gone.
bool reap(pid_t pid, bool block) {
    int status = 0;
    while (true) {
        const pid_t rc = waitpid(pid, &status, block ? 0 : WNOHANG);
        if (rc == pid) return true;
        if (rc == 0) return false;
        if (errno == EINTR) continue;
        return true;  // ECHILD: nothing left to reap
    }
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Kills the archiver and everything it started, reaps it and removes what it
// left at the temporary path. A child that does not go within the grace period
// is left to a detached thread that reaps it and then removes the file.
void abandon_archiver(pid_t pid, const fs::path& tmp_path) {
    if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + reap_grace;
    while (!reap(pid, false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::thread([pid, tmp_path] {
                reap(pid, true);
                remove_quietly(tmp_path);
            }).detach();
            return;
        }
        std::this_thread::sleep_for(reap_poll);
    }
    remove_quietly(tmp_path);
}

std::runtime_error archive_failed(const fs::path& tmp_path) {
    return std::runtime_error(fmt::format("Could not create evidence archive at path `{}`.", tmp_path.string()));
}

}  // namespace

void dir_to_zip(const fs::path& dir_path, const fs::path& zip_path, std::chrono::nanoseconds archiver_timeout) {
    const fs::path tmp_path = zip_path.string() + "~";

    if (!fs::exists(dir_path))
        throw std::runtime_error(fmt::format("The directory to be zipped does not exist `{}`.", dir_path.string()));
    if (fs::exists(zip_path))
        throw std::runtime_error(fmt::format("Requested zip destination already existst `{}`.", zip_path.string()));
    if (fs::exists(tmp_path))
        throw std::runtime_error(
            fmt::format("Requested zip temporary destination already existst `{}`.", tmp_path.string()));

    // Absolute entry paths put every entry at the archive's top level whatever
    // the current directory; an absolute archive path cannot pass for a switch.
    const fs::path package = fs::canonical(dir_path);
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(package))
        names.push_back(entry.path().filename().string());
    // Without entries the archiver would pack its current directory instead.
    if (names.empty()) throw archive_failed(tmp_path);
    std::sort(names.begin(), names.end());

    std::vector<std::string> args{archiver_program, "a", "-mx=0", fs::absolute(tmp_path).string()};
    for (const std::string& name : names) args.push_back((package / name).string());

    SpawnSettings settings;
    const pid_t pid = settings.spawn(args);
    if (pid < 0) throw archive_failed(tmp_path);

    int status = -1;
    try {
        status = run_with_timeout("7z command timeout.", archiver_timeout, watch_archiver, pid);
    } catch (...) {
        abandon_archiver(pid, tmp_path);
        throw;
    }
    reap(pid, true);
    if (status != 0) {
        remove_quietly(tmp_path);
        throw archive_failed(tmp_path);
    }

    // Durable under its final name before the package goes.
    move_into_place(tmp_path, zip_path);
    try {
        synchronise_folder_of(zip_path);
    } catch (...) {
        // Not durable: the package folder stays, so the archive must not.
        remove_quietly(zip_path);
        throw;
    }
    ENSURE(fs::exists(zip_path));

    std::error_code ec;
    fs::remove_all(dir_path, ec);
    if (ec) {
        throw ArchiveFolderNotRemoved(fmt::format(
            "The archive `{}` is in place, but its package folder `{}` could not be removed: {}",
            zip_path.string(), dir_path.string(), ec.message()));
    }
}

std::string discard_archive(const fs::path& archive, const std::optional<fs::path>& sample_copy) {
    std::string failure;
    for (const auto& path : {std::optional<fs::path>(archive), sample_copy}) {
        if (!path) continue;
        std::error_code ec;
        fs::remove(*path, ec);
        if (ec && failure.empty()) failure = fmt::format("`{}`: {}", path->string(), ec.message());
    }
    return failure;
}

}  // namespace car
