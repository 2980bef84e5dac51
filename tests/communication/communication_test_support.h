#pragma once
// Helpers of the submission-engine tests: the engine with a kind of its own
// (the real CommunicationBase, as every submitter runs it), its hook counts,
// waiting for a condition, and reading the captured log lines.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/communication_base.h"
#include "http/log_capture.h"

namespace car::test {

// An engine of the kind "test" started as a submitter starts its own; with
// `remove_on_success` it deletes a record's evidence package when the
// backend accepts the record.
class TestEngine : public CommunicationBase {
public:
    explicit TestEngine(const YAML::Node& config, bool sequential = false, bool remove_on_success = false)
        : CommunicationBase(config, "test", sequential), remove_on_success_(remove_on_success) {
        logger_ = Logger("TestEngine");
        start();
    }
    ~TestEngine() override { stop(); }

    using CommunicationBase::stop;

    // Whether the network threads' I/O context has been stopped (by stop()).
    bool network_stopped() const { return ioc_->stopped(); }

    bool send(const boost::uuids::uuid& id, nlohmann::json payload = {{"n", 1}},
              std::optional<std::filesystem::path> package = std::nullopt, const std::string& endpoint = "/records") {
        return enqueue(endpoint, id, std::move(payload), std::move(package));
    }

protected:
    void process_response(const HttpResponse& response, CommunicationQueueElement element) override {
        if (remove_on_success_ && response.result_int() == 200) element = remove_package(std::move(element));
        CommunicationBase::process_response(response, std::move(element));
    }

private:
    bool remove_on_success_;
};

// Counts of an engine's four hooks.
struct HookCounts {
    std::atomic<int> sent{0};
    std::atomic<int> non_backend{0};
    std::atomic<double> last_queue_size{-1};
    std::mutex mutex;
    std::map<std::string, int> statuses;

    void connect(CommunicationBase& engine) {
        engine.on_request_sent = [this] { ++sent; };
        engine.on_non_quarvel_response = [this] { ++non_backend; };
        engine.on_queue_changed = [this](double size) { last_queue_size = size; };
        engine.on_quarvel_response = [this](const std::string& code) {
            const std::lock_guard lock(mutex);
            ++statuses[code];
        };
    }
    int status(const std::string& code) {
        const std::lock_guard lock(mutex);
        return statuses.count(code) ? statuses.at(code) : 0;
    }
};

inline boost::uuids::uuid new_id() {
    static boost::uuids::random_generator generator;
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    return generator();
}

inline std::string text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

// Polls `condition` until it holds or `timeout` passes; the result of its last test.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Captured lines with this message (and, when given, this request id).
inline std::vector<nlohmann::json> lines_with(const LogCapture& logs, const std::string& message,
                                              const std::optional<boost::uuids::uuid>& id = std::nullopt) {
    std::vector<nlohmann::json> result;
    for (auto& line : logs.lines()) {
        if (line.value("message", "") != message) continue;
        if (id && line.value("request_id", "") != text(*id)) continue;
        result.push_back(std::move(line));
    }
    return result;
}

inline std::size_t count_with(const LogCapture& logs, const std::string& message,
                              const std::optional<boost::uuids::uuid>& id = std::nullopt) {
    return lines_with(logs, message, id).size();
}

// The retry waits logged for one record, in seconds, in their order.
inline std::vector<std::string> logged_waits(const LogCapture& logs, const boost::uuids::uuid& id) {
    const std::string prefix = "Re-enqueuing element to be processed in ";
    std::vector<std::string> waits;
    for (const auto& line : logs.lines()) {
        const auto message = line.value("message", "");
        if (line.value("request_id", "") != text(id) || message.rfind(prefix, 0) != 0) continue;
        waits.push_back(message.substr(prefix.size(), message.size() - prefix.size() - 2));  // without "s."
    }
    return waits;
}

}  // namespace car::test
