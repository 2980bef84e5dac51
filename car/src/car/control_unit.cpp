/*
 * Steers the roof hardware over HTTP from the stream of camera and drive samples. A sample that
 * passes the time gate sets day or night mode from a sunrise table, starts the camera and beacon
 * requests that are due, and then lets the engine, shutdown, restart and heartbeat clients do
 * their part. Requests run on threads of their own, so the caller seldom waits. Each request slot
 * carries an atomic due time, whose maximum means that a request is running; the thread's last act
 * is to set the next one. All requests share one HTTP session, which the destructor stops to cut
 * them short.
 */
#include "car/control_unit.h"
#include "car/config_value.h"

#include <fstream>
#include <istream>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "car/camera_enhancer.h"
#include "car/drive_data.h"
#include "car/http_session.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace {

using steady_time = std::chrono::steady_clock::time_point;
using sys_time_ns = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// One row for each value of `tm_yday` in a leap year, 0 to 365, so the day of the year serves
// directly as index.
constexpr std::size_t DAYS_IN_TABLE = 366;
// The day/night offsets to sunrise and sunset lie within a day: more would
// leave one mode for good, and the sums with the minute of the day stay small.
constexpr int MINUTES_PER_DAY = 24 * 60;

// Each request thread draws from a generator of its own.
boost::uuids::uuid new_request_id() {
    thread_local boost::uuids::random_generator generator;
    return generator();
}

std::tm utc_calendar_time(sys_time_ns t) {
    // Whole seconds are taken with `floor`, so a time before the epoch is rounded down and not
    // towards zero.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm out{};
    ::gmtime_r(&seconds, &out);
    return out;
}

// Minute of the day; seconds do not count.
int min_in_day(const std::tm& t) { return t.tm_hour * 60 + t.tm_min; }

std::shared_ptr<ReusableSyncHttpSession> make_http_session(const YAML::Node& config, const Logger& logger) {
    HttpSessionParams params;
    params.name = "ControlUnit";
    params.ssl_ctx = make_tls_client_context(true, logger);
    params.host = config["host"].as<std::string>();
    params.port = int_setting_in_range("ControlUnit", config, "port", 1, 65535);
    params.timeout_tcp = ms_setting("ControlUnit", config, "tcp_socket_timeout_ms", 1);
    return std::make_shared<ReusableSyncHttpSession>(std::move(params));
}

// A pause in seconds: `low` is 1 where zero would repeat a step without pause.
std::chrono::seconds seconds_key(const YAML::Node& config, const char* key, std::int64_t low = 0) {
    return s_setting("ControlUnit", config, key, low);
}

}  // namespace

// The clients receive copies of `http_session_` and `clock_`, so these members have to be
// initialised before them; the `clock` parameter itself is moved from at the start and must not be
// used afterwards.
ControlUnit::ControlUnit(const ControlUnitParams& pars, ControlUnitClock clock)
    : clock_(std::move(clock)),
      process_gap_(seconds_key(pars.config, "process_gap_s", 1)),
      day_mode_after_sunrise_min_(setting_in_range<int>("ControlUnit", pars.config, "day_mode_after_sunrise_min",
                                                                -MINUTES_PER_DAY, MINUTES_PER_DAY)),
      night_mode_before_sunset_min_(setting_in_range<int>("ControlUnit", pars.config, "night_mode_before_sunset_min",
                                                                  -MINUTES_PER_DAY, MINUTES_PER_DAY)),
      http_session_(make_http_session(pars.config, logger_)),
      is_replay_(pars.is_replay),
      ir_light_level_(pars.system_config["ir_light_level"].as<int>()),
      next_attempt_after_success_(seconds_key(pars.config, "next_attempt_after_success_s")),
      next_attempt_after_fail_(seconds_key(pars.config, "next_attempt_after_fail_s")),
      engine_client_(http_session_, clock_),
      shutdown_client_(http_session_, clock_),
      heartbeat_client_(http_session_, seconds_key(pars.config, "start_beating_after_s"),
                        seconds_key(pars.config, "heartbeat_loop_sleep_time_s"), clock_),
      cameras_client_(http_session_, clock_),
      shutdown_countdown_(min_setting("ControlUnit", pars.config, "shutdown_countdown_min", 0)) {
    for (int p = 0; p < static_cast<int>(RoofPosition::NUM_CLASSES); ++p) {
        for (int c = 0; c < static_cast<int>(CameraProcess::NUM_CLASSES); ++c) {
            // The slots are built in place because they hold an atomic and a thread. All pairs
            // exist from here on, so later lookups use `at`, and the references held by request
            // threads stay valid.
            camera_requests_.try_emplace({static_cast<RoofPosition>(p), static_cast<CameraProcess>(c)});
        }
    }
    // A table that cannot be used is a refused setting, named with its key.
    const auto table = pars.resource_dir / pars.config["sunrise_set_path"].as<std::string>();
    with_setting("ControlUnit", "sunrise_set_path", [&] { read_sun_table_(table); });
}

