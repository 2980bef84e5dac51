#include "support/xvfb_display.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"

namespace car::test {

namespace {

std::string window_pattern(const std::string& title) { return "^" + title + "$"; }

}  // namespace

namespace {

constexpr auto kXvfbStartLimit = std::chrono::seconds(60);

// At most about a kilobyte of what the server wrote to its standard error.
std::string server_output(int fd) {
    std::string text;
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return text;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "(nothing)" : text;
}

struct ServerStart {
    std::string number;  // empty when the server did not report one
    std::string problem;
};

// Starts the server and reports its display number through started, then
// stays with it: the parent-death signal that ends the server with the test
// process follows the thread that forked it, so that thread must live as long
// as the process (a server forked from a test's short-lived thread would be
// killed when that thread ends, with windows still open on it).
void keep_server(std::promise<ServerStart> started) {
    char log_name[] = "/tmp/car-xvfb-XXXXXX";
    const int log = ::mkostemp(log_name, O_CLOEXEC);
    if (log >= 0) ::unlink(log_name);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        started.set_value({"", std::string("pipe2: ") + std::strerror(errno)});
        return;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        started.set_value({"", std::string("fork: ") + std::strerror(errno)});
        return;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::dup2(fds[1], 3);  // clears close-on-exec on the copy
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(log >= 0 ? log : devnull, STDERR_FILENO);
        }
        // -displayfd: the server takes the first display number that is free
        // (its lock file and every socket of it), so servers started at the
        // same moment by other test processes, or other X servers, never share one.
        char* const argv[] = {
            const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"), const_cast<char*>("3"),
            const_cast<char*>("-screen"),   const_cast<char*>("0"),          const_cast<char*>("1920x1200x24"),
            const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),        nullptr};
        ::execvp("Xvfb", argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it listens for clients.
    ServerStart start;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kXvfbStartLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            start.problem = "it reported no display number within " + std::to_string(kXvfbStartLimit.count()) + " s";
            break;
        }
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            start.problem = "it ended before reporting a display number";
            break;
        }
        if (c == '\n') break;
        start.number.push_back(c);
    }
    ::close(fds[0]);
    if (!start.problem.empty() || start.number.empty()) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (start.problem.empty()) start.problem = "it reported an empty display number";
        start.number.clear();
        start.problem += "; it said: " + server_output(log);
        started.set_value(start);
        if (log >= 0) ::close(log);
        return;
    }
    started.set_value(start);
    // The server goes when the process does (the parent-death signal);
    // until then this thread waits for it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (log >= 0) ::close(log);
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
    std::promise<ServerStart> started;
    auto reported = started.get_future();
    std::thread(keep_server, std::move(started)).detach();
    if (reported.wait_for(kXvfbStartLimit + std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("The virtual display (Xvfb) did not start: no report from its starter");
    const ServerStart start = reported.get();
    if (start.number.empty())
        throw std::runtime_error("The virtual display (Xvfb) did not start (is the xvfb package installed?): " +
                                 start.problem);
    name_ = ":" + start.number;
    // Reported is not yet reachable for every client: wait until a client
    // (xdotool, through the same X library as the window toolkit) can connect.
    const auto deadline = std::chrono::steady_clock::now() + kXvfbStartLimit;
    std::string last;
    for (;;) {
        const auto result =
            run_child({"/usr/bin/env", environment(), "xdotool", "getdisplaygeometry"}, std::chrono::seconds(30));
        if (WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) break;
        last = "status " + std::to_string(result.status) + ": " + result.out + result.err;
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("The virtual display " + name_ + " (Xvfb) accepts no connection within " +
                                     std::to_string(kXvfbStartLimit.count()) + " s; xdotool " + last.substr(0, 1024));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::setenv("DISPLAY", name_.c_str(), 1);
}

bool XvfbDisplay::send_key(const std::string& title, const std::string& key, std::chrono::seconds timeout) const {
    // The child is given the whole timeout (run_child's own limit is shorter).
    const auto result = ChildProcess({"/usr/bin/timeout", std::to_string(timeout.count()), "/usr/bin/env",
                                      environment(), "xdotool", "search", "--sync", "--onlyvisible", "--name",
                                      window_pattern(title), "key", "--window", "%1", key})
                            .finish(timeout + std::chrono::seconds(30));
    const bool sent = WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0;
    last_error_ = sent ? "" : "xdotool status " + std::to_string(result.status) + ": " + result.out + result.err;
    return sent;
}

bool XvfbDisplay::has_window(const std::string& title) const {
    const auto result = run_child(
        {"/usr/bin/env", environment(), "xdotool", "search", "--onlyvisible", "--name", window_pattern(title)});
    return WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0 && !result.out.empty();
}

XvfbDisplay& xvfb_display() {
    // Never destroyed: the server must outlive every window of the process.
    static XvfbDisplay* const display = new XvfbDisplay();
    return *display;
}

}  // namespace car::test
