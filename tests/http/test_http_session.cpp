#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <nlohmann/json.hpp>

#include "http_fixture.h"
#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using car::test::HttpsTestServer;
using car::test::ScriptedAnswer;
using Behaviour = ScriptedAnswer::Behaviour;

// What reached the session's three process operations.
struct Outcome {
    std::string kind;  // "response", "error" or "terminate"
    car::HttpResponse response;
    boost::system::error_code ec;
};

class RecordingSession : public car::HttpSession {
public:
    using HttpSession::HttpSession;

    std::future<Outcome> outcome() { return promise_.get_future(); }
    int calls() const { return calls_.load(); }

protected:
    void process_error(boost::system::error_code ec) override { deliver({"error", {}, ec}); }
    void process_response(car::HttpResponse response) override { deliver({"response", std::move(response), {}}); }
    void process_terminate() override { deliver({"terminate", {}, {}}); }

private:
    void deliver(Outcome outcome) {
        if (calls_.fetch_add(1) == 0) promise_.set_value(std::move(outcome));
    }
    std::promise<Outcome> promise_;
    std::atomic<int> calls_{0};
};

// An I/O context run by two threads, as the record submitters run theirs.
class HttpSessionTest : public ::testing::Test {
protected:
    HttpSessionTest() : ioc_(std::make_shared<boost::asio::io_context>(2)), guard_(ioc_->get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_->run(); });
    }
    ~HttpSessionTest() override {
        guard_.reset();
        for (auto& thread : threads_) thread.join();
    }

    std::shared_ptr<RecordingSession> session(const car::HttpSessionParams& params) {
        return std::make_shared<RecordingSession>(ioc_, params);
    }

    static Outcome wait(std::future<Outcome>& outcome) {
        if (outcome.wait_for(20s) != std::future_status::ready) throw std::runtime_error("no outcome");
        return outcome.get();
    }

    Outcome post(const car::HttpSessionParams& params, const nlohmann::json& payload = nlohmann::json::object()) {
        auto s = session(params);
        auto outcome = s->outcome();
        s->async_post("/records", car::test::request_id, payload);
        return wait(outcome);
    }

    HttpsTestServer server_;
    std::shared_ptr<boost::asio::io_context> ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

TEST_F(HttpSessionTest, PostCarriesTheHeaderFieldsInOrderAndTheCompactBody) {
    const auto outcome = post(car::test::params_for(server_, 5s), {{"plate", "B-ÄÖ 12"}, {"count", 3}});
    ASSERT_EQ(outcome.kind, "response");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1U);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/records");
    EXPECT_EQ(r.version, 11);
    const car::test::HeaderList expected = {
        {"Host", "localhost:" + std::to_string(server_.port())},  // the port, as it is not 443
        {"User-Agent", "Boost.Beast/347"},
        {"Content-Type", "application/json"},
        {"x-request-id", car::test::request_id_text},
        {"Authorization", "Basic Y2FyLTc6czNjcjN0OnBhNTU="},  // car-7:s3cr3t:pa55
        {"Content-Length", std::to_string(r.body.size())},
    };
    EXPECT_EQ(r.headers, expected);
    EXPECT_EQ(r.body, "{\"count\":3,\"plate\":\"B-ÄÖ 12\"}");
}

TEST_F(HttpSessionTest, GetCarriesNoBodyFieldsAndNoAuthorizationWithoutCredentials) {
    auto params = car::test::params_for(server_, 5s);
    params.username_password.reset();
    auto s = session(params);
    auto outcome = s->outcome();
    s->async_get("/route?driver=7", car::test::request_id);
    ASSERT_EQ(wait(outcome).kind, "response");

    const auto r = server_.requests().at(0);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/route?driver=7");
    EXPECT_EQ(r.count("Content-Type"), 0U);
    EXPECT_EQ(r.count("Content-Length"), 0U);
    EXPECT_EQ(r.count("Authorization"), 0U);
    EXPECT_EQ(r.count("Connection"), 0U);
    EXPECT_EQ(r.body, "");
}

TEST_F(HttpSessionTest, EmptyObjectIsTheTwoCharacterBody) {
    ASSERT_EQ(post(car::test::params_for(server_, 5s)).kind, "response");
    const auto r = server_.requests().at(0);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.header("Content-Length"), "2");
}

