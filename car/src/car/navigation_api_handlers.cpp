// Driver-display server: the navigation document, the photos, the driver's
// commands, drivers, drive statistics, go-to-garage and unexpected events.
#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "car/communication_navigation.h"
#include "car/http_responses.h"
#include "car/navigation_api.h"
#include "car/route_module.h"
#include "cv_utils.h"
#include "ensure.h"
#include "misc.h"
#include "navigation_async_session.h"

namespace car {

namespace {

// The body parsed as one JSON document, or the answer that refuses it.
struct NavigationApiBody {
    // One of the two is set, so callers test `refusal` first and may then use `value` without a
    // check.
    std::optional<nlohmann::json> value;
    std::optional<HttpResponse> refusal;
};

// Refuses a body that is no JSON, one that is no object and one that lacks `key`. The type of the
// value under the key is left to the caller. The format string needs exactly one placeholder,
// which takes an excerpt of the body.
NavigationApiBody navigation_api_read_body(const Logger& logger, const HttpRequest& req, const char* key,
                                           const char* parse_failure_format) {
    // A body nested too deeply is refused here, before any part of it is copied or serialised.
    nlohmann::json document = parse_foreign_json(req.body(), false);
    // Called with `false`, the parser reports failure by a discarded document, which has to be
    // tested before any other use.
    if (document.is_discarded()) {
        logger.error(parse_failure_format, log_excerpt(req.body()));
        return {std::nullopt, bad_request(req, "Cannot parse request body.")};
    }
    if (!document.is_object() || !document.contains(key)) {
        return {std::nullopt, bad_request(req, fmt::format("Request body doesn't contain `{}`.", key))};
    }
    return {std::move(document), std::nullopt};
}

// The longest text of a refused value that an answer echoes.
constexpr std::size_t NAVIGATION_API_ECHO_BYTES = 256;

// The text of a refused value: a string as it stands, anything else as JSON;
// cut to NAVIGATION_API_ECHO_BYTES, the cut marked with "…".
std::string navigation_api_value_text(const nlohmann::json& value) {
    // The dump is compact and leaves non-ASCII characters as they are. Invalid UTF-8 is replaced,
    // because the default handler would throw while the refusal is being written.
    std::string text = value.is_string() ? value.get<std::string>()
                                         : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() <= NAVIGATION_API_ECHO_BYTES) return text;
    // The mark comes on top of the limit: a 300-byte text gives up to 256 bytes of its own plus
    // the 3 bytes of the mark.
    return std::string(utf8_prefix(text, NAVIGATION_API_ECHO_BYTES)) + "\u2026";
}

bool navigation_api_is_navigable(DriveDataState state) {
    return std::find(std::begin(NAVIGABLE_STATES), std::end(NAVIGABLE_STATES), state) != std::end(NAVIGABLE_STATES);
}

std::string navigation_api_bytes(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// ---- navigation document ------------------------------------------------------------

std::optional<nlohmann::json> NavigationApi::navigation_json_() const {
    // Takes no lock, so the caller must hold last_state_mutex_. There is no document until both
    // sinks, GPS and drive data, have delivered at least once.
    if (!last_ticker_data_ || !last_gps_data_ || !drive_data_) return std::nullopt;
    const auto& gps = *last_gps_data_;
    const auto& drive = *drive_data_;

    nlohmann::json position = {{"confidence", gps.confidence}};
    // Without a fix the coordinates are left out, not set to null; the confidence is there in both
    // cases.
    if (gps.position) {
        position["latitude"] = gps.position->latitude;
        position["longitude"] = gps.position->longitude;
    }
    // The two timestamps differ on purpose: one is the time of this request, the other that of the
    // last tick, so a client can tell how old the data is. Both lists of future segments start as
    // empty arrays, so they are present in states that are not navigable too.
    nlohmann::json document = {
        {"request_timestamp", to_iso(std::chrono::system_clock::now())},
        {"data_timestamp", to_iso(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                               last_ticker_data_->sys_time))},
        {"fps", fps_.load()},
        {"camera_mode", camera_mode_.load()},
        {"patrol_vehicle",
         {{"id", username_},
          {"position", std::move(position)},
          {"azimuth", radians_to_degrees(gps.heading)},
          {"azimuth_confidence", gps.confidence}}},
        {"route_progress", static_cast<double>(drive.route_progress)},
        {"go_to_garage", go_to_garage_.load()},
        {"route_module_state", to_string(drive.state)},
        {"future_street_segments", nlohmann::json::array()},
        {"future_technical_segments", nlohmann::json::array()},
    };
    // Present only while a drive is scheduled. Route 12 in version 3 appears as the `route_id`
    // "12:3".
    if (const auto& scheduled = drive.scheduled_drive) {
        document["drive_data"] = {
            {"route_id", fmt::format("{}:{}", scheduled->requested_route_id, scheduled->requested_route_version)},
            {"drive_id", scheduled->drive_id},
            {"start_after", to_iso(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                scheduled->start_after))},
            {"finish_before", to_iso(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                  scheduled->finish_before))},
        };
    }
    if (drive.driver) document["driver"] = *drive.driver;
    if (drive.scheduled_shift) document["scheduled_shift"] = *drive.scheduled_shift;

    // Only these states describe a position along a route. They require a scheduled drive with
    // both segment lists loaded, which is checked before anything is dereferenced.
    if (navigation_api_is_navigable(drive.state)) {
        ENSURE(drive_data_->scheduled_drive);
        ENSURE(drive_data_->scheduled_drive->route_data);
        const auto& scheduled = *drive.scheduled_drive;
        const auto& route = *scheduled.route_data;
        ENSURE(route.street_segments && route.technical_segments);
        // Stands for "just before the start" while there is no current segment. With start_idx 4
        // it is 3, and the loop below, which begins at current + 1, lists segment 4 first.
        std::int64_t current = scheduled.start_idx - 1;
        if (drive.current_idx) {
            ENSURE(*drive_data_->current_idx < (int)drive_data_->scheduled_drive->route_data->street_segments->size());
            ENSURE(*drive_data_->current_idx >= 0);
            current = *drive.current_idx;
            // The two lists run in parallel: the same index gives a street segment and its
            // technical segments.
            const auto index = static_cast<std::size_t>(current);
            document["current_street_segment"] = (*route.street_segments)[index];
            document["current_technical_segments"] = (*route.technical_segments)[index];
        }
        nlohmann::json future_street = nlohmann::json::array();
        nlohmann::json future_technical = nlohmann::json::array();
        double total_length_m = 0.0;
        std::size_t count = 0;
        // end_idx is exclusive and is cut to the length of the list, so the loop cannot read past
        // it.
        const auto end = std::min<std::int64_t>(scheduled.end_idx, static_cast<std::int64_t>(route.street_segments->size()));
        for (std::int64_t i = std::max<std::int64_t>(current + 1, 0); i < end; ++i) {
            // Stops only when both minimums are met, the number and the length. With 3 segments
            // and 500 m set, segments of 100 m give 5 entries, while segments of 400 m give 3
            // although two already make 800 m.
            if (count >= static_cast<std::size_t>(std::max(num_future_street_segments_, 0)) &&
                total_length_m >= min_future_street_segment_lenght_m_) {
                break;
            }
            const auto index = static_cast<std::size_t>(i);
            const auto& segment = (*route.street_segments)[index];
            total_length_m += segment.length_m;
            future_street.push_back(segment);
            future_technical.push_back((*route.technical_segments)[index]);
            ++count;
        }
        document["future_street_segments"] = std::move(future_street);
        document["future_technical_segments"] = std::move(future_technical);
    }
    return document;
}

