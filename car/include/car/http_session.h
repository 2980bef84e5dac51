#pragma once
// HTTPS client of the car: every request to the backend and to the roof
// control unit goes through it.
//
// HttpSession performs exactly one HTTPS request on a fresh connection (name
// lookup, TCP connect, TLS 1.2 handshake with server name indication and
// certificate checks, one HTTP/1.1 request, one response, TLS close, socket
// close) under one deadline, `timeout_tcp`, counted from the start of the
// connect. Its outcome arrives through exactly one of the virtual operations
// process_response (any complete response, whatever its status),
// process_error (a failed step) or process_terminate (the session was
// stopped). The session is always owned through a std::shared_ptr; every
// pending step holds one, so it lives until its last step has run. Its steps
// run on a strand of the owner's I/O context, on the threads that run it.
//
// SyncHttpSession turns one session into a blocking call on a private I/O
// context run by the calling thread. ReusableSyncHttpSession is what modules
// hold: blocking get/post/put from any number of threads, each call on a
// fresh session, and stop() from any thread to cut the running calls short
// (they throw the operation-aborted system_error, ECANCELED).
//
// The networking objects (strand, resolver, TLS stream, read buffer) live in
// the implementation file, so this header brings in only Beast's HTTP message
// types, which the interface hands out.
//
// Nothing here logs the Authorization value or the password.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <boost/uuid/uuid.hpp>
#include <nlohmann/json_fwd.hpp>

#include "logger.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace car {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Connection parameters of one owner; every session keeps its own copy.
struct HttpSessionParams {
    std::string name;                                   // names the loggers and the termination message
    std::shared_ptr<boost::asio::ssl::context> ssl_ctx;  // the owner's TLS client context, shared
    std::string host;                                   // lookup, server name, certificate name, Host field
    std::int32_t port{};
    std::optional<std::pair<std::string, std::string>> username_password;  // Basic authorization
    std::chrono::nanoseconds timeout_tcp{};  // one deadline from the start of the connect
};

// A TLS 1.2 client context that verifies the server's certificate chain
// against the system's default trust anchors; the session adds the check of
// the host name. With verify_ssl false the context verifies nothing, and
// `logger` warns once, here, that verification is off.
std::shared_ptr<boost::asio::ssl::context> make_tls_client_context(bool verify_ssl, const Logger& logger);

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    // Performs no I/O. `ioc` is the context whose threads run the steps.
    HttpSession(std::shared_ptr<boost::asio::io_context> ioc, HttpSessionParams params);
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;
    HttpSession(HttpSession&&) = delete;
    HttpSession& operator=(HttpSession&&) = delete;

protected:
    // The outcome of the exchange; each does nothing here. process_response
    // and process_error run on the session's strand before the connection is
    // closed.
    virtual void process_error(boost::system::error_code ec);
    virtual void process_response(HttpResponse response);
    virtual void process_terminate();

public:
    // Calls stop(); closes the connection directly.
    virtual ~HttpSession();

    // Build the request and start the exchange (the name lookup); return at
    // once, on the caller's thread. Each session takes one request. Throw
    // std::runtime_error "{name}: The session is terminated." when the session
    // was stopped or has already served its request; let the JSON library's
    // error pass when the payload holds invalid UTF-8 (nothing is sent).
    void async_put(const std::string& endpoint, const boost::uuids::uuid& x_request_id, const nlohmann::json& payload);
    void async_post(const std::string& endpoint, const boost::uuids::uuid& x_request_id, const nlohmann::json& payload);
    void async_get(const std::string& endpoint, const boost::uuids::uuid& x_request_id);

    const std::shared_ptr<boost::asio::io_context>& io_context() const { return ioc_; }

    // Ends the session from any thread without waiting for the server: sets
    // the flag, then hands the cancelling and closing to the session's strand
    // (the handed-over task holds no strong reference). The pending step then
    // calls process_terminate(). Only the first call acts.
    void stop();

protected:
    HttpSessionParams params_;
    Logger logger_;  // "HttpSession_{name}"; a derived class replaces it

private:
    struct Connection;  // strand, resolver, TLS stream over a TCP stream with expiry, read buffer
    struct Exchange;    // the steps of the exchange

    void start_(boost::beast::http::verb method, const std::string& endpoint, const boost::uuids::uuid& x_request_id,
                const nlohmann::json* payload);

    std::shared_ptr<boost::asio::io_context> ioc_;
    std::unique_ptr<Connection> connection_;
    boost::uuids::uuid x_request_id_{};
    HttpRequest req_;
    HttpResponse res_;
    std::optional<std::string> auth_header_;
    int http_version_ = 11;
    std::atomic<bool> terminate_{false};
};

// "Basic " and the Base64 of "user:password"; empty without credentials.
std::optional<std::string> auth_header(const std::optional<std::pair<std::string, std::string>>& username_password);

// The response's header fields as one JSON object (a later field of the same
// name replaces an earlier one); JSON null when there is none. For log lines.
nlohmann::json headers_json(const HttpResponse& response);

// Whether the answer comes from the backend: a header field named "server"
// (in any letter case) whose value is exactly "quarvel_backend".
bool response_from_quarvel_backend(const HttpResponse& response);

// One blocking call on a private I/O context that the calling thread runs
// until the exchange, the closing TLS exchange included, has ended. Serves
// exactly one call; own it through a std::shared_ptr.
class SyncHttpSession : public HttpSession {
public:
    explicit SyncHttpSession(HttpSessionParams params);

    // Return the complete response, whatever its status. Throw
    // boost::system::system_error with the failed step's error code, or with
    // the operation-aborted code (ECANCELED) when stopped during the exchange;
    // the errors of async_put/async_post/async_get pass unchanged.
    HttpResponse put(const std::string& endpoint, const boost::uuids::uuid& x_request_id, const nlohmann::json& payload);
    HttpResponse post(const std::string& endpoint, const boost::uuids::uuid& x_request_id,
                      const nlohmann::json& payload);
    HttpResponse get(const std::string& endpoint, const boost::uuids::uuid& x_request_id);

protected:
    void process_error(boost::system::error_code ec) override;
    void process_response(HttpResponse response) override;
    void process_terminate() override;

private:
    HttpResponse wait_();

    std::promise<HttpResponse> promise_;
    std::future<HttpResponse> future_;
};

// The blocking client that modules hold: each call makes a fresh
// SyncHttpSession from a copy of the parameters and lists it while it runs.
// put/post/get may run on several threads at once; stop() may be called from
// any thread and leaves no mark for later calls. Destroy it only after every
// thread has left put/post/get.
class ReusableSyncHttpSession {
public:
    explicit ReusableSyncHttpSession(HttpSessionParams params);
    ~ReusableSyncHttpSession();
    ReusableSyncHttpSession(const ReusableSyncHttpSession&) = delete;
    ReusableSyncHttpSession& operator=(const ReusableSyncHttpSession&) = delete;

    HttpResponse put(const std::string& endpoint, const boost::uuids::uuid& x_request_id, const nlohmann::json& payload);
    HttpResponse post(const std::string& endpoint, const boost::uuids::uuid& x_request_id,
                      const nlohmann::json& payload);
    HttpResponse get(const std::string& endpoint, const boost::uuids::uuid& x_request_id);

    // Stops every call that is running now.
    void stop();

private:
    template <typename Call>
    HttpResponse call_(Call&& call);

    HttpSessionParams params_;
    Logger logger_;
    std::list<std::shared_ptr<SyncHttpSession>> sessions_;
    std::mutex session_mutex_;
};

}  // namespace car