TEST_F(HttpSessionTest, PutIsSentAsPut) {
    auto s = session(car::test::params_for(server_, 5s));
    auto outcome = s->outcome();
    s->async_put("/unit/mode", car::test::request_id, {{"mode", "day"}});
    ASSERT_EQ(wait(outcome).kind, "response");
    const auto r = server_.requests().at(0);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"mode\":\"day\"}");
}

TEST(AuthHeader, IsBasicWithTheBase64OfUserColonPassword) {
    using Credentials = std::optional<std::pair<std::string, std::string>>;
    EXPECT_EQ(car::auth_header(std::nullopt), std::nullopt);
    EXPECT_EQ(car::auth_header(Credentials({"user", ""})), "Basic dXNlcjo=");
    EXPECT_EQ(car::auth_header(Credentials({"Aladdin", "open sesame"})), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    EXPECT_EQ(car::auth_header(Credentials({"ab", "c"})), "Basic YWI6Yw==");
}

// Any complete answer is a response, whatever its status; the server header
// alone tells whether it came from the backend.
struct AnswerCase {
    unsigned status;
    car::test::HeaderList headers;
    bool from_backend;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.status << (c.from_backend ? " from the backend" : ""); }

class AnswerTest : public HttpSessionTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, ReachesProcessResponse) {
    const auto& c = GetParam();
    server_.push_answer({.status = c.status, .headers = c.headers, .body = c.status == 204 ? "" : "{\"id\":1}"});
    const auto outcome = post(car::test::params_for(server_, 5s));
    ASSERT_EQ(outcome.kind, "response");
    EXPECT_EQ(outcome.response.result_int(), c.status);
    EXPECT_EQ(car::response_from_quarvel_backend(outcome.response), c.from_backend);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, AnswerTest,
    ::testing::Values(AnswerCase{200, {{"Server", "quarvel_backend"}}, true}, AnswerCase{200, {}, false},
                      AnswerCase{200, {{"Server", "nginx"}}, false}, AnswerCase{204, {{"server", "quarvel_backend"}}, true},
                      AnswerCase{404, {}, false}, AnswerCase{500, {{"Server", "quarvel_backend"}}, true}),
    [](const auto& info) {
        return std::to_string(info.param.status) + (info.param.from_backend ? "FromBackend" : "") + "_" +
               std::to_string(info.index);
    });

TEST(ResponseFromQuarvelBackend, MatchesTheNameInAnyCaseAndTheValueExactly) {
    const std::vector<std::pair<car::test::HeaderList, bool>> cases = {
        {{{"SERVER", "quarvel_backend"}}, true},
        {{{"Server", "quarvel_backend"}}, true},
        {{{"server", "Quarvel_backend"}}, false},
        {{{"server", "quarvel_backend/2"}}, false},
        {{{"x-server", "quarvel_backend"}}, false},
        {{{"Server", "nginx"}, {"Server", "quarvel_backend"}}, true},
        {{}, false},
    };
    for (const auto& [headers, expected] : cases) {
        car::HttpResponse response;
        for (const auto& [name, value] : headers) response.insert(name, value);
        EXPECT_EQ(car::response_from_quarvel_backend(response), expected) << ::testing::PrintToString(headers);
    }
}

TEST(HeadersJson, IsNullWithoutFieldsAndKeepsTheLaterOfTwo) {
    car::HttpResponse response;
    EXPECT_TRUE(car::headers_json(response).is_null());
    response.insert("X-Trace", "1");
    response.insert("Server", "quarvel_backend");
    response.insert("X-Trace", "2");
    EXPECT_EQ(car::headers_json(response), nlohmann::json({{"X-Trace", "2"}, {"Server", "quarvel_backend"}}));
}