ControlUnit::~ControlUnit() {
    // Requests in flight end as cancelled; the members then join their threads.
    http_session_->stop();
}

// Reads one JSON object per line, row 0 being the first of January, and refuses the table at the
// first row that does not fit. It runs inside the constructor, so a table that is refused means no
// `ControlUnit` is created.
void ControlUnit::read_sun_table_(const std::filesystem::path& path) {
    auto in = make_exc_ifstream(path);
    const auto where = [&](std::size_t i) {
        return fmt::format("line {} of the sun rise/set file `{}`", i + 1, path.string());
    };
    for (std::size_t i = 0; i < DAYS_IN_TABLE; ++i) {
        std::string line;
        try {
            // `eof()` is tested first, since peeking at a stream that has already met its end sets
            // the fail bit and would give the less exact message of the handler below. The error
            // thrown here is no `ios_base::failure` and passes that handler.
            if (in.eof() || std::char_traits<char>::eq_int_type(in.peek(), std::char_traits<char>::eof())) {
                throw std::runtime_error("Reading after the end of sun rise/set.");
            }
            std::getline(in, line);
            // The last line may end the file without a line break.
            if (!in.eof()) in >> std::ws;
        } catch (const std::ios_base::failure&) {
            throw std::runtime_error("Unable to read line from the sun rise/set file.");
        }
        SunRiseSet sunrise_set;
        std::string texts[2];
        try {
            const auto j = nlohmann::json::parse(line);
            texts[0] = j.at("sunrise").get<std::string>();
            texts[1] = j.at("sunset").get<std::string>();
        } catch (const nlohmann::json::exception& e) {
            throw std::runtime_error(fmt::format("In {}: {}", where(i), e.what()));
        }
        sunrise_set.sunrise = to_sys_time(texts[0]);
        sunrise_set.sunset = to_sys_time(texts[1]);
        // The parser reads text it cannot parse as the epoch.
        for (const auto& [text, time] : {std::pair{texts[0], sunrise_set.sunrise}, std::pair{texts[1], sunrise_set.sunset}}) {
            // A time equal to the epoch is therefore refused even if the text really says so,
            // which costs nothing for a table of current dates.
            if (time == sys_time_ns{}) {
                throw std::runtime_error(fmt::format("In {}: `{}` is not a time.", where(i), text));
            }
        }
        sunrise_[i] = utc_calendar_time(sunrise_set.sunrise);
        sunset_[i] = utc_calendar_time(sunrise_set.sunset);
        // Sunrise and sunset must fall on the same UTC day, and that day must match the row: row
        // 31 has to hold the first of February. Otherwise the lookup by `tm_yday` would read
        // another day's times.
        ENSURE(sunrise_[i].tm_yday == sunset_[i].tm_yday && sunset_[i].tm_yday == (int)i, where(i).c_str());
        ENSURE(sunrise_set.sunrise < sunrise_set.sunset, where(i).c_str());
        // Stricter than the check above, as `decide_camera_mode_` works in whole minutes: 06:00:10
        // and 06:00:50 are in order but share minute 360, and would be refused.
        ENSURE(min_in_day(sunrise_[i]) < min_in_day(sunset_[i]), where(i).c_str());
    }
}

// Compares minutes of the UTC day, the same scale as the table. With sunrise at 06:00 (360),
// sunset at 20:00 (1200) and both offsets 30, DAY holds for 390 < now < 1170, so 06:30 and 19:30
// themselves are still NIGHT. Negative offsets make the day longer.
CameraMode ControlUnit::decide_camera_mode_(const std::tm& now) const {
    const int now_m = min_in_day(now);
    const auto day = static_cast<std::size_t>(now.tm_yday);
    const int sunrise_m = min_in_day(sunrise_.at(day));
    const int sunset_m = min_in_day(sunset_.at(day));
    return sunrise_m + day_mode_after_sunrise_min_ < now_m && now_m < sunset_m - night_mode_before_sunset_min_
               ? CameraMode::DAY
               : CameraMode::NIGHT;
}

