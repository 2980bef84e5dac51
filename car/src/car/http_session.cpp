/*
 * Sends one HTTPS request and reads its response as a chain of asynchronous steps: resolve,
 * connect, TLS handshake, write, read, TLS close. Each step starts the next and holds the session
 * alive through a shared pointer, and the outcome reaches a subclass through one of three hooks:
 * response, error or termination. The atomic terminate_ flag is shared by the steps and stop(),
 * and marks a session as finished for good. The synchronous session runs its own I/O context on
 * the calling thread and turns the hooks into a return value or an exception. The reusable one
 * creates such a session for each call.
 */
#include "car/http_session.h"

#include "base64.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ensure.h"
#include "temporary_list_insert.h"

namespace car {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The user agent the peers know; written as text, not from Beast's version macro.
constexpr const char* user_agent = "Boost.Beast/347";

std::string base64_of_text(const std::string& text) {
    return base64_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Only parses the text, without a name lookup; the error code overload reports a DNS name as a
// failed parse instead of throwing.
bool is_ip_address(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

// The Host field: the host alone on the default port, otherwise host and port
// (an IPv6 address in brackets), so that a peer behind a proxy or with
// name-based routing sees where the request was sent.
std::string host_field(const std::string& host, std::int32_t port) {
    if (port == 443) return host;
    // A colon in the host marks an IPv6 address, whose own colons would run into the port: "::1"
    // with port 8443 gives "[::1]:8443".
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// Both overloads run in the constructor's initialiser list, so a null pointer is reported before
// Connection is built from it.
net::io_context& checked(const std::shared_ptr<net::io_context>& ioc) {
    ENSURE(ioc != nullptr, "an HTTPS session needs an I/O context");
    return *ioc;
}

net::ssl::context& checked(const std::shared_ptr<net::ssl::context>& ssl_ctx) {
    ENSURE(ssl_ctx != nullptr, "an HTTPS session needs a TLS context");
    return *ssl_ctx;
}

}  // namespace

std::shared_ptr<net::ssl::context> make_tls_client_context(bool verify_ssl, const Logger& logger) {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tlsv12_client);
    if (verify_ssl) {
        // Loads OpenSSL's default certificate locations; without trusted roots, verify_peer would
        // reject every server.
        ctx->set_default_verify_paths();
        ctx->set_verify_mode(net::ssl::verify_peer);
    } else {
        ctx->set_verify_mode(net::ssl::verify_none);
        logger.warning("TLS certificate verification is off (\"verify_ssl\" is false).");
    }
    return ctx;
}

std::optional<std::string> auth_header(const std::optional<std::pair<std::string, std::string>>& username_password) {
    if (!username_password) return std::nullopt;
    // In Basic authentication the first colon ends the user name, so a user name must not contain
    // one; a password may.
    return "Basic " + base64_of_text(username_password->first + ":" + username_password->second);
}

// A field that occurs more than once keeps its last value, as each assignment replaces the one
// before. A response without fields gives JSON null, not an empty object.
nlohmann::json headers_json(const HttpResponse& response) {
    nlohmann::json result;
    for (const auto& field : response.base()) {
        result[std::string(field.name_string())] = std::string(field.value());
    }
    return result;
}

// Field names are compared without regard to case, as HTTP requires, but the value must match
// exactly.
bool response_from_quarvel_backend(const HttpResponse& response) {
    for (const auto& field : response.base()) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "server" && field.value() == "quarvel_backend") return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// HttpSession

struct HttpSession::Connection {
    explicit Connection(net::io_context& ioc, net::ssl::context& ssl_ctx)
        : strand(net::make_strand(ioc)), resolver(strand), stream(strand, ssl_ctx) {}

    // Must stay declared before the resolver and the stream: members are built in this order, and
    // both take the strand as their executor. That is what makes their handlers run one at a time,
    // even when several threads run the I/O context.
    net::strand<net::io_context::executor_type> strand;
    tcp::resolver resolver;
    beast::ssl_stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;

    // Cancels every pending operation, the expiry wait included, and closes
    // the socket; the pending step completes with operation_aborted.
    void close() {
        // The lookup is not part of the stream, so closing the stream alone would leave it
        // pending.
        resolver.cancel();
        beast::get_lowest_layer(stream).close();
    }
};

// The steps of one exchange. Every step holds the session through `self`; all
// of them run on the session's strand.
struct HttpSession::Exchange {
    using Self = std::shared_ptr<HttpSession>;

    // Reports a stop through process_terminate(). The caller must return at once when this is
    // true: going on could deliver a second outcome, and SyncHttpSession can set its promise only
    // once.
    static bool terminated(const Self& self) {
        if (!self->terminate_.load()) return false;
        self->process_terminate();
        return true;
    }

    static void async_resolve(Self self) {
        self->logger_.debug(self->x_request_id_, "Resolving.");
        auto& c = *self->connection_;
        c.resolver.async_resolve(self->params_.host, std::to_string(self->params_.port),
                                 [self](beast::error_code ec, tcp::resolver::results_type results) mutable {
                                     on_resolve(std::move(self), ec, std::move(results));
                                 });
    }

    static void on_resolve(Self self, beast::error_code ec, tcp::resolver::results_type results) {
        // The flag is tested before the error code here and in the later steps. A stop makes the
        // pending operation fail with operation_aborted, which would otherwise be logged and
        // reported as an ordinary error.
        if (terminated(self)) return;
        if (ec) return on_error(std::move(self), ec, "Resolve failed.");
        async_connect(std::move(self), std::move(results));
    }

    static void async_connect(Self self, tcp::resolver::results_type results) {
        if (terminated(self)) return;
        self->logger_.debug(self->x_request_id_, "Connect.");
        auto& c = *self->connection_;
        const std::string& host = self->params_.host;
        SSL* ssl = c.stream.native_handle();
        // The server name travels in the first handshake message, so it has to be set before
        // on_connect() starts the handshake.
        if (!SSL_set_tlsext_host_name(ssl, host.c_str())) {
            const beast::error_code sni_ec(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
            return on_error(std::move(self), sni_ec, "Connect failed: SSL_set_tlsext_host_name");
        }
        // The certificate must name the host: as an IP address when the host is
        // numeric, as a DNS name otherwise. Checked only while the context verifies.
        const int name_set = is_ip_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                                                 : SSL_set1_host(ssl, host.c_str());
        if (name_set != 1) {
            const beast::error_code name_ec(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
            return on_error(std::move(self), name_ec, "Connect failed.");
        }
        auto& tcp_stream = beast::get_lowest_layer(c.stream);
        // Set once and never renewed, so connect, handshake, write, read and TLS close share one
        // budget: with 30 s, a connect that takes 10 s leaves 20 s for the rest. Once it has
        // passed, the pending operation ends with beast::error::timeout.
        tcp_stream.expires_after(self->params_.timeout_tcp);
        tcp_stream.async_connect(results, [self](beast::error_code ec, const tcp::endpoint&) mutable {
            on_connect(std::move(self), ec);
        });
    }

    static void on_connect(Self self, beast::error_code ec) {
        if (terminated(self)) return;
        if (ec) return on_error(std::move(self), ec, "Connect failed.");
        auto& c = *self->connection_;
        beast::error_code ignored;
        // Keep-alive is optional; if the option cannot be set, the exchange goes on without it.
        beast::get_lowest_layer(c.stream).socket().set_option(net::socket_base::keep_alive(true), ignored);
        c.stream.async_handshake(net::ssl::stream_base::client,
                                 [self](beast::error_code ec) mutable { on_handshake(std::move(self), ec); });
    }

    static void on_handshake(Self self, beast::error_code ec) {
        if (terminated(self)) return;
        if (ec) return on_error(std::move(self), ec, "Handshake failed.");
        auto& c = *self->connection_;
        // The serialiser refers to req_ until the write completes, so the request lives in the
        // session and not in this function.
        http::async_write(c.stream, self->req_, [self](beast::error_code ec, std::size_t) mutable {
            on_write(std::move(self), ec);
        });
    }

    static void on_write(Self self, beast::error_code ec) {
        if (terminated(self)) return;
        if (ec) return on_error(std::move(self), ec, "Write failed.");
        self->logger_.debug(self->x_request_id_, "Written to server.");
        auto& c = *self->connection_;
        http::async_read(c.stream, c.buffer, self->res_, [self](beast::error_code ec, std::size_t) mutable {
            on_read(std::move(self), ec);
        });
    }

    static void on_read(Self self, beast::error_code ec) {
        if (terminated(self)) return;
        if (ec) return on_error(std::move(self), ec, "Response read failed.");
        self->logger_.debug(self->x_request_id_, "Response read successful.");
        // The outcome is delivered before the TLS close, so an error while closing cannot turn a
        // received response into a failure.
        self->process_response(self->res_);
        async_shutdown(std::move(self));
    }

    // The common end of every failed step: logs, delivers the error, then closes. Timeouts and
    // temporary lookup failures count as expected and are logged as warnings only.
    static void on_error(Self self, beast::error_code ec, const char* msg) {
        if (terminated(self)) return;
        const bool expected = ec == beast::error::timeout || ec == net::error::host_not_found_try_again;
        self->logger_(expected ? LogLevel::WARNING : LogLevel::ERROR, self->x_request_id_, "{}: {}", msg,
                      ec.message());
        self->process_error(ec);
        async_shutdown(std::move(self));
    }

    // The TLS close; the deadline armed before the connect still bounds it.
    static void async_shutdown(Self self) {
        // Does not use terminated(): the response or error has already been delivered, and
        // process_terminate() would add a second outcome. After a stop, the close posted by stop()
        // takes over.
        if (self->terminate_.load()) return;
        auto& c = *self->connection_;
        c.stream.async_shutdown([self](beast::error_code ec) mutable { on_shutdown(std::move(self), ec); });
    }

    // The error is ignored, since peers often drop the connection without completing the TLS
    // close. Setting the flag last makes start_() refuse further requests and spares the
    // destructor a second close.
    static void on_shutdown(Self self, beast::error_code) {
        if (self->terminate_.load()) return;
        beast::get_lowest_layer(self->connection_->stream).close();
        self->terminate_.store(true);
    }
};

// The checks read the members ioc_ and params_, because the arguments have been moved from by
// then.
HttpSession::HttpSession(std::shared_ptr<net::io_context> ioc, HttpSessionParams params)
    : params_(std::move(params)),
      logger_(fmt::format("HttpSession_{}", params_.name)),
      ioc_(std::move(ioc)),
      connection_(std::make_unique<Connection>(checked(ioc_), checked(params_.ssl_ctx))),
      auth_header_(auth_header(params_.username_password)) {}

HttpSession::~HttpSession() {
    // No step can be pending once the last shared reference is gone.
    if (!terminate_.exchange(true)) connection_->close();
}

// Hooks for subclasses, which do nothing by default. An exchange that runs to its end calls
// exactly one of them, from within a step.
void HttpSession::process_error(boost::system::error_code) {}
void HttpSession::process_response(HttpResponse) {}
void HttpSession::process_terminate() {}

void HttpSession::async_put(const std::string& endpoint, const boost::uuids::uuid& x_request_id,
                            const nlohmann::json& payload) {
    start_(http::verb::put, endpoint, x_request_id, &payload);
}

void HttpSession::async_post(const std::string& endpoint, const boost::uuids::uuid& x_request_id,
                             const nlohmann::json& payload) {
    start_(http::verb::post, endpoint, x_request_id, &payload);
}

void HttpSession::async_get(const std::string& endpoint, const boost::uuids::uuid& x_request_id) {
    start_(http::verb::get, endpoint, x_request_id, nullptr);
}

// Shared start of all requests; a null payload means no body and no content headers. It returns
// once the lookup is started, and the steps run only while the I/O context runs. The session must
// be owned by a shared pointer, or shared_from_this() throws.
void HttpSession::start_(http::verb method, const std::string& endpoint, const boost::uuids::uuid& x_request_id,
                         const nlohmann::json* payload) {
    if (terminate_.load()) throw std::runtime_error(fmt::format("{}: The session is terminated.", params_.name));
    // Written first: invalid UTF-8 throws here, before anything is set or sent.
    std::string body = payload != nullptr ? payload->dump() : std::string();

    x_request_id_ = x_request_id;
    // Replaced as a whole, so no header or body of an earlier request remains.
    req_ = HttpRequest();
    req_.target(endpoint);
    req_.version(http_version_);
    req_.method(method);
    req_.set(http::field::host, host_field(params_.host, params_.port));
    req_.set(http::field::user_agent, user_agent);
    if (payload != nullptr) req_.set(http::field::content_type, "application/json");
    req_.set("x-request-id", boost::uuids::to_string(x_request_id_));
    if (auth_header_) req_.set(http::field::authorization, *auth_header_);
    if (payload != nullptr) {
        req_.body() = std::move(body);
        req_.content_length(req_.body().size());
    }
    Exchange::async_resolve(shared_from_this());
}

// May be called from any thread, and repeated calls do nothing. The sockets are touched only on
// the strand, so the close is posted there; the weak pointer keeps a queued close from prolonging
// the session's life. The step it interrupts then calls process_terminate().
void HttpSession::stop() {
    if (terminate_.exchange(true)) return;
    net::post(connection_->strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->connection_->close();
    });
}

// ---------------------------------------------------------------------------
// SyncHttpSession

SyncHttpSession::SyncHttpSession(HttpSessionParams params)
    : HttpSession(std::make_shared<net::io_context>(1), std::move(params)) {
    logger_ = Logger(fmt::format("SyncHttpSession_{}", params_.name));
}

HttpResponse SyncHttpSession::put(const std::string& endpoint, const boost::uuids::uuid& x_request_id,
                                  const nlohmann::json& payload) {
    // A promise gives out its future once, so a SyncHttpSession serves a single request; a second
    // call throws std::future_error here.
    future_ = promise_.get_future();
    async_put(endpoint, x_request_id, payload);
    return wait_();
}

HttpResponse SyncHttpSession::post(const std::string& endpoint, const boost::uuids::uuid& x_request_id,
                                   const nlohmann::json& payload) {
    future_ = promise_.get_future();
    async_post(endpoint, x_request_id, payload);
    return wait_();
}

HttpResponse SyncHttpSession::get(const std::string& endpoint, const boost::uuids::uuid& x_request_id) {
    future_ = promise_.get_future();
    async_get(endpoint, x_request_id);
    return wait_();
}

// run() executes the steps on this thread and returns when none is left, after the TLS close. The
// promise is set by then, so get() does not wait: it returns the response or rethrows the stored
// error.
HttpResponse SyncHttpSession::wait_() {
    io_context()->run();
    return future_.get();
}

void SyncHttpSession::process_error(boost::system::error_code ec) {
    promise_.set_exception(std::make_exception_ptr(boost::system::system_error(ec)));
}

void SyncHttpSession::process_response(HttpResponse response) { promise_.set_value(std::move(response)); }

// A stopped request surfaces to the caller as a system_error with operation_aborted.
void SyncHttpSession::process_terminate() {
    promise_.set_exception(
        std::make_exception_ptr(boost::system::system_error(net::error::make_error_code(net::error::operation_aborted))));
}

// ---------------------------------------------------------------------------
// ReusableSyncHttpSession

ReusableSyncHttpSession::ReusableSyncHttpSession(HttpSessionParams params)
    : params_(std::move(params)), logger_(fmt::format("ReusableSyncHttpSession_{}", params_.name)) {}

ReusableSyncHttpSession::~ReusableSyncHttpSession() { stop(); }

template <typename Call>
HttpResponse ReusableSyncHttpSession::call_(Call&& call) {
    // A new session for each call, since a SyncHttpSession cannot be used twice. This also lets
    // several threads make calls at the same time, each with its own connection.
    auto session = std::make_shared<SyncHttpSession>(params_);
    // Lists the session in sessions_ during the call, which is how stop() on another thread finds
    // it.
    const TemporaryListInsert<std::shared_ptr<SyncHttpSession>> listed(sessions_, session_mutex_, session);
    return call(*session);
}

HttpResponse ReusableSyncHttpSession::put(const std::string& endpoint, const boost::uuids::uuid& x_request_id,
                                          const nlohmann::json& payload) {
    return call_([&](SyncHttpSession& s) { return s.put(endpoint, x_request_id, payload); });
}

HttpResponse ReusableSyncHttpSession::post(const std::string& endpoint, const boost::uuids::uuid& x_request_id,
                                           const nlohmann::json& payload) {
    return call_([&](SyncHttpSession& s) { return s.post(endpoint, x_request_id, payload); });
}

HttpResponse ReusableSyncHttpSession::get(const std::string& endpoint, const boost::uuids::uuid& x_request_id) {
    return call_([&](SyncHttpSession& s) { return s.get(endpoint, x_request_id); });
}

// Interrupts the calls in progress without waiting for them, as each session only posts its close.
// No flag is kept, so a later call opens a new session and works as usual.
void ReusableSyncHttpSession::stop() {
    const std::lock_guard lock(session_mutex_);
    for (const auto& session : sessions_) session->stop();
}

}  // namespace car
