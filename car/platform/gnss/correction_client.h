#pragma once
// Receiver layer, inside: the TCP client that reads RTCM corrections from a
// correction source (a plain stream, or a caster mount point). Owned by one
// receiver and used by its pumping thread.

#include <cstdint>
#include <string>

#include "gnss/connection_string.h"

namespace gnss {

class CorrectionClient {
public:
    CorrectionClient() = default;
    ~CorrectionClient();
    CorrectionClient(const CorrectionClient&) = delete;
    CorrectionClient& operator=(const CorrectionClient&) = delete;

    // Connects (and asks the caster for the mount point); false with `error`
    // set when that fails. The error never holds the user name or password.
    bool connect(const CorrectionSource& source, std::string& error);
    // Reads what has arrived without waiting; returns the number of bytes.
    std::uint64_t pump();
    void close();
    bool connected() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::uint64_t pending_ = 0;  // bytes that came with the caster's answer
};

}  // namespace gnss