int ControlUnit::operator()(const Input& input) {
    const auto& [left_camera, center_camera, right_camera, drive_data] = input;
    // The decisions below mix camera and drive data, so all four samples have to belong to one
    // tick.
    ENSURE(left_camera.tick == center_camera.tick);
    ENSURE(center_camera.tick == right_camera.tick);
    ENSURE(right_camera.tick == drive_data.tick);

    const steady_time now = drive_data.tick.steady_time;
    // The gate runs on tick time, not on `clock_`. With a gap of 5 s and an update at 100 s, a
    // tick at 104 s is dropped and one at 105 s passes. The clock's minimum stands for "no update
    // yet".
    if (last_update_ != steady_time::min() && now < last_update_ + process_gap_) return 0;
    last_update_ = now;

    // Set before the `process_camera_` calls, which read `camera_mode_` to build their payloads.
    // The callback is told the mode at each update, changed or not.
    camera_mode_ = decide_camera_mode_(utc_calendar_time(drive_data.tick.sys_time));
    change_camera_mode_callback(camera_mode_);

    process_camera_(RoofPosition::FRONT_LEFT, left_camera.tick.steady_time);
    process_camera_(RoofPosition::FRONT_CENTER, center_camera.tick.steady_time);
    process_camera_(RoofPosition::FRONT_RIGHT, right_camera.tick.steady_time);

    // A beacon request still running holds the clock's maximum here and so is not started twice.
    if (beacon_request_.next_request_after.load() < now) {
        async_raspberry_request_("/beacon", {{"enabled", drive_data.state == DriveDataState::Driving}}, beacon_request_,
                                 now);
    }

    // These steps keep their own pace with `clock_`, not with the tick's time.
    process_engine_();
    process_cameras_restart_();
    heartbeat_client_.make_beat();
    return 0;
}

void ControlUnit::process_camera_(RoofPosition position, steady_time now) {
    for (int c = 0; c < static_cast<int>(CameraProcess::NUM_CLASSES); ++c) {
        const auto process = static_cast<CameraProcess>(c);
        auto& slot = camera_requests_.at({position, process});
        // A busy slot holds the maximum and is passed over. The others send the current mode again
        // each time they fall due, so a device that missed a request is brought back into line.
        if (!(now >= slot.next_request_after.load())) continue;
        switch (process) {
            case CameraProcess::IR_CUT_FILTER:
                async_raspberry_request_(format("/ir-cut-filter/{}", position),
                                         {{"enabled", camera_mode_ == CameraMode::DAY}}, slot, now);
                break;
            case CameraProcess::IR_LIGHT:
                // The centre position has no light request; its slot is left untouched.
                if (position == RoofPosition::FRONT_LEFT || position == RoofPosition::FRONT_RIGHT) {
                    async_raspberry_request_(format("/ir-light/absolute/{}", position),
                                             {{"level", camera_mode_ == CameraMode::NIGHT ? ir_light_level_ : 0}},
                                             slot, now);
                }
                break;
            default:
                break;  // FOCUS and APERTURE send nothing
        }
    }
}

// Starts one request on the slot's thread and returns without waiting for the answer. Callers must
// have found the slot due, which also means that the thread before has written its result and is
// about to end.
void ControlUnit::async_raspberry_request_(std::string endpoint, nlohmann::json payload, RequestProcess& slot,
                                           steady_time tick_time) {
    // Must come before the thread starts: written later, it could overwrite the due time set by a
    // fast request and leave the slot busy for good.
    slot.next_request_after = steady_time::max();
    // The previous request has ended: the slot became due only then.
    if (slot.process.joinable()) slot.process.join();
    try {
        // Endpoint and payload move into the thread, as the caller's values are gone by the time
        // they are used; the slot is taken by reference because it belongs to this object.
        slot.process = std::jthread([this, &slot, endpoint = std::move(endpoint), payload = std::move(payload),
                                     tick_time] {
            const auto started = clock_.now();
            const bool success = raspberry_request_(endpoint, payload);
            const auto duration = clock_.now() - started;
            // Tick time plus the measured length of the request stays on the scale that the slot
            // is compared with. A tick at 100 s, a request of 2 s and a pause of 10 s make the
            // slot due at 112 s.
            slot.next_request_after =
                tick_time + duration + (success ? next_attempt_after_success_ : next_attempt_after_fail_);
        });
    } catch (const std::exception& e) {
        // Without a thread nobody else would clear the busy mark; the tick's own time makes the
        // slot due again at the next update.
        slot.next_request_after = tick_time;
        logger_.error("Unable to start a request thread: {}", e.what());
    }
}

