/*
 * Makes the inputs the display tests feed to the server and reads back what it answers. Hand-built
 * frames, position readings and drives take their ticks and times from small helpers here, while
 * request() plays the display as a blocking HTTP client. The fixture ties these together: its
 * constructor writes the placeholder images, then builds a route module and a server that share
 * one test peer as backend. Tests then push state in through the server's call operator and look
 * at the result over HTTP, on the port the server reports.
 */
#include "display/display_test_support.h"

#include <algorithm>
#include <cctype>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <opencv2/imgcodecs.hpp>

#include "route/route_test_support.h"

namespace car::test::display {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

void write_placeholders(const std::filesystem::path& resources) {
    std::filesystem::create_directories(resources);
    // PNG is lossless, so the placeholder colour survives the file exactly. cv::Size is width by
    // height, so this image has 40 rows and 60 columns.
    cv::imwrite((resources / "placeholder.png").string(), cv::Mat(AREA_SIZE, CV_8UC3, cv::Scalar(AREA_PLACEHOLDER_COLOUR)));
    cv::imwrite((resources / "placeholder_3d.png").string(),
                cv::Mat(DEPTH_SIZE, CV_8UC3, cv::Scalar(DEPTH_PLACEHOLDER_COLOUR)));
}

YAML::Node navigation_config() {
    YAML::Node c;
    c["num_future_street_segments"] = 3;
    c["min_future_street_segment_lenght_m"] = 500.0;
    c["placeholder_image"] = "placeholder.png";
    c["placeholder_image_3d"] = "placeholder_3d.png";
    c["photos_width"] = 90;
    // JPEG is lossy even at this quality, so colours read back from a strip need a tolerance when
    // compared.
    c["photos_jpeg_quality"] = 95;
    c["stream_expire_s"] = 1;
    c["timeout_on_session_error_ms"] = 10;
    c["num_workers"] = 2;
    c["default_camera_mode"] = "night";
    c["host"] = "127.0.0.1";
    // Port 0 lets the system pick a free port; the tests ask api->port() for the real one.
    c["port"] = 0;
    return c;
}

// The marker keeps a missing header apart from one that is present but empty. The name must be
// given in lower case, because request() stores its keys that way.
std::string Reply::header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string("<absent>") : found->second;
}

// Blocks until the answer is complete. Connection and protocol failures throw, whereas an HTTP
// error status comes back as an ordinary Reply.
Reply request(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    // A method that Beast has no verb for maps to unknown; its text is set here as given, so that
    // a test can still send it.
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, "127.0.0.1");
    req.keep_alive(true);
    req.body() = body;
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    // Content-Length is computed from the body, so this must come after the body is assigned.
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast stops at 8 MiB for a response by default; a longer answer would end in an error
    // instead of a Reply.
    parser.body_limit(64 * 1024 * 1024);
    // An answer to HEAD may announce a length but carries no body. Without this the read would
    // wait for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buffer, parser);
    const auto& res = parser.get();
    Reply reply;
    reply.status = res.result_int();
    for (const auto& field : res) {
        std::string name(field.name_string());
        // Header names are case-insensitive, so "Content-Type" is stored as "content-type". If a
        // name occurs twice, the later value replaces the earlier one.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        reply.headers[name] = std::string(field.value());
    }
    reply.body = res.body();
    // The reply is already copied, so an error here, such as the server having closed first, has
    // no effect on the result.
    beast::error_code ignored;
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    return reply;
}