HttpResponse NavigationApi::get_navigation_response(const HttpRequest& req) {
    std::optional<nlohmann::json> document;
    {
        // The document is built under the lock and serialised after it, so a large answer does not
        // hold up the sinks.
        std::lock_guard lock(last_state_mutex_);
        document = navigation_json_();
    }
    if (!document) return no_content(req);
    return json_response(req, *document);
}

HttpResponse NavigationApi::get_data_sync_response(const HttpRequest& req) {
    return json_response(req, nlohmann::json{{"status", "Waiting"}});
}

// ---- photos -------------------------------------------------------------------------

cv::Mat NavigationApi::value_or_placeholder_(const std::optional<CameraEnhancerData>& camera_data, bool raw) const {
    // A clone, because copying a cv::Mat shares its pixels and the placeholder serves many
    // requests on several workers. The raw image below is returned without a clone, so callers
    // must only read it.
    if (!camera_data) return placeholder_image_.clone();
    if (raw) return camera_data->image;
    // A deferred enhancement that nobody asked for yet runs here, on this worker.
    return camera_data->beautified_image.get();
}

std::string NavigationApi::encode_strip_(const std::vector<cv::Mat>& images) const {
    const cv::Mat strip = cv_hconcat(images);
    // Keeps the division below from a strip without columns.
    ENSURE(strip.cols > 0);
    // One factor brings the whole strip to photos_width_: three frames of 1920 columns make 5760,
    // and with a width of 1440 the scale is 0.25.
    const double scale = static_cast<double>(photos_width_) / strip.cols;
    // INTER_AREA averages the source pixels, which avoids moiré when shrinking.
    const cv::Mat scaled = cv_resize(strip, scale, cv::INTER_AREA);
    return navigation_api_bytes(cv_imencode(".jpg", scaled, {cv::IMWRITE_JPEG_QUALITY, photos_jpeg_quality_}));
}

