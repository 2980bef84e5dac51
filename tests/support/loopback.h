#pragma once
// Loopback helpers for tests: a free TCP port and a plain HTTP GET.

#include <string>

namespace car::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

struct HttpResponse {
    int status = 0;
    std::string headers;
    std::string body;
};

// GET http://127.0.0.1:<port><path> with "Connection: close"; throws when
// nothing answers.
HttpResponse http_get(int port, const std::string& path);

}  // namespace car::test
