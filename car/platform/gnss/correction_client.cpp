// Receiver layer: RTCM correction input over TCP.

#include "gnss/correction_client.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace gnss {
namespace {

// This limit applies to each resolved address in turn: two addresses that do not answer can take
// 10 seconds. Name resolution is not covered by it.
constexpr int connect_timeout_ms = 5000;
constexpr int answer_timeout_ms = 5000;

std::string base64(const std::string& in) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes form a 24-bit number that is cut into four 6-bit table indices. The casts to
    // unsigned char keep bytes above 127 from being sign-extended into the neighbouring bits.
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += {table[(v >> 18) & 63], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    // One byte is left: it fills two characters, and two "=" complete the group, so "M" becomes
    // "TQ==".
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += {table[(v >> 18) & 63], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        // Two bytes are left: they fill three characters and one "=", so "Ma" becomes "TWE=".
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {table[(v >> 18) & 63], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

// Returns false on time-out or a poll error. True may also mean an error or hang-up on the socket,
// so callers learn the real outcome from the call that follows. A signal restarts the wait with
// the full time-out.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

}  // namespace

CorrectionClient::~CorrectionClient() { close(); }

// May be called repeatedly. Resetting fd_ prevents a second close of a descriptor number that may
// since have been reused, and clearing pending_ keeps bytes of an old connection out of the next
// count.
void CorrectionClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_ = 0;
}

bool CorrectionClient::connect(const CorrectionSource& source, std::string& error) {
    // A previous connection is dropped even if the new source turns out to be unsupported or
    // unreachable.
    close();
    if (source.protocol != "TCP" || source.data_type != "RTCM3") {
        error = fmt::format("unsupported correction source type `{}:{}`", source.protocol, source.data_type);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(source.host.c_str(), source.port.c_str(), &hints, &found); rc != 0) {
        error = fmt::format("cannot resolve `{}:{}`: {}", source.host, source.port, ::gai_strerror(rc));
        return false;
    }
    error = fmt::format("cannot connect to `{}:{}`", source.host, source.port);
    // Addresses are tried in the resolver's order, IPv4 or IPv6, until one connects; setting fd_
    // ends the loop.
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        // The socket stays non-blocking for its whole life, so connect, send and recv return at
        // once and the waiting is done in wait_for with a limit.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        // A non-blocking connect normally reports EINPROGRESS, and the socket becomes writable
        // once the attempt has ended, whether it succeeded or failed. SO_ERROR tells which.
        if (rc < 0 && errno == EINPROGRESS && wait_for(fd, POLLOUT, connect_timeout_ms)) {
            int so_error = 0;
            socklen_t len = sizeof so_error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
            rc = so_error == 0 ? 0 : -1;
            // The socket's error is copied to errno so that the message below names the real
            // cause.
            if (so_error != 0) errno = so_error;
        }
        if (rc == 0) {
            fd_ = fd;
        } else {
            error = fmt::format("cannot connect to `{}:{}`: {}", source.host, source.port, std::strerror(errno));
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) return false;
    if (source.mount_point.empty()) return true;  // a plain correction stream

    // Caster: ask for the mount point and check the answer's status line.
    std::string request = fmt::format("GET /{} HTTP/1.0\r\nUser-Agent: NTRIP car-gnss/1.0\r\n", source.mount_point);
    // Basic authorization encodes "user:password" as base64, which is an encoding and not
    // encryption. Without a user name the header is left out, even if a password is set.
    if (!source.user.empty()) request += "Authorization: Basic " + base64(source.user + ":" + source.password) + "\r\n";
    // The empty line ends the request header; without it the caster would go on waiting for more.
    request += "\r\n";
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (!wait_for(fd_, POLLOUT, answer_timeout_ms)) break;
        // A send may take only part of the request, so the loop continues from the count sent so
        // far. MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of
        // a SIGPIPE.
        const auto n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0 && errno != EAGAIN && errno != EINTR) break;
        if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (sent < request.size()) {
        error = fmt::format("cannot send the request for mount point `{}`", source.mount_point);
        close();
        return false;
    }
    std::string answer;
    // One deadline covers the whole answer, so a caster that sends a few bytes at a time cannot
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_timeout_ms);
    for (;;) {
        const auto end_of_line = answer.find("\r\n");
        const bool icy = answer.rfind("ICY", 0) == 0;
        // An "ICY" answer ends with its status line and correction data may follow directly, while
        // an HTTP answer ends at the first empty line. Waiting for an empty line after "ICY" would
        // search through the binary stream.
        const auto end_of_header = icy ? end_of_line : answer.find("\r\n\r\n");
        if (end_of_header != std::string::npos) {
            const std::string status = answer.substr(0, end_of_line);
            // In "HTTP/1.1 200 OK" the status code occupies positions 9 to 11, hence the minimum
            // length of 12. The ICY line has to match exactly.
            const bool ok = status == "ICY 200 OK" ||
                            (status.rfind("HTTP/1.", 0) == 0 && status.size() >= 12 && status.compare(9, 3, "200") == 0);
            if (!ok) {
                error = fmt::format("mount point `{}` refused: `{}`", source.mount_point, status);
                close();
                return false;
            }
            // Stream bytes that arrived together with the header are counted for the first pump.
            // With "ICY 200 OK" the header ends at 10; if 15 bytes were read, 15 - 10 - 2 = 3 are
            // pending.
            pending_ = answer.size() - end_of_header - (icy ? 2 : 4);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        char buffer[1024];
        if (left.count() <= 0 || !wait_for(fd_, POLLIN, static_cast<int>(left.count()))) break;
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n == 0) break;
        if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
        // Bounds the memory used when the peer keeps sending without ever completing a header.
        if (answer.size() > 16384) break;
    }
    error = fmt::format("no answer for mount point `{}`", source.mount_point);
    close();
    return false;
}

// Drains what has arrived without waiting and returns the number of bytes; the contents are
// discarded. Bytes left over from connect are counted once, in the first call after it.
std::uint64_t CorrectionClient::pump() {
    std::uint64_t total = pending_;
    pending_ = 0;
    while (fd_ >= 0) {
        char buffer[4096];
        const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            total += static_cast<std::uint64_t>(n);
            continue;
        }
        // Nothing more to read now, or a signal came in: the connection stays open and the next
        // call carries on.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        // An end of stream or any other error closes the socket, which also ends the loop. Bytes
        // read before that are still returned.
        close();  // the source ended the stream
    }
    return total;
}

}  // namespace gnss
