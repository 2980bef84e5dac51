/*
 * Plays a correction stream server on loopback: one thread accepts clients one after another,
 * records each request and checks mount point and credentials. A match gets the payload and stays
 * connected until destruction, any other request gets a 401 and is closed. The constructor opens
 * the port before starting the thread, so clients can connect as soon as it returns; mutex_ guards
 * the requests that tests read meanwhile.
 */
#include "support/correction_caster.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace car::test {
namespace {

std::string base64(const std::string& in) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    // bits is the count of unwritten bits less 6. "A" (65) makes it 2 and writes 65 >> 2 = 16,
    // "Q"; the 2 bits left over give (65 << 8) >> 4, masked to 16, "Q" again, and padding
    // completes "QQ==".
    int bits = -6;
    for (unsigned char c : in) {
        value = (value << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(table[(value >> bits) & 0x3F]);
            bits -= 6;
        }
    }
    if (bits > -6) out.push_back(table[((value << 8) >> (bits + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a vanished client into an error return; a SIGPIPE would by default
        // end the test program.
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

CorrectionCaster::CorrectionCaster(std::string mount_point, std::string user, std::string password,
                                   std::size_t payload_bytes)
    : mount_point_(std::move(mount_point)),
      authorization_("Authorization: Basic " + base64(user + ":" + password)),
      payload_bytes_(payload_bytes) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
        throw std::runtime_error("cannot start the correction caster");
    }
    // Port 0 let the system choose a free port; the number is read back here.
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

CorrectionCaster::~CorrectionCaster() {
    stop_ = true;
    // Joined first, so clients_ can be walked without the lock.
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listen_fd_);
}

std::vector<std::string> CorrectionCaster::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void CorrectionCaster::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short timeout lets the loop notice stop_ while no client comes.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
            pollfd c{fd, POLLIN, 0};
            if (::poll(&c, 1, 2000) <= 0) break;
            char buffer[512];
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        // The space after the mount point rejects longer names that start with it, and the line
        // end rejects longer credentials.
        const bool ok = request.rfind("GET /" + mount_point_ + " ", 0) == 0 &&
                        request.find(authorization_ + "\r\n") != std::string::npos;
        if (ok) {
            send_all(fd, "ICY 200 OK\r\n" + std::string(payload_bytes_, '\xD3'));
            std::lock_guard lock(mutex_);
            clients_.push_back(fd);  // kept open like a live stream
        } else {
            send_all(fd, "HTTP/1.0 401 Unauthorized\r\n\r\n");
            ::close(fd);
        }
    }
}

}  // namespace car::test
