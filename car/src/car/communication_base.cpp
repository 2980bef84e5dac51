/*
 * Queues records and submits them to a backend over HTTP, retrying until they are answered,
 * refused or past their deadline. `enqueue` fills the queue; one queue worker pops records and
 * starts a session for each, and the network threads run the sessions and bring answers to
 * `process_response`, which finishes, requeues or drops the record. Sessions and workers share
 * `slots_`, whose mutex guards the set of live sessions and the stop flag. `start` launches the
 * threads; `stop` ends them in a fixed order and counts the records left over.
 */
#include "car/communication_base.h"

#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/communication_async_session.h"
#include "car/config_value.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace net = boost::asio;

// The engine's I/O context. Once the network threads have ended, stop() drops
// the steps still pending (destroying their handlers, as the context's own
// destructor would), which frees the sessions that they hold: a session holds
// the context in turn, so neither would ever be destroyed otherwise.
class CommunicationNetworkContext : public net::io_context {
public:
    using net::io_context::io_context;
    // `shutdown` is a protected member of the Asio context, so a derived class is needed to reach
    // it. It destroys handlers without running them, so no thread may still be inside `run` when
    // it is called.
    void discard_pending_steps() { shutdown(); }
};

// Keeps `run` from returning while no request is pending. Without it the network threads would end
// before the first record is sent.
struct CommunicationBase::WorkGuard {
    explicit WorkGuard(net::io_context& ioc) : guard(net::make_work_guard(ioc)) {}
    net::executor_work_guard<net::io_context::executor_type> guard;
};

