/*
 * Turns recorded requests into "METHOD target" lines. Each call asks the source again, so lists,
 * counts and waits take in requests that arrived since the last call.
 */
#include "support/answer_table.h"

#include <thread>

namespace car::test {

std::string request_line(const ReceivedRequest& request) { return request.method + " " + request.target; }

std::vector<std::string> RequestLines::lines() const {
    std::vector<std::string> result;
    for (const auto& r : received_()) result.push_back(request_line(r));
    return result;
}

std::size_t RequestLines::count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& r : received_()) n += request_line(r) == line ? 1 : 0;
    return n;
}

bool RequestLines::wait_for(const std::string& line, std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Counts before looking at the clock, so n = 0 succeeds at once and a zero timeout still gets
    // one look.
    while (count(line) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace car::test
