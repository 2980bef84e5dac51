// Driver-display server: construction, the accept loop and its workers, the
// graph sinks and the route table.
#include "car/navigation_api.h"

#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/communication_navigation.h"
#include "car/config_value.h"
#include "car/http_responses.h"
#include "car/route_module.h"
#include "cv_utils.h"
#include "ensure.h"
#include "misc.h"
#include "navigation_async_session.h"

namespace car {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Upper limit for connections that wait to be accepted; the operating system may apply a lower
// one.
constexpr int NAVIGATION_LISTEN_BACKLOG = 4096;

// Both bounds are allowed values. A missing key or a value that is no integer does not get as far
// as the range check: yaml-cpp raises its own exception in as<int>().
int navigation_api_checked_int(const YAML::Node& config, const char* key, int low, int high) {
    const int value = config[key].as<int>();
    if (value < low || value > high) {
        throw ConfigValueError(fmt::format("[NavigationApi] The key `{}` must lie in {}..{}, got `{}`.", key, low,
                                           high, value));
    }
    return value;
}

// A pause of zero or less would let a failing accept spin.
std::chrono::milliseconds navigation_api_positive_ms(const YAML::Node& config, const char* key) {
    // Read as 64 bits, so that a number too large for an int still reaches the checks below and is
    // refused with the name of its key.
    const auto value = config[key].as<std::int64_t>();
    if (value <= 0) {
        throw ConfigValueError(fmt::format("[NavigationApi] The key `{}` must be greater than 0, got `{}`.", key, value));
    }
    if (value > MAX_SETTING_MS) {
        throw ConfigValueError(fmt::format("[NavigationApi] The key `{}` must lie in 1..{}, got `{}`.", key,
                                           MAX_SETTING_MS, value));
    }
    return std::chrono::milliseconds(value);
}

HttpSessionParams navigation_api_session_params(const YAML::Node& communication, std::chrono::milliseconds timeout_tcp,
                                                const Logger& logger) {
    HttpSessionParams params;
    params.name = "NavigationApi";
    params.ssl_ctx = make_tls_client_context(true, logger);
    params.host = communication["host"].as<std::string>();
    params.port = communication["port"].as<std::int32_t>();
    params.username_password =
        std::make_pair(communication["username"].as<std::string>(), communication["password"].as<std::string>());
    params.timeout_tcp = timeout_tcp;
    return params;
}

// The target split at every "/", empty parts kept.
std::vector<std::string_view> navigation_api_split_target(std::string_view target) {
    // "/photo-hq/X" gives "", "photo-hq" and "X"; a slash at the end adds one more empty part. The
    // parts are views into the target, so they must not outlive the string behind it.
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (true) {
        const auto end = target.find('/', begin);
        if (end == std::string_view::npos) {
            parts.push_back(target.substr(begin));
            return parts;
        }
        parts.push_back(target.substr(begin, end - begin));
        begin = end + 1;
    }
}

// The position of "/<prefix>/<position>", when the target is exactly that.
std::optional<RoofPosition> navigation_api_photo_position(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return std::nullopt;
    const auto parts = navigation_api_split_target(target);
    // The leading slash yields an empty first part, so a prefix and one name make three.
    // "/photo-hq/X/" has four parts and is refused, and a query string would count as part of the
    // name and fail the lookup below.
    if (parts.size() != 3) return std::nullopt;
    const auto found = RoofPosition_str_bimap.right.find(std::string(parts[2]));
    if (found == RoofPosition_str_bimap.right.end()) return std::nullopt;
    return found->second;
}

}  // namespace

// ---- event loop and acceptor -------------------------------------------------

struct NavigationApi::Server {
    // The acceptor and the work guard are built from ioc, so ioc has to stay declared before them:
    // members are initialised in the order of their declaration and destroyed in the reverse
    // order.
    Server(NavigationApi& api, int concurrency_hint)
        : api(api), ioc(concurrency_hint), acceptor(net::make_strand(ioc)), work(net::make_work_guard(ioc)) {}

    // Each new socket gets a strand of its own, so the handlers of one connection do not run at
    // the same time even with several workers. The handler holds a plain `this`; the Server
    // therefore has to live until the workers are joined, which NavigationApi::stop() does before
    // server_ is released.
    void do_accept() {
        acceptor.async_accept(net::make_strand(ioc), boost::beast::bind_front_handler(&Server::on_accept, this));
    }

