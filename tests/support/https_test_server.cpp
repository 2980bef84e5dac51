/*
 * Runs a scripted HTTP server on Asio coroutines. An accept loop on one strand starts a coroutine
 * for each accepted connection on a strand of its own; that coroutine registers the connection,
 * does the TLS handshake if TLS is on, then repeatedly reads a request, records it and plays the
 * chosen answer. Answers, requests and the connection table sit in one State behind a mutex, and a
 * condition variable wakes the waiting calls. Opening and closing the port is posted to the
 * accepting strand. Shutdown joins the threads before it destroys what the coroutines use.
 */
#include "support/https_test_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <sstream>
#include <tuple>

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include "car/http_session.h"

namespace car::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Awaited operations hand back their error code as the first tuple element instead of throwing, so
// a dropped connection is an ordinary result here.
constexpr auto awaitable_tuple = net::as_tuple(net::use_awaitable);

// The size check must come first, since this form of std::equal reads b for the whole length of a.
// The characters pass as unsigned char because std::tolower is undefined for negative values.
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
        // insert() adds a field even if one of that name exists, so a script can send the same
        // field twice.
        res.insert(name, value);
        has_length = has_length || same_name(name, "Content-Length");
    }
    res.body() = answer.body;
    // A scripted Content-Length stays as given, even if it disagrees with the body. Otherwise the
    // body "oops" gets Content-Length: 4, and 204 and 304 get none because they carry no body.
    if (!has_length && answer.status != 204 && answer.status != 304) res.content_length(answer.body.size());
    res.keep_alive(keep_alive);
    return res;
}

std::string wire_bytes(const http::response<http::string_body>& res) {
    std::ostringstream wire;
    wire << res;
    return wire.str();
}

// A connection as the exchange of requests and answers sees it: bytes in and
// out. The exchange is compiled once for TLS and plain connections; Beast's
// and Asio's composed operations, instantiated for each stream type, are large.
class Wire {
public:
    using Result = std::tuple<beast::error_code, std::size_t>;

    explicit Wire(tcp::socket& socket) : socket_(socket) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    virtual ~Wire() = default;

    virtual net::awaitable<Result> read_some(net::mutable_buffer buffer) = 0;
    virtual net::awaitable<Result> write(net::const_buffer buffer) = 0;  // all of it
    tcp::socket& socket() { return socket_; }

private:
    // Not owned: the socket lives in the frame of serve(), which outlasts the wire.
    tcp::socket& socket_;
};

template <typename Stream>
class StreamWire final : public Wire {
public:
    // For a plain connection both arguments are the same socket; for TLS the socket is the layer
    // beneath the stream.
    StreamWire(Stream& stream, tcp::socket& socket) : Wire(socket), stream_(stream) {}
    net::awaitable<Result> read_some(net::mutable_buffer buffer) override {
        return stream_.async_read_some(buffer, awaitable_tuple);
    }
    net::awaitable<Result> write(net::const_buffer buffer) override {
        return net::async_write(stream_, buffer, awaitable_tuple);
    }

private:
    Stream& stream_;
};

