#pragma once
// Test server: an RTCM correction caster on loopback. It serves one mount
// point; a client that asks for it with the expected user name and password
// gets "ICY 200 OK" and a block of correction bytes, any other request a 401
// answer. Runs its own accepting thread until destroyed.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace car::test {

class CorrectionCaster {
public:
    CorrectionCaster(std::string mount_point, std::string user, std::string password, std::size_t payload_bytes);
    ~CorrectionCaster();
    CorrectionCaster(const CorrectionCaster&) = delete;
    CorrectionCaster& operator=(const CorrectionCaster&) = delete;

    int port() const { return port_; }
    // Request headers received so far, one string per request.
    std::vector<std::string> requests() const;

private:
    void serve();

    std::string mount_point_;
    std::string authorization_;
    std::size_t payload_bytes_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> clients_;
    std::thread thread_;
};

}  // namespace car::test