    void on_accept(boost::beast::error_code ec, tcp::socket socket) {
        // Returning without do_accept() ends the chain of accepts, so no new connection is taken
        // once stopping has begun.
        if (api.terminate_) return;
        if (ec) {
            if (ec == boost::beast::error::timeout) {
                api.logger_.warning("Accept failed: {}", ec.message());
            } else {
                api.logger_.error("Accept failed: {}", ec.message());
                // The pause holds up this worker and delays the next accept, which is armed only
                // below. Without it, a lasting error such as a lack of file descriptors would fail
                // again at once and flood the log.
                std::this_thread::sleep_for(api.timeout_on_session_error_);
            }
        } else {
            // The shared pointer made here ends with this statement, so the session lives on only
            // through the references that its own pending operations keep.
            std::make_shared<NavigationAsyncSession>(std::move(socket), &api, api.stream_expire_s_)->start();
        }
        // Armed again after a failure as well as after a success; one accept is pending at a time.
        do_accept();
    }

    NavigationApi& api;
    net::io_context ioc;
    tcp::acceptor acceptor;
    // All workers run the loop until stop, even while nothing is pending.
    net::executor_work_guard<net::io_context::executor_type> work;
};

namespace {

// The image shown in place of a camera picture that is missing; one that
// cannot be read is a refused setting.
cv::Mat navigation_api_placeholder(const YAML::Node& config, const std::filesystem::path& resource_dir,
                                   const std::string& key) {
    // The key names a file relative to the resource directory; by the rules of std::filesystem, an
    // absolute path in the setting replaces that directory.
    const auto path = resource_dir / config[key].as<std::string>();
    try {
        return cv_imread(path);
    } catch (const std::runtime_error& e) {
        throw ConfigValueError(fmt::format("[NavigationApi] The key `{}`: {}", key, e.what()));
    }
}

}  // namespace

// ---- construction and stopping -------------------------------------------------

NavigationApi::NavigationApi(const YAML::Node& config, const YAML::Node& communication_config,
                             const std::filesystem::path& resource_dir, std::shared_ptr<RouteModule> route_module)
    : logger_("NavigationApi"),
      username_(communication_config["username"].as<std::string>()),
      num_future_street_segments_(int_setting_in_range("NavigationApi", config, "num_future_street_segments", 0)),
      min_future_street_segment_lenght_m_(m_setting("NavigationApi", config, "min_future_street_segment_lenght_m")),
      placeholder_image_(navigation_api_placeholder(config, resource_dir, "placeholder_image")),
      placeholder_image_3d_(navigation_api_placeholder(config, resource_dir, "placeholder_image_3d")),
      photos_width_(navigation_api_checked_int(config, "photos_width", 1, 1 << 16)),
      photos_jpeg_quality_(navigation_api_checked_int(config, "photos_jpeg_quality", 0, 100)),
      stream_expire_s_(navigation_api_checked_int(config, "stream_expire_s", 1, 24 * 3600)),
      timeout_on_session_error_(navigation_api_positive_ms(config, "timeout_on_session_error_ms")),
      num_workers_(navigation_api_checked_int(config, "num_workers", 0, 1024)),
      camera_mode_(enum_setting("NavigationApi", config, "default_camera_mode", CameraMode_str_bimap)),
      route_module_(std::move(route_module)),
      timeout_tcp_(communication_config["timeouts"]["tcp_socket_ms"].as<std::int64_t>()) {
    // The command handlers use route_module_ without a check of their own, so a null pointer has
    // to be stopped here.
    ENSURE(route_module_);
    const auto host = config["host"].as<std::string>();
    const int port = navigation_api_checked_int(config, "port", 0, 65535);
    boost::system::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    if (ec) {
        throw ConfigValueError(
            fmt::format("[NavigationApi] The key `host` has the value `{}`, which is no numeric address.", host));
    }

    // `num_workers` may be 0; the hint given to the event loop is then still 1. In that case the
    // socket listens, but no accept is armed and no thread runs the loop.
    server_ = std::make_unique<Server>(*this, std::max(num_workers_, 1));
    communication_navigation_ = std::make_unique<CommunicationNavigation>(communication_config);
    http_session_ = std::make_shared<ReusableSyncHttpSession>(
        navigation_api_session_params(communication_config, timeout_tcp_, logger_));

    const tcp::endpoint endpoint(address, static_cast<std::uint16_t>(port));
    auto& acceptor = server_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) throw std::runtime_error(fmt::format("Cannot open acceptor: {}", ec.message()));
    // Has to be set between open() and bind() to take effect. It lets a restarted server bind its
    // port again while connections of the previous run are still in TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) throw std::runtime_error(fmt::format("Cannot set_option for address reuse: {}", ec.message()));
    acceptor.bind(endpoint, ec);
    if (ec) throw std::runtime_error(fmt::format("Cannot bind acceptor: {}", ec.message()));
    acceptor.listen(NAVIGATION_LISTEN_BACKLOG, ec);
    if (ec) throw std::runtime_error(fmt::format("Cannot start listening: {}", ec.message()));

    // A default that only logs, so that get_unexpected_event_response can call it without asking
    // whether an event writer has been set.
    register_unexpected_event = [this](std::uint64_t itick, boost::uuids::uuid x_request_id,
                                       std::optional<nlohmann::json>, std::optional<DriveData>, nlohmann::json) {
        logger_.warning(x_request_id, "Unexpected event (itick={}) has no event writer; no package is made.", itick);
    };

    // This is the port as configured. If it is 0 the system picks a free one, and port() tells
    // which.
    logger_.info("Navigation API running on: `{}:{}`", host, port);
    // Worker 0 arms the first accept before it runs the loop.
    if (num_workers_ > 0) server_->do_accept();
    workers_.reserve(static_cast<std::size_t>(num_workers_));
    // The threads start last, because a request may arrive at once and use the members set above.
    for (int i = 0; i < num_workers_; ++i) workers_.emplace_back([this, i] { worker_(i); });
}