namespace {

// A setting that must be positive: zero or less would retry without pause,
// give up at once or leave the engine without a thread or a session.
std::int64_t positive(const YAML::Node& section, const std::string& key, const std::string& shown_key) {
    const auto value = section[key].as<std::int64_t>();
    if (value <= 0) {
        throw ConfigValueError(
            fmt::format("[CommunicationBase] The key `{}` must be greater than 0 (got {}).", shown_key, value));
    }
    return value;
}

// Bounds of the times: far above any useful setting, and far below the
// overflow of the steady clock's nanoseconds (about 9.2e12 ms) even when a
// delay is doubled or added to the current time.
constexpr std::int64_t MAX_TIMEOUT_MS = 24LL * 60 * 60 * 1000;    // one day
// This is 31,536,000 s, or about 3.2e16 ns, against a limit of about 9.2e18 ns for a signed 64-bit
// count, which leaves ample room for adding the deadline to a creation time.
constexpr std::int64_t MAX_DEADLINE_S = 365LL * 24 * 60 * 60;     // 365 days

// Network threads and connections in flight of one submitter, and the
// highest TCP port.
constexpr std::int64_t MAX_WORKERS = 1024;
constexpr std::int64_t MAX_SESSIONS = 1024;
constexpr int MAX_PORT = 65535;

// A time of "timeouts": greater than 0 and at most `upper`.
std::int64_t bounded_timeout(const YAML::Node& config, const std::string& key, std::int64_t upper) {
    // The value is checked in the unit of its key: for a limit of 86,400,000 ms, 0 and 86,400,001
    // are refused while 1 and 86,400,000 pass.
    const auto value = config["timeouts"][key].as<std::int64_t>();
    if (value <= 0 || value > upper) {
        throw ConfigValueError(fmt::format(
            "[CommunicationBase] The key `timeouts/{}` must be greater than 0 and at most {} (got {}).", key, upper,
            value));
    }
    return value;
}

// For the times given in milliseconds. The deadline is in seconds and goes to `bounded_timeout`
// directly with its own limit.
std::int64_t positive_timeout(const YAML::Node& config, const std::string& key) {
    return bounded_timeout(config, key, MAX_TIMEOUT_MS);
}

// Compact JSON for log lines; text that is not valid UTF-8 is replaced, never thrown.
std::string for_log(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<net::ssl::context> tls_context(bool verify_ssl) {
    // The submitter warns about verify_ssl false itself, once its logger is named.
    Logger quiet("CommunicationBase");
    quiet.disable();
    return make_tls_client_context(verify_ssl, quiet);
}

}  // namespace

// Reads and checks the whole configuration before any thread exists, so a bad setting surfaces as
// an exception with nothing to join. The threads begin only in `start`.
CommunicationBase::CommunicationBase(const YAML::Node& config, const std::string& name, bool sequential)
    : logger_("CommunicationBase"),
      name_(name),
      sequential_(sequential),
      initial_timeout_on_bad_response_(positive_timeout(config, "initial_on_bad_response_ms")),
      timeout_max_(positive_timeout(config, "max_ms")),
      deadline_(bounded_timeout(config, "deadline_s", MAX_DEADLINE_S)),
      n_workers_(static_cast<int>(check_setting_in_range<std::int64_t>(
          "CommunicationBase", "num_workers", positive(config, "num_workers", "num_workers"), 1, MAX_WORKERS))),
      ioc_(std::make_shared<CommunicationNetworkContext>(n_workers_)),
      work_guard_(std::make_unique<WorkGuard>(*ioc_)),
      verify_ssl_(false),
      slots_(std::make_shared<SessionSlots>()),
      queue_(name, timeout_max_) {
    // Written without the mutex, which is fine only because no thread uses the slots yet;
    // `register_session` later reads the limit under the lock.
    slots_->limit = static_cast<std::size_t>(check_setting_in_range<std::int64_t>(
        "CommunicationBase", "num_sessions", positive(config, "num_sessions", "num_sessions"), 1, MAX_SESSIONS));
    session_params_.name = name_;
    session_params_.host = config["host"].as<std::string>();
    session_params_.port = int_setting_in_range("CommunicationBase", config, "port", 1, MAX_PORT);
    session_params_.username_password =
        std::make_pair(config["username"].as<std::string>(), config["password"].as<std::string>());
    // This time also bounds how long `stop` waits for the stopped sessions to end.
    session_params_.timeout_tcp = std::chrono::milliseconds(positive_timeout(config, "tcp_socket_ms"));
    verify_ssl_ = config["verify_ssl"].as<bool>();
    ssl_ctx_ = tls_context(verify_ssl_);
    session_params_.ssl_ctx = ssl_ctx_;
    // One request at a time needs only one network thread. The configured number is still read and
    // range-checked above, so it must be valid in sequential mode too.
    if (sequential_) n_workers_ = 1;
}

CommunicationBase::~CommunicationBase() { stop(); }

// Call it once: assigning to `queue_worker_` while it still holds a running thread would terminate
// the process.
void CommunicationBase::start() {
    if (!verify_ssl_) logger_.warning("TLS certificate verification of the backend is off (\"verify_ssl\" is false).");
    for (int i = 0; i < n_workers_; ++i) io_workers_.emplace_back([this] { run_network_thread_(); });
    queue_worker_ = std::thread([this] { queue_worker(); });
}

// An exception thrown by a handler leaves `run` on this thread. Asio allows `run` to be called
// again without a restart, so the loop resumes with the remaining handlers. A normal return means
// that the context was stopped or ran out of work, and the thread ends.
void CommunicationBase::run_network_thread_() {
    for (;;) {
        try {
            ioc_->run();
            return;
        } catch (const std::exception& e) {
            logger_.error("A network thread caught an unexpected failure and goes on: {}", e.what());
        } catch (...) {
            logger_.error("A network thread caught an unexpected failure and goes on.");
        }
    }
}

bool CommunicationBase::enqueue(std::string_view endpoint, nlohmann::json payload,
                                std::optional<std::filesystem::path> evidence_package_path) {
    boost::uuids::uuid x_request_id;
    {
        // The generator changes its state with each id and `enqueue` may be called from several
        // threads, so the lock covers just this step.
        const std::lock_guard lock(uuid_mutex_);
        x_request_id = uuid_generator_();
    }
    return enqueue(endpoint, x_request_id, std::move(payload), std::move(evidence_package_path));
}

bool CommunicationBase::enqueue(std::string_view endpoint, const boost::uuids::uuid& x_request_id,
                                nlohmann::json payload, std::optional<std::filesystem::path> evidence_package_path) {
    // The nil id is reserved: the hook wrappers read it as "no record concerned" and log without
    // an id.
    ENSURE(!x_request_id.is_nil(), "Nil x-request-id: probably missing explicit UUID constructor.");
    // One reading serves both time fields, so a new record starts with equal times and the initial
    // retry delay. The deadline is counted from its creation and not from a later attempt.
    const auto now = std::chrono::steady_clock::now();
    CommunicationQueueElement element{std::string(endpoint), x_request_id, std::move(payload),
                                      std::move(evidence_package_path), now, now, initial_timeout_on_bad_response_};
    if (!queue_.enqueue(std::move(element))) {
        logger_.error(x_request_id, "Record dropped: communication is stopping.");
        return false;
    }
    hook_queue_changed(x_request_id);
    return true;
}

void CommunicationBase::reenqueue(CommunicationQueueElement queue_element) {
    ENSURE(!queue_element.x_request_id.is_nil(), "Nil x-request-id: probably missing explicit UUID constructor.");
    // Kept aside because the element is moved into the queue before the hook needs the id.
    const boost::uuids::uuid id = queue_element.x_request_id;
    queue_.reenqueue(std::move(queue_element), sequential_);
    hook_queue_changed(id);
}

// Runs a metric hook so that its failure cannot change what happens to a record. Both known and
// unknown exceptions are logged and swallowed; the function is `noexcept`, so anything escaping it
// would end the process.
template <typename Call>
void CommunicationBase::call_hook_(const char* hook, const boost::uuids::uuid& id, Call&& call) noexcept {
    try {
        try {
            call();
        } catch (const std::exception& e) {
            if (id.is_nil()) {
                logger_.error("The metric hook `{}` failed: {}", hook, e.what());
            } else {
                logger_.error(id, "The metric hook `{}` failed: {}", hook, e.what());
            }
        } catch (...) {
            if (id.is_nil()) {
                logger_.error("The metric hook `{}` failed.", hook);
            } else {
                logger_.error(id, "The metric hook `{}` failed.", hook);
            }
        }
    } catch (...) {
        // Logging itself failed (no memory): the record's fate is settled anyway.
    }
}

void CommunicationBase::hook_request_sent(const boost::uuids::uuid& id) {
    call_hook_("on_request_sent", id, [&] { on_request_sent(); });
}

void CommunicationBase::hook_quarvel_response(const boost::uuids::uuid& id, unsigned status_code) {
    call_hook_("on_quarvel_response", id, [&] { on_quarvel_response(std::to_string(status_code)); });
}

void CommunicationBase::hook_queue_changed(const boost::uuids::uuid& id) {
    call_hook_("on_queue_changed", id, [&] { on_queue_changed(static_cast<double>(queue_.size())); });
}

void CommunicationBase::hook_non_quarvel_response(const boost::uuids::uuid& id) {
    call_hook_("on_non_quarvel_response", id, [&] { on_non_quarvel_response(); });
}

// The loop of the single thread that turns queued records into sessions. It ends on the terminate
// element or once `terminate_` is set. An exception in one round is logged and the next round
// begins, so one bad record does not halt submission.
void CommunicationBase::queue_worker() {
    while (!terminate_.load()) {
        try {
            logger_.debug("Waiting for an element to process. Queue size: {}.", queue_.size());
            CommunicationQueueElement element = queue_.pop();
            const boost::uuids::uuid id = element.x_request_id;
            // `stop` closes the queue with this element, which wakes a worker blocked in `pop`. It
            // is no record, so the hook gets the nil id.
            if (id == X_REQUEST_ID_TERMINATE) {
                hook_queue_changed(boost::uuids::uuid{});
                return;
            }
            hook_queue_changed(id);
            if (terminate_.load()) {
                // Counted with the records that stop finds still queued.
                queue_.reenqueue(std::move(element), false);
                return;
            }
            // Checked only when a record is popped: with a deadline of 60 s, a record popped 61 s
            // after its creation is not sent again, while a request already under way is not cut
            // short.
            if (element.created_at + deadline_ < std::chrono::steady_clock::now()) {
                logger_.debug(element.x_request_id, "Element passed its deadline.");
                process_after_deadline(std::move(element));
                continue;
            }
            auto session = std::make_shared<CommunicationAsyncSession>(*this, ioc_, session_params_);
            const bool started = session->async_post(std::move(element));
            // Gives up the worker's own reference, so that the session is destroyed when its
            // exchange ends. Its destructor frees the slot; if the reference were kept, the
            // sequential wait below would last until a stop.
            session.reset();
            // Uses the copied id, since the element now belongs to the session. A record that was
            // put back or dropped does not count as sent.
            if (started) hook_request_sent(id);
            if (sequential_) {
                // One request at a time: until its connection is closed.
                std::unique_lock lock(slots_->mutex);
                // The set becomes empty when the session's destructor erases it. The stop flag is
                // tested too, so that a hanging request cannot hold up the worker's end.
                slots_->cv.wait(lock, [&] { return slots_->sessions.empty() || slots_->terminate; });
            }
        } catch (const std::exception& e) {
            logger_.error("The queue worker caught an unexpected failure and goes on: {}", e.what());
        } catch (...) {
            logger_.error("The queue worker caught an unexpected failure and goes on.");
        }
    }
}

// Called on the queue worker through the session's `async_post`, so a full set holds back further
// pops. With a limit of 4, the fifth session waits until one of the four is destroyed.
bool CommunicationBase::register_session(CommunicationAsyncSession& session) {
    std::unique_lock lock(slots_->mutex);
    slots_->cv.wait(lock, [&] { return slots_->sessions.size() < slots_->limit || slots_->terminate; });
    // Tested after the wait and before the insert, under the same lock, so no session joins the
    // set once `stop` has set the flag.
    if (slots_->terminate) return false;
    // The set holds plain pointers and owns nothing; each session must erase itself before it is
    // gone.
    slots_->sessions.insert(&session);
    return true;
}

void CommunicationBase::unregister_session(CommunicationAsyncSession& session) {
    {
        const std::lock_guard lock(slots_->mutex);
        slots_->sessions.erase(&session);
    }
    slots_->cv.notify_all();
}

void CommunicationBase::stop_sessions() {
    // A session being destroyed has to take this mutex to erase itself, so no pointer in the set
    // dangles during the loop.
    const std::lock_guard lock(slots_->mutex);
    for (auto* session : slots_->sessions) session->stop();
}

// Counts the records still held by sessions that did not end in time, then frees those sessions.
// Call it only after the network threads have been joined, because it destroys their pending
// handlers. The downcast is valid because the constructor creates `ioc_` as that type.
std::size_t CommunicationBase::abandon_sessions() {
    std::size_t records = 0;
    // Carries the result out of the locked block. The steps must be discarded without the lock,
    // since the destructors of the sessions they hold take the same mutex and would deadlock.
    bool left = false;
    {
        const std::lock_guard lock(slots_->mutex);
        left = !slots_->sessions.empty();
        for (const auto* session : slots_->sessions) {
            // A session that has handed over its record is skipped, as that record is finished or
            // counted with the queue.
            if (!session->holds_record()) continue;
            ++records;
            logger_.debug(session->x_request_id(), "Element dropped at stop: its request did not end in time.");
        }
    }
    // Destroys the pending steps; the sessions they hold unregister as they go.
    if (left && ioc_) static_cast<CommunicationNetworkContext&>(*ioc_).discard_pending_steps();
    return records;
}

CommunicationQueueElement CommunicationBase::remove_package(CommunicationQueueElement element) {
    if (!element.evidence_package_path) return element;
    const std::string path = element.evidence_package_path->string();
    logger_.debug(element.x_request_id, "Removing evidence package `{}`.", path);
    std::error_code ec;
    // With an error code argument `remove` reports failure without throwing. A file that does not
    // exist gives false and no error, which is why the two cases are told apart below.
    const bool removed = std::filesystem::remove(*element.evidence_package_path, ec);
    if (ec) {
        logger_.error(element.x_request_id, "Cannot remove evidence package file `{}`: {}", path, ec.message());
    } else if (!removed) {
        logger_.error(element.x_request_id, "Cannot remove evidence package file `{}`)", path);
    }
    // The path is cleared even if the removal failed, so a later call with this element does not
    // try again.
    element.evidence_package_path.reset();
    return element;
}

void CommunicationBase::refuse_after_stop(const char* termination_error) const {
    if (terminate_.load()) throw std::runtime_error(termination_error);
}

// Like the overload above, but it also logs the id and kind of the record that the caller loses.
void CommunicationBase::refuse_after_stop(const char* termination_error, const boost::uuids::uuid& id,
                                          std::string_view record_kind) const {
    if (!terminate_.load()) return;
    logger_.error(id, "{} dropped: communication is stopping.", record_kind);
    throw std::runtime_error(termination_error);
}

// Turns the false of `enqueue` into an exception with the caller's text, for callers that must not
// go on as if the record were queued.
void CommunicationBase::enqueue_or_throw(const char* termination_error, std::string_view endpoint,
                                         nlohmann::json payload,
                                         std::optional<std::filesystem::path> evidence_package_path) {
    if (!enqueue(endpoint, std::move(payload), std::move(evidence_package_path))) {
        throw std::runtime_error(termination_error);
    }
}

void CommunicationBase::enqueue_or_throw(const char* termination_error, std::string_view endpoint,
                                         const boost::uuids::uuid& x_request_id, nlohmann::json payload,
                                         std::optional<std::filesystem::path> evidence_package_path) {
    if (!enqueue(endpoint, x_request_id, std::move(payload), std::move(evidence_package_path))) {
        throw std::runtime_error(termination_error);
    }
}

// Separates answers of the backend from those of something in between, such as a proxy. Without a
// value, the element has been moved back into the queue and the caller must not use it again; with
// a value, the element is untouched.
std::optional<unsigned> CommunicationBase::backend_status(const HttpResponse& response,
                                                         CommunicationQueueElement& element) {
    const unsigned code = response.result_int();
    const boost::uuids::uuid id = element.x_request_id;
    if (!response_from_quarvel_backend(response)) {
        logger_.warning(id,
                        "Response wasn't sent by Quarvel BE API. Record submission will be retried later. Status code "
                        "`{}`. Body: `{}`. Response headers: `{}`. Response: `{}`.",
                        code, for_log(element.payload), log_excerpt(for_log(headers_json(response))),
                        log_excerpt(response.body()));
        // Requeued whatever the status code is, because a code not set by the backend says nothing
        // about the record.
        reenqueue(std::move(element));
        hook_non_quarvel_response(id);
        return std::nullopt;
    }
    hook_quarvel_response(id, code);
    return code;
}

void CommunicationBase::retry_or_drop(const HttpResponse& response, CommunicationQueueElement element,
                                      std::string_view record_kind) {
    const boost::uuids::uuid id = element.x_request_id;
    logger_.error(id, "{} returned with status code `{}`. Body: `{}`. Response: `{}`.", record_kind,
                  response.result_int(), for_log(element.payload), log_excerpt(response.body()));
    // A 503 points to trouble on the server that may pass, so the record is queued again. A 422
    // would likely meet the same answer next time, so the record ends here with the element.
    if (response.result_int() >= 500) {
        logger_.error(id, "{} submission will be retried later.", record_kind);
        reenqueue(std::move(element));
    } else {
        logger_.error(id, "{} will not be sent later.", record_kind);
    }
}

void CommunicationBase::process_after_deadline(CommunicationQueueElement) {}

// Runs on a network thread, called by the session that received the answer. The order matters: the
// origin of the answer is settled before its code is trusted to mean success.
void CommunicationBase::process_response(const HttpResponse& response, CommunicationQueueElement element) {
    const std::optional<unsigned> code = backend_status(response, element);
    if (!code) return;
    if (*code == 200) {
        logger_.debug(element.x_request_id, "Record sent successfully");
        return;
    }
    retry_or_drop(response, std::move(element), "Record");
}

void CommunicationBase::stop() {
    // A second caller waits here until the first has finished, then finds the flag set and
    // returns. Whoever returns from `stop` can thus rely on the threads having ended.
    const std::lock_guard stop_lock(stop_mutex_);
    if (terminate_.exchange(true)) return;
    logger_.info("Stopping Communication");
    const auto now = std::chrono::steady_clock::now();
    // Comes after the flag is set, so a worker woken by a normal record also sees the stop and
    // puts that record back.
    queue_.close(CommunicationQueueElement{"", X_REQUEST_ID_TERMINATE, nullptr, std::nullopt, now, now,
                                           std::chrono::nanoseconds::zero()});
    hook_queue_changed(boost::uuids::uuid{});
    {
        // A queue worker waiting for a slot or for its request gives up.
        const std::lock_guard lock(slots_->mutex);
        slots_->terminate = true;
    }
    slots_->cv.notify_all();
    // Ends the requests in flight, so that their connections begin to close while the queue worker
    // is still finishing.
    stop_sessions();
    if (queue_worker_.joinable()) queue_worker_.join();
    // The worker may have registered a session just before the flag was set and posted it after
    // the first pass. Once it is joined no session can be added, so this pass reaches the rest.
    stop_sessions();
    {
        // The stopped sessions end at once on the network threads (their
        // records go back into the queue); waiting for them keeps every
        // session from outliving the threads that run it.
        std::unique_lock lock(slots_->mutex);
        // The wait is bounded: sessions still alive after the TCP timeout are left to
        // `abandon_sessions`.
        slots_->cv.wait_for(lock, session_params_.timeout_tcp, [&] { return slots_->sessions.empty(); });
    }
    // Without the guard `run` returns when it has no work left; the explicit stop also ends it
    // when a step is still pending.
    work_guard_.reset();
    if (ioc_ && !ioc_->stopped()) ioc_->stop();
    for (auto& worker : io_workers_) {
        if (worker.joinable()) worker.join();
    }
    // Must follow the joins, as no thread may run a handler while the steps are destroyed. With 3
    // records queued and 1 held by a stuck session, the total reported is 4.
    const std::size_t abandoned = abandon_sessions();
    const std::size_t dropped = queue_.drop_all() + abandoned;
    if (dropped > 0) logger_.warning("{} queued records were dropped at stop.", dropped);
    logger_.info("Communication stopped");
}

}  // namespace car
