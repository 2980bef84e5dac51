/*
 * Runs blocking HTTPS calls against a scripted test server and checks what the caller gets back: a
 * response for a status such as 500, or a boost::system::system_error when a call is stopped,
 * times out or fails its handshake. Each session test starts its server first, because the
 * client's parameters are built from it. Answers come from a queue or from a handler, and tests
 * that stop a call first wait until the server has seen the request. The last two tests check the
 * scoped list insertion alone, without any network.
 */
#include <future>
#include <list>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <nlohmann/json.hpp>

#include "http_fixture.h"
#include "log_capture.h"
#include "temporary_list_insert.h"

namespace {

using namespace std::chrono_literals;
using car::test::HttpsTestServer;
using car::test::ScriptedAnswer;
using Behaviour = ScriptedAnswer::Behaviour;

// The errc comparison alone would also accept a code from another category that maps to the same
// condition. Value and category pin it to the system's own ECANCELED, which is 125 on Linux.
bool is_cancelled(const boost::system::system_error& e) {
    return e.code() == std::errc::operation_canceled && e.code().value() == 125 &&
           e.code().category() == boost::system::system_category();
}

// Answers are used in the order they were pushed, so POST gets 200, GET 500 and PUT 409. An error
// status must arrive as a normal return value, not as an exception.
TEST(ReusableSyncHttpSession, ReturnsEveryStatusAsAResponse) {
    HttpsTestServer server;
    server.push_answer({.status = 200, .headers = {{"Server", "quarvel_backend"}}, .body = "{\"ok\":true}"});
    server.push_answer({.status = 500, .body = "broken"});
    server.push_answer({.status = 409});
    car::ReusableSyncHttpSession client(car::test::params_for(server, 5s));

    const auto ok = client.post("/records", car::test::request_id, {{"a", 1}});
    EXPECT_EQ(ok.result_int(), 200U);
    EXPECT_EQ(ok.body(), "{\"ok\":true}");
    EXPECT_TRUE(car::response_from_quarvel_backend(ok));
    const auto failed = client.get("/status", car::test::request_id);
    EXPECT_EQ(failed.result_int(), 500U);
    EXPECT_EQ(failed.body(), "broken");
    EXPECT_EQ(client.put("/mode", car::test::request_id, {{"mode", "night"}}).result_int(), 409U);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[2].method, "PUT");
}

TEST(ReusableSyncHttpSession, StopDuringABlockingCallThrowsCancelledPromptly) {
    const car::test::LogCapture log;
    HttpsTestServer server;
    server.set_handler([](const auto&) { return ScriptedAnswer{.behaviour = Behaviour::hang}; });
    // The 60s limit lies far beyond the 5s wait below, so a call that ends in time was ended by
    // stop and not by its own timeout.
    car::ReusableSyncHttpSession client(car::test::params_for(server, 60s));

    auto call = std::async(std::launch::async, [&] { return client.get("/status", car::test::request_id); });
    // Without this wait stop could run before the call begins, and since it leaves no mark, the
    // call would then hang until its 60s limit.
    ASSERT_TRUE(server.wait_for_requests(1));
    const auto stopped_at = std::chrono::steady_clock::now();
    client.stop();
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
    try {
        call.get();
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(is_cancelled(e)) << e.code().message();
    }
    // A stopped call is an expected ending and must log nothing at these levels, unlike a timeout,
    // which logs one warning.
    EXPECT_TRUE(log.at_level("error").empty());
    EXPECT_TRUE(log.at_level("warning").empty());

    // stop leaves no mark: the next call runs normally.
    server.set_handler(nullptr);
    EXPECT_EQ(client.get("/status", car::test::request_id).result_int(), 200U);
}

