// The driver-display server as a server: the route table with its status
// codes, bodies and header fields, one request per connection, the stream
// limit, failures that answer 500 while the server goes on, construction
// refusals, and a flood of requests and slow clients beside the graph's sinks.
#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "car/http_responses.h"
#include "display/display_test_support.h"
#include "ensure.h"
#include "http/log_capture.h"

namespace car::test::navigation_server {

using namespace car::test::display;
namespace net = boost::asio;

struct RouteCase {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;  // exact body, or nullptr to skip
    const char* content_type;
};

class NavigationServer : public DisplayTest {};

// No reading, drive state or frame is given first, so the table also fixes what a fresh server
// says: documents without data answer 204, while the photo routes answer 200 from the
// placeholders.
TEST_F(NavigationServer, RouteTableAnswersMethodAndTargetWithStatusBodyAndHeaders) {
    // The target is matched whole, so a query string or an extra path element gives 404, and the
    // echoed target is HTML-escaped. GET, PUT and POST on an unmatched route give 404, whereas
    // HEAD, DELETE and PATCH give 405 even where the path exists. An unknown or lower-case
    // position is a 404, but RL and RR are known positions without a photo and give 400.
    const RouteCase cases[] = {
        {"GET", "/navigation", 204, "", "text/html"},
        {"GET", "/data-sync", 200, R"({"status":"Waiting"})", "application/json"},
        {"GET", "/navigation?x=1", 404, "The resource '/navigation?x=1' was not found.", "text/html"},
        {"GET", "/unknown/<b>", 404, "The resource '/unknown/&lt;b&gt;' was not found.", "text/html"},
        {"PUT", "/navigation", 404, "The resource '/navigation' was not found.", "text/html"},
        {"POST", "/navigation", 404, "The resource '/navigation' was not found.", "text/html"},
        {"GET", "/photo-hq/FL/x", 404, "The resource '/photo-hq/FL/x' was not found.", "text/html"},
        {"GET", "/photo-hq/XX", 404, "The resource '/photo-hq/XX' was not found.", "text/html"},
        {"GET", "/photo-hq/fl", 404, "The resource '/photo-hq/fl' was not found.", "text/html"},
        {"GET", "/photo-hq/RL", 400, "Unsupported roof position: RL", "text/html"},
        {"GET", "/raw-photo-hq/RR", 400, "Unsupported roof position: RR", "text/html"},
        {"HEAD", "/navigation", 405, nullptr, "text/html"},
        {"DELETE", "/go-to-garage", 405, "Unsupported HTTP-method", "text/html"},
        {"PATCH", "/navigation", 405, "Unsupported HTTP-method", "text/html"},
        {"OPTIONS", "/anything/at/all", 200, "", "text/html"},
        {"GET", "/go-to-garage", 200, R"({"go_to_garage":false})", "application/json"},
        {"GET", "/drivers", 204, "", "text/html"},
        {"GET", "/drive-statistics", 204, "", "text/html"},
        {"GET", "/photos", 200, nullptr, "image/jpeg"},
        {"GET", "/raw-photos", 200, nullptr, "image/jpeg"},
        {"GET", "/photo-hq/FC", 200, nullptr, "image/jpeg"},
        {"GET", "/raw-photo-hq/FR", 200, nullptr, "image/jpeg"},
        {"GET", "/photos-3d", 200, nullptr, "image/jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto reply = request(api->port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        if (c.body) EXPECT_EQ(reply.body, c.body);
        // This has the form of Beast's own version string, so moving to another Boost release can
        // change the number expected here.
        EXPECT_EQ(reply.header("server"), "Boost.Beast/347");
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply.header("content-type"), c.content_type);
        const bool photo = std::string(c.content_type) == "image/jpeg";
        // Photos carry the allow-origin field but not the allow-headers one; the other answers
        // carry both.
        EXPECT_EQ(reply.has("access-control-allow-headers"), !photo);
        if (!photo) EXPECT_EQ(reply.header("access-control-allow-headers"), "X-Requested-With,content-type");
        // HTTP does not allow a Content-Length field on a 204 answer, so its absence is checked,
        // not a value of zero.
        if (c.status == 204) {
            EXPECT_FALSE(reply.has("content-length"));
        } else if (std::string(c.method) != "HEAD") {
            // HEAD is left out because its answer has no body, so the length of what was received
            // says nothing about the field.
            EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
        }
        const bool options = std::string(c.method) == "OPTIONS";
        EXPECT_EQ(reply.has("access-control-allow-methods"), options);
        // These two fields belong to the answer to a browser's preflight request. The browser may
        // keep that answer for 600 seconds, that is ten minutes.
        if (options) {
            EXPECT_EQ(reply.header("access-control-allow-methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
            EXPECT_EQ(reply.header("access-control-max-age"), "600");
        }
    }
}

TEST_F(NavigationServer, UnsupportedMethodIsLoggedWithItsCodeAndBody) {
    // The capture has to exist before the request is sent, or the line would be logged before
    // anyone collects it.
    LogCapture logs;
    EXPECT_EQ(request(api->port(), "DELETE", "/navigation", "gone").status, 405U);
    bool found = false;
    for (const auto& line : logs.at_level("info")) {
        // The message holds the number of the method, not its name: in Beast's verb enumeration
        // unknown is 0 and delete_ is 1. The request's body follows as plain text.
        found = found || line.value("message", "") == "Unsupported method: `1`. Request: gone";
    }
    EXPECT_TRUE(found);
}

// Reads until the server closes the connection; the bytes read.
std::string read_until_closed(net::ip::tcp::socket& socket) {
    std::string data;
    boost::system::error_code ec;
    char chunk[4096];
    while (!ec) {
        const auto n = socket.read_some(net::buffer(chunk), ec);
        // The bytes are added before the error is looked at, so nothing read in the last call is
        // lost; at the end of the stream n is 0. Errors other than a normal close end the loop as
        // well.
        data.append(chunk, n);
    }
    return data;
}

TEST_F(NavigationServer, AnswersOneRequestPerConnectionEvenWithKeepAlive) {
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), api->port()});
    // Both requests go out in one write and both ask for keep-alive, so the second may already
    // have reached the server when the first is answered.
    const std::string two = "GET /data-sync HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
                            "GET /go-to-garage HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n";
    net::write(socket, net::buffer(two));
    // That this returns at all shows that the server closed the connection in spite of keep-alive.
    // The second request's answer must not be in the data.
    const auto data = read_until_closed(socket);
    EXPECT_NE(data.find(R"({"status":"Waiting"})"), std::string::npos) << data;
    EXPECT_EQ(data.find("go_to_garage"), std::string::npos) << data;
    // A new connection is served.
    EXPECT_EQ(get("/go-to-garage").status, 200U);
}

