#pragma once
// Driver-display server: the plain HTTP/1.1 server that the display in the
// car polls for the navigation state and the camera photos and through which
// the driver commands the drive.
//
// NavigationApi is at once a sink of three graph streams (the confirmed tick
// with its GNSS/INS reading, the route module's drive state, the enhanced
// area-camera frames and the depth frames of one tick) and a server. The
// sinks keep only the latest record of each, under two mutexes (state and
// frames); every request is served from those copies, on one of
// "num_workers" workers that run one event loop. A connection serves one
// request (NavigationAsyncSession), under the "stream_expire_s" deadline for
// the whole exchange, then it is closed.
//
// Commands go to the shared route module (which serialises them with its own
// lock); unexpected events go to the backend through the owned
// CommunicationNavigation (while a drive is scheduled) and to whoever the
// application installs in register_unexpected_event (the event writer).
//
// Outside input never ends the server: a request that is at fault answers
// 400 before anything is changed, a failure while an answer is built answers
// 500 "Internal error.", and texts echoed into an answer are HTML-escaped.
// The server has no authentication: it belongs on the display's own link.
//
// Threads: the workers (handlers, accept loop, sessions); the graph's workers
// (the three sinks, possibly at once); the FPS monitor's thread (set_fps);
// the owner's thread (construction, stop, destruction).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "car/cam3d_base.h"
#include "car/camera_enhancer.h"
#include "car/drive_data.h"
#include "car/frame_size.h"
#include "car/gps_base.h"
#include "car/http_session.h"
#include "car/swappable_callback.h"
#include "car/ticker_base.h"
#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class CommunicationNavigation;
class RouteModule;

// The states in which the display is shown the route ahead.
inline constexpr DriveDataState NAVIGABLE_STATES[] = {DriveDataState::Fetched, DriveDataState::Driving,
                                                      DriveDataState::Paused};

// The backend's statistics of one drive; "{}" takes the drive identifier.
inline constexpr const char* DRIVE_STATISTICS_ENDPOINT = "/api/patrol/drives/{}/statistics";

class NavigationApi {
public:
    using GpsInput = std::tuple<TickerData, GpsData>;
    // Front-left, front-centre, front-right, left depth, right depth.
    using CamerasInput =
        std::tuple<TickerData, CameraEnhancerData, CameraEnhancerData, CameraEnhancerData, Cam3dData, Cam3dData>;
    using UnexpectedEventFn = void(std::uint64_t itick, boost::uuids::uuid x_request_id,
                                   std::optional<nlohmann::json> navigation_json, std::optional<DriveData> drive_data,
                                   nlohmann::json event_type);

    // config: "navigation_api"; communication_config: "communication" (also
    // read by the owned unexpected-event submitter). Every key is required
    // (the YAML library's error otherwise). Reads both placeholders from
    // resource_dir ("Failed to read image `{}`."), refuses an unknown
    // "default_camera_mode", an unparsable "host", a "photos_width" or
    // "stream_expire_s" below 1, a "timeout_on_session_error_ms" of 0 or
    // less, "num_workers" below 0 and a JPEG quality outside 0..100; opens, binds
    // and listens ("Cannot open acceptor", "Cannot set_option for address
    // reuse", "Cannot bind acceptor", "Cannot start listening") and starts
    // the workers: serving when the constructor returns.
    NavigationApi(const YAML::Node& config, const YAML::Node& communication_config,
                  const std::filesystem::path& resource_dir, std::shared_ptr<RouteModule> route_module);
    // stop(), then the members in reverse order.
    ~NavigationApi();
    NavigationApi(const NavigationApi&) = delete;
    NavigationApi& operator=(const NavigationApi&) = delete;

    // Graph sinks; each returns 0.
    int operator()(const GpsInput& input);
    // Clears the go-to-garage flag when the held drive changes (another
    // object, one that appeared or one that went away; not on the first).
    int operator()(const DriveData& drive_data);
    // ensure_error when the three area frames disagree on the camera mode.
    int operator()(const CamerasInput& input);

