/*
 * Runs a scripted peer, with or without TLS: the server hands a request to answer_, which picks a
 * PeerAnswer and has scripted() turn it into headers, body and connection behaviour. A running cut
 * comes first, then the first matching rule, then the responder, then the fallback. Tests may
 * change the script while server threads read it, so both sides hold script_->mutex. Request
 * records and connection figures come straight from the server.
 */
#include "support/backend_peer.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace car::test {

namespace {

// The oversized faults go one byte past these limits: a header value of 8193 bytes, a body of
// 8388609.
constexpr std::size_t CLIENT_HEADER_LIMIT = 8 * 1024;
constexpr std::size_t CLIENT_BODY_LIMIT = 8 * 1024 * 1024;

HttpsTestServerOptions server_options(const BackendPeerOptions& options) {
    // Runs while the constructor prepares the server's options, so the variable is set before the
    // server exists.
    trust_test_authority();
    HttpsTestServerOptions result;
    result.certificate = options.certificate;
    result.tls = options.transport == BackendPeerOptions::Transport::tls;
    result.threads = options.threads;
    return result;
}

// An unset field matches anything, so a rule with no field set takes every request. Attempts are
// counted per request id, not per path: attempt 2 means the second request with that id, even if
// the first went to another target.
bool matches(const PeerRule& rule, const ReceivedRequest& request, const std::string& request_id,
             std::size_t attempt) {
    if (rule.path && *rule.path != request.target) return false;
    if (rule.request_id && *rule.request_id != request_id) return false;
    if (rule.attempt && *rule.attempt != attempt) return false;
    return true;
}

}  // namespace

void trust_test_authority() {
    static std::once_flag once;
    // Replaces a value already in the environment. Doing it once keeps later peers from writing
    // the environment while other threads may be reading it.
    std::call_once(once, [] { ::setenv("SSL_CERT_FILE", test_certificates().ca_cert.c_str(), 1); });
}

BackendPeer::BackendPeer(BackendPeerOptions options)
    : script_(std::make_shared<Script>()), server_(server_options(options)) {
    // The handler holds the address of this peer, which must therefore stay in place as long as
    // the server can call it.
    server_.set_handler([this](const ReceivedRequest& request) { return answer_(request); });
}

std::uint16_t BackendPeer::port() const { return server_.port(); }

void BackendPeer::add_rule(PeerRule rule) {
    const std::lock_guard lock(script_->mutex);
    // Order matters: a narrow rule added after a broad one is not reached for requests the broad
    // one matches.
    script_->rules.push_back(std::move(rule));
}

void BackendPeer::clear_rules() {
    const std::lock_guard lock(script_->mutex);
    // Attempt counts stay, so a new rule for attempt 1 does not match an id that was already seen.
    script_->rules.clear();
}

void BackendPeer::set_responder(std::function<PeerAnswer(const ReceivedRequest&, std::size_t)> responder) {
    const std::lock_guard lock(script_->mutex);
    // An empty function removes the responder and brings the fallback back into use.
    script_->responder = std::move(responder);
}

void BackendPeer::set_default(PeerAnswer answer) {
    const std::lock_guard lock(script_->mutex);
    script_->fallback = std::move(answer);
}

ScriptedAnswer BackendPeer::answer_(const ReceivedRequest& request) {
    // Requests without the header share one id, and so one attempt counter.
    const std::string request_id = request.header("x-request-id").value_or("");
    std::optional<PeerAnswer> answer;
    std::function<PeerAnswer(const ReceivedRequest&, std::size_t)> responder;
    std::size_t attempt = 0;
    {
        const std::lock_guard lock(script_->mutex);
        // The first request of an id is attempt 1. Requests dropped by a cut count too: if a cut
        // takes the first two, the next one is attempt 3.
        attempt = ++script_->attempts[request_id];
        if (std::chrono::steady_clock::now() < script_->cut_until) {
            answer = PeerAnswer{.fault = PeerFault::close_after_request};
        } else {
            for (const auto& rule : script_->rules) {
                if (matches(rule, request, request_id, attempt)) {
                    answer = rule.answer;
                    break;
                }
            }
        }
        if (!answer) {
            if (script_->responder) {
                // Copied here and called after the lock is released, so a responder may itself add
                // rules or start a cut without deadlock. Several server threads can run it at
                // once, so it must guard its own state.
                responder = script_->responder;
            } else {
                answer = script_->fallback;
            }
        }
    }
    if (!answer) answer = responder(request, attempt);
    return scripted(*answer);
}