// Reads one request as http::async_read does: what the buffer holds first,
// end_of_stream when the connection ends before a request begins, the bytes
// after the request kept in the buffer.
net::awaitable<beast::error_code> read_request(Wire& wire, beast::flat_buffer& buffer,
                                               http::request<http::string_body>& req) {
    http::request_parser<http::string_body> parser;
    // Lets one put() run on from the header into the body; by default the parser stops once the
    // header is complete.
    parser.eager(true);
    for (;;) {
        beast::error_code ec;
        if (buffer.size() > 0) {
            buffer.consume(parser.put(buffer.data(), ec));
            // need_more only says that the buffered bytes end in the middle of an element. It
            // falls through to the read below, while a real syntax error ends the request.
            if (ec && ec != http::error::need_more) co_return ec;
            if (parser.is_done()) break;
            // Progress without completion: parse again if bytes are left, or read more once the
            // buffer is empty.
            if (!ec) continue;
        }
        const std::size_t size = beast::read_size(buffer, 65536);
        if (size == 0) co_return http::error::buffer_overflow;
        auto [read_ec, n] = co_await wire.read_some(buffer.prepare(size));
        buffer.commit(n);
        // An end before the first byte of a request is a normal close between requests. After
        // that, put_eof() decides whether the message may end here; a body shorter than its
        // Content-Length gives an error.
        if (read_ec == net::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            parser.put_eof(ec);
            if (ec) co_return ec;
            break;
        }
        if (read_ec) co_return read_ec;
    }
    req = parser.release();
    co_return beast::error_code{};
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

// Coroutines and posted handlers hold a bare pointer to this object, so it must outlive everything
// queued in ioc. The member order counts as well: ioc is built before the work guard and the
// strand that are taken from it.
struct HttpsTestServer::State {
    explicit State(const HttpsTestServerOptions& options)
        : tls(options.tls),
          ssl_ctx(net::ssl::context::tls_server),
          ioc(std::make_unique<net::io_context>(static_cast<int>(std::max(options.threads, 1U)))),
          work(ioc->get_executor()),
          acceptor_strand(std::in_place, net::make_strand(*ioc)) {
        ssl_ctx.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                            net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                            net::ssl::context::no_tlsv1_1);
        // Both calls throw if the file can't be loaded, so a bad certificate fails the
        // construction and not a later handshake. They run with TLS off too.
        ssl_ctx.use_certificate_chain_file(options.certificate.chain.string());
        ssl_ctx.use_private_key_file(options.certificate.key.string(), net::ssl::context::pem);
    }

    // Stores the request and picks its answer under one lock, so with several connections the
    // oldest queued answer goes to the request recorded first.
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
                // Copied so that the handler runs after the lock is released. A handler that calls
                // requests() or push_answer() would otherwise block on the mutex its own thread
                // holds.
                current = handler;
            }
        }
        changed.notify_all();
        if (queued) return std::move(*queued);
        if (current) return current(request);
        return {};
    }

    // A connection's socket, closable from any thread through its strand.
    struct OpenConnection {
        net::strand<net::io_context::executor_type> strand;
        // Points into the frame of serve(), so it may be used only on the strand and while the
        // entry is in the table.
        tcp::socket* socket;
        // Lets another connection's thread peek at the kernel socket without touching the
        // tcp::socket object, which must not be used from two threads at once.
        int fd;
        bool client_closed = false;  // the client's end is closed; the handler has not noticed yet
    };

    // Whether the client has closed its end of the socket (end of stream or
    // reset waiting in the kernel). Looks without reading.
    static bool closed_by_client(int fd) {
        char byte = 0;
        const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // Zero is an orderly end of stream, and a negative result with any other errno is a broken
        // connection. A waiting byte or an empty queue counts as still open.
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    // Registers a connection; 0 when the port was closed meanwhile (then the
    // caller closes it at once). A connection whose client has already closed
    // its end counts as closed from here on, even when its handler has not
    // run yet: on loopback the client's close reaches the kernel before its
    // next connect, so the count is what the client holds open.
    std::size_t open_connection(const net::strand<net::io_context::executor_type>& strand, tcp::socket& socket) {
        std::size_t id = 0;
        {
            const std::lock_guard lock(mutex);
            if (port_closed) return 0;
            const auto now = std::chrono::steady_clock::now();
            std::size_t open = 0;
            // Checks the other connections again before counting. If a client closes connection 1
            // and then opens 2 while the handler of 1 is still suspended, 1 is flagged here, open
            // stays 0 and the peak is 1, not 2.
            for (auto& [other, connection] : connections) {
                if (!connection.client_closed && closed_by_client(connection.fd)) {
                    connection.client_closed = true;
                    spans.at(other - 1).closed = now;
                }
                if (!connection.client_closed) ++open;
            }
            // Numbers start at 1, which leaves 0 to mean a refused connection and puts the span of
            // connection n at index n - 1. Numbers are not reused, so spans only grows.
            id = ++connection_count;
            connections.emplace(id, OpenConnection{strand, &socket, socket.native_handle()});
            spans.push_back({id, now, std::nullopt});
            peak = std::max(peak, open + 1);
        }
        changed.notify_all();
        return id;
    }

    // Called before the connection's socket is closed (its descriptor may be
    // reused at once); a second call does nothing.
    void close_connection(std::size_t id) {
        {
            const std::lock_guard lock(mutex);
            if (connections.erase(id) == 0) return;
            auto& span = spans.at(id - 1);
            // Keeps the earlier time if open_connection() has already seen the client's close.
            if (!span.closed) span.closed = std::chrono::steady_clock::now();
        }
        changed.notify_all();
    }

    // Closes every open connection on its own strand.
    void close_connections() {
        const std::lock_guard lock(mutex);
        // Set under the same lock as the walk over the table: a connection being accepted right
        // now is either in the table and closed below, or finds the flag in open_connection() and
        // is dropped.
        port_closed = true;
        for (const auto& [id, connection] : connections) {
            // net::post never runs the handler inside the call, so the handler can lock the same
            // mutex without a deadlock. It takes the number, not the socket pointer, because the
            // connection may end before the handler runs.
            net::post(connection.strand, [this, id = id] {
                tcp::socket* socket = nullptr;
                {
                    const std::lock_guard inner(mutex);
                    const auto it = connections.find(id);
                    if (it == connections.end()) return;
                    socket = it->second.socket;
                }
                // On the connection's strand: its handler cannot end meanwhile.
                close_connection(id);
                beast::error_code ignored;
                // Makes a pending read or write finish with an error, which resumes the suspended
                // coroutine and lets it end.
                socket->close(ignored);
            });
        }
    }

    // Port 0 lets the kernel choose a free port; open_port() passes the chosen number back in. The
    // calls throw on failure, for instance if the port is taken.
    void listen(std::uint16_t port) {
        auto acc = std::make_shared<tcp::acceptor>(*acceptor_strand);
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
        acc->open(endpoint.protocol());
        // Allows binding the same port again while connections from before close_port() are still
        // in TIME_WAIT.
        acc->set_option(tcp::acceptor::reuse_address(true));
        acc->bind(endpoint);
        acc->listen();
        acceptor = acc;
        net::co_spawn(*acceptor_strand, accept_loop(acc), net::detached);
    }

    // Holds its own reference to the acceptor, so the object outlives the reset in close_port()
    // until the aborted accept has returned here.
    net::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc) {
        for (;;) {
            // The socket is created on a strand of its own, so the connection's coroutine and a
            // close posted to it never run at once, however many threads the server has.
            auto strand = net::make_strand(*ioc);
            auto [ec, socket] = co_await acc->async_accept(strand, awaitable_tuple);
            if (ec) {
                if (!acc->is_open() || ec == net::error::operation_aborted) co_return;
                continue;  // a connection that failed while it was accepted
            }
            net::co_spawn(strand, serve(strand, std::move(socket)), net::detached);
        }
    }

    net::awaitable<void> serve(net::strand<net::io_context::executor_type> strand, tcp::socket socket) {
        const std::size_t id = open_connection(strand, socket);
        // Leaving the coroutine destroys the socket, which closes the connection that came too
        // late.
        if (id == 0) co_return;
        if (tls) {
            // The stream borrows the socket, so the pointer in the table stays valid and the
            // socket can still be deregistered after the stream is gone.
            net::ssl::stream<tcp::socket&> stream(socket, ssl_ctx);
            co_await serve_tls(stream, id);
        } else {
            StreamWire<tcp::socket> wire(socket, socket);
            co_await exchange(wire, id, "", "");
            beast::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        // Must come before the frame destroys the socket. If a branch of exchange() or
        // close_connections() has already removed the entry, nothing happens.
        close_connection(id);
    }

    // Runs a TLS handshake or close within a time limit: when it runs out,
    // the socket's operations are cancelled (the socket stays open until its
    // connection is counted as closed). The timer's handler runs on the
    // connection's strand, as the operation does.
    template <typename Operation>
    static net::awaitable<void> within(tcp::socket& socket, std::chrono::seconds limit, Operation operation,
                                       beast::error_code& ec) {
        net::steady_timer timer(socket.get_executor(), limit);
        // The timer's handler may already be queued when the operation finishes, and cancel()
        // can't take it back. The flag keeps it from cancelling later operations on the socket,
        // and lives on the heap because the handler can run after this frame has ended.
        auto pending = std::make_shared<bool>(true);
        timer.async_wait([pending, &socket](const beast::error_code& wait_ec) {
            beast::error_code ignored;
            if (!wait_ec && *pending) socket.cancel(ignored);
        });
        // Handshake and shutdown report an error code alone, hence the tuple of one. A time-out
        // appears here as a cancelled operation.
        std::tie(ec) = co_await operation();
        *pending = false;
        timer.cancel();
    }

    net::awaitable<void> serve_tls(net::ssl::stream<tcp::socket&>& stream, std::size_t id) {
        tcp::socket& socket = stream.next_layer();
        beast::error_code ec;
        co_await within(
            socket, std::chrono::seconds(60),
            [&] { return stream.async_handshake(net::ssl::stream_base::server, awaitable_tuple); }, ec);
        if (ec) {
            ++failed_handshake_count;
            co_return;
        }
        ++handshake_count;
        SSL* ssl = stream.native_handle();
        // Null if the client named no server. The text belongs to the SSL object, so it is copied
        // into a string for exchange().
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        StreamWire<net::ssl::stream<tcp::socket&>> wire(stream, socket);
        // The closing exchange gets 5 seconds, so a client that never answers it can't keep the
        // connection in the table for longer.
        if (co_await exchange(wire, id, sni != nullptr ? sni : "", SSL_get_version(ssl))) {
            co_await within(socket, std::chrono::seconds(5), [&] { return stream.async_shutdown(awaitable_tuple); },
                            ec);
        }
    }

    // Serves requests on one connection; true when the connection is to be
    // closed in order (a TLS close), false when it was already cut off.
    net::awaitable<bool> exchange(Wire& wire, std::size_t id, std::string sni, std::string tls_version) {
        auto& socket = wire.socket();
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            if (const auto ec = co_await read_request(wire, buffer, req); ec) {
                // With TLS on, a client that speaks something else has already failed the
                // handshake. The is_open() check skips the answer when close_connections() has
                // closed the socket, which also ends the read with an error.
                if (!tls && ec != http::error::end_of_stream && ec != net::error::eof && socket.is_open()) {
                    // Not HTTP (a TLS client's hello, for one): say so in plain text.
                    static const std::string bad_request =
                        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    co_await wire.write(net::buffer(bad_request));
                }
                co_return true;
            }

            ReceivedRequest received_request;
            received_request.method = std::string(req.method_string());
            received_request.target = std::string(req.target());
            received_request.version = static_cast<int>(req.version());
            for (const auto& field : req) {
                received_request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            received_request.body = req.body();
            received_request.sni = sni;
            received_request.tls_version = tls_version;
            received_request.arrival = std::chrono::steady_clock::now();
            received_request.connection = id;
            // Recorded before the delay, so wait_for_requests() can return while the answer is
            // still held back.
            const ScriptedAnswer answer = record(std::move(received_request));

            if (answer.delay.count() > 0) {
                // Suspends this coroutine only, not the server thread. A client that leaves
                // meanwhile is noticed at the next read or write.
                net::steady_timer timer(co_await net::this_coro::executor, answer.delay);
                co_await timer.async_wait(awaitable_tuple);
            }
            beast::error_code ignored;
            switch (answer.behaviour) {
                case ScriptedAnswer::Behaviour::hang: {
                    // Answer nothing; wait for the client to give up.
                    char byte = 0;
                    for (;;) {
                        // Bytes the client still sends are read and dropped; only an error ends
                        // the loop, such as the client's close or close_port().
                        auto [ec, n] = co_await wire.read_some(net::buffer(&byte, 1));
                        if (ec) co_return false;
                    }
                }
                case ScriptedAnswer::Behaviour::close_mid_answer: {
                    const std::string bytes = wire_bytes(make_response(answer, false));
                    // Half is counted over header and body together. Status 500 with the body
                    // "oops" makes 80 bytes, so 40 are sent and the cut falls inside the header.
                    co_await wire.write(net::buffer(bytes.data(), bytes.size() / 2));
                    socket.shutdown(tcp::socket::shutdown_both, ignored);
                    co_return false;
                }
                case ScriptedAnswer::Behaviour::close_after_request:
                    socket.shutdown(tcp::socket::shutdown_both, ignored);
                    // Deregistered before the descriptor is closed: the kernel may give the number
                    // to a new connection at once, and open_connection() would then peek at the
                    // wrong socket.
                    close_connection(id);
                    socket.close(ignored);
                    co_return false;
                case ScriptedAnswer::Behaviour::reset:
                    // A linger time of zero makes close() drop unsent data and send RST. There is
                    // no shutdown() first, as that would send an orderly FIN.
                    socket.set_option(net::socket_base::linger(true, 0), ignored);
                    close_connection(id);
                    socket.close(ignored);
                    co_return false;
                case ScriptedAnswer::Behaviour::raw:
                    // The bytes need not form a complete response, so the connection is not reused
                    // afterwards.
                    co_await wire.write(net::buffer(answer.raw));
                    co_return true;
                case ScriptedAnswer::Behaviour::respond: {
                    const std::string bytes = wire_bytes(make_response(answer, req.keep_alive()));
                    // After a failed write there is no peer for a TLS close, so false skips it.
                    if (auto [ec, n] = co_await wire.write(net::buffer(bytes)); ec) co_return false;
                    // Goes on with the outer loop; bytes of a following request that were read
                    // early are still in buffer.
                    if (req.keep_alive()) continue;
                    co_return true;
                }
            }
            co_return true;
        }
    }

    const bool tls;
    net::ssl::context ssl_ctx;
    // Held by pointer so that the server's destructor can destroy it, and the coroutine frames
    // with it, while the rest of the state still exists.
    std::unique_ptr<net::io_context> ioc;
    // The threads keep running while the port is closed and nothing is open.
    net::executor_work_guard<net::io_context::executor_type> work;
    // Every strand is gone before the I/O context (see the destructor).
    std::optional<net::strand<net::io_context::executor_type>> acceptor_strand;
    std::shared_ptr<tcp::acceptor> acceptor;  // touched on acceptor_strand only, after the start

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<ScriptedAnswer> answers;
    RequestHandler handler;
    std::vector<ReceivedRequest> received;
    std::map<std::size_t, OpenConnection> connections;
    std::size_t connection_count = 0;
    std::vector<HttpsTestServer::ConnectionSpan> spans;  // index: connection number - 1
    std::size_t peak = 0;
    bool port_closed = false;
    // Counted outside the mutex and without a notification, so the waiting calls don't wake for
    // handshakes.
    std::atomic<std::size_t> handshake_count{0};
    std::atomic<std::size_t> failed_handshake_count{0};
};