TEST_F(NavigationServer, IdleClientIsCutAfterTheStreamLimitAndLoggedAtWarning) {
    LogCapture logs;
    net::io_context ioc;
    net::ip::tcp::socket idle(ioc);
    // This connection opens first and sends nothing, so its time limit runs while the quiet client
    // below comes and goes.
    idle.connect({net::ip::make_address("127.0.0.1"), api->port()});
    // A client that closes without a request is not logged.
    {
        net::ip::tcp::socket quiet(ioc);
        quiet.connect({net::ip::make_address("127.0.0.1"), api->port()});
        // Closing just the sending side lets the server see the end of the stream, while this
        // client can still read and so notice the server's own close.
        quiet.shutdown(net::ip::tcp::socket::shutdown_send);
        EXPECT_EQ(read_until_closed(quiet), "");
    }
    // The server closes the idle connection (stream limit 1 s); nothing is answered.
    EXPECT_EQ(read_until_closed(idle), "");
    std::size_t read_warnings = 0;
    for (const auto& line : logs.at_level("warning")) {
        // rfind with position 0 tests whether the message starts with this text, without searching
        // the rest of it.
        if (line.value("message", "").rfind("Read: ", 0) == 0) ++read_warnings;
    }
    // Exactly one warning is expected: it belongs to the idle client, and a second would mean that
    // the quiet one was logged too.
    EXPECT_EQ(read_warnings, 1U);
    for (const auto& line : logs.at_level("error")) ADD_FAILURE() << line.dump();
    EXPECT_EQ(get("/data-sync").status, 200U);
}

