#include "car/recording_guard.h"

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

RecordingGuard::RecordingGuard() : logger_("Recording") {}

void RecordingGuard::stop(const std::exception_ptr& error) noexcept {
    {
        const std::lock_guard lock(mutex_);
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
