#pragma once
// A small HTTPS/1.1 server on loopback for the tests and benchmarks: it plays
// the backend, the roof control unit or any other peer of the HTTPS client
// (support/backend_peer.h builds the backend's answers on it).
//
// It listens on 127.0.0.1 on a free port, with one of the generated test
// certificates (support/test_certificates.h), and accepts TLS 1.2 and newer;
// with `tls` off it speaks plain HTTP over TCP instead (a TLS client then
// fails its handshake). For every request it records what it received and
// answers as scripted:
//   1. the oldest answer queued with push_answer(), if any;
//   2. otherwise the handler set with set_handler(), if any;
//   3. otherwise 200 with an empty body.
// An answer can carry any status, header fields and body, wait before it is
// sent, never be sent (hang until the client goes away or the server stops),
// be cut off halfway through with the connection closed abruptly, be
// replaced by a close right after the request or by a reset, or be replaced
// by raw bytes.
//
// close_port() takes the server down (the listening socket and every open
// connection are closed, so connects are refused); open_port() listens again
// on the same port.
//
// Example:
//   car::test::HttpsTestServer server;                       // localhost certificate
//   server.push_answer({.status = 500, .body = "oops"});
//   ... client sends to "localhost", server.port() ...
//   auto requests = server.requests();                       // what arrived, in order
//   EXPECT_EQ(requests.at(0).header("x-request-id"), "...");
//
// The server runs its own threads; every member function may be called from
// any thread. The handler may run on several server threads at once. The
// destructor stops the server and closes every connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_certificates.h"

namespace boost::asio::ssl {
class context;
}

namespace car::test {

// A TLS client context made as the product makes it (make_tls_client_context)
// that also trusts the test certificate authority.
std::shared_ptr<boost::asio::ssl::context> test_client_context(bool verify_ssl = true);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct ReceivedRequest {
    std::string method;   // "POST"
    std::string target;   // "/api/v1/records?x=1"
    int version = 0;      // 11 for HTTP/1.1
    HeaderList headers;   // names as sent, in the order sent
    std::string body;
    std::string sni;          // server name the client indicated; empty without one
    std::string tls_version;  // "TLSv1.2", "TLSv1.3"; empty over plain TCP
    std::chrono::steady_clock::time_point arrival;  // when the whole request had been read
    std::size_t connection = 0;                     // the connection it came on, numbered from 1

    // Value of the first field named `name` (any letter case); nullopt when absent.
    std::optional<std::string> header(const std::string& name) const;
    // Number of fields named `name` (any letter case).
    std::size_t count(const std::string& name) const;
};

struct ScriptedAnswer {
    enum class Behaviour {
        respond,           // write the response; then the next request, or a clean TLS close
        hang,              // never answer; keep the connection open until the client closes it
        close_mid_answer,  // write half of the response, then close the socket without a TLS close
        raw,               // write `raw` instead of a response, then a clean TLS close
        close_after_request,  // answer nothing and close the socket at once, without a TLS close
        reset,                // answer nothing and reset the connection (TCP RST)
    };

    unsigned status = 200;
    HeaderList headers;  // Content-Length is added unless given here
    std::string body;
    std::chrono::milliseconds delay{0};  // waited before answering
    Behaviour behaviour = Behaviour::respond;
    std::string raw;
};

using RequestHandler = std::function<ScriptedAnswer(const ReceivedRequest&)>;

struct HttpsTestServerOptions {
    ServerCertificate certificate = test_certificates().localhost;
    bool tls = true;       // false: plain HTTP over TCP
    unsigned threads = 2;  // server threads
};

class HttpsTestServer {
public:
    // Serves with `certificate` on 127.0.0.1, running `threads` server threads.
    explicit HttpsTestServer(const ServerCertificate& certificate = test_certificates().localhost,
                             unsigned threads = 2);
    explicit HttpsTestServer(const HttpsTestServerOptions& options);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    std::uint16_t port() const;

    void push_answer(ScriptedAnswer answer);
    void set_handler(RequestHandler handler);

    // Every request received so far, in the order they were read.
    std::vector<ReceivedRequest> requests() const;
    // Waits until at least `n` requests were received; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // TLS handshakes the server completed, and those that failed (a client
    // that refused the certificate shows up here).
    std::size_t handshakes() const;
    std::size_t failed_handshakes() const;
    // Connections the server holds open now; waits until none is left.
    std::size_t open_connections() const;
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The most connections that were open at once (since the start or the
    // reset). A connection counts as closed once its client has closed its
    // end, even before the server's handler has noticed, so the figure is
    // what the client held open.
    std::size_t peak_connections() const;
    void reset_peak_connections();
    // When each connection (numbered from 1) was opened and closed (closed
    // stays empty while it is open).
    struct ConnectionSpan {
        std::size_t connection = 0;
        std::chrono::steady_clock::time_point opened;
        std::optional<std::chrono::steady_clock::time_point> closed;
    };
    std::vector<ConnectionSpan> connection_spans() const;

    // Down: closes the listening socket and every open connection; returns
    // once no connect can succeed any more. Up: listens again on the same port.
    void close_port();
    void open_port();

    struct State;  // shared with the connection handlers

private:
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace car::test