TEST_F(NavigationServer, HandlerFailureAnswers500AndTheNextRequestIsServed) {
    LogCapture logs;
    // A driver's name that cannot be written as JSON makes the document fail.
    DriveData drive;
    drive.state = DriveDataState::NoScheduledDrive;
    // The bytes ff and fe cannot occur in UTF-8, and nlohmann's dump throws on such a string by
    // default. The failure thus comes while the document is written out, not when the state is
    // set.
    drive.driver = Driver{7, std::string("J\xff\xfe"), true};
    set_drive_state(drive);
    // The reading is needed as well: without it the route would answer 204 and never come to the
    // driver's name.
    set_reading(reading(3, GpsPosition{14.42, 50.08}, 0.0, 0.9));
    const auto failed = get("/navigation");
    EXPECT_EQ(failed.status, 500U);
    // The client gets a fixed text, while the failure itself goes to the log at error level.
    EXPECT_EQ(failed.body, "Internal error.");
    EXPECT_EQ(failed.header("content-type"), "text/html");
    EXPECT_FALSE(logs.at_level("error").empty());
    EXPECT_EQ(get("/data-sync").status, 200U);
    drive.driver = Driver{7, "Jana", true};
    // The same route must recover once the name is valid, which shows that the failure left no
    // lock held and no broken state behind.
    set_drive_state(drive);
    EXPECT_EQ(get("/navigation").status, 200U);
}

TEST_F(NavigationServer, CameraFramesWithDifferentModesFailTheInvariant) {
    // The document has a single camera_mode for all three cameras, so a set with the centre at
    // NIGHT and the sides at DAY has no valid value to show.
    const NavigationApi::CamerasInput frames{
        tick(1),
        area_frame(RoofPosition::FRONT_LEFT, {1, 2, 3}, 1, CameraMode::DAY),
        area_frame(RoofPosition::FRONT_CENTER, {1, 2, 3}, 1, CameraMode::NIGHT),
        area_frame(RoofPosition::FRONT_RIGHT, {1, 2, 3}, 1, CameraMode::DAY),
        depth_frame(RoofPosition::FRONT_LEFT, 1000, 1),
        depth_frame(RoofPosition::FRONT_RIGHT, 1000, 1)};
    // The sink runs in the caller's thread, so the exception reaches whoever delivered the frames
    // and is not turned into a 500 answer.
    EXPECT_THROW((*api)(frames), ensure_error);
}