HttpsTestServer::HttpsTestServer(const ServerCertificate& certificate, unsigned threads)
    : HttpsTestServer(HttpsTestServerOptions{certificate, true, threads}) {}

HttpsTestServer::HttpsTestServer(const HttpsTestServerOptions& options)
    : state_(std::make_shared<State>(options)) {
    // The threads start only afterwards, so the acceptor can be used here without its strand.
    // port_ doesn't change from then on, which is why port() needs no lock.
    state_->listen(0);
    port_ = state_->acceptor->local_endpoint().port();
    for (unsigned i = 0; i < std::max(options.threads, 1U); ++i) {
        threads_.emplace_back([ioc = state_->ioc.get()] { ioc->run(); });
    }
}

HttpsTestServer::~HttpsTestServer() {
    state_->work.reset();
    // Makes run() return without waiting for pending operations. Once the threads are joined no
    // handler runs, so the steps below need no lock.
    state_->ioc->stop();
    for (auto& thread : threads_) thread.join();
    // Destroys the suspended connection handlers, which close their sockets.
    state_->acceptor.reset();
    // The entries hold strands of the I/O context, so they have to go before it does.
    state_->connections.clear();
    state_->acceptor_strand.reset();
    state_->ioc.reset();
}

// Blocks until a server thread has run the posted step, which is why capturing the promise by
// reference works. Open connections are closed by further posted handlers that may still be
// pending on return; wait_idle() waits for those.
void HttpsTestServer::close_port() {
    std::promise<void> closed;
    net::post(*state_->acceptor_strand, [this, &closed] {
        if (state_->acceptor) {
            beast::error_code ignored;
            state_->acceptor->close(ignored);
            state_->acceptor.reset();
        }
        state_->close_connections();
        closed.set_value();
    });
    closed.get_future().wait();
}

