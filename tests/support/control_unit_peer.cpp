/*
 * Answers HTTPS requests as a roof control unit would and turns what the server recorded into a
 * form tests can compare. The server hands each request to table_, which looks up the scripted
 * answer, and table_ in turn gets the server's record of requests through the callback given at
 * construction. The remaining functions set the trust file and write sun tables.
 */
#include "support/control_unit_peer.h"

#include <cstdlib>
#include <fstream>

#include <date/date.h>
#include <fmt/format.h>

#include "support/test_certificates.h"

namespace car::test {

// server_ is declared after table_ and does not exist yet here, so the callback may run only once
// both are built.
ControlUnitPeer::ControlUnitPeer() : table_([this] { return server_.requests(); }) {
    ScriptedAnswer engine_on;
    engine_on.body = R"({"enabled": true})";
    engine_on.headers = {{"Content-Type", "application/json"}};
    table_.always("GET /engine", engine_on);
    // A line without a script answers as a healthy unit does: 200, empty body.
    server_.set_handler(
        [this](const ReceivedRequest& request) { return table_.next(request).value_or(ScriptedAnswer{}); });
}

std::vector<ControlUnitPeer::Request> ControlUnitPeer::requests() const {
    std::vector<Request> result;
    for (const auto& r : server_.requests()) {
        Request request;
        request.line = request_line(r);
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

std::vector<nlohmann::json> ControlUnitPeer::bodies(const std::string& line) const {
    std::vector<nlohmann::json> result;
    for (const auto& r : requests()) {
        if (r.line == line) result.push_back(r.body);
    }
    return result;
}

void trust_test_authority_by_default() { ::setenv("SSL_CERT_FILE", test_certificates().ca_cert.c_str(), 1); }

std::string sun_table_line(int yday, const std::string& sunrise_utc, const std::string& sunset_utc) {
    // Counting from January 1 in a leap year, yday 59 gives 2024-02-29 and 366 runs on into
    // 2025-01-01.
    const date::year_month_day day{date::sys_days{date::year{2024} / date::January / 1} + date::days{yday}};
    const auto stamp = date::format("%F", date::sys_days{day});
    return fmt::format(R"({{"sunrise": "{}T{}+00:00", "sunset": "{}T{}+00:00"}})", stamp, sunrise_utc, stamp,
                       sunset_utc);
}

void write_sun_table(const std::filesystem::path& path, std::size_t lines, const std::string& sunrise_utc,
                     const std::string& sunset_utc, const std::map<std::size_t, std::string>& replace) {
    std::ofstream out(path);
    for (std::size_t i = 0; i < lines; ++i) {
        // Replacements are written as they are, so a test can plant a broken line; an index at or
        // past lines is ignored.
        const auto it = replace.find(i);
        out << (it != replace.end() ? it->second : sun_table_line(static_cast<int>(i), sunrise_utc, sunset_utc))
            << "\n";
    }
}

}  // namespace car::test
