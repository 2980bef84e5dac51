#pragma once
// Per-module logger.
//
// Every component owns a car::Logger named after itself. A call formats its
// message with "{}" replacement fields and writes one compact JSON object per
// line through the process-wide library logger that setup_logger() configures:
//   {"asctime":"...","level":"info","message":"...","module":"...","request_id":"..."}
// "request_id" is present only when a boost::uuids::uuid is passed first.
//
// A log call never throws because of its content: a format that does not fit
// its values writes the raw format text, and text that is not valid UTF-8 is
// written with the invalid bytes replaced. Outside text belongs in a value
// ("{}", text), never in the format.
//
// All logging operations are const and may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>

namespace YAML {
class Node;
}

namespace car {

enum class LogLevel : std::int32_t {
    DEBUG = 0,
    INFO = 1,
    WARNING = 2,
    ERROR = 3,
    CRITICAL = 4,
};

class Logger {
public:
    explicit Logger(std::string module);
    Logger(const Logger&) = default;
    Logger& operator=(const Logger&) = default;
    virtual ~Logger();

    template <typename... Args>
    void debug(Args&&... args) const {
        (*this)(LogLevel::DEBUG, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(Args&&... args) const {
        (*this)(LogLevel::INFO, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(Args&&... args) const {
        (*this)(LogLevel::WARNING, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(Args&&... args) const {
        (*this)(LogLevel::ERROR, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void critical(Args&&... args) const {
        (*this)(LogLevel::CRITICAL, std::forward<Args>(args)...);
    }

    template <typename... Args>
    void operator()(LogLevel level, const std::string& format, Args&&... args) const {
        impl_(nullptr, level, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void operator()(LogLevel level, const boost::uuids::uuid& request_id, const std::string& format,
                    Args&&... args) const {
        impl_(&request_id, level, format, std::forward<Args>(args)...);
    }

    // Silences this logger for the rest of its life.
    void disable();

    // Makes this logger the one that reports an exception ending the process
    // ("Unexpected event: {}" at critical level) before the previous terminate
    // handler runs. Throws std::runtime_error "[Logger] Terminate handler already
    // set." when another logger holds that role.
    void hook_terminate_handler();

    const std::string& module() const noexcept { return module_; }

private:
    template <typename... Args>
    void impl_(const boost::uuids::uuid* request_id, LogLevel level, const std::string& format,
               Args&&... args) const {
        const auto now = std::chrono::system_clock::now();
        std::string message;
        if constexpr (sizeof...(Args) == 0) {
            message = format_message_(format, fmt::format_args{});
        } else {
            message = format_message_(format, fmt::make_format_args(args...));
        }
        write_(now, request_id, level, std::move(message));
    }

    static std::string format_message_(const std::string& format, fmt::format_args args);
    void write_(std::chrono::system_clock::time_point time, const boost::uuids::uuid* request_id, LogLevel level,
                std::string message) const;
    static void terminate_handler_();

    std::string module_;
    bool disabled_ = false;
    bool is_terminate_handler_ = false;
    static std::terminate_handler old_terminate_handler_;
    static std::atomic<Logger*> current_terminate_handler_;
};

// Configures the process-wide library logger: a coloured console at info and
// above and, with a log directory, the rotating files "debug.jsonl" (debug and
// above) and "error.jsonl" (error and above), appended to on start. With a
// directory the section must hold "file_size" (bytes, at least 1) and
// "number_of_files" (rotated files kept, 0..200000): a value outside fails
// with ConfigValueError naming its key and range.
void setup_logger(const YAML::Node& config, const std::optional<std::filesystem::path>& log_dir);

}  // namespace car
