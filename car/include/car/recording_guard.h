#pragma once
// What one recording (the stream recorders of a "record" run) does when a
// stream cannot be written: the first failed write of any stream stops the
// whole recording, and the car goes on without it.
//
// That first failure is logged once, at error ("The recording stops here,
// unfinished: <the recorder's error, which names the file and the system's
// reason>"). From then on every stream is closed at its next record instead of
// writing it, and takes no record any more; the recording keeps no end mark
// (its owner asks stopped() before it writes one). A failed write or close
// never leaves record() as an exception, so a graph node whose body it is
// goes on giving back its limiter's tickets.
//
// Called from the recorders' serial nodes at once (one thread per stream), and
// from the main thread at the end of the run.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "logger.h"

namespace car {

class RecordingGuard {
public:
    RecordingGuard();
    RecordingGuard(const RecordingGuard&) = delete;
    RecordingGuard& operator=(const RecordingGuard&) = delete;

    // Hands record to recorder while the recording runs; a failure stops the
    // recording. Once it stopped (now or earlier), the stream is closed
    // instead (again: each recorder's close is idempotent) and the record is
    // dropped. Returns 0, the recorder node's limiter signal.
    template <typename Recorder, typename Record>
    int record(Recorder& recorder, const Record& record) noexcept {
        if (!stopped()) {
            try {
                recorder(record);
                return 0;
            } catch (...) {
                stop(std::current_exception());
            }
        }
        close_stopped(recorder);
        return 0;
    }

    // Stops the recording for error; only the first call logs it and keeps
    // it as failure().
    void stop(const std::exception_ptr& error) noexcept;
    bool stopped() const noexcept { return stopped_.load(); }
    // The error that stopped the recording; null while it runs.
    std::exception_ptr failure() const;

    // Closes a stream of the stopped recording: an error there is expected
    // (the first failure was reported already) and only logged at warning.
    template <typename Recorder>
    void close_stopped(Recorder& recorder) noexcept {
        try {
            recorder.close();
        } catch (...) {
            log_close_failure_(std::current_exception());
        }
    }

private:
    void log_close_failure_(const std::exception_ptr& error) const noexcept;

    Logger logger_;
    std::atomic<bool> stopped_{false};
    // Guards failure_.
    mutable std::mutex mutex_;
    std::exception_ptr failure_;
};

// The message of an error (an exception that is not a std::exception:
// "an unknown error").
std::string error_message(const std::exception_ptr& error) noexcept;

// The errors of several streams (null entries are skipped) as one error: null
// without any; the error itself when there is one (or when all have the same
// message, as a stream that failed while it was written and fails again when
// it is closed); otherwise a std::runtime_error whose message is every
// distinct message in turn, separated by "; ".
std::exception_ptr combined_error(const std::vector<std::exception_ptr>& errors);

// Runs every call at once, each on a thread of its own (on the caller's
// thread where no thread can be started), and returns once all have
// returned: the error of each call in its place, null for a call that
// returned. Streams closed this way wait out their bounds side by side, not
// one after the other, so that a stop costs the longest close, not their sum.
std::vector<std::exception_ptr> run_side_by_side(const std::vector<std::function<void()>>& calls);

}  // namespace car
