/*
 * Turns the first SIGINT or SIGTERM into a callback on a worker thread, outside signal-handler
 * context. The constructor blocks both signals before starting the worker; threads created later
 * inherit that mask, so construct this before them. Later signals stay pending.
 */
#include "terminate_signal_handler.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>
#include <pthread.h>

namespace car {

namespace {
sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

TerminateSignalHandler::TerminateSignalHandler() : handler_([] {}) {
    const sigset_t set = termination_signals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) throw std::runtime_error("Sigmask failed.");
    worker_ = std::thread([this] { wait_loop_(); });
}

TerminateSignalHandler::~TerminateSignalHandler() {
    // The worker checks this after each wait of at most one second, which bounds the join unless a
    // callback is running.
    terminate_.store(true);
    if (worker_.joinable()) worker_.join();
}

void TerminateSignalHandler::handler(std::function<void()> callback) {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(callback);
}

void TerminateSignalHandler::wait_loop_() {
    const sigset_t set = termination_signals();
    const timespec slice{1, 0};
    while (true) {
        const int status = sigtimedwait(&set, nullptr, &slice);
        const int error = errno;
        if (terminate_.load()) return;
        if (status >= 0) {
            std::lock_guard lock(handler_mutex_);
            // Runs with the mutex held, so the callback must not call handler().
            handler_();
            return;
        }
        // EAGAIN means the slice passed without a signal.
        if (error == EAGAIN || error == EINTR) continue;
        throw std::runtime_error(fmt::format("Sigtimedwait failed (status={}, errno={}).", status, error));
    }
}

}  // namespace car
