#pragma once
// One connection of the driver-display server: reads one request under the
// connection's deadline, has NavigationApi answer it, writes the answer and
// closes the connection. Always owned through a std::shared_ptr; every
// pending operation holds a share, so the session lives until its last
// completion. Its steps run on the connection's own strand.
//
// Private to the server's sources (it brings in Beast's TCP stream).

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "car/http_session.h"
#include "logger.h"

namespace car {

class NavigationApi;

class NavigationAsyncSession : public std::enable_shared_from_this<NavigationAsyncSession> {
public:
    NavigationAsyncSession(boost::asio::ip::tcp::socket&& socket, NavigationApi* nav_api,
                           std::chrono::seconds stream_expire_s);
    ~NavigationAsyncSession();
    NavigationAsyncSession(const NavigationAsyncSession&) = delete;
    NavigationAsyncSession& operator=(const NavigationAsyncSession&) = delete;

    void start();
    // Ignores later completions, cancels and closes the connection.
    void stop();

private:
    void async_read();
    void on_read(boost::beast::error_code ec, std::size_t bytes_transferred);
    void async_handle_request();
    void async_send(HttpResponse&& answer);
    void on_write(bool close, boost::beast::error_code ec, std::size_t bytes_transferred);
    void shutdown();

    Logger logger_;
    NavigationApi* nav_api_;
    std::atomic<bool> terminate_{false};
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    HttpRequest req_;
    std::shared_ptr<HttpResponse> res_;
    std::chrono::seconds stream_expire_s_;
};

// Beast's time-out and Asio's temporary name-resolution failure: logged at
// warning instead of error.
bool is_transient_network_error(const boost::system::error_code& ec);

}  // namespace car
