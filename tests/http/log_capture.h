#pragma once
// Captures every log line written while it lives (the process-wide library
// logger is replaced, debug level included) and hands them back parsed.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace spdlog {
class logger;
}

namespace car::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> raw_lines() const;
    std::vector<nlohmann::json> lines() const;
    // Lines at `level` ("warning", "error", ...).
    std::vector<nlohmann::json> at_level(const std::string& level) const;

    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace car::test
