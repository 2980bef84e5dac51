#include "support/https_test_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "car/http_session.h"

namespace car::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto awaitable_tuple = net::as_tuple(net::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

http::response<http::string_body> make_response(const ScriptedAnswer& answer, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(answer.status);
    bool has_length = false;
    for (const auto& [name, value] : answer.headers) {
        res.insert(name, value);
        has_length = has_length || same_name(name, "Content-Length");
    }
    res.body() = answer.body;
    if (!has_length && answer.status != 204 && answer.status != 304) res.content_length(answer.body.size());
    res.keep_alive(keep_alive);
    return res;
}

}  // namespace

std::shared_ptr<net::ssl::context> test_client_context(bool verify_ssl) {
    auto ctx = make_tls_client_context(verify_ssl, Logger("HttpsTestServer"));
    if (verify_ssl) ctx->load_verify_file(test_certificates().ca_cert.string());
    return ctx;
}

std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) return v;
    }
    return std::nullopt;
}

std::size_t ReceivedRequest::count(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& field) { return same_name(field.first, name); }));
}

struct HttpsTestServer::State {
    explicit State(const ServerCertificate& certificate, unsigned threads)
        : ssl_ctx(net::ssl::context::tls_server),
          ioc(std::make_unique<net::io_context>(static_cast<int>(threads))),
          acceptor(std::in_place, *ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        ssl_ctx.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                            net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                            net::ssl::context::no_tlsv1_1);
        ssl_ctx.use_certificate_chain_file(certificate.chain.string());
        ssl_ctx.use_private_key_file(certificate.key.string(), net::ssl::context::pem);
    }

    ScriptedAnswer record(ReceivedRequest request) {
        std::optional<ScriptedAnswer> queued;
        RequestHandler current;
        {
            const std::lock_guard lock(mutex);
            received.push_back(request);
            if (!answers.empty()) {
                queued = std::move(answers.front());
                answers.pop_front();
            } else {
                current = handler;
            }
        }
        changed.notify_all();
        if (queued) return std::move(*queued);
        if (current) return current(request);
        return {};
    }

    void count_connection(int delta) {
        {
            const std::lock_guard lock(mutex);
            open += static_cast<std::size_t>(delta);
        }
        changed.notify_all();
    }

    net::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(awaitable_tuple);
            if (ec) co_return;
            net::co_spawn(acceptor->get_executor(), serve(std::move(socket)), net::detached);
        }
    }

    net::awaitable<void> serve(tcp::socket socket) {
        count_connection(1);
        struct Uncount {
            State* state;
            ~Uncount() { state->count_connection(-1); }
        } uncount{this};

        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ssl_ctx);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(60));
        if (auto [ec] = co_await stream.async_handshake(net::ssl::stream_base::server, awaitable_tuple); ec) {
            ++failed_handshake_count;
            co_return;
        }
        ++handshake_count;
        beast::get_lowest_layer(stream).expires_never();
        SSL* ssl = stream.native_handle();
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        const std::string tls_version = SSL_get_version(ssl);

        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            if (auto [ec, n] = co_await http::async_read(stream, buffer, req, awaitable_tuple); ec) break;

            ReceivedRequest received_request;
            received_request.method = std::string(req.method_string());
            received_request.target = std::string(req.target());
            received_request.version = static_cast<int>(req.version());
            for (const auto& field : req) {
                received_request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            received_request.body = req.body();
            received_request.sni = sni != nullptr ? sni : "";
            received_request.tls_version = tls_version;
            const ScriptedAnswer answer = record(std::move(received_request));

            if (answer.delay.count() > 0) {
                net::steady_timer timer(co_await net::this_coro::executor, answer.delay);
                co_await timer.async_wait(awaitable_tuple);
            }
            switch (answer.behaviour) {
                case ScriptedAnswer::Behaviour::hang: {
                    // Answer nothing; wait for the client to give up.
                    char byte = 0;
                    for (;;) {
                        auto [ec, n] = co_await stream.async_read_some(net::buffer(&byte, 1), awaitable_tuple);
                        if (ec) co_return;
                    }
                }
                case ScriptedAnswer::Behaviour::close_mid_answer: {
                    std::ostringstream wire;
                    wire << make_response(answer, false);
                    const std::string bytes = wire.str();
                    co_await net::async_write(stream, net::buffer(bytes.data(), bytes.size() / 2), awaitable_tuple);
                    beast::error_code ignored;
                    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
                    co_return;
                }
                case ScriptedAnswer::Behaviour::raw:
                    co_await net::async_write(stream, net::buffer(answer.raw), awaitable_tuple);
                    break;
                case ScriptedAnswer::Behaviour::respond: {
                    auto res = make_response(answer, req.keep_alive());
                    if (auto [ec, n] = co_await http::async_write(stream, res, awaitable_tuple); ec) co_return;
                    if (req.keep_alive()) continue;
                    break;
                }
            }
            break;
        }
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
        co_await stream.async_shutdown(awaitable_tuple);
    }

    net::ssl::context ssl_ctx;
    std::unique_ptr<net::io_context> ioc;
    std::optional<tcp::acceptor> acceptor;  // reset before the I/O context

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<ScriptedAnswer> answers;
    RequestHandler handler;
    std::vector<ReceivedRequest> received;
    std::size_t open = 0;
    std::atomic<std::size_t> handshake_count{0};
    std::atomic<std::size_t> failed_handshake_count{0};
};

HttpsTestServer::HttpsTestServer(const ServerCertificate& certificate, unsigned threads)
    : state_(std::make_shared<State>(certificate, threads)) {
    port_ = state_->acceptor->local_endpoint().port();
    net::co_spawn(*state_->ioc, state_->accept_loop(), net::detached);
    for (unsigned i = 0; i < std::max(threads, 1U); ++i) {
        threads_.emplace_back([ioc = state_->ioc.get()] { ioc->run(); });
    }
}

HttpsTestServer::~HttpsTestServer() {
    state_->ioc->stop();
    for (auto& thread : threads_) thread.join();
    // Destroys the suspended connection handlers, which close their sockets.
    state_->acceptor.reset();
    state_->ioc.reset();
}

std::uint16_t HttpsTestServer::port() const { return port_; }

void HttpsTestServer::push_answer(ScriptedAnswer answer) {
    const std::lock_guard lock(state_->mutex);
    state_->answers.push_back(std::move(answer));
}

void HttpsTestServer::set_handler(RequestHandler handler) {
    const std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::vector<ReceivedRequest> HttpsTestServer::requests() const {
    const std::lock_guard lock(state_->mutex);
    return state_->received;
}

bool HttpsTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->received.size() >= n; });
}

std::size_t HttpsTestServer::handshakes() const { return state_->handshake_count.load(); }
std::size_t HttpsTestServer::failed_handshakes() const { return state_->failed_handshake_count.load(); }

std::size_t HttpsTestServer::open_connections() const {
    const std::lock_guard lock(state_->mutex);
    return state_->open;
}

bool HttpsTestServer::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->open == 0; });
}

}  // namespace car::test
