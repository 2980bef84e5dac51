#pragma once
// The script of a test peer that answers by request line "METHOD target",
// and the lines of the requests it received.
//
// always() sets the standing answer of one line, once() queues answers given
// before it (oldest first); next() takes the answer for a request, or none
// when the line has neither. The peer supplies what it does without an
// answer, and the requests it recorded:
//
//   AnswerTable<ScriptedAnswer> table([this] { return server_.requests(); });
//   server_.set_handler([this](const ReceivedRequest& r) { return table.next(r).value_or(ScriptedAnswer{}); });
//   table.once("GET /engine", {.status = 500});
//   ... ASSERT_TRUE(table.wait_for("GET /engine", 2));
//
// Every member function may be called from any thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/https_test_server.h"

namespace car::test {

// "METHOD target" of a request.
std::string request_line(const ReceivedRequest& request);

// The lines of the requests that `received` gives, and waits on them.
class RequestLines {
public:
    explicit RequestLines(std::function<std::vector<ReceivedRequest>()> received) : received_(std::move(received)) {}

    // "METHOD target" of every request so far, in order.
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& line) const;
    // Waits until "METHOD target" was received at least n times; false on time-out.
    bool wait_for(const std::string& line, std::size_t n, std::chrono::milliseconds timeout) const;

private:
    std::function<std::vector<ReceivedRequest>()> received_;
};

template <typename Answer>
class AnswerTable : public RequestLines {
public:
    using RequestLines::RequestLines;

    void always(const std::string& line, Answer answer) {
        const std::lock_guard lock(mutex_);
        standing_[line] = std::move(answer);
    }
    void once(const std::string& line, Answer answer) {
        const std::lock_guard lock(mutex_);
        once_[line].push_back(std::move(answer));
    }
    // The oldest queued answer of the request's line (taken off the queue),
    // else its standing answer; none when the line has neither.
    std::optional<Answer> next(const ReceivedRequest& request) {
        const std::lock_guard lock(mutex_);
        const auto line = request_line(request);
        if (auto it = once_.find(line); it != once_.end() && !it->second.empty()) {
            Answer answer = std::move(it->second.front());
            it->second.pop_front();
            return answer;
        }
        if (auto it = standing_.find(line); it != standing_.end()) return it->second;
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::map<std::string, Answer> standing_;
    std::map<std::string, std::deque<Answer>> once_;
};

}  // namespace car::test