// Only status 200 counts as success. Standard exceptions are caught here, because one that left
// the thread function would end the program.
bool ControlUnit::raspberry_request_(const std::string& endpoint, const nlohmann::json& payload) {
    const auto request_id = new_request_id();
    try {
        const HttpResponse response = http_session_->put(endpoint, request_id, payload);
        if (response.result_int() == 200) {
            logger_.debug("Successful request: {}", endpoint);
            return true;
        }
        logger_.error(request_id, "Unexpected status code from control unit. Request: `{}`. Status code `{}`. Response: `{}`.",
                      payload.dump(), response.result_int(), log_excerpt(response.body()));
    } catch (const boost::system::system_error& e) {
        const auto& code = e.code();
        if (code == boost::asio::error::operation_aborted) return false;  // stopped at shutdown
        LogLevel level = LogLevel::ERROR;
        // In a replay, connection errors are logged for debugging only; otherwise a timeout or a
        // passing name lookup failure is a warning and the rest are errors.
        if (is_replay_) {
            level = LogLevel::DEBUG;
        } else if (code == boost::beast::error::timeout || code == boost::asio::error::host_not_found_try_again) {
            level = LogLevel::WARNING;
        }
        logger_(level, request_id, "Unexpected error occurred in control unit: {}", code.message());
    } catch (const std::exception& e) {
        logger_.error(request_id, "Unexpected error occurred in control unit: {}", e.what());
    }
    return false;
}

void ControlUnit::process_engine_() {
    const steady_time now = clock_.now();
    // Starts a fetch at most and does not wait for it, so the state read next is usually the
    // result of an earlier one.
    engine_client_.update();
    const auto s = engine_client_.state();
    if (s.state) {
        change_shutdown_countdown_callback(std::chrono::duration_cast<std::chrono::seconds>(shutdown_countdown_));
    } else {
        // Counts from the moment the engine was seen to go off: with a countdown of 10 minutes and
        // 4 minutes gone, 360 s remain. Once the time is up the value goes below zero.
        const auto remaining =
            std::chrono::duration_cast<std::chrono::seconds>(s.last_change_timestamp + shutdown_countdown_ - now);
        change_shutdown_countdown_callback(remaining);
        // Limits the log to about one line a minute, while the callback runs at each update.
        if (next_shutdown_log_time_ < now) {
            next_shutdown_log_time_ = now + std::chrono::minutes(1);
            logger_.info("Time to shutdown: {}s", remaining.count());
        }
    }
    // Called again at each update while the engine stays off; `ShutdownClient` spaces the requests
    // itself.
    if (!s.state && s.last_change_timestamp + shutdown_countdown_ < now) shutdown_client_.roof_shutdown();
}

void ControlUnit::process_cameras_restart_() {
    // Reading and clearing in one step loses no call made from another thread in between. Several
    // calls before one update merge into a single restart.
    if (cameras_restart_requested_.exchange(false)) cameras_client_.send_cameras_restart();
}

// Only leaves a mark; the request starts at the next update that passes the time gate.
void ControlUnit::call_cameras_restart() { cameras_restart_requested_ = true; }

// Counts the slots and clients marked busy. The marks are read one after another while threads may
// change them, so the sum is a close estimate, not the state at one instant.
std::size_t ControlUnit::requests_in_flight() const {
    std::size_t n = 0;
    for (const auto& [key, slot] : camera_requests_) n += slot.next_request_after.load() == steady_time::max() ? 1 : 0;
    n += beacon_request_.next_request_after.load() == steady_time::max() ? 1 : 0;
    n += engine_client_.in_flight() ? 1 : 0;
    n += shutdown_client_.in_flight() ? 1 : 0;
    n += heartbeat_client_.in_flight() ? 1 : 0;
    n += cameras_client_.in_flight() ? 1 : 0;
    return n;
}

}  // namespace car