// Bytes that are no image give an empty Mat, not an exception, so a test should check for that
// before it reads pixels.
cv::Mat decode_jpeg(const Reply& reply) {
    const std::vector<unsigned char> bytes(reply.body.begin(), reply.body.end());
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

TickerData tick(std::uint64_t itick) {
    TickerData t;
    t.itick = itick;
    // The tick number also serves as a count of seconds: tick(17) passes 17 s to fixed_time.
    t.sys_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(fixed_time(std::chrono::seconds(itick)));
    return t;
}

CameraEnhancerData area_frame(RoofPosition position, const cv::Vec3b& colour, std::uint64_t itick, CameraMode mode,
                              cv::Mat enhanced) {
    CameraEnhancerData data;
    data.image = cv::Mat(AREA_SIZE, CV_8UC3, cv::Scalar(colour));
    data.tick = tick(itick);
    data.meta.camera_mode = mode;
    data.meta.position = position;
    if (enhanced.empty()) {
        const cv::Mat image = data.image;
        // Deferred work runs in the thread that first waits for the result, and wait_for() reports
        // it as deferred, not ready. The captured Mat shares its pixels with data.image. A colour
        // of (10, 20, 30) becomes (245, 235, 225).
        data.beautified_image = std::async(std::launch::deferred, [image] {
                                    cv::Mat inverse;
                                    cv::bitwise_not(image, inverse);
                                    return inverse;
                                }).share();
    } else {
        // The value is set before the future is handed out, so this one is ready at once.
        std::promise<cv::Mat> ready;
        ready.set_value(enhanced);
        data.beautified_image = ready.get_future().share();
    }
    return data;
}

Cam3dData depth_frame(RoofPosition position, std::uint16_t range_mm, std::uint64_t itick) {
    Cam3dData data;
    data.position = position;
    data.range = cv::Mat(DEPTH_SIZE, CV_16UC1, cv::Scalar(range_mm));
    data.intensity = cv::Mat(DEPTH_SIZE, CV_16UC1, cv::Scalar(0));
    data.confidence = cv::Mat(DEPTH_SIZE, CV_16UC1, cv::Scalar(0));
    data.tick = tick(itick);
    return data;
}

GpsData reading(std::uint64_t itick, std::optional<GpsPosition> position, double heading, double confidence) {
    GpsData gps;
    gps.tick = tick(itick);
    gps.position = position;
    gps.heading = heading;
    gps.confidence = confidence;
    return gps;
}

std::shared_ptr<const ScheduledDriveData> drive_over(const std::vector<double>& lengths, std::int64_t start_idx,
                                                     std::int64_t end_idx, std::int64_t drive_id) {
    std::vector<RouteStreetSegment> segments;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        // Neighbouring segments share a node: lengths {100, 100} give ss_0 from n0 to n1 and ss_1
        // from n1 to n2.
        segments.push_back(route_segment("ss_" + std::to_string(i), "n" + std::to_string(i),
                                         "n" + std::to_string(i + 1), false, true, lengths[i]));
    }
    auto drive = sample_drive(drive_id, start_idx, end_idx, sample_route(std::move(segments)));
    drive.requested_route_id = "r1";
    drive.requested_route_version = "7";
    // The window is laid around the real clock, not fixed_time, so the present moment falls inside
    // it when the test runs.
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    drive.start_after = now - std::chrono::hours(1);
    drive.finish_before = now + std::chrono::hours(8);
    return std::make_shared<const ScheduledDriveData>(std::move(drive));
}

DisplayTest::DisplayTest() : config(navigation_config()) {
    write_placeholders(dir / "resources");
    auto c = route_module_config(peer.port());
    c.communication = communication_config(peer);
    route_module = std::make_shared<RouteModule>(c.route, c.communication, c.database, dir / "state", std::nullopt,
                                                 nullptr);
    api = std::make_unique<NavigationApi>(config, communication_config(peer), dir / "resources", route_module);
}

// The server goes first, while the route module, the peer and the directory it was given still
// exist.
DisplayTest::~DisplayTest() { api.reset(); }

void DisplayTest::restart(const std::function<void(YAML::Node&)>& edit) {
    // The old server is gone before the new one is built, so two never share the route module.
    // Edits do not add up over restarts, since the configuration starts afresh, and callbacks
    // installed on the old server must be installed again.
    api.reset();
    config = navigation_config();
    edit(config);
    api = std::make_unique<NavigationApi>(config, communication_config(peer), dir / "resources", route_module);
}

void DisplayTest::set_drive_state(const DriveData& drive_data) {
    {
        // The lock covers only the assignment and is released before the server is called with the
        // same state.
        const auto l = route_module->lock();
        route_module->drive_data() = drive_data;
    }
    (*api)(drive_data);
}

void DisplayTest::set_reading(const GpsData& gps) { (*api)(NavigationApi::GpsInput{gps.tick, gps}); }

}  // namespace car::test::display