TEST(ReusableSyncHttpSession, OneStopEndsEveryRunningCall) {
    HttpsTestServer server(car::test::test_certificates().localhost, 2);
    server.set_handler([](const auto&) { return ScriptedAnswer{.behaviour = Behaviour::hang}; });
    car::ReusableSyncHttpSession client(car::test::params_for(server, 60s));

    std::vector<std::future<car::HttpResponse>> calls;
    for (int i = 0; i < 2; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            return client.post("/records", car::test::request_id, nlohmann::json::object());
        }));
    }
    // Both calls share one client and must be in flight before the single stop, or the later one
    // would miss it.
    ASSERT_TRUE(server.wait_for_requests(2));
    client.stop();
    for (auto& call : calls) {
        ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
        try {
            call.get();
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(is_cancelled(e)) << e.code().message();
        }
    }
    EXPECT_TRUE(server.wait_idle());
}

TEST(ReusableSyncHttpSession, StopWithoutRunningCallsDoesNothing) {
    HttpsTestServer server;
    car::ReusableSyncHttpSession client(car::test::params_for(server, 5s));
    client.stop();
    EXPECT_EQ(client.get("/status", car::test::request_id).result_int(), 200U);
}

TEST(ReusableSyncHttpSession, HangingServerThrowsTheTimeoutAfterTheDeadline) {
    const car::test::LogCapture log;
    HttpsTestServer server;
    server.push_answer({.behaviour = Behaviour::hang});
    car::ReusableSyncHttpSession client(car::test::params_for(server, 1s));
    const auto start = std::chrono::steady_clock::now();
    try {
        client.post("/records", car::test::request_id, nlohmann::json::object());
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::beast::error::timeout);
    }
    // The clock starts before the call, so this bound fails if the timeout fires early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    const auto warnings = log.at_level("warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0]["module"], "SyncHttpSession_test");
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // error text after it open.
    EXPECT_EQ(warnings[0]["message"].get<std::string>().rfind("Response read failed.: ", 0), 0U);
}

TEST(ReusableSyncHttpSession, FailedStepThrowsItsErrorCode) {
    // The client must reject this certificate during the TLS handshake, which is why the error is
    // in the SSL category and no request is recorded.
    HttpsTestServer server(car::test::test_certificates().unknown_authority);
    car::ReusableSyncHttpSession client(car::test::params_for(server, 5s));
    try {
        client.get("/status", car::test::request_id);
        FAIL() << "no exception";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().category(), boost::asio::error::get_ssl_category()) << e.code().message();
    }
    EXPECT_TRUE(server.requests().empty());
}

// Unlike the reusable client, one session object is used up by its first call, and a stop before
// that call uses it up too.
TEST(SyncHttpSession, ServesOneCallOnly) {
    HttpsTestServer server;
    auto stopped = std::make_shared<car::SyncHttpSession>(car::test::params_for(server, 5s));
    stopped->stop();
    try {
        stopped->get("/status", car::test::request_id);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "test: The session is terminated.");
    }

    auto used = std::make_shared<car::SyncHttpSession>(car::test::params_for(server, 5s));
    EXPECT_EQ(used->get("/status", car::test::request_id).result_int(), 200U);
    EXPECT_ANY_THROW(used->get("/status", car::test::request_id));
    // The count stays at 1 because the second get throws before a request reaches the server.
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST(TemporaryListInsert, KeepsTheValueForTheScopeAlsoOnException) {
    std::list<int> list{1};
    std::mutex mutex;
    {
        const car::TemporaryListInsert<int> a(list, mutex, 2);
        try {
            // Unwinding destroys b before the catch body runs, so 3 is already gone at the next
            // check, while a keeps 2 until the outer block ends.
            const car::TemporaryListInsert<int> b(list, mutex, 3);
            EXPECT_EQ(list, (std::list<int>{1, 2, 3}));
            throw std::runtime_error("leave");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(list, (std::list<int>{1, 2}));
    }
    EXPECT_EQ(list, (std::list<int>{1}));
}

TEST(TemporaryListInsert, ManyThreadsLeaveTheListAsItWas) {
    std::list<int> list;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while threads run; the list and mutex
        // must be shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                const car::TemporaryListInsert<int> guard(list, mutex, t);
            }
        });
    }
    // The list is read below without the mutex, which is allowed only once every thread has been
    // joined.
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(list.empty());
}

}  // namespace