ScriptedAnswer BackendPeer::scripted(const PeerAnswer& answer) {
    ScriptedAnswer result;
    result.status = answer.status;
    result.body = answer.body;
    result.delay = answer.delay;
    switch (answer.server) {
        case ServerField::backend:
            result.headers.emplace_back("Server", "quarvel_backend");
            break;
        case ServerField::absent:
            break;
        case ServerField::upper_case:
            result.headers.emplace_back("SERVER", "quarvel_backend");
            break;
        case ServerField::wrong_value:
            result.headers.emplace_back("Server", "nginx");
            break;
        case ServerField::twice_one_matching:
            // The matching value comes second, so a client that reads just the first Server field
            // sees the wrong one.
            result.headers.emplace_back("Server", "nginx");
            result.headers.emplace_back("Server", "quarvel_backend");
            break;
    }
    result.headers.emplace_back("Content-Type", "application/json");
    // Appended, not replaced: a Content-Type given in the answer is sent as a second field.
    for (const auto& field : answer.headers) result.headers.push_back(field);
    switch (answer.fault) {
        case PeerFault::none:
            break;
        case PeerFault::hang:
            result.behaviour = ScriptedAnswer::Behaviour::hang;
            break;
        case PeerFault::close_after_request:
            result.behaviour = ScriptedAnswer::Behaviour::close_after_request;
            break;
        case PeerFault::reset:
            result.behaviour = ScriptedAnswer::Behaviour::reset;
            break;
        case PeerFault::partial_answer:
            result.behaviour = ScriptedAnswer::Behaviour::close_mid_answer;
            break;
        case PeerFault::oversized_header:
            result.headers.emplace_back("X-Padding", std::string(CLIENT_HEADER_LIMIT + 1, 'h'));
            break;
        case PeerFault::oversized_body:
            // Takes the place of the answer's own body; the status and headers stay as scripted.
            result.body = std::string(CLIENT_BODY_LIMIT + 1, 'b');
            break;
    }
    return result;
}

void BackendPeer::cut_connections_for(std::chrono::milliseconds duration) {
    const std::lock_guard lock(script_->mutex);
    // Sets a new end instead of extending the old one: 500 ms followed at once by 100 ms cuts for
    // 100 ms, and zero ends a cut. The port stays open, and connections are closed once a request
    // has come in.
    script_->cut_until = std::chrono::steady_clock::now() + duration;
}

void BackendPeer::down() { server_.close_port(); }
void BackendPeer::up() { server_.open_port(); }

std::vector<ReceivedRequest> BackendPeer::requests() const { return server_.requests(); }

std::vector<ReceivedRequest> BackendPeer::requests_with_id(const std::string& request_id) const {
    std::vector<ReceivedRequest> result;
    for (auto& request : server_.requests()) {
        // Compares the optional itself, so a request without the header is left out whatever
        // request_id is.
        if (request.header("x-request-id") == request_id) result.push_back(std::move(request));
    }
    return result;
}

std::vector<ReceivedRequest> BackendPeer::requests_to(const std::string& target) const {
    std::vector<ReceivedRequest> result;
    for (auto& request : server_.requests()) {
        // The whole target must be equal, including a query string if there is one.
        if (request.target == target) result.push_back(std::move(request));
    }
    return result;
}

bool BackendPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return server_.wait_for_requests(n, timeout);
}

std::size_t BackendPeer::open_connections() const { return server_.open_connections(); }
std::size_t BackendPeer::peak_connections() const { return server_.peak_connections(); }
std::vector<HttpsTestServer::ConnectionSpan> BackendPeer::connection_spans() const {
    return server_.connection_spans();
}
bool BackendPeer::wait_idle(std::chrono::milliseconds timeout) const { return server_.wait_idle(timeout); }
std::size_t BackendPeer::handshakes() const { return server_.handshakes(); }
std::size_t BackendPeer::failed_handshakes() const { return server_.failed_handshakes(); }

YAML::Node communication_config(const BackendPeer& peer) {
    YAML::Node config;
    config["timeouts"]["initial_on_bad_response_ms"] = 20;
    config["timeouts"]["max_ms"] = 80;
    config["timeouts"]["deadline_s"] = 60;
    config["timeouts"]["tcp_socket_ms"] = 5000;
    config["num_workers"] = 2;
    config["num_sessions"] = 4;
    config["host"] = BackendPeer::host;
    config["port"] = static_cast<int>(peer.port());
    config["username"] = "car-7";
    config["password"] = TEST_PASSWORD;
    // Verification can stay on because constructing the peer has already pointed SSL_CERT_FILE at
    // the test authority.
    config["verify_ssl"] = true;
    return config;
}

}  // namespace car::test
