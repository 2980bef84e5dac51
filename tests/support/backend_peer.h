#pragma once
// The backend on loopback, for the tests and benchmarks of everything that
// talks to it (record submitters, route module, driver-display server).
//
// BackendPeer listens on 127.0.0.1 (host name "localhost") with a test
// certificate of the test authority, which trust_test_authority() makes the
// process trust. Each request is answered by:
//   1. the first rule (add_rule, in the order added) that matches it: by
//      target, by "x-request-id" and by attempt (the n-th request, from 1,
//      that carried this request id), each only when given;
//   2. otherwise the responder (set_responder), if any;
//   3. otherwise the default answer (set_default): 200, the backend's
//      "server" field, body "{}".
// An answer has a status, a body, further header fields, the "server" field
// as the backend sends it or wrong (absent, name in upper case, another
// value, twice with one matching), a delay before the status line and the
// headers, and a fault in place of the answer (hang until the client gives
// up, close right after the request, reset, half an answer, a header block
// above 8 KiB, a body above 8 MiB).
//
// The peer can be taken down (port closed, open connections cut) and up
// again on the same port, or be out of service for a while on its port
// (every request's connection closed without an answer), can speak plain TCP
// without TLS, or can present a
// certificate from an unknown authority or for another name
// (BackendPeerOptions). It records every request (arrival time, connection,
// method, target, header fields in order, body) and the peak number of open
// connections.
//
//   car::test::BackendPeer peer;
//   peer.add_rule({.path = "/api/patrol/drives/42/unexpected-event",
//                  .attempt = 1, .answer = {.status = 503}});
//   YAML::Node config = car::test::communication_config(peer);
//   car::CommunicationNavigation submitter(config);
//   ... submitter.unexpected_event(...);
//   peer.wait_for_requests(2);
//   EXPECT_EQ(peer.requests_with_id(id).size(), 2U);
//
// Every member function may be called from any thread; the responder may run
// on several peer threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "support/https_test_server.h"
#include "support/test_certificates.h"

namespace car::test {

// How the answer carries the field the car checks for the backend's origin.
enum class ServerField {
    backend,             // "Server: quarvel_backend"
    absent,              // no server field
    upper_case,          // "SERVER: quarvel_backend"
    wrong_value,         // "Server: nginx"
    twice_one_matching,  // "Server: nginx" then "Server: quarvel_backend"
};

enum class PeerFault {
    none,
    hang,                 // never answers; holds the connection until the client closes it
    close_after_request,  // closes the connection right after the request, without a TLS close
    reset,                // resets the connection (TCP RST) after the request
    partial_answer,       // writes half of the answer, then closes the connection
    oversized_header,     // a header block above the client's 8 KiB limit
    oversized_body,       // a body above the client's 8 MiB limit
};

struct PeerAnswer {
    unsigned status = 200;
    std::string body = "{}";
    ServerField server = ServerField::backend;
    PeerFault fault = PeerFault::none;
    std::chrono::milliseconds delay{0};  // before the status line and the headers (or the fault)
    HeaderList headers;                  // further header fields
};

struct PeerRule {
    std::optional<std::string> path;        // the request target, exactly
    std::optional<std::string> request_id;  // the "x-request-id" value
    std::optional<std::size_t> attempt;     // the n-th request with this request id, from 1
    PeerAnswer answer;
};

struct BackendPeerOptions {
    enum class Transport { tls, plain_tcp };
    Transport transport = Transport::tls;
    // The test authority's "localhost" certificate; other_name and
    // unknown_authority make a peer that a verifying client refuses.
    ServerCertificate certificate = test_certificates().localhost;
    // One thread keeps the connection count exact: a closed connection is
    // counted off before a later one is counted in.
    unsigned threads = 1;
};

// Makes every TLS context that uses the system's trust store (as the car's
// do) trust the test authority as well, through SSL_CERT_FILE. Call it before
// the first TLS client context is made; BackendPeer's constructor does.
void trust_test_authority();

class BackendPeer {
public:
    explicit BackendPeer(BackendPeerOptions options = {});
    BackendPeer(const BackendPeer&) = delete;
    BackendPeer& operator=(const BackendPeer&) = delete;

    static constexpr const char* host = "localhost";
    std::uint16_t port() const;

    void add_rule(PeerRule rule);
    void clear_rules();
    // The answer for requests that no rule matches; it may look at the
    // request and its attempt number.
    void set_responder(std::function<PeerAnswer(const ReceivedRequest&, std::size_t attempt)> responder);
    void set_default(PeerAnswer answer);

    // Down: closes the port and every open connection (connects are refused).
    // Up: listens again on the same port.
    void down();
    void up();
    // Out of service for duration from now without giving up the port (so
    // that no other socket can take it meanwhile, as it can while the peer
    // is down): every request is read, recorded and its connection closed
    // without an answer, whatever the rules say. May be called from the
    // responder.
    void cut_connections_for(std::chrono::milliseconds duration);

    // Every request received, in the order they were read.
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requests_with_id(const std::string& request_id) const;
    std::vector<ReceivedRequest> requests_to(const std::string& target) const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    std::size_t open_connections() const;
    std::size_t peak_connections() const;
    std::vector<HttpsTestServer::ConnectionSpan> connection_spans() const;
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::size_t handshakes() const;
    std::size_t failed_handshakes() const;

    // The answer as the peer's server sends it (also for tests of other peers).
    static ScriptedAnswer scripted(const PeerAnswer& answer);

private:
    ScriptedAnswer answer_(const ReceivedRequest& request);

    struct Script {
        std::mutex mutex;
        std::vector<PeerRule> rules;
        std::function<PeerAnswer(const ReceivedRequest&, std::size_t)> responder;
        PeerAnswer fallback;
        std::unordered_map<std::string, std::size_t> attempts;
        std::chrono::steady_clock::time_point cut_until{};
    };
    std::shared_ptr<Script> script_;
    HttpsTestServer server_;
};

// A "communication" section aimed at the peer with short test delays:
// initial_on_bad_response_ms 20, max_ms 80, deadline_s 60, tcp_socket_ms
// 5000 (ample for a loaded machine), num_workers 2, num_sessions 4, host "localhost", the peer's port,
// username "car-7", password TEST_PASSWORD, verify_ssl true.
inline constexpr const char* TEST_PASSWORD = "pa55-W0rd:s3cret";
YAML::Node communication_config(const BackendPeer& peer);

}  // namespace car::test