NavigationApi::~NavigationApi() { stop(); }

// The work guard keeps run() from returning for lack of work, so a normal return means that the
// loop was stopped. After an exception from a handler, run() may be entered again without a
// restart, and the other pending handlers go on.
void NavigationApi::worker_(int /*index*/) {
    while (!terminate_) {
        try {
            server_->ioc.run();
            return;
        } catch (const std::exception& e) {
            // Nothing a request holds may end a worker.
            logger_.error("Worker failed: {}", e.what());
        }
    }
}

void NavigationApi::stop() {
    // The exchange lets only the first call through, so an explicit stop() followed by the
    // destructor is fine. The flag is set before the loop is stopped, so that on_accept and
    // worker_ already see it.
    if (terminate_.exchange(true)) return;
    logger_.info("Stopping NavigationApi");
    // A handler waiting for the backend returns at once.
    if (http_session_) http_session_->stop();
    if (server_ && !server_->ioc.stopped()) server_->ioc.stop();
    for (auto& worker : workers_) {
        // Waits for handlers still running. stop() must therefore not be called from a worker,
        // which would have to join itself.
        if (worker.joinable()) worker.join();
    }
    logger_.info("NavigationApi stopped");
}

// Asks the socket instead of the setting, so it gives the real port when the setting was 0.
std::uint16_t NavigationApi::port() const { return server_->acceptor.local_endpoint().port(); }

// ---- sinks ----------------------------------------------------------------------

int NavigationApi::operator()(const GpsInput& input) {
    // Tick and GPS data change under one lock, so navigation_json_ does not combine the time of
    // one input with the position of another.
    std::lock_guard lock(last_state_mutex_);
    last_ticker_data_ = std::get<0>(input);
    last_gps_data_ = std::get<1>(input);
    return 0;
}

int NavigationApi::operator()(const DriveData& drive_data) {
    std::lock_guard lock(last_state_mutex_);
    // A change of the scheduled drive cancels the wish to go to the garage, and so does its
    // appearing or vanishing. The first DriveData leaves the flag alone, as there is nothing to
    // compare it with.
    if (drive_data_ && drive_data_->scheduled_drive != drive_data.scheduled_drive) go_to_garage_ = false;
    drive_data_ = drive_data;
    return 0;
}

int NavigationApi::operator()(const CamerasInput& input) {
    // The captures have their own mutex, apart from the one for the drive state, so copying frames
    // out for a photo does not hold up the navigation document.
    std::lock_guard lock(last_capture_mutex_);
    const auto& [tick, left_camera_data, center_camera_data, right_camera_data, left_3d, right_3d] = input;
    last_left_camera_capture_ = left_camera_data;
    last_center_camera_capture_ = center_camera_data;
    last_right_camera_capture_ = right_camera_data;
    last_left_3d_capture_ = left_3d;
    last_right_3d_capture_ = right_3d;
    ENSURE(left_camera_data.meta.camera_mode == center_camera_data.meta.camera_mode);
    ENSURE(left_camera_data.meta.camera_mode == right_camera_data.meta.camera_mode);
    // The three cameras have to agree on the mode, so the left one can stand for all of them.
    camera_mode_ = left_camera_data.meta.camera_mode;
    return 0;
}