void HttpsTestServer::open_port() {
    std::promise<void> opened;
    net::post(*state_->acceptor_strand, [this, &opened] {
        try {
            // With the port already open the call changes nothing.
            if (!state_->acceptor) {
                state_->listen(port_);
                const std::lock_guard lock(state_->mutex);
                // Accepted connections are handed on from this same strand, so none can reach
                // open_connection() before the flag is cleared.
                state_->port_closed = false;
            }
            opened.set_value();
        } catch (...) {
            // An exception leaving the handler would come out of run() and end the process. It
            // travels through the promise instead, and get() throws it to the caller of
            // open_port().
            opened.set_exception(std::current_exception());
        }
    });
    opened.get_future().get();
}

std::size_t HttpsTestServer::peak_connections() const {
    const std::lock_guard lock(state_->mutex);
    return state_->peak;
}

std::vector<HttpsTestServer::ConnectionSpan> HttpsTestServer::connection_spans() const {
    const std::lock_guard lock(state_->mutex);
    return state_->spans;
}

void HttpsTestServer::reset_peak_connections() {
    const std::lock_guard lock(state_->mutex);
    // Connections still in the table count towards the new peak, so it need not restart at 0.
    state_->peak = state_->connections.size();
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
    // A copy, so the caller can read it while server threads go on recording.
    return state_->received;
}

bool HttpsTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // The condition is tested before the first wait, so a count already reached returns at once.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->received.size() >= n; });
}

std::size_t HttpsTestServer::handshakes() const { return state_->handshake_count.load(); }
std::size_t HttpsTestServer::failed_handshakes() const { return state_->failed_handshake_count.load(); }

std::size_t HttpsTestServer::open_connections() const {
    const std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->connections.begin(), state_->connections.end(),
                                                  [](const auto& entry) { return !entry.second.client_closed; }));
}

bool HttpsTestServer::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Stricter than open_connections() returning 0: a connection whose client has closed stays in
    // the table until its handler removes it.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->connections.empty(); });
}

}  // namespace car::test