TEST_F(NavigationServer, ConstructionRefusesBadSettings) {
    struct Case {
        const char* name;
        // The edit spoils one key of a section that is otherwise usable, so the message can be
        // traced to that key.
        std::function<void(YAML::Node&)> edit;
        const char* message;
    };
    // The host must be a numeric address, so even localhost is refused. A width of 0 and a quality
    // of 101 lie just outside their ranges; JPEG quality ends at 100.
    const Case cases[] = {
        {"camera mode", [](YAML::Node& c) { c["default_camera_mode"] = "dusk"; }, "`default_camera_mode`"},
        {"host name", [](YAML::Node& c) { c["host"] = "localhost"; }, "no numeric address"},
        {"placeholder", [](YAML::Node& c) { c["placeholder_image"] = "missing.png"; }, "Failed to read image"},
        {"photo width", [](YAML::Node& c) { c["photos_width"] = 0; }, "`photos_width`"},
        {"quality", [](YAML::Node& c) { c["photos_jpeg_quality"] = 101; }, "`photos_jpeg_quality`"},
        {"missing key", [](YAML::Node& c) { c.remove("num_workers"); }, "num_workers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies of a YAML::Node share their data, so every row asks for its own section; an edit
        // to a shared one would carry over into the next row.
        auto section = navigation_config();
        c.edit(section);
        const auto error = error_of([&] {
            NavigationApi other(section, communication_config(peer), dir / "resources", route_module);
        });
        // Only a part of the message is looked for, so the words around it may change without
        // breaking the test.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // The port in use.
    auto section = navigation_config();
    // The fixture's server is still listening on this port, so a second server with settings that
    // are otherwise good has to fail when it binds.
    section["port"] = static_cast<int>(api->port());
    const auto error =
        error_of([&] { NavigationApi other(section, communication_config(peer), dir / "resources", route_module); });
    EXPECT_EQ(error.rfind("Cannot bind acceptor", 0), 0U) << error;
}

TEST_F(NavigationServer, FloodAndSlowClientsLeaveTheServerAnsweringAndTheCameraSinkFree) {
    // Frames whose enhancement runs on the first request.
    const auto frames = [](std::uint64_t i) {
        return NavigationApi::CamerasInput{tick(i),
                                           area_frame(RoofPosition::FRONT_LEFT, {10, 20, 30}, i),
                                           area_frame(RoofPosition::FRONT_CENTER, {40, 50, 60}, i),
                                           area_frame(RoofPosition::FRONT_RIGHT, {70, 80, 90}, i),
                                           depth_frame(RoofPosition::FRONT_LEFT, 1500, i),
                                           depth_frame(RoofPosition::FRONT_RIGHT, 2500, i)};
    };
    (*api)(frames(0));
    // Both inputs are set before the flood begins; otherwise the first requests for /navigation
    // could get 204 and be counted as wrong.
    set_reading(reading(0, GpsPosition{14.42, 50.08}, 1.0, 0.8));
    DriveData drive;
    drive.state = DriveDataState::NoScheduledDrive;
    set_drive_state(drive);

    net::io_context ioc;
    // The sockets refer to the io_context, which is declared before them so that it is destroyed
    // after them.
    std::vector<net::ip::tcp::socket> slow;
    for (int i = 0; i < 50; ++i) {
        slow.emplace_back(ioc);
        slow.back().connect({net::ip::make_address("127.0.0.1"), api->port()});
        // Half a request line, never finished.
        net::write(slow.back(), net::buffer(std::string("GET /photos HT")));
    }

    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> sink_calls{0};
    std::thread sink([&] {
        // Numbering starts at 1 because set 0 was delivered above. The sink pushes frames and
        // readings without a pause until the flag falls, so requests keep meeting data that is
        // being replaced.
        for (std::uint64_t i = 1; flooding; ++i) {
            (*api)(frames(i));
            set_reading(reading(i, GpsPosition{14.42, 50.08}, 1.0, 0.8));
            ++sink_calls;
        }
    });
    const char* targets[] = {"/navigation", "/photos", "/raw-photos", "/photos-3d", "/data-sync", "/nowhere"};
    std::atomic<std::size_t> answered{0}, wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run; the counters
        // and targets are shared by reference and outlive the threads, which are joined below.
        clients.emplace_back([&, t] {
            for (int i = 0; i < 125; ++i) {
                // Starting points are shifted, so different routes are asked for at the same time:
                // client 0 begins with /navigation, and client 7 begins with /photos, as 7 % 6 is
                // 1.
                const char* target = targets[(t + i) % 6];
                try {
                    const auto reply = request(api->port(), "GET", target);
                    const unsigned expected = std::string(target) == "/nowhere" ? 404U : 200U;
                    if (reply.status != expected) ++wrong;
                    // An answer with an unexpected status is counted here as well, so this number
                    // alone does not show success; it has to be read together with wrong.
                    ++answered;
                } catch (const std::exception&) {
                    // An exception that leaves a thread's function ends the whole program, so a
                    // refused or broken connection is caught and counted instead.
                    ++wrong;
                }
            }
        });
    }
    // The clients are joined first so that the sink keeps running through all their requests. Only
    // then is the flag cleared, without which joining the sink would never return.
    for (auto& c : clients) c.join();
    flooding = false;
    sink.join();
    // Eight clients with 125 requests each make 1000, so none may be lost to an exception.
    EXPECT_EQ(answered.load(), 1000U);
    EXPECT_EQ(wrong.load(), 0U);
    EXPECT_GT(sink_calls.load(), 0U);
    // The slow clients are still connected or already cut; the server answers.
    EXPECT_EQ(get("/navigation").status, 200U);
}

TEST(NavigationResponses, MakeResponseMapsEveryResultAndRefusesOthers) {
    // No server is needed here, as the response functions are called directly. The 11 is Beast's
    // way of writing HTTP/1.1.
    HttpRequest req{boost::beast::http::verb::post, "/pause", 11};
    struct Case {
        CommStatus status;
        unsigned code;
        const char* body;
    } cases[] = {{CommStatus::Ok, 200, R"({"message":"ok"})"},
                 {CommStatus::NoChange, 400, "Operation made no change."},
                 {CommStatus::BadRequest, 400, "Operation not possible."},
                 {CommStatus::Error, 500, "Internal error."}};
    for (const auto& c : cases) {
        const auto res = make_response(req, c.status, "pause");
        EXPECT_EQ(res.result_int(), c.code);
        EXPECT_EQ(res.body(), c.body);
    }
    // A value outside the four results throws instead of getting some default code. The
    // operation's name passed in appears in that message, but not in the bodies above.
    EXPECT_EQ(error_of([&] { make_response(req, static_cast<CommStatus>(17), "pause"); }),
              "[NavigationApi] Unknown status code in pause.");
    // The five characters with a meaning in HTML are replaced, both kinds of quote included. An
    // ampersand that comes from a replacement must not be escaped again: < becomes &lt; and not
    // &amp;lt;.
    EXPECT_EQ(html_escape(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace car::test::navigation_server
