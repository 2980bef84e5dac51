#pragma once
// Receiver layer: RTCM correction-source connection strings,
// "protocol:data type:host:port:mount point:user name:password".
// Pure functions, any thread.

#include <optional>
#include <string>

namespace gnss {

struct CorrectionSource {
    std::string protocol;
    std::string data_type;
    std::string host;
    std::string port;
    std::string mount_point;
    std::string user;
    std::string password;  // everything after the sixth ":", whatever it holds
};

// Splits a connection string; empty when it has fewer than four fields.
std::optional<CorrectionSource> parse_correction_source(const std::string& connection);

// The connection string for logs: its first five fields, with the user name
// and the whole password left out (a password may itself contain ":").
std::string redact_connection_string(const std::string& connection);

}  // namespace gnss
