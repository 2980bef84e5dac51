#include "support/control_unit_peer.h"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <date/date.h>
#include <fmt/format.h>

#include "support/test_certificates.h"

namespace car::test {

ControlUnitPeer::ControlUnitPeer() {
    ScriptedAnswer engine_on;
    engine_on.body = R"({"enabled": true})";
    engine_on.headers = {{"Content-Type", "application/json"}};
    standing_["GET /engine"] = engine_on;
    server_.set_handler([this](const ReceivedRequest& request) { return answer_(request); });
}

void ControlUnitPeer::always(const std::string& request, ScriptedAnswer answer) {
    const std::lock_guard lock(mutex_);
    standing_[request] = std::move(answer);
}

void ControlUnitPeer::once(const std::string& request, ScriptedAnswer answer) {
    const std::lock_guard lock(mutex_);
    once_[request].push_back(std::move(answer));
}

ScriptedAnswer ControlUnitPeer::answer_(const ReceivedRequest& request) {
    const std::lock_guard lock(mutex_);
    const auto key = request.method + " " + request.target;
    if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
        auto answer = std::move(it->second.front());
        it->second.pop_front();
        return answer;
    }
    if (auto it = standing_.find(key); it != standing_.end()) return it->second;
    return {};
}

std::vector<ControlUnitPeer::Request> ControlUnitPeer::requests() const {
    std::vector<Request> result;
    for (const auto& r : server_.requests()) {
        Request request;
        request.line = r.method + " " + r.target;
        request.body_text = r.body;
        request.body = r.body.empty() ? nlohmann::json() : nlohmann::json::parse(r.body, nullptr, false);
        request.request_id = r.header("x-request-id");
        request.content_type = r.header("content-type");
        request.has_authorization = r.count("authorization") > 0;
        request.sni = r.sni;
        result.push_back(std::move(request));
    }
    return result;
}

std::size_t ControlUnitPeer::count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.line == line ? 1 : 0;
    return n;
}

std::vector<nlohmann::json> ControlUnitPeer::bodies(const std::string& line) const {
    std::vector<nlohmann::json> result;
    for (const auto& r : requests()) {
        if (r.line == line) result.push_back(r.body);
    }
    return result;
}

bool ControlUnitPeer::wait_for(const std::string& line, std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(line) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void trust_test_authority_by_default() { ::setenv("SSL_CERT_FILE", test_certificates().ca_cert.c_str(), 1); }

std::string sun_table_line(int yday, const std::string& sunrise_utc, const std::string& sunset_utc) {
    const date::year_month_day day{date::sys_days{date::year{2024} / date::January / 1} + date::days{yday}};
    const auto stamp = date::format("%F", date::sys_days{day});
    return fmt::format(R"({{"sunrise": "{}T{}+00:00", "sunset": "{}T{}+00:00"}})", stamp, sunrise_utc, stamp,
                       sunset_utc);
}

void write_sun_table(const std::filesystem::path& path, std::size_t lines, const std::string& sunrise_utc,
                     const std::string& sunset_utc, const std::map<std::size_t, std::string>& replace) {
    std::ofstream out(path);
    for (std::size_t i = 0; i < lines; ++i) {
        const auto it = replace.find(i);
        out << (it != replace.end() ? it->second : sun_table_line(static_cast<int>(i), sunrise_utc, sunset_utc))
            << "\n";
    }
}

}  // namespace car::test