HttpResponse NavigationApi::get_photos_response(const HttpRequest& req, bool raw) {
    logger_.info("{} photos requested", raw ? "Raw" : "Beautified");
    // Only the frame handles are taken under the lock: the enhancement and
    // the encoding must not hold up the graph's camera sink.
    std::optional<CameraEnhancerData> left, center, right;
    {
        std::lock_guard lock(last_capture_mutex_);
        left = last_left_camera_capture_;
        center = last_center_camera_capture_;
        right = last_right_camera_capture_;
    }
    // The placeholder is chosen per camera, so one missing picture does not hide the other two.
    // All images in the list need the same height, which check_frames verifies for the
    // placeholder.
    const std::vector<cv::Mat> images = {value_or_placeholder_(left, raw), value_or_placeholder_(center, raw),
                                         value_or_placeholder_(right, raw)};
    return jpeg_response(req, encode_strip_(images));
}

HttpResponse NavigationApi::get_photo_hq(const HttpRequest& req, RoofPosition roof_position, bool raw) {
    logger_.info("{} high quality photo requested", raw ? "Raw" : "Beautified");
    std::optional<CameraEnhancerData> capture;
    {
        std::lock_guard lock(last_capture_mutex_);
        // The route accepts any position name the bimap knows, but only the three front cameras
        // are stored here; the rest get a refusal that names the position.
        switch (roof_position) {
            case RoofPosition::FRONT_LEFT: capture = last_left_camera_capture_; break;
            case RoofPosition::FRONT_CENTER: capture = last_center_camera_capture_; break;
            case RoofPosition::FRONT_RIGHT: capture = last_right_camera_capture_; break;
            default: {
                const auto text = fmt::format("Unsupported roof position: {}", RoofPosition_str_bimap.left.at(roof_position));
                logger_.error("{}", text);
                return bad_request(req, html_escape(text));
            }
        }
    }
    const cv::Mat image = value_or_placeholder_(capture, raw);
    // Unlike the strips, this picture keeps its full size and takes the fixed quality 100 instead
    // of the configured one.
    return jpeg_response(req, navigation_api_bytes(cv_imencode(".jpg", image, {cv::IMWRITE_JPEG_QUALITY, 100})));
}

HttpResponse NavigationApi::get_3d_photos_response(const HttpRequest& req) {
    logger_.info("3D photos requested");
    std::optional<Cam3dData> left, right;
    {
        std::lock_guard lock(last_capture_mutex_);
        // Both frames are taken under one lock, so they come from the same call of the camera
        // sink.
        left = last_left_3d_capture_;
        right = last_right_3d_capture_;
    }
    const auto visible = [this](const std::optional<Cam3dData>& frame) {
        if (!frame) return placeholder_image_3d_.clone();
        // The 16-bit range values are first turned into an 8-bit image with three channels, as
        // JPEG cannot hold them as they are.
        return visualize_range(cv_16uc1_to_8uc3(frame->range));
    };
    return jpeg_response(req, encode_strip_({visible(left), visible(right)}));
}

// ---- commands -----------------------------------------------------------------------

HttpResponse NavigationApi::get_report_started_response(const HttpRequest& req) {
    logger_.info("Report started");
    // This handler and the four after it work alike: the route module carries out the command, and
    // its status goes straight into the answer together with the name of the command. They hold
    // none of this class's locks during the call.
    return make_response(req, route_module_->start_drive(), "report-started");
}

