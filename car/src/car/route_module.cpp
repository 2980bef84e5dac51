// Route module: construction, the backend call pattern and the life-cycle thread.
#include "car/route_module.h"
#include "car/config_value.h"
#include "car/input_error.h"

#include <initializer_list>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/http_session.h"
#include "ensure.h"
#include "misc.h"

namespace car {
namespace {

// A key of one section, read with the YAML library; its errors name the
// section and the key path.
template <typename T>
T route_module_read_path(const YAML::Node& node, const char* const* first, const char* const* last) {
    // Walks one key per call: for `timeouts`, `on_loop_ms` it reads
    // node["timeouts"]["on_loop_ms"]. Each step makes a new Node, because assigning to an existing
    // YAML::Node would change the tree it refers to.
    if (first == last) return node.as<T>();
    const YAML::Node child = node[*first];
    return route_module_read_path<T>(child, first + 1, last);
}

template <typename T>
T route_module_read_key(const YAML::Node& section, const char* section_name, std::initializer_list<const char*> path) {
    // Rebuilds the error with the full path in front, for instance "`route_module` → `timeouts` →
    // `on_loop_ms`: bad conversion", and keeps the position in the file. The new exception has the
    // base type YAML::Exception, so callers cannot catch a more specific one.
    try {
        return route_module_read_path<T>(section, path.begin(), path.end());
    } catch (const YAML::Exception& e) {
        std::string where = fmt::format("`{}`", section_name);
        for (const auto* key : path) where += fmt::format(" → `{}`", key);
        throw YAML::Exception(e.mark, fmt::format("{}: {}", where, e.msg));
    }
}

// A period or age of the life cycle, 0 to `high` (a duration that stays inside
// the clocks' range).
long long route_module_bounded(const YAML::Node& section, const char* key, long long high) {
    const auto value = route_module_read_key<long long>(section, "route_module", {key});
    if (value < 0 || value > high) {
        throw std::invalid_argument(
            fmt::format("[RouteModule] `route_module` → `{}` must lie in 0..{}, got `{}`.", key, high, value));
    }
    return value;
}

// A length or a margin in metres, 0 to MAX_SETTING_M.
double route_module_metres(const YAML::Node& section, const char* key) {
    const auto value = route_module_read_key<double>(section, "route_module", {key});
    // Written as a negated range check so that NaN is refused too: every comparison with NaN is
    // false, and testing for below 0 or above the maximum would let it through.
    if (!(value >= 0.0 && value <= MAX_SETTING_M)) {
        throw std::invalid_argument(fmt::format("[RouteModule] `route_module` → `{}` must lie in 0..{}, got `{}`.", key,
                                                MAX_SETTING_M, value));
    }
    return value;
}

// A pause of the life cycle; zero or less would make it poll the backend back to back.
std::chrono::milliseconds route_module_read_pause_ms(const YAML::Node& section, const char* key) {
    const auto value = route_module_read_key<long long>(section, "route_module", {"timeouts", key});
    // Zero and negative values get their own message; the second check then only meets values that
    // are too large.
    if (value <= 0) {
        throw std::invalid_argument(fmt::format(
            "[RouteModule] `route_module` → `timeouts` → `{}` must be greater than 0, got `{}`.", key, value));
    }
    if (value > MAX_SETTING_MS) {
        throw std::invalid_argument(fmt::format("[RouteModule] `route_module` → `timeouts` → `{}` must lie in 1..{}, got `{}`.",
                                                key, MAX_SETTING_MS, value));
    }
    return std::chrono::milliseconds(value);
}

// Runs while the constructor is still initialising members, so it takes the time-out and the
// logger as arguments. Both members must be declared before http_session_ in the class, since
// members are initialised in declaration order.
HttpSessionParams route_module_session_params(const YAML::Node& communication, std::chrono::milliseconds timeout_tcp,
                                 const Logger& logger) {
    HttpSessionParams params;
    params.name = "RouteModule";
    params.ssl_ctx = make_tls_client_context(true, logger);
    params.host = route_module_read_key<std::string>(communication, "communication", {"host"});
    params.port = route_module_read_key<std::int32_t>(communication, "communication", {"port"});
    params.username_password = std::make_pair(route_module_read_key<std::string>(communication, "communication", {"username"}),
                                              route_module_read_key<std::string>(communication, "communication", {"password"}));
    params.timeout_tcp = timeout_tcp;
    return params;
}

}  // namespace

RouteModule::RouteModule(const YAML::Node& route_config, const YAML::Node& communication_config,
                         const YAML::Node& database_config, const std::filesystem::path& state_dir,
                         std::optional<int> autostart_driver_id,
                         std::shared_ptr<CommunicationSegmentSkip> communication_segment_skip)
    : logger_("RouteModule"),
      db_(database_config, "RouteModuleDatabase"),
      timeout_tcp_(route_module_read_key<long long>(communication_config, "communication", {"timeouts", "tcp_socket_ms"})),
      http_session_(std::make_shared<ReusableSyncHttpSession>(route_module_session_params(communication_config, timeout_tcp_, logger_))),
      communication_segment_skip_(std::move(communication_segment_skip)),
      timeout_on_session_error_(route_module_read_pause_ms(route_config, "on_session_error_ms")),
      timeout_on_loop_(route_module_read_pause_ms(route_config, "on_loop_ms")),
      driver_fetch_interval_(route_module_bounded(route_config, "driver_fetch_interval_ms", MAX_SETTING_MS)),
      max_subroute_skipped_length_m_(route_module_metres(route_config, "max_subroute_skipped_length_m")),
      max_nearby_future_street_segment_length_m_(
          route_module_metres(route_config, "max_nearby_future_street_segment_length_m")),
      max_reporting_time_after_finish_(
          route_module_bounded(route_config, "max_reporting_time_after_finish_s", MAX_SETTING_S)),
      fetch_route_(route_module_read_key<bool>(route_config, "route_module", {"fetch_route"})),
      persistent_state_path_(state_dir / "route_module_state.json"),
      persistent_state_path_tmp_(state_dir / "route_module_state.tmp.json"),
      district_polygon_margin_m_(route_module_metres(route_config, "district_polygon_margin_m")),
      autostart_driver_id_(autostart_driver_id),
      last_unknown_segment_warning_id_("this-doesnt-exist") {
    // The directory must exist before state is kept in it. The loaded state is announced before
    // the sign-in, which may change it. If the sign-in fails, the throw leaves no worker behind,
    // as the thread is created only in start().
    std::filesystem::create_directories(state_dir);
    load_persistent_state();
    on_state_changed(drive_data_);
    if (autostart_driver_id_ && driver_sign_in(*autostart_driver_id_) != CommStatus::Ok) {
        throw InputError(fmt::format("[RouteModule] Unable to sign-in autostart driver `{}`.", *autostart_driver_id_));
    }
}

// Shuts down in a fixed order: set terminate_, wake a sleeping worker, cut short a running
// request, then join. With the flag set first, call_ begins no new request and sleep_ no longer
// waits.
RouteModule::~RouteModule() {
    logger_.info("Stopping Route Module");
    terminate_.store(true);
    {
        // Taking sleep_mutex_ closes a gap: a worker that has just found terminate_ false is
        // either still holding the mutex or already waiting, so it cannot miss this wake-up.
        const std::lock_guard sleep_lock(sleep_mutex_);
        sleep_cv_.notify_all();
    }
    http_session_->stop();
    // A module that was never started has no thread to wait for.
    if (worker_.joinable()) {
        // A request that began just after the first stop is cut short by a later one.
        while (!worker_done_.load()) {
            std::unique_lock sleep_lock(sleep_mutex_);
            sleep_cv_.wait_for(sleep_lock, std::chrono::milliseconds(20), [this] { return worker_done_.load(); });
            // Released before stopping the session, so that the worker can take the mutex for its
            // final wake-up.
            sleep_lock.unlock();
            http_session_->stop();
        }
        worker_.join();
    }
    logger_.info("Route Module stopped");
}

void RouteModule::start() {
    // May run only once per module: assigning over a thread that is still joinable would end the
    // process.
    ENSURE(!worker_.joinable());
    on_state_changed(drive_data_);
    worker_ = std::thread([this] { lifecycle_(); });
}

// The mutex is recursive, so a caller holding this lock can still call state(), which locks again
// on the same thread.
std::unique_lock<std::recursive_mutex> RouteModule::lock() const { return std::unique_lock(mutex_); }

// Returns the live object without locking. Hold the result of lock() for as long as the reference
// is used, because the worker changes the same data.
DriveData& RouteModule::drive_data() { return drive_data_; }

DriveDataState RouteModule::state() const {
    const auto l = lock();
    return drive_data_.state;
}

boost::uuids::uuid RouteModule::new_request_id_() {
    // The generator is shared between threads and has its own mutex, so drawing an id does not
    // wait for whoever holds the drive data.
    const std::lock_guard uuid_lock(uuid_mutex_);
    return uuid_generator_();
}

void RouteModule::notify_state_changed_() { on_state_changed(drive_data_); }

// ---- the backend call pattern -------------------------------------------------

template <typename Call>
std::optional<RouteModule::Answer> RouteModule::call_(Call&& call, const boost::uuids::uuid& request_id,
                                                      const char* failure_format) {
    // After stop a new request would wait for its whole time-out.
    if (terminate_.load()) return std::nullopt;
    try {
        const HttpResponse response = call();
        // Any HTTP status counts as an answer here, even 500; exchange_ decides which ones are
        // acceptable.
        return Answer{response.result_int(), response.body()};
    } catch (const boost::system::system_error& e) {
        const auto& code = e.code();
        if (code == boost::asio::error::operation_aborted) return std::nullopt;  // stopped
        // A time-out or a temporary name lookup failure may pass by itself and is logged as a
        // warning; other transport errors are logged as errors.
        if (code == boost::beast::error::timeout || code == boost::asio::error::host_not_found_try_again) {
            logger_.warning(request_id, failure_format, e.what());
        } else {
            logger_.error(request_id, failure_format, e.what());
        }
    } catch (const std::exception& e) {
        logger_.error(request_id, failure_format, e.what());
    }
    return std::nullopt;
}

// Returns an answer only for status 200 or the one extra status the exchange names. Stop,
// transport failure and an unexpected status all give nullopt, so the caller cannot tell them
// apart.
std::optional<RouteModule::Answer> RouteModule::exchange_(const Exchange& exchange,
                                                          const boost::uuids::uuid& request_id) {
    const bool post = exchange.verb == Exchange::Verb::Post;
    auto answer = call_(
        [&] {
            return post ? http_session_->post(exchange.target, request_id, nlohmann::json::object())
                        : http_session_->get(exchange.target, request_id);
        },
        request_id, exchange.transport_failure);
    if (!answer) {
        // Pauses only when no answer came at all. After a stop this returns at once, because
        // sleep_ checks terminate_ before waiting.
        if (exchange.pause_after_transport_failure) sleep_(timeout_on_session_error_);
        return std::nullopt;
    }
    // Zero in also_taken means no extra status. With 404 there, a 404 is returned like a 200, so
    // the caller must look at the status before reading the body.
    if (answer->status == 200 || (exchange.also_taken != 0 && answer->status == exchange.also_taken)) return answer;
    if (post) {
        // The "{}" is an argument, not a placeholder: it prints the empty JSON object that every
        // post here sends.
        logger_.error(request_id, "{} Status code `{}`. Payload: `{}`. Response: `{}`.", exchange.unexpected_status,
                      answer->status, "{}", log_excerpt(answer->body));
    } else {
        logger_.error(request_id, "{} Status code `{}`. Response: `{}`.", exchange.unexpected_status, answer->status,
                      log_excerpt(answer->body));
    }
    return std::nullopt;
}

// Works in two stages, parsing the body and then handing it to `read`. An exception from either is
// logged and becomes false, but whatever `read` changed before throwing stays changed.
bool RouteModule::read_answer_(const Exchange& exchange, const Answer& answer, const boost::uuids::uuid& request_id,
                               const std::function<void(const nlohmann::json&)>& read) {
    const auto unreadable = [&](const std::exception& e) {
        logger_.error(request_id, "Cannot read response body when {}: `{}`. What = {}", exchange.reading,
                      log_excerpt(answer.body), log_excerpt(e.what()));
        return false;
    };
    nlohmann::json body;
    try {
        body = parse_foreign_json(answer.body);
    } catch (const std::exception& e) {
        // Exchanges with parse_failure_line set report broken JSON in a line of their own, without
        // the parser's text; the others share the line used for unexpected content.
        if (!exchange.parse_failure_line) return unreadable(e);
        logger_.error(request_id, "Cannot parse response body when {}: `{}`.", exchange.reading,
                      log_excerpt(answer.body));
        return false;
    }
    try {
        read(body);
        return true;
    } catch (const std::exception& e) {
        return unreadable(e);
    }
}

// ---- life cycle ----------------------------------------------------------------

void RouteModule::sleep_(std::chrono::milliseconds pause) {
    std::unique_lock sleep_lock(sleep_mutex_);
    // The condition guards against spurious wake-ups and ends the pause early on shutdown.
    sleep_cv_.wait_for(sleep_lock, pause, [this] { return terminate_.load(); });
}

void RouteModule::lifecycle_() {
    try {
        // The result is ignored: a failure is not fatal, since lifecycle_pass_ fetches the drivers
        // again when they are due.
        fetch_and_store_drivers();
    } catch (const std::exception& e) {
        logger_.error("Lifecycle step failed: {}", e.what());
    }
    while (!terminate_.load()) {
        DriveDataState state;
        {
            // Only the copy is made under the lock. Holding it through the pass would block other
            // threads for as long as the backend takes to answer.
            const auto l = lock();
            state = drive_data_.state;
        }
        // Stays Error if the pass throws, so a failing pass is followed by the session error pause
        // instead of an immediate retry.
        CommStatus result = CommStatus::Error;
        try {
            result = lifecycle_pass_(state);
        } catch (const std::exception& e) {
            // Whatever one pass met, the drive state must keep following the backend.
            logger_.error("Lifecycle step failed: {}", e.what());
        }
        switch (result) {
            case CommStatus::Ok:
                // Progress was made, so the next pass follows without a pause: after
                // FetchingDrivers turns into Fetching, the scheduled drive is requested right
                // away.
                break;
            case CommStatus::Error:
                sleep_(timeout_on_session_error_);
                break;
            case CommStatus::NoChange:
            case CommStatus::BadRequest:
                sleep_(timeout_on_loop_);
                break;
        }
    }
    logger_.info("Lifecycle thread terminated");
    // Set before the wake-up, because the destructor tests this flag when it is woken.
    worker_done_.store(true);
    const std::lock_guard sleep_lock(sleep_mutex_);
    sleep_cv_.notify_all();
}

// Runs the checks common to all states first; the first one that reports anything but NoChange
// ends the pass. `state` is a copy and may be out of date by the time it is used.
CommStatus RouteModule::lifecycle_pass_(DriveDataState state) {
    if (const auto r = maybe_invalidate_driver(); r != CommStatus::NoChange) return r;
    if (const auto r = maybe_switch_maintenance_mode(); r != CommStatus::NoChange) return r;
    // With an interval of 60000 ms and a last fetch 61 s ago, the drivers are fetched again.
    // Unless that fails, the pass goes on to the work for its state.
    if (last_driver_fetch_.load() + driver_fetch_interval_ < std::chrono::steady_clock::now()) {
        if (fetch_and_store_drivers() == CommStatus::Error) return CommStatus::Error;
    }
    switch (state) {
        case DriveDataState::FetchingDrivers: {
            if (fetch_and_store_drivers() == CommStatus::Error) return CommStatus::Error;
            const auto l = lock();
            // Checked again under the lock, as another thread may have moved the state on during
            // the fetch; overwriting it would lose that change.
            if (drive_data_.state == DriveDataState::FetchingDrivers) {
                drive_data_.state = DriveDataState::Fetching;
                notify_state_changed_();
                dump_persistent_state();
            }
            return CommStatus::Ok;
        }
        case DriveDataState::NoScheduledDrive:
        case DriveDataState::Fetching:
            return fetch_and_store_scheduled_drive();
        case DriveDataState::Fetched: {
            // NoChange means the drive still stands. Only then may an autostart follow; other
            // results go back to the loop, which picks its pause from them.
            const auto checked = maybe_invalidate_current_drive();
            if (checked == CommStatus::Error) return CommStatus::Error;
            // A drive the check has just replaced is not started.
            if (autostart_driver_id_ && checked == CommStatus::NoChange) return start_drive();
            return checked;
        }
        case DriveDataState::Driving:
        case DriveDataState::Paused:
        case DriveDataState::Finished:
            return maybe_invalidate_current_drive();
        case DriveDataState::Maintenance:
            // Leaving maintenance is handled by maybe_switch_maintenance_mode above, so this state
            // only waits for the next pass.
            return CommStatus::NoChange;
        default:
            // lifecycle_ catches this, logs it and pauses, so an unknown state does not end the
            // thread.
            throw std::runtime_error("[RouteModule] Invalid state.");
    }
}

}  // namespace car
