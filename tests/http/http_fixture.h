#pragma once
// Shared helpers of the HTTPS client tests: parameters aimed at a loopback
// test server and a fixed request identifier.

#include <chrono>
#include <string>

#include <boost/uuid/string_generator.hpp>

#include "car/http_session.h"
#include "support/https_test_server.h"

namespace car::test {

inline const boost::uuids::uuid request_id =
    boost::uuids::string_generator()("0f8e1d2c-3b4a-4596-8877-665544332211");
inline const std::string request_id_text = "0f8e1d2c-3b4a-4596-8877-665544332211";

inline HttpSessionParams params_for(const HttpsTestServer& server, std::chrono::milliseconds timeout,
                                    bool verify_ssl = true, const std::string& host = "localhost") {
    HttpSessionParams params;
    params.name = "test";
    params.ssl_ctx = test_client_context(verify_ssl);
    params.host = host;
    params.port = server.port();
    params.username_password = std::pair<std::string, std::string>("car-7", "s3cr3t:pa55");
    params.timeout_tcp = timeout;
    return params;
}

}  // namespace car::test
