/*
 * Opens short-lived IPv4 TCP sockets on the loopback address, either to have the kernel pick a
 * port number or to carry out one blocking HTTP exchange. Both functions hold their descriptor in
 * a Socket, so an exception on a failed step still closes it. The GET collects the raw answer
 * until the peer closes, and splits it into status, headers and body afterwards.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace car::test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

class Socket {
public:
    Socket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
    }
    ~Socket() { close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

int free_loopback_port() {
    Socket s;
    // Binding to port 0 lets the kernel choose the port, which getsockname then reads back. The
    // socket closes on return, so the caller can bind the number, but so can another process.
    auto addr = loopback(0);
    if (bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
    socklen_t len = sizeof addr;
    if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("getsockname failed");
    }
    return ntohs(addr.sin_port);
}

HttpResponse http_get(int port, const std::string& path) {
    Socket s;
    const auto addr = loopback(port);
    if (connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("nothing listens on port " + std::to_string(port));
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    // send may accept just part of the request. MSG_NOSIGNAL makes a closed peer an error return
    // instead of a SIGPIPE that would end the test process.
    for (std::size_t sent = 0; sent < request.size();) {
        const auto n = send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = recv(s.fd(), buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));

    HttpResponse response;
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) throw std::runtime_error("no HTTP answer");
    // In "HTTP/1.1 200 OK" the status digits start at index 9.
    response.status = std::stoi(raw.substr(9, 3));
    response.headers = raw.substr(0, head_end);
    response.body = raw.substr(head_end + 4);
    if (response.headers.find("Transfer-Encoding: chunked") != std::string::npos) {
        std::string body;
        std::size_t pos = 0;
        // For "4\r\nabcd\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, and pos
        // moves to 9, where size 0 ends the loop.
        while (true) {
            const auto line_end = response.body.find("\r\n", pos);
            if (line_end == std::string::npos) break;
            const auto size = std::stoul(response.body.substr(pos, line_end - pos), nullptr, 16);
            if (size == 0) break;
            body += response.body.substr(line_end + 2, size);
            pos = line_end + 2 + size + 2;
        }
        response.body = body;
    }
    return response;
}

}  // namespace car::test
