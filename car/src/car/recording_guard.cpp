/*
 * Collects failures from parallel work and keeps the first one that stops a recording.
 * run_side_by_side turns whatever a call throws into an exception_ptr, combined_error folds such a
 * list into one error, and RecordingGuard stores the first failure it is given, under mutex_, for
 * other threads to read.
 */
#include "car/recording_guard.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace car {

std::string error_message(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

std::exception_ptr combined_error(const std::vector<std::exception_ptr>& errors) {
    std::exception_ptr first;
    std::vector<std::string> messages;
    for (const auto& error : errors) {
        // Null entries must be skipped before error_message, because rethrowing a null
        // exception_ptr is undefined.
        if (!error) continue;
        if (!first) first = error;
        auto message = error_message(error);
        if (std::find(messages.begin(), messages.end(), message) == messages.end()) messages.push_back(std::move(message));
    }
    // A single distinct message keeps the original exception and its type; "disk full", "disk
    // full", "timeout" gives a runtime_error reading "disk full; timeout".
    if (messages.size() <= 1) return first;
    std::string text = messages.front();
    for (std::size_t i = 1; i < messages.size(); ++i) text += "; " + messages[i];
    return std::make_exception_ptr(std::runtime_error(text));
}

std::vector<std::exception_ptr> run_side_by_side(const std::vector<std::function<void()>>& calls) {
    std::vector<std::exception_ptr> errors(calls.size());
    const auto run = [&](std::size_t i) {
        try {
            calls[i]();
        } catch (...) {
            // An exception leaving a thread would end the process. Each call writes only its own
            // slot, so no lock is needed.
            errors[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        try {
            threads.emplace_back(run, i);
        } catch (const std::system_error&) {
            // Without a new thread the call runs here, delaying the calls after it.
            run(i);
        }
    }
    for (auto& thread : threads) thread.join();
    return errors;
}

RecordingGuard::RecordingGuard() : logger_("Recording") {}

void RecordingGuard::stop(const std::exception_ptr& error) noexcept {
    {
        const std::lock_guard lock(mutex_);
        // Later failures are neither stored nor logged.
        if (failure_) return;
        failure_ = error;
        stopped_.store(true);
    }
    logger_.error("The recording stops here, unfinished: {}", error_message(error));
}

std::exception_ptr RecordingGuard::failure() const {
    const std::lock_guard lock(mutex_);
    return failure_;
}

void RecordingGuard::log_close_failure_(const std::exception_ptr& error) const noexcept {
    logger_.warning("A stream of the stopped recording did not close: {}", error_message(error));
}

}  // namespace car
