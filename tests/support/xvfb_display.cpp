#include "support/xvfb_display.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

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

XvfbDisplay::XvfbDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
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
            ::dup2(devnull, STDERR_FILENO);
        }
        char* const argv[] = {
            const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"), const_cast<char*>("3"),
            const_cast<char*>("-screen"),   const_cast<char*>("0"),          const_cast<char*>("1920x1200x24"),
            const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),        nullptr};
        ::execvp("Xvfb", argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&pfd, 1, 30'000);
        if (ready <= 0) break;
        char c = 0;
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
    name_ = ":" + number;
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
