#pragma once
// A roof control unit on loopback for the tests: the HTTPS test server
// (localhost certificate of the test authority) answering the unit's
// protocol by "METHOD target", and recording every request it received.
//
// Without a script of its own a request answers as a healthy unit does:
// "GET /engine" 200 {"enabled": true}, every other request 200 with an empty
// body. always() replaces the standing answer of one request, once() queues
// answers given before it.
//
// Also here: the sunrise and sunset table in the unit client's format, of any
// length, for the tests that need a short or broken one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/answer_table.h"
#include "support/https_test_server.h"

namespace car::test {

class ControlUnitPeer {
public:
    ControlUnitPeer();
    ControlUnitPeer(const ControlUnitPeer&) = delete;
    ControlUnitPeer& operator=(const ControlUnitPeer&) = delete;

    std::uint16_t port() const { return server_.port(); }
    void always(const std::string& request, ScriptedAnswer answer) { table_.always(request, std::move(answer)); }
    void once(const std::string& request, ScriptedAnswer answer) { table_.once(request, std::move(answer)); }

    // One request as received, its body parsed (JSON null when empty,
    // discarded when not JSON).
    struct Request {
        std::string line;  // "PUT /beacon"
        std::string body_text;
        nlohmann::json body;
        std::optional<std::string> request_id;  // "x-request-id"
        std::optional<std::string> content_type;
        bool has_authorization = false;
        std::string sni;
    };
    std::vector<Request> requests() const;
    // Requests "METHOD target" received so far.
    std::size_t count(const std::string& line) const { return table_.count(line); }
    // Bodies of the requests "METHOD target", in arrival order.
    std::vector<nlohmann::json> bodies(const std::string& line) const;
    bool wait_for(const std::string& line, std::size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return table_.wait_for(line, n, timeout);
    }

    HttpsTestServer& server() { return server_; }

private:
    AnswerTable<ScriptedAnswer> table_;
    HttpsTestServer server_;
};

// Sets the process's default trust anchors (SSL_CERT_FILE) to the test
// certificate authority, for TLS contexts made from the default paths, as
// the control unit client makes its own. Call before constructing the client.
void trust_test_authority_by_default();

// One line of the table: {"sunrise": ..., "sunset": ...} for day `yday`
// (0-based) of 2024, at the given UTC times of the day ("HH:MM:SS").
std::string sun_table_line(int yday, const std::string& sunrise_utc, const std::string& sunset_utc);

// A table of `lines` lines for the days 0, 1, ... of 2024, every day with the
// same UTC times; `replace` swaps whole lines by their index.
void write_sun_table(const std::filesystem::path& path, std::size_t lines, const std::string& sunrise_utc = "06:00:00",
                     const std::string& sunset_utc = "18:00:00",
                     const std::map<std::size_t, std::string>& replace = {});

}  // namespace car::test
