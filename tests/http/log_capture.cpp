#include "log_capture.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace car::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<std::string> snapshot() {
        const std::lock_guard lock(mutex_);
        return lines;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { lines.emplace_back(msg.payload.data(), msg.payload.size()); }
    void flush_() override {}

private:
    std::vector<std::string> lines;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(std::move(logger));
}

LogCapture::~LogCapture() {
    // The capturing logger's last reference is dropped here, in code the
    // thread sanitizer sees, never inside the compiled library: a line that
    // another thread is still writing holds a reference (see Logger::write_),
    // and the library's own release of it would not be seen to come after.
    std::shared_ptr<spdlog::logger> capturing = spdlog::default_logger();
    spdlog::set_default_logger(previous_);
    capturing.reset();
}

std::vector<std::string> LogCapture::raw_lines() const { return sink_->snapshot(); }

std::vector<nlohmann::json> LogCapture::lines() const {
    std::vector<nlohmann::json> result;
    for (const auto& line : raw_lines()) result.push_back(nlohmann::json::parse(line));
    return result;
}

std::vector<nlohmann::json> LogCapture::at_level(const std::string& level) const {
    std::vector<nlohmann::json> result;
    for (auto& line : lines()) {
        if (line.value("level", "") == level) result.push_back(std::move(line));
    }
    return result;
}

}  // namespace car::test