HttpResponse NavigationApi::get_report_finished_response(const HttpRequest& req) {
    logger_.info("Report finished");
    return make_response(req, route_module_->finish_drive(), "report-finished");
}

HttpResponse NavigationApi::get_pause_response(const HttpRequest& req) {
    logger_.info("Pause");
    return make_response(req, route_module_->pause(), "pause");
}

HttpResponse NavigationApi::get_unpause_response(const HttpRequest& req) {
    logger_.info("Unpause");
    return make_response(req, route_module_->unpause(), "unpause");
}

HttpResponse NavigationApi::get_skip_segment_response(const HttpRequest& req) {
    logger_.info("Skip segment");
    return make_response(req, route_module_->skip_current_segment(), "skip-segment");
}

// Checks the identifier completely before anything changes, so a refused body leaves both the
// garage flag and the route module untouched.
HttpResponse NavigationApi::get_driver_sign_in_response(const HttpRequest& req) {
    logger_.info("Driver sign in.");
    auto body = navigation_api_read_body(logger_, req, "driverId", "Cannot parse request body: `{}`.");
    if (body.refusal) return std::move(*body.refusal);
    const auto& value = (*body.value)["driverId"];
    // An integer beyond the signed 64-bit range is refused like any other
    // value that is not a driver's identifier.
    const bool fits = value.is_number_integer() &&
                      (value.is_number_unsigned()
                           ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           : true);
    // The JSON library keeps non-negative integers as unsigned 64-bit values, so only those can be
    // too large: 9223372036854775808 is refused, while a negative number fits. 1.5 and "12" are no
    // integers and are refused as well.
    if (!fits) {
        return bad_request(req, html_escape(fmt::format("`driverId` cannot be parsed as a number (`{}`).",
                                                        navigation_api_value_text(value))));
    }
    const auto driver_id = value.get<std::int64_t>();
    // Cleared before the route module answers, so the flag is gone even if the sign-in itself
    // fails.
    go_to_garage_ = false;
    return make_response(req, route_module_->driver_sign_in(driver_id), "driver-sign-in");
}

HttpResponse NavigationApi::get_driver_sign_out_response(const HttpRequest& req) {
    logger_.info("Driver sign out.");
    go_to_garage_ = false;
    return make_response(req, route_module_->driver_sign_out(), "driver-sign-out");
}

// ---- drivers, statistics, go-to-garage ------------------------------------------------

HttpResponse NavigationApi::get_drivers_response(const HttpRequest& req) {
    nlohmann::json document;
    {
        std::lock_guard lock(last_state_mutex_);
        // Drivers and shifts are given out together or not at all; the lock is released on this
        // return too.
        if (!drive_data_ || !drive_data_->all_drivers || !drive_data_->all_shifts) return no_content(req);
        // Starts as an object, so that an empty set of drivers is sent as {} and not as null.
        nlohmann::json drivers = nlohmann::json::object();
        for (const auto& [key, driver] : *drive_data_->all_drivers) drivers[key] = driver;
        document = {{"drivers", std::move(drivers)}, {"shifts", *drive_data_->all_shifts}};
    }
    return json_response(req, document);
}

HttpResponse NavigationApi::get_drive_statistics(const HttpRequest& req) {
    // The same identifier goes into the log lines and to the backend, which ties the two together.
    const auto request_id = new_request_id_();
    logger_.debug(request_id, "Drive statistics requested.");
    std::int64_t drive_id = 0;
    {
        std::lock_guard lock(last_state_mutex_);
        if (!drive_data_ || !drive_data_->scheduled_drive) {
            logger_.info(request_id, "No scheduled drive to report statistics from.");
            return no_content(req);
        }
        // Only the number is copied out. The lock ends before the request to the backend, which
        // may take long and would otherwise block the sinks and the navigation document.
        drive_id = drive_data_->scheduled_drive->drive_id;
    }
    HttpResponse answer;
    try {
        answer = http_session_->get(fmt::format(fmt::runtime(DRIVE_STATISTICS_ENDPOINT), drive_id), request_id);
    } catch (const boost::system::system_error& e) {
        const auto& code = e.code();
        // stop() ends a waiting request this way. That is no error worth logging, but the client
        // still gets the internal error below.
        if (code == boost::system::errc::operation_canceled) {
            // The client is being stopped.
        } else if (is_transient_network_error(code)) {
            logger_.warning(request_id, "Unexpected error occurred during fetching drive statistics: {}", e.what());
        } else {
            logger_.error(request_id, "Unexpected error occurred during fetching drive statistics: {}", e.what());
        }
        return internal_error(req, html_escape(e.what()));
    }
    if (answer.result_int() != 200) {
        logger_.error(request_id,
                      "Unexpected status code occurred during fetching drive statistics. Status code `{}`. "
                      "Response: `{}`.",
                      answer.result_int(), log_excerpt(answer.body()));
        // The backend's own status is passed on, so a 404 there is a 404 here. Its text is
        // escaped, since it comes from outside.
        return error_response(req, html_escape(answer.body()), answer.result_int());
    }
    logger_.debug(request_id, "Drive statistics fetched successfully.");
    // Parsed and written anew instead of being passed through, so the client gets valid JSON or an
    // error.
    nlohmann::json statistics = parse_foreign_json(answer.body(), false);
    if (statistics.is_discarded()) {
        logger_.error(request_id, "Drive statistics are not JSON: `{}`.", log_excerpt(answer.body()));
        return internal_error(req, "Internal error.");
    }
    return json_response(req, statistics);
}

