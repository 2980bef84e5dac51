#include "logger.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "camera/genicam_exception.h"
#include "car/config_value.h"
#include "misc.h"

namespace car {

std::terminate_handler Logger::old_terminate_handler_ = nullptr;
std::atomic<Logger*> Logger::current_terminate_handler_{nullptr};

namespace {

const char* level_text(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "debug";
        case LogLevel::INFO: return "info";
        case LogLevel::WARNING: return "warning";
        case LogLevel::ERROR: return "error";
        case LogLevel::CRITICAL: return "critical";
    }
    return nullptr;
}

spdlog::level::level_enum library_level(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return spdlog::level::debug;
        case LogLevel::INFO: return spdlog::level::info;
        case LogLevel::WARNING: return spdlog::level::warn;
        case LogLevel::ERROR: return spdlog::level::err;
        case LogLevel::CRITICAL: return spdlog::level::critical;
    }
    return spdlog::level::off;
}

// A file left by a process that ended in the middle of a line (killed, power
// lost) does not end with a line feed: the next line must not be appended to
// the torn one, so it starts on a line of its own.
void logger_end_torn_line(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0) return;
    char last = '\n';
    {
        std::ifstream in(path, std::ios::binary);
        if (!in.seekg(-1, std::ios::end) || !in.get(last)) return;
    }
    if (last == '\n') return;
    std::ofstream(path, std::ios::binary | std::ios::app) << '\n';
}

}  // namespace

Logger::Logger(std::string module) : module_(std::move(module)) {}

Logger::~Logger() {
    if (is_terminate_handler_) {
        std::set_terminate(old_terminate_handler_);
        current_terminate_handler_.store(nullptr);
    }
}

void Logger::disable() { disabled_ = true; }

std::string Logger::format_message_(const std::string& format, fmt::format_args args) {
    std::string message;
    try {
        message = fmt::vformat(format, args);
    } catch (const fmt::format_error&) {
        // A format that does not fit its values still leaves a line: the raw text.
        message = format;
    }
    for (auto& c : message) {
        if (c == '\n') c = ' ';
    }
    return message;
}

void Logger::write_(std::chrono::system_clock::time_point time, const boost::uuids::uuid* request_id,
                    LogLevel level, std::string message) const {
    if (disabled_) return;
    const char* text = level_text(level);
    if (text == nullptr) return;

    nlohmann::json record = nlohmann::json::object();
    if (request_id != nullptr) record["request_id"] = boost::uuids::to_string(*request_id);
    record["asctime"] = to_iso(time);
    record["module"] = module_;
    record["message"] = std::move(message);
    record["level"] = text;
    // Invalid UTF-8 in outside text is replaced rather than refused, so the line is written.
    const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Held for the call: setup_logger may replace the library logger on another
    // thread meanwhile (a termination request logged during start-up), and the
    // one it replaces must outlive this line.
    const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    logger->log(library_level(level), spdlog::string_view_t(line));
}

void Logger::hook_terminate_handler() {
    Logger* expected = nullptr;
    if (!current_terminate_handler_.compare_exchange_strong(expected, this)) {
        throw std::runtime_error("[Logger] Terminate handler already set.");
    }
    is_terminate_handler_ = true;
    old_terminate_handler_ = std::get_terminate();
    std::set_terminate(&Logger::terminate_handler_);
}

void Logger::terminate_handler_() {
    if (auto current = std::current_exception()) {
        const Logger* logger = current_terminate_handler_.load();
        try {
            std::rethrow_exception(current);
        } catch (const GenICam::GenericException& e) {
            if (logger) logger->critical("Unexpected event: {}", std::string(e.what()));
        } catch (const std::exception& e) {
            if (logger) logger->critical("Unexpected event: {}", std::string(e.what()));
        } catch (...) {
            if (logger) logger->critical("Unexpected event: <unknown>.");
        }
    }
    if (old_terminate_handler_) old_terminate_handler_();
    std::abort();
}

void setup_logger(const YAML::Node& config, const std::optional<std::filesystem::path>& log_dir) {
    // The files the configured library logger writes. A line that another
    // thread is writing through it right now can be seen half written (the
    // kernel extends the file page by page): such a file is not taken for one
    // a dead process left torn.
    static std::mutex mutex;
    static std::set<std::filesystem::path> files_in_use;
    const std::lock_guard lock(mutex);
    std::set<std::filesystem::path> files_now;

    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
    console->set_level(spdlog::level::info);
    console->set_pattern("%^%v%$");
    std::vector<spdlog::sink_ptr> sinks{console};

    if (log_dir) {
        // The rotating files' own limits: a file of at least a byte, at most
        // 200000 rotated files.
        const auto number_of_files = setting_in_range<std::int64_t>("Logger", config, "number_of_files", 0, 200'000);
        const auto file_size = setting_in_range<std::int64_t>("Logger", config, "file_size", 1,
                                                              std::numeric_limits<std::int64_t>::max());
        std::filesystem::create_directories(*log_dir);
        const std::pair<const char*, spdlog::level::level_enum> files[] = {
            {"debug.jsonl", spdlog::level::debug},
            {"error.jsonl", spdlog::level::err},
        };
        for (const auto& [name, level] : files) {
            const auto path = std::filesystem::weakly_canonical(*log_dir / name);
            if (!files_in_use.contains(path)) logger_end_torn_line(path);
            files_now.insert(path);
            auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                (*log_dir / name).string(), static_cast<std::size_t>(file_size),
                static_cast<std::size_t>(number_of_files), false);
            sink->set_level(level);
            sink->set_pattern("%v");
            sinks.push_back(std::move(sink));
        }
    }

    auto logger = std::make_shared<spdlog::logger>("logger", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::info);
    // Not registered by name: a second call must be able to replace it.
    // The logger replaced is held here until the library has let go of it, so
    // that its last reference is dropped here or by a line still writing
    // through it (see Logger::write_), in our own code, never inside the
    // compiled library: there ThreadSanitizer would not see the reference
    // count that orders the logger's destruction after that line.
    std::shared_ptr<spdlog::logger> replaced = spdlog::default_logger();
    spdlog::set_default_logger(std::move(logger));
    replaced.reset();
    files_in_use = std::move(files_now);
}

}  // namespace car