// Answers the response parser cannot read end in process_error with the read
// step's error line.
struct UnreadableCase {
    std::string name;
    ScriptedAnswer answer;
    boost::system::error_code expected;  // empty: any error
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableTest : public HttpSessionTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableTest, ReachesProcessErrorAfterOneErrorLine) {
    const car::test::LogCapture log;
    server_.push_answer(GetParam().answer);
    const auto outcome = post(car::test::params_for(server_, 5s));
    ASSERT_EQ(outcome.kind, "error");
    if (GetParam().expected) {
        EXPECT_EQ(outcome.ec, GetParam().expected) << outcome.ec.message();
    }
    const auto errors = log.at_level("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]["message"], "Response read failed.: " + outcome.ec.message());
    EXPECT_EQ(errors[0]["request_id"], car::test::request_id_text);
    EXPECT_EQ(errors[0]["module"], "HttpSession_test");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnreadableTest,
    ::testing::Values(
        UnreadableCase{"Garbage", {.behaviour = Behaviour::raw, .raw = "garbage\r\n\r\n"}, {}},
        UnreadableCase{"CutOff", {.body = std::string(4000, 'x'), .behaviour = Behaviour::close_mid_answer}, {}},
        UnreadableCase{"BodyOver8MiB",
                       {.behaviour = Behaviour::raw, .raw = "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n"},
                       boost::beast::http::error::body_limit},
        UnreadableCase{"HeaderOver8KiB",
                       {.headers = {{"X-Big", std::string(9000, 'h')}}},
                       boost::beast::http::error::header_limit}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpSessionTest, HangingServerEndsAtTheDeadlineWithAWarning) {
    const car::test::LogCapture log;
    server_.push_answer({.behaviour = Behaviour::hang});
    std::weak_ptr<RecordingSession> weak;
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    {
        auto s = session(car::test::params_for(server_, 1s));
        weak = s;
        auto future = s->outcome();
        s->async_post("/records", car::test::request_id, nlohmann::json::object());
        s.reset();  // the pending steps keep it alive
        outcome = wait(future);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_EQ(outcome.kind, "error");
    EXPECT_EQ(outcome.ec, boost::beast::error::timeout);

    const auto warnings = log.at_level("warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0]["message"], "Response read failed.: " + outcome.ec.message());
    EXPECT_EQ(warnings[0]["request_id"], car::test::request_id_text);
    EXPECT_TRUE(log.at_level("error").empty());

    // The session does not outlive its exchange.
    for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
}

TEST_F(HttpSessionTest, StopWhileReadingCallsOnlyProcessTerminate) {
    const car::test::LogCapture log;
    server_.push_answer({.behaviour = Behaviour::hang});
    std::weak_ptr<RecordingSession> weak;
    {
        auto s = session(car::test::params_for(server_, 30s));
        weak = s;
        auto future = s->outcome();
        s->async_post("/records", car::test::request_id, nlohmann::json::object());
        ASSERT_TRUE(server_.wait_for_requests(1));
        s->stop();
        s->stop();
        EXPECT_EQ(wait(future).kind, "terminate");
    }
    for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(log.at_level("warning").empty());
    EXPECT_TRUE(log.at_level("error").empty());
}

TEST_F(HttpSessionTest, StoppedOrUsedSessionRefusesARequest) {
    auto stopped = session(car::test::params_for(server_, 5s));
    stopped->stop();
    EXPECT_THROW(
        try { stopped->async_post("/records", car::test::request_id, nlohmann::json::object()); } catch (
            const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "test: The session is terminated.");
            throw;
        },
        std::runtime_error);

    auto used = session(car::test::params_for(server_, 5s));
    auto outcome = used->outcome();
    used->async_get("/status", car::test::request_id);
    ASSERT_EQ(wait(outcome).kind, "response");
    for (int i = 0; i < 200 && used.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);  // the TLS close
    EXPECT_THROW(used->async_get("/status", car::test::request_id), std::runtime_error);

    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(stopped->calls(), 0);
    EXPECT_EQ(used->calls(), 1);
    EXPECT_EQ(server_.requests().size(), 1U);
}

TEST_F(HttpSessionTest, InvalidUtf8PayloadThrowsAndSendsNothing) {
    auto s = session(car::test::params_for(server_, 5s));
    EXPECT_THROW(s->async_post("/records", car::test::request_id, {{"plate", "\xff\xfe"}}), nlohmann::json::type_error);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server_.handshakes() + server_.failed_handshakes(), 0U);
    EXPECT_EQ(s->calls(), 0);
}

TEST_F(HttpSessionTest, RefusedConnectionReachesProcessError) {
    const car::test::LogCapture log;
    auto params = car::test::params_for(server_, 5s);
    {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::acceptor closed(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        params.port = closed.local_endpoint().port();
    }
    const auto outcome = post(params);
    ASSERT_EQ(outcome.kind, "error");
    EXPECT_EQ(outcome.ec, boost::asio::error::connection_refused);
    ASSERT_EQ(log.at_level("error").size(), 1U);
    EXPECT_EQ(log.at_level("error")[0]["message"], "Connect failed.: " + outcome.ec.message());
}

TEST_F(HttpSessionTest, ServerSeesTheServerNameAndTls12) {
    ASSERT_EQ(post(car::test::params_for(server_, 5s)).kind, "response");
    const auto r = server_.requests().at(0);
    EXPECT_EQ(r.sni, "localhost");
    EXPECT_EQ(r.tls_version, "TLSv1.2");
}

TEST_F(HttpSessionTest, NumericHostIsCheckedAgainstTheAddressInTheCertificate) {
    const auto outcome = post(car::test::params_for(server_, 5s, true, "127.0.0.1"));
    ASSERT_EQ(outcome.kind, "response") << outcome.ec.message();
    EXPECT_EQ(server_.requests().at(0).header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
}

// Certificate checks: on by default, off only with "verify_ssl" false.
struct CertificateCase {
    std::string name;
    const car::test::ServerCertificate& (*certificate)();
    bool verify;
    bool accepted;
};

void PrintTo(const CertificateCase& c, std::ostream* os) { *os << c.name; }

class CertificateTest : public ::testing::TestWithParam<CertificateCase> {};

TEST_P(CertificateTest, IsRefusedOrAccepted) {
    const auto& c = GetParam();
    HttpsTestServer server(c.certificate());
    auto ioc = std::make_shared<boost::asio::io_context>(1);
    auto s = std::make_shared<RecordingSession>(ioc, car::test::params_for(server, 5s, c.verify));
    auto future = s->outcome();
    s->async_post("/records", car::test::request_id, nlohmann::json::object());
    ioc->run();
    const auto outcome = future.get();
    if (c.accepted) {
        EXPECT_EQ(outcome.kind, "response") << outcome.ec.message();
        EXPECT_EQ(server.requests().size(), 1U);
    } else {
        EXPECT_EQ(outcome.kind, "error");
        EXPECT_EQ(outcome.ec.category(), boost::asio::error::get_ssl_category()) << outcome.ec.message();
        EXPECT_TRUE(server.requests().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateTest,
    ::testing::Values(
        CertificateCase{"TrustedForLocalhost", []() -> const auto& { return car::test::test_certificates().localhost; },
                        true, true},
        CertificateCase{"OtherName", []() -> const auto& { return car::test::test_certificates().other_name; }, true,
                        false},
        CertificateCase{"UnknownAuthority",
                        []() -> const auto& { return car::test::test_certificates().unknown_authority; }, true, false},
        CertificateCase{"OtherNameUnverified",
                        []() -> const auto& { return car::test::test_certificates().other_name; }, false, true},
        CertificateCase{"UnknownAuthorityUnverified",
                        []() -> const auto& { return car::test::test_certificates().unknown_authority; }, false, true}),
    [](const auto& info) { return info.param.name; });

TEST(TlsClientContext, WarnsOnceWhenVerificationIsOff) {
    const car::test::LogCapture log;
    const car::Logger logger("CommunicationParking");
    car::make_tls_client_context(true, logger);
    EXPECT_TRUE(log.lines().empty());
    car::make_tls_client_context(false, logger);
    const auto warnings = log.at_level("warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0]["module"], "CommunicationParking");
}

TEST_F(HttpSessionTest, NoLogLineShowsTheCredentials) {
    const car::test::LogCapture log;
    server_.push_answer({.status = 500});
    server_.push_answer({.behaviour = Behaviour::raw, .raw = "garbage\r\n\r\n"});
    ASSERT_EQ(post(car::test::params_for(server_, 5s)).kind, "response");
    ASSERT_EQ(post(car::test::params_for(server_, 5s)).kind, "error");
    const auto lines = log.raw_lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find("Y2FyLTc6czNjcjN0OnBhNTU="), std::string::npos) << line;
        EXPECT_EQ(line.find("Basic"), std::string::npos) << line;
    }
}

}  // namespace