void NavigationApi::set_fps(double fps) { fps_ = fps; }

void NavigationApi::check_frames(const CameraFrames& frames) const {
    // encode_strip_ joins a placeholder with the frames that are there.
    const auto check = [](const char* key, const cv::Mat& placeholder, const FrameSize& beside) {
        // Only heights are compared, since images joined side by side need equal rows but may
        // differ in width. A placeholder of 480 rows beside frames of 720 is refused; a frame size
        // that is not known is passed over.
        if (!beside.known() || placeholder.rows == beside.height) return;
        throw ConfigValueError(fmt::format(
            "[NavigationApi] The key `{}` names an image {} rows high: it stands beside {} in a photo strip, so it "
            "must be {} rows high.",
            key, placeholder.rows, beside.text(), beside.height));
    };
    for (const FrameSize* area : {&frames.front_left, &frames.front_center, &frames.front_right})
        check("placeholder_image", placeholder_image_, *area);
    for (const FrameSize* depth : {&frames.depth_left, &frames.depth_right})
        check("placeholder_image_3d", placeholder_image_3d_, *depth);
}

// The workers share one generator, which must not be used by two threads at once.
// get_unexpected_event_response calls this with both state mutexes held, so no code under
// uuid_mutex_ may take those.
boost::uuids::uuid NavigationApi::new_request_id_() {
    std::lock_guard lock(uuid_mutex_);
    return uuid_generator_();
}

// ---- route table ------------------------------------------------------------------

HttpResponse NavigationApi::handle_request(HttpRequest&& request) {
    // Taken over before the try block, so that the request is still there for the answer after an
    // exception.
    const HttpRequest req = std::move(request);
    // Routes are compared with the whole target, query string included: "/navigation?x=1" is not
    // found.
    const std::string target(req.target());
    try {
        switch (req.method()) {
            case http::verb::get: {
                if (target == "/navigation") return get_navigation_response(req);
                if (target == "/data-sync") return get_data_sync_response(req);
                if (target == "/photos") return get_photos_response(req, false);
                if (target == "/raw-photos") return get_photos_response(req, true);
                // An unknown position name gives no value here and falls through to not_found; a
                // known name that has no camera is refused in get_photo_hq.
                if (const auto position = navigation_api_photo_position(target, "/photo-hq/")) {
                    return get_photo_hq(req, *position, false);
                }
                if (const auto position = navigation_api_photo_position(target, "/raw-photo-hq/")) {
                    return get_photo_hq(req, *position, true);
                }
                if (target == "/photos-3d") return get_3d_photos_response(req);
                if (target == "/drivers") return get_drivers_response(req);
                if (target == "/drive-statistics") return get_drive_statistics(req);
                if (target == "/go-to-garage") return get_go_to_garage_response(req);
                return not_found(req, target);
            }
            case http::verb::post: {
                if (target == "/unexpected-event") return get_unexpected_event_response(req);
                if (target == "/report-started") return get_report_started_response(req);
                if (target == "/report-finished") return get_report_finished_response(req);
                if (target == "/pause") return get_pause_response(req);
                if (target == "/unpause") return get_unpause_response(req);
                if (target == "/skip-segment") return get_skip_segment_response(req);
                if (target == "/driver-sign-in") return get_driver_sign_in_response(req);
                if (target == "/driver-sign-out") return get_driver_sign_out_response(req);
                return not_found(req, target);
            }
            case http::verb::put: {
                if (target == "/go-to-garage") return put_go_to_garage_response(req);
                return not_found(req, target);
            }
            // Answered for any target, before it is known whether a route exists there.
            case http::verb::options:
                return get_cors_response(req);
            default:
                logger_.info("Unsupported method: `{}`. Request: {}", static_cast<int>(req.method()),
                             log_excerpt(req.body()));
                return method_not_allowed(req, "Unsupported HTTP-method");
        }
    } catch (const std::exception& e) {
        // Handlers may let exceptions escape: the details go to the log, and the client gets only
        // the general answer below.
        logger_.error("Request `{} {}` failed: {}", std::string(req.method_string()), log_excerpt(target), e.what());
    } catch (...) {
        logger_.error("Request `{} {}` failed with an unknown error.", std::string(req.method_string()),
                      log_excerpt(target));
    }
    return internal_error(req, "Internal error.");
}

}  // namespace car
