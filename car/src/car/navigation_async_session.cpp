/*
 * Carries one HTTP exchange through a chain of asynchronous steps: start leads to async_read,
 * on_read, async_handle_request, async_send and on_write, which ends the chain with shutdown.
 * Every handler is bound to shared_from_this, so the session must already belong to a shared_ptr
 * when start is called. terminate_ is set by stop alone and makes the steps that check it return
 * early.
 */
#include "navigation_async_session.h"

#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "car/navigation_api.h"
#include "ensure.h"

namespace car {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

bool is_transient_network_error(const boost::system::error_code& ec) {
    return ec == beast::error::timeout || ec == net::error::host_not_found_try_again;
}

NavigationAsyncSession::NavigationAsyncSession(net::ip::tcp::socket&& socket, NavigationApi* nav_api,
                                               std::chrono::seconds stream_expire_s)
    : logger_("NavigationAsyncSession"),
      nav_api_(nav_api),
      stream_(std::move(socket)),
      stream_expire_s_(stream_expire_s) {}

NavigationAsyncSession::~NavigationAsyncSession() { stop(); }

void NavigationAsyncSession::start() {
    // Dispatching through the stream's executor puts the first read on that executor even when
    // start is called from elsewhere.
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&NavigationAsyncSession::async_read,
                                                                    shared_from_this()));
}

void NavigationAsyncSession::async_read() {
    if (terminate_) return;
    // One deadline for the whole exchange: reading, handling and writing.
    stream_.expires_after(stream_expire_s_);
    // Beast parses into the message it is given, so the read starts from an empty one.
    req_ = {};
    http::async_read(stream_, buffer_, req_,
                     beast::bind_front_handler(&NavigationAsyncSession::on_read, shared_from_this()));
}

void NavigationAsyncSession::on_read(beast::error_code ec, std::size_t /*bytes_transferred*/) {
    if (terminate_) return;
    // The peer closed the connection without starting a request: a normal end, so nothing is
    // logged.
    if (ec == http::error::end_of_stream) {
        shutdown();
        return;
    }
    if (ec) {
        if (is_transient_network_error(ec)) {
            logger_.warning("Read: {}", ec.message());
        } else {
            logger_.error("Read: {}", ec.message());
        }
        shutdown();
        return;
    }
    async_handle_request();
}

void NavigationAsyncSession::async_handle_request() {
    ENSURE(nav_api_);
    async_send(nav_api_->handle_request(std::move(req_)));
}

void NavigationAsyncSession::async_send(HttpResponse&& answer) {
    if (terminate_) return;
    // async_write only refers to the message, so res_ keeps it alive until on_write releases it.
    res_ = std::make_shared<HttpResponse>(std::move(answer));
    const bool close = res_->need_eof();
    http::async_write(stream_, *res_,
                      beast::bind_front_handler(&NavigationAsyncSession::on_write, shared_from_this(), close));
}

void NavigationAsyncSession::on_write(bool /*close*/, beast::error_code ec, std::size_t /*bytes_transferred*/) {
    if (terminate_) return;
    // A failed write is logged and then takes the same way out as a good one: the answer is
    // released and the connection closed.
    if (ec) {
        if (is_transient_network_error(ec)) {
            logger_.warning("Write: {}", ec.message());
        } else {
            logger_.error("Write: {}", ec.message());
        }
    }
    res_.reset();
    // One request per connection, whatever the keep-alive flags say.
    shutdown();
}

void NavigationAsyncSession::shutdown() {
    if (terminate_) return;
    beast::error_code ignored;
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    stream_.close();
}

void NavigationAsyncSession::stop() {
    // The exchange lets only the first call through, so the destructor's call does nothing on a
    // session that was already stopped.
    if (terminate_.exchange(true)) return;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
}

}  // namespace car
