#include "car/jsonl_recorder.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "misc.h"

namespace car {

namespace {

std::ofstream open_in(const std::filesystem::path& record_dir, const std::filesystem::path& file_name) {
    std::filesystem::create_directories(record_dir);
    return make_exc_ofstream(record_dir / file_name);
}

}  // namespace

JsonlRecorderBase::JsonlRecorderBase(const YAML::Node&, const std::filesystem::path& record_dir,
                                     const std::filesystem::path& file_name)
    : logger_("JsonlRecorder"), record_dir_(record_dir), file_name_(file_name), fout_(open_in(record_dir, file_name)) {}

JsonlRecorderBase::~JsonlRecorderBase() {
    // After close() there is nothing left to do. Otherwise an error of the
    // last write or of writing out the buffer has no caller left: it is
    // logged, and the recording keeps no end mark (its owner closes the
    // recorders before it marks the end).
    try {
        close();
    } catch (const std::exception& e) {
        logger_.error("Closing `{}` failed: {}", (record_dir_ / file_name_).string(), std::string(e.what()));
    }
}

std::runtime_error JsonlRecorderBase::write_error_(int error) const {
    const auto reason = error != 0 ? std::generic_category().message(error) : std::string("the stream failed");
    return std::runtime_error(
        fmt::format("[JsonlRecorder] Unable to write `{}`: {}.", (record_dir_ / file_name_).string(), reason));
}

void JsonlRecorderBase::close() {
    if (closed_) return;
    closed_ = true;
    // The last write first; its error is the first one.
    std::exception_ptr first;
    if (writer_.valid()) {
        try {
            writer_.get();
        } catch (...) {
            first = std::current_exception();
        }
    }
    errno = 0;
    try {
        fout_.flush();
        fout_.close();
    } catch (const std::ios_base::failure&) {
        // A stream that failed before fails again without a new reason.
        const int error = errno != 0 ? errno : write_errno_;
        if (!first) first = std::make_exception_ptr(write_error_(error));
    }
    if (first) std::rethrow_exception(first);
}

int JsonlRecorderBase::write_(std::function<std::string()> make_line) {
    if (closed_) {
        throw std::runtime_error(fmt::format("[JsonlRecorder] `{}` is already closed.", (record_dir_ / file_name_).string()));
    }
    if (writer_.valid()) writer_.get();
    writer_ = std::async(std::launch::async, [this, make_line = std::move(make_line)] {
        const auto line = make_line();
        errno = 0;
        try {
            fout_ << line << '\n';
        } catch (const std::ios_base::failure&) {
            write_errno_ = errno;
            throw write_error_(write_errno_);
        }
    });
    return 0;
}

}  // namespace car