    void set_fps(double fps);
    // Refuses a placeholder of another height than the frames it stands in
    // for beside the others in a photo strip (the strip joins images of one
    // height): ConfigValueError "[NavigationApi] The key `placeholder_image`
    // ..." against each area camera's `frames`, "`placeholder_image_3d`"
    // against each depth camera's.
    void check_frames(const CameraFrames& frames) const;
    // Ends accepting, stops the event loop and the backend calls in flight,
    // joins the workers. Idempotent.
    void stop();

    // The answer to one request through the route table. Never throws: a
    // failure is logged with the request's target and answers 500.
    HttpResponse handle_request(HttpRequest&& req);

    // The handlers of the route table.
    HttpResponse get_navigation_response(const HttpRequest& req);
    HttpResponse get_data_sync_response(const HttpRequest& req);
    HttpResponse get_photos_response(const HttpRequest& req, bool raw);
    HttpResponse get_photo_hq(const HttpRequest& req, RoofPosition roof_position, bool raw);
    HttpResponse get_3d_photos_response(const HttpRequest& req);
    HttpResponse get_drivers_response(const HttpRequest& req);
    HttpResponse get_drive_statistics(const HttpRequest& req);
    HttpResponse get_go_to_garage_response(const HttpRequest& req);
    HttpResponse put_go_to_garage_response(const HttpRequest& req);
    HttpResponse get_unexpected_event_response(const HttpRequest& req);
    HttpResponse get_report_started_response(const HttpRequest& req);
    HttpResponse get_report_finished_response(const HttpRequest& req);
    HttpResponse get_pause_response(const HttpRequest& req);
    HttpResponse get_unpause_response(const HttpRequest& req);
    HttpResponse get_skip_segment_response(const HttpRequest& req);
    HttpResponse get_driver_sign_in_response(const HttpRequest& req);
    HttpResponse get_driver_sign_out_response(const HttpRequest& req);

    // The listening port (useful with "port" 0).
    std::uint16_t port() const;

    // Called for every accepted unexpected event, on a worker, with both
    // mutexes held; until the application installs the event writer a call
    // only logs that the event has no writer.
    SwappableCallback<UnexpectedEventFn> register_unexpected_event;

private:
    struct Server;  // event loop and acceptor (Boost.Asio), in the source
    friend struct Server;

    // The navigation document; nothing unless a tick, a reading and a drive
    // state are held. The caller holds last_state_mutex_.
    std::optional<nlohmann::json> navigation_json_() const;
    // A copy of the frame, or the placeholder when there is none.
    cv::Mat value_or_placeholder_(const std::optional<CameraEnhancerData>& camera_data, bool raw) const;
    std::string encode_strip_(const std::vector<cv::Mat>& images) const;
    boost::uuids::uuid new_request_id_();
    void worker_(int index);

    Logger logger_;
    std::string username_;
    int num_future_street_segments_;
    double min_future_street_segment_lenght_m_;
    cv::Mat placeholder_image_;
    cv::Mat placeholder_image_3d_;
    int photos_width_;
    int photos_jpeg_quality_;
    std::chrono::seconds stream_expire_s_;
    std::chrono::milliseconds timeout_on_session_error_;
    int num_workers_;
    std::unique_ptr<Server> server_;
    std::atomic<bool> terminate_{false};
    std::vector<std::thread> workers_;
    std::mutex last_state_mutex_;
    std::mutex last_capture_mutex_;
    std::optional<TickerData> last_ticker_data_;
    std::optional<GpsData> last_gps_data_;
    std::optional<DriveData> drive_data_;
    std::optional<CameraEnhancerData> last_left_camera_capture_;
    std::optional<CameraEnhancerData> last_center_camera_capture_;
    std::optional<CameraEnhancerData> last_right_camera_capture_;
    std::optional<Cam3dData> last_left_3d_capture_;
    std::optional<Cam3dData> last_right_3d_capture_;
    std::atomic<CameraMode> camera_mode_;
    std::atomic<double> fps_{28.0};
    std::shared_ptr<RouteModule> route_module_;
    std::atomic<bool> go_to_garage_{false};
    std::unique_ptr<CommunicationNavigation> communication_navigation_;
    boost::uuids::random_generator uuid_generator_;
    std::mutex uuid_mutex_;  // the generator is not safe for concurrent use
    std::chrono::milliseconds timeout_tcp_;
    std::shared_ptr<ReusableSyncHttpSession> http_session_;
};

}  // namespace car