HttpResponse NavigationApi::get_go_to_garage_response(const HttpRequest& req) {
    // Read once, so that the log and the answer agree even if another worker changes the flag in
    // between.
    const bool flag = go_to_garage_.load();
    logger_.info("Getting go-to-garage as {}.", flag);
    return json_response(req, nlohmann::json{{"go_to_garage", flag}});
}

HttpResponse NavigationApi::put_go_to_garage_response(const HttpRequest& req) {
    logger_.info("Setting go-to-garage.");
    auto body = navigation_api_read_body(logger_, req, "go_to_garage", "Cannot parse request body: `{}`.");
    if (body.refusal) return std::move(*body.refusal);
    const auto& value = (*body.value)["go_to_garage"];
    // Only true and false are taken; 1 or "true" is refused and the flag stays as it was.
    if (!value.is_boolean()) {
        return bad_request(req, html_escape(fmt::format("`go_to_garage` cannot be parsed as a boolean (`{}`).",
                                                        navigation_api_value_text(value))));
    }
    go_to_garage_ = value.get<bool>();
    logger_.info("go-to-garage set to {}.", go_to_garage_.load());
    return make_response(req, CommStatus::Ok, "go-to-garage");
}

// ---- unexpected events --------------------------------------------------------------

HttpResponse NavigationApi::get_unexpected_event_response(const HttpRequest& req) {
    // The navigation document and the drive state copy belong together.
    std::scoped_lock lock(last_capture_mutex_, last_state_mutex_);
    // Both mutexes are held from here to the end: navigation_json_ relies on the state mutex and
    // takes none itself. Before the first GPS input the event is filed under tick 0.
    const std::uint64_t itick = last_ticker_data_ ? last_ticker_data_->itick : 0;
    logger_.info("Unexpected event (itick={})", itick);
    auto body = navigation_api_read_body(logger_, req, "event_type", "Cannot parse request body: `{}`");
    if (body.refusal) return std::move(*body.refusal);
    const auto& event_type = (*body.value)["event_type"];
    const bool scheduled = drive_data_ && drive_data_->scheduled_drive;
    // The backend's record takes the type as text; refused before anything is queued.
    if (scheduled && !event_type.is_string()) {
        return bad_request(req, html_escape(fmt::format("`event_type` cannot be parsed as a string (`{}`).",
                                                        navigation_api_value_text(event_type))));
    }
    // May be empty if no GPS data has arrived yet; the event is registered nevertheless.
    auto navigation_json = navigation_json_();
    const auto x_request_id = new_request_id_();
    if (scheduled) {
        // Has to come before the callback below, which is given navigation_json by move.
        communication_navigation_->unexpected_event(std::chrono::system_clock::now(), x_request_id, navigation_json,
                                                    drive_data_->scheduled_drive->drive_id,
                                                    event_type.get<std::string>());
    }
    // Runs with both mutexes still held, so the callback must not feed this object's sinks or ask
    // it for photos or the navigation document on the same thread: that would wait for a lock the
    // thread itself holds.
    register_unexpected_event(itick, x_request_id, std::move(navigation_json), drive_data_, event_type);
    return json_response(req, nlohmann::json{{"message", "Unexpected event registered"}});
}

}  // namespace car
