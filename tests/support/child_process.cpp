/*
 * Runs a child program with its three standard streams on pipes and hands back what it wrote and
 * how it ended. The constructor spawns the child and then starts a reader thread, which alone
 * reads out_ and err_ and moves their data into buffers under mutex_, signalling changed_ as it
 * goes. read_line and finish wait on changed_ and take from those buffers. finish closes the
 * input, waits for both outputs to end, stops the reader and reaps the child; past its limit it
 * first has gdb print the stacks, using ChildProcess itself to run gdb, then kills the child.
 */
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace car::test {

namespace {

// Leaves -1 behind, so closing twice does nothing and poll skips the entry, since it ignores
// negative descriptors.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Close-on-exec keeps these ends out of other programs the test starts; a stray copy of a write
// end would keep its reader from ever seeing the end.
void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

// Appends what is available on fd; closes it at its end. Returns false at the end.
bool drain_into(int& fd, std::string& buffer) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    close_fd(fd);
    return false;
}

// How long gdb may take to attach to one process and print its stacks (a
// sanitizer build's car has dozens of threads and hundreds of libraries).
constexpr auto STACK_DUMP_LIMIT = std::chrono::seconds(120);

// The process and every process under it, parents first (the process alone
// where /proc cannot be read).
std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;  // parent -> child
    std::error_code error;
    for (std::filesystem::directory_iterator entries("/proc", error), end; !error && entries != end;
         entries.increment(error)) {
        const auto& entry = *entries;
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const auto end_of_comm = line.rfind(')');
        if (end_of_comm == std::string::npos) continue;
        // For "12 (a) b) S 7" the last parenthesis is the one after b, so rest starts at " S 7"
        // and parent becomes 7.
        std::istringstream rest(line.substr(end_of_comm + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, so grandchildren are reached too; an index survives the
    // reallocation that would invalidate iterators.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: no program");
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // A signal ignored in the parent would stay ignored across exec, so these are reset to their
    // default action.
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGABRT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends had to be closed first: while the parent holds a write end, reading that
    // pipe never reports its end.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // posix_spawn returns the error number instead of setting errno. The destructor does not run
    // for a throwing constructor, so the pipes are closed by hand.
    if (rc != 0) {
        pid_ = -1;
        close_fd(in_);
        close_fd(out_);
        close_fd(err_);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    program_ = argv[0];
    make_pipe(stop_);
    reader_ = std::thread([this] { read_outputs_(); });
}

void ChildProcess::read_outputs_() {
    std::string out_chunk, err_chunk;
    while (out_ >= 0 || err_ >= 0) {
        pollfd p[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) <= 0) continue;
        if (p[2].revents != 0) break;
        // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and
        // the read of 0 bytes is what sets the descriptor to -1.
        if (p[0].revents != 0) drain_into(out_, out_chunk);
        if (p[1].revents != 0) drain_into(err_, err_chunk);
        const std::lock_guard lock(mutex_);
        out_buffer_ += out_chunk;
        err_buffer_ += err_chunk;
        out_chunk.clear();
        err_chunk.clear();
        out_open_ = out_ >= 0;
        err_open_ = err_ >= 0;
        changed_.notify_all();
    }
    // Also reached when stopped early; clearing the flags wakes waiters that would otherwise sit
    // out their timeout.
    const std::lock_guard lock(mutex_);
    out_open_ = false;
    err_open_ = false;
    changed_.notify_all();
}

void ChildProcess::stop_reader_() {
    // After finish the thread is already joined, so the destructor's call returns here. The
    // descriptors below are closed only after the join, as the thread still polls them.
    if (!reader_.joinable()) return;
    const char byte = 0;
    while (::write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
    close_fd(out_);
    close_fd(err_);
    close_fd(stop_[0]);
    close_fd(stop_[1]);
}

ChildProcess::~ChildProcess() {
    close_fd(in_);
    stop_reader_();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return out_buffer_.find('\n') != std::string::npos || !out_open_; });
    const auto eol = out_buffer_.find('\n');
    // A last piece without a line feed stays in the buffer, for finish to return.
    if (eol == std::string::npos) return std::nullopt;
    std::string line = out_buffer_.substr(0, eol);
    out_buffer_.erase(0, eol + 1);
    return line;
}

void ChildProcess::close_stdin() { close_fd(in_); }

ChildResult ChildProcess::finish(std::chrono::milliseconds timeout) { return finish_(timeout, true); }

ChildResult ChildProcess::finish_(std::chrono::milliseconds timeout, bool dump_stacks_at_limit) {
    close_stdin();
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !out_open_ && !err_open_; })) {
            if (dump_stacks_at_limit) {
                // The dump can take minutes; without the unlock the reader could not store output
                // and the child could block on a full pipe.
                lock.unlock();
                dump_thread_stacks_(pid_, program_, timeout);
                lock.lock();
            }
            ::kill(pid_, SIGKILL);
            // What the child wrote before it ended; a program it started may
            // still hold the pipes open, so this waits only briefly.
            changed_.wait_for(lock, std::chrono::seconds(2), [&] { return !out_open_ && !err_open_; });
        }
    }
    stop_reader_();
    ChildResult result;
    while (::waitpid(pid_, &result.status, 0) < 0 && errno == EINTR) {
    }
    // Keeps the destructor from killing or waiting for a process number that the system may have
    // given away since.
    pid_ = -1;
    const std::lock_guard lock(mutex_);
    result.out = std::move(out_buffer_);
    result.err = std::move(err_buffer_);
    return result;
}

void ChildProcess::dump_thread_stacks_(pid_t pid, const std::string& program, std::chrono::milliseconds limit) {
    std::cerr << "[ChildProcess] " << program << " (process " << pid << ") still runs after its limit of "
              << std::chrono::duration_cast<std::chrono::seconds>(limit).count()
              << " s; the thread stacks of it and of the processes under it follow, then it is killed.\n";
    for (const pid_t process : process_tree(pid)) {
        std::string command;
        std::ifstream cmdline("/proc/" + std::to_string(process) + "/cmdline");
        for (std::string part; std::getline(cmdline, part, '\0');) command += (command.empty() ? "" : " ") + part;
        std::cerr << "[ChildProcess] process " << process << ": " << command.substr(0, 400) << "\n";
        try {
            // No symbol downloads: the tests stay on loopback.
            ChildProcess gdb({"/usr/bin/gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-ex",
                              "set pagination off", "-ex", "thread apply all bt", "-p", std::to_string(process)});
            // The false matters: a gdb that hangs is killed without starting another gdb on it,
            // which could go on without end.
            const auto stacks = gdb.finish_(STACK_DUMP_LIMIT, false);
            std::cerr << stacks.out << stacks.err;
            if (!WIFEXITED(stacks.status) || WEXITSTATUS(stacks.status) != 0) {
                std::cerr << "[ChildProcess] gdb ended with wait status " << stacks.status << "\n";
            }
        } catch (const std::exception& e) {
            // A gdb that cannot start must not stop the loop or the kill that follows in finish_.
            std::cerr << "[ChildProcess] no thread stacks: " << e.what() << "\n";
        }
    }
    std::cerr.flush();
}

ChildResult run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return ChildProcess(argv).finish(timeout);
}

std::vector<std::string> json_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Looks at the first character only, so an indented object is dropped and a cut-off one
        // kept.
        if (!line.empty() && line.front() == '{') lines.push_back(line);
    }
    return lines;
}

}  // namespace car::test
