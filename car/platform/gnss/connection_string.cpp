// Receiver layer: parsing and redacting correction-source connection strings.

#include "gnss/connection_string.h"

#include <vector>

namespace gnss {
namespace {

// The first `fields - 1` fields split at ":", the last one taking the rest.
std::vector<std::string> split_fields(const std::string& text, std::size_t fields) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (result.size() + 1 < fields) {
        const auto colon = text.find(':', start);
        if (colon == std::string::npos) break;
        result.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    result.push_back(text.substr(start));
    return result;
}

}  // namespace

std::optional<CorrectionSource> parse_correction_source(const std::string& connection) {
    const auto f = split_fields(connection, 7);
    if (f.size() < 4) return std::nullopt;
    CorrectionSource source;
    source.protocol = f[0];
    source.data_type = f[1];
    source.host = f[2];
    source.port = f[3];
    if (f.size() > 4) source.mount_point = f[4];
    if (f.size() > 5) source.user = f[5];
    if (f.size() > 6) source.password = f[6];
    return source;
}

std::string redact_connection_string(const std::string& connection) {
    // Everything from the sixth field on is the user name and the password.
    std::size_t colons = 0;
    for (std::size_t i = 0; i < connection.size(); ++i) {
        if (connection[i] == ':' && ++colons == 5) return connection.substr(0, i);
    }
    return connection;
}

}  // namespace gnss
