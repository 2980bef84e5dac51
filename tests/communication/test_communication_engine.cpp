// The submission engine against the backend peer on loopback: delivery,
// answer classification, back-off and deadline, session limit, sequential
// mode, stop, certificates, and failures inside its threads.

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base64.h"
#include "car/config_value.h"
#include "communication_test_support.h"
#include "ensure.h"
#include "support/backend_peer.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using car::test::BackendPeer;
using car::test::BackendPeerOptions;
using car::test::count_with;
using car::test::eventually;
using car::test::HookCounts;
using car::test::new_id;
using car::test::PeerAnswer;
using car::test::PeerFault;
using car::test::PeerRule;
using car::test::ServerField;
using car::test::TestEngine;
using car::test::text;

// The peer's connections as "n: opened..closed" in milliseconds from the first.
std::string spans_text(const BackendPeer& peer) {
    const auto spans = peer.connection_spans();
    std::string result;
    for (const auto& span : spans) {
        // Times are offsets from the first connection's opening. Dividing whole microseconds by
        // 1000.0 keeps the fraction, so 12345 µs prints as 12.345000. With no connections the loop
        // never runs, and front() is not reached on an empty list.
        const auto ms = [&](std::chrono::steady_clock::time_point t) {
            return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t - spans.front().opened).count() / 1000.0);
        };
        result += std::to_string(span.connection) + ": " + ms(span.opened) + ".." +
                  (span.closed ? ms(*span.closed) : std::string("open")) + "\n";
    }
    return result;
}

// Engines are locals of the test bodies, so each is destroyed, and thereby stopped, before the
// peer and the log capture that it uses.
class CommunicationEngine : public ::testing::Test {
protected:
    // The engine takes its settings and starts in its constructor, so a test has to edit this node
    // before it creates the engine.
    YAML::Node config() const { return car::test::communication_config(peer_); }

    // Counts what the engine logged, not what the peer received. Tests compare it with exactly 1,
    // so a record reported as sent twice does not pass, and check the peer's own request list
    // separately.
    std::size_t delivered(const boost::uuids::uuid& id) const {
        return count_with(logs_, "Record sent successfully", id);
    }

    car::test::LogCapture logs_;  // first: outlives every thread that logs
    BackendPeer peer_;
};

// The peer goes down before the engine exists, so the first attempts all fail at connecting. The
// test first lets the retry delay reach its cap for all records, then brings the peer up and
// checks that each record arrives exactly once.
TEST_F(CommunicationEngine, BackendDownThenUpEveryRecordArrivesOnceAfterDoublingRetries) {
    peer_.down();
    TestEngine engine(config());  // 20 ms doubling up to 80 ms
    HookCounts hooks;
    hooks.connect(engine);
    std::vector<boost::uuids::uuid> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(new_id());
        ASSERT_TRUE(engine.send(ids.back(), {{"n", i}}));
    }
    // Five waits per record are enough to see the delay double, reach the cap and stay there.
    ASSERT_TRUE(eventually([&] {
        for (const auto& id : ids) {
            if (car::test::logged_waits(logs_, id).size() < 5) return false;
        }
        return true;
    }));
    EXPECT_TRUE(peer_.requests().empty());
    // Each logged wait follows a failed connection, so 5 records with at least 5 waits make at
    // least 25 errors.
    EXPECT_GE(logs_.at_level("error").size(), 25U);  // "Connect failed.: Connection refused"

    peer_.up();
    ASSERT_TRUE(eventually([&] {
        for (const auto& id : ids) {
            if (delivered(id) != 1) return false;
        }
        return true;
    }));
    std::this_thread::sleep_for(300ms);  // more than three of the longest waits: no second copy
    for (const auto& id : ids) {
        EXPECT_EQ(peer_.requests_with_id(text(id)).size(), 1U) << text(id);
        // Read again here because further retries may have been logged before the peer came back;
        // hence at least five waits and not exactly five.
        const auto waits = car::test::logged_waits(logs_, id);
        ASSERT_GE(waits.size(), 5U);
        // The delays run 20, 40 and 80 ms; the next doubling would give 160 and is cut to the cap
        // of 80.
        EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 4),
                  (std::vector<std::string>{"0.02", "0.04", "0.08", "0.08"}));
        for (std::size_t i = 4; i < waits.size(); ++i) EXPECT_EQ(waits[i], "0.08");
    }
    EXPECT_EQ(peer_.requests().size(), 5U);
    EXPECT_EQ(hooks.status("200"), 5);
    // The hook's initial value is -1, so 0 also proves that it was called and that its last call
    // reported an empty queue.
    EXPECT_EQ(hooks.last_queue_size.load(), 0.0);
}

// The peer answers each attempt with a server error, so the deadline is the one thing that ends
// the retries. The test checks the growing gaps between the attempts and then that the peer stays
// quiet.
TEST_F(CommunicationEngine, ServerErrorsUntilTheDeadlineThenNothingIsSent) {
    peer_.set_default({.status = 500, .body = "{\"error\":\"busy\"}"});
    auto c = config();
    c["timeouts"]["deadline_s"] = 2;  // at least three attempts even on a loaded machine
    c["timeouts"]["initial_on_bad_response_ms"] = 50;
    c["timeouts"]["max_ms"] = 200;
    TestEngine engine(c);
    HookCounts hooks;
    hooks.connect(engine);
    const std::vector<boost::uuids::uuid> ids{new_id(), new_id(), new_id()};
    for (const auto& id : ids) ASSERT_TRUE(engine.send(id));
    ASSERT_TRUE(eventually([&] {
        for (const auto& id : ids) {
            if (count_with(logs_, "Element passed its deadline.", id) == 0) return false;
        }
        return true;
    }));
    // Taken once all records have passed their deadline; a single late attempt would raise the
    // count during the sleep.
    const auto seen = peer_.requests().size();
    std::this_thread::sleep_for(500ms);  // more than two of the longest waits
    EXPECT_EQ(peer_.requests().size(), seen);
    for (const auto& id : ids) {
        EXPECT_EQ(count_with(logs_, "Element passed its deadline.", id), 1U);
        const auto requests = peer_.requests_with_id(text(id));
        ASSERT_GE(requests.size(), 3U);  // at 0, 50, 150, 350, 550, ... ms at the earliest
        // Each 500 answer leads to one retry line, including the answer to the last attempt, whose
        // retry the deadline then prevents.
        EXPECT_EQ(count_with(logs_, "Record submission will be retried later.", id), requests.size());
        // Each gap at the peer is at least the record's own doubled delay, capped.
        const std::vector<std::chrono::milliseconds> waits{50ms, 100ms, 200ms, 200ms, 200ms, 200ms, 200ms};
        // Compares only as many gaps as the table holds. For i = 1 the gap between the first two
        // requests must be at least 50 ms, for i = 2 at least 100 ms. There is no upper limit, as
        // a busy machine may stretch a gap.
        for (std::size_t i = 1; i < requests.size() && i <= waits.size(); ++i) {
            EXPECT_GE(requests[i].arrival - requests[i - 1].arrival, waits[i - 1]) << i;
        }
        const auto logged = car::test::logged_waits(logs_, id);
        // As many waits as requests: the last wait ends in the deadline instead of another
        // request.
        ASSERT_EQ(logged.size(), requests.size());
        EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 3),
                  (std::vector<std::string>{"0.05", "0.1", "0.2"}));
    }
    // Every request was answered with 500, and the hook must have been called once for each
    // answer.
    EXPECT_EQ(hooks.status("500"), static_cast<int>(seen));
    EXPECT_EQ(engine.queue_size(), 0U);
}

// Only 200 counts as sent. The other 2xx answers, the redirect and the client errors are final
// without being a success, while 503 leads to a retry. The rules cover first attempts only, so the
// second attempt of the 503 record gets the peer's default answer.
TEST_F(CommunicationEngine, EachStatusIsClassifiedByTheBackendsAnswer) {
    struct Case {
        unsigned status;
        std::size_t attempts;     // requests the peer sees
        const char* outcome_line;  // logged once for the record
    };
    const std::vector<Case> cases{{200, 1, "Record sent successfully"},   {201, 1, "Record will not be sent later."},
                                  {204, 1, "Record will not be sent later."}, {302, 1, "Record will not be sent later."},
                                  {400, 1, "Record will not be sent later."}, {422, 1, "Record will not be sent later."},
                                  {503, 2, "Record submission will be retried later."}};
    std::vector<boost::uuids::uuid> ids;
    // The rules are in place before the engine exists, so no request can arrive ahead of its rule.
    for (const auto& c : cases) {
        ids.push_back(new_id());
        // A 204 answer has no body.
        peer_.add_rule({.request_id = text(ids.back()),
                        .attempt = 1,
                        .answer = {.status = c.status, .body = c.status == 204 ? "" : "{}"}});
    }
    TestEngine engine(config());
    HookCounts hooks;
    hooks.connect(engine);
    for (const auto& id : ids) ASSERT_TRUE(engine.send(id));
    // The 503 record logs its outcome line before its retry has run, so the wait also requires its
    // delivery.
    ASSERT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (count_with(logs_, cases[i].outcome_line, ids[i]) == 0) return false;
        }
        return delivered(ids.back()) == 1;  // the 503 record's retry
    }));
    std::this_thread::sleep_for(200ms);  // more than twice the longest wait
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(peer_.requests_with_id(text(ids[i])).size(), c.attempts) << c.status;
        EXPECT_EQ(count_with(logs_, c.outcome_line, ids[i]), 1U) << c.status;
        if (c.status != 200) {
            EXPECT_EQ(hooks.status(std::to_string(c.status)), 1) << c.status;
            // The line quotes the payload that send() uses by default and the peer's answer body,
            // which is empty for 204. Matching the whole text makes a changed wording or a lost
            // body fail here.
            const auto returned = car::test::lines_with(
                logs_,
                "Record returned with status code `" + std::to_string(c.status) + "`. Body: `{\"n\":1}`. Response: `" +
                    (c.status == 204 ? "" : "{}") + "`.",
                ids[i]);
            ASSERT_EQ(returned.size(), 1U) << c.status;
            EXPECT_EQ(returned.at(0)["level"], "error");
            EXPECT_EQ(returned.at(0)["module"], "TestEngine");
        }
    }
    EXPECT_EQ(hooks.status("200"), 2);  // the 200 record and the 503 record's retry
    EXPECT_EQ(hooks.non_backend.load(), 0);
    // Six records with one attempt and the 503 record with two: 6 + 2 = 8 requests.
    EXPECT_EQ(hooks.sent.load(), 8);
}

// An answer is judged by its Server field before its status. Without a matching field even a 200
// does not count as delivery, and even a 400, final when the backend sends it, is retried. Letter
// case does not matter, and one matching field out of two is enough.
TEST_F(CommunicationEngine, OnlyAServerFieldWithTheBackendsValueMakesAnAnswerTheBackends) {
    struct Case {
        ServerField server;
        unsigned status;
        bool from_backend;
    };
    const std::vector<Case> cases{{ServerField::absent, 200, false},
                                  {ServerField::absent, 502, false},
                                  {ServerField::wrong_value, 200, false},
                                  {ServerField::wrong_value, 400, false},
                                  {ServerField::upper_case, 200, true},
                                  {ServerField::twice_one_matching, 200, true}};
    std::vector<boost::uuids::uuid> ids;
    for (const auto& c : cases) {
        ids.push_back(new_id());
        peer_.add_rule({.request_id = text(ids.back()), .attempt = 1, .answer = {.status = c.status, .server = c.server}});
    }
    TestEngine engine(config());
    HookCounts hooks;
    hooks.connect(engine);
    for (const auto& id : ids) ASSERT_TRUE(engine.send(id));
    // All six records must be delivered in the end: two by their first answer, four by the default
    // answer to their second attempt.
    ASSERT_TRUE(eventually([&] {
        for (const auto& id : ids) {
            if (delivered(id) != 1) return false;
        }
        return true;
    }));
    std::this_thread::sleep_for(100ms);
    int not_from_backend = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The expected text lists the headers in alphabetical order, with a Content-Length of 2
        // for the body `{}`. The Server entry is left out when the peer sends no such field.
        const auto warned = car::test::lines_with(
            logs_,
            "Response wasn't sent by Quarvel BE API. Record submission will be retried later. Status code `" +
                std::to_string(c.status) + "`. Body: `{\"n\":1}`. Response headers: `" +
                (c.server == ServerField::absent
                     ? std::string("{\"Content-Length\":\"2\",\"Content-Type\":\"application/json\"}")
                     : std::string("{\"Content-Length\":\"2\",\"Content-Type\":\"application/json\",\"Server\":\"nginx\"}")) +
                "`. Response: `{}`.",
            ids[i]);
        EXPECT_EQ(peer_.requests_with_id(text(ids[i])).size(), c.from_backend ? 1U : 2U) << i;
        EXPECT_EQ(warned.size(), c.from_backend ? 0U : 1U) << i;
        if (!warned.empty()) {
            EXPECT_EQ(warned.at(0)["level"], "warning");
        }
        not_from_backend += c.from_backend ? 0 : 1;
    }
    // The first four cases are not the backend's, so the hook must have counted 4, one for each of
    // those first answers.
    EXPECT_EQ(hooks.non_backend.load(), not_from_backend);
    // The backend's own answers only: each record's one 200.
    EXPECT_EQ(hooks.status("200"), static_cast<int>(cases.size()));
    // These answers did occur, but without the backend's Server value, so they must not reach the
    // hook that counts the backend's statuses.
    EXPECT_EQ(hooks.status("502"), 0);
    EXPECT_EQ(hooks.status("400"), 0);
}

// The first answer comes after 4000 ms while the socket limit is 1000 ms, so the first attempt
// times out while reading. The retry must repeat the identifier and the body, which lets both
// requests be recognised as the same record.
TEST_F(CommunicationEngine, AnAnswerSlowerThanTheSocketLimitIsRetriedWithTheSameRequestId) {
    const auto id = new_id();
    peer_.add_rule({.request_id = text(id), .attempt = 1, .answer = {.delay = 4000ms}});
    auto c = config();
    c["timeouts"]["tcp_socket_ms"] = 1000;
    TestEngine engine(c);
    ASSERT_TRUE(engine.send(id, {{"plate", "1AB 2345"}}));
    ASSERT_TRUE(eventually([&] { return delivered(id) == 1; }));
    // Each attempt on a connection of its own, with the same identifier and body.
    const auto requests = peer_.requests_with_id(text(id));
    // At least two, because on a slow machine a later attempt may time out as well.
    ASSERT_GE(requests.size(), 2U);
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_NE(requests[0].connection, requests[1].connection);
    const auto timed_out =
        car::test::lines_with(logs_, "Response read failed.: The socket was closed due to a timeout", id);
    // Every attempt except the delivering one must have logged the read timeout; two requests give
    // one such line.
    ASSERT_EQ(timed_out.size(), requests.size() - 1);
    EXPECT_EQ(timed_out.at(0)["level"], "warning");
    EXPECT_EQ(timed_out.at(0)["module"], "CommunicationHttpSession_test");
}

// One record per fault, each hit on its first attempt only, so that every record can still be
// delivered by a later attempt.
TEST_F(CommunicationEngine, TransportFaultsAreRetriedUntilDelivered) {
    const std::vector<PeerFault> faults{PeerFault::close_after_request, PeerFault::reset,
                                        PeerFault::partial_answer,      PeerFault::oversized_header,
                                        PeerFault::oversized_body,      PeerFault::hang};
    std::vector<boost::uuids::uuid> ids;
    for (const auto fault : faults) {
        ids.push_back(new_id());
        peer_.add_rule({.request_id = text(ids.back()), .attempt = 1, .answer = {.fault = fault}});
    }
    auto c = config();
    c["timeouts"]["tcp_socket_ms"] = 1500;  // the hang's; the other faults end the attempt at once
    TestEngine engine(c);
    for (const auto& id : ids) ASSERT_TRUE(engine.send(id));
    ASSERT_TRUE(eventually([&] {
        for (const auto& id : ids) {
            if (delivered(id) != 1) return false;
        }
        return true;
    }));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto attempts = peer_.requests_with_id(text(ids[i])).size();
        // The faults strike after the request has reached the peer, so the faulty attempt is
        // itself counted there, and the successful one makes at least two.
        EXPECT_GE(attempts, 2U) << i;
        // Every failed attempt is retried after a logged wait; on a loaded machine an
        // attempt can also fail before it reaches the peer, so the peer may see fewer.
        EXPECT_LE(attempts, car::test::logged_waits(logs_, ids[i]).size() + 1) << i;
    }
}

// The first attempt of each record hangs until the socket limit, which keeps both sessions
// occupied while more records wait. This would show any connection opened beyond the limit.
TEST_F(CommunicationEngine, SessionLimitHoldsWhileThePeerHangs) {
    peer_.set_responder([](const car::test::ReceivedRequest&, std::size_t attempt) {
        return attempt == 1 ? PeerAnswer{.fault = PeerFault::hang} : PeerAnswer{};
    });
    auto c = config();
    c["num_sessions"] = 2;
    // One worker more than there are sessions, so the limit has to come from the session count and
    // not from the number of workers.
    c["num_workers"] = 3;
    c["timeouts"]["tcp_socket_ms"] = 500;
    TestEngine engine(c);
    std::vector<boost::uuids::uuid> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(new_id());
        ASSERT_TRUE(engine.send(ids.back()));  // returns while the worker waits for a slot
    }
    ASSERT_TRUE(eventually([&] {
        for (const auto& id : ids) {
            if (delivered(id) != 1) return false;
        }
        return true;
    }));
    // Eight records with one hanging and one answered attempt each: 8 × 2 = 16.
    EXPECT_GE(peer_.requests().size(), 16U);  // more when a loaded machine lets a later attempt time out too
    // The first check catches a third connection and prints when each one was open; the second
    // makes sure that the limit was reached, as a peak of 1 would prove nothing about it.
    EXPECT_LE(peer_.peak_connections(), 2U) << spans_text(peer_);
    EXPECT_EQ(peer_.peak_connections(), 2U);
}

// Record A is answered with an error while B and C already wait behind it. A must then go back to
// the front, or B would overtake it and the order of the records would be lost.
TEST_F(CommunicationEngine, SequentialModeSendsOneAtATimeAndAFailedRecordGoesFirstAgain) {
    const auto a = new_id();
    const auto b = new_id();
    const auto c = new_id();
    std::promise<void> queued;
    // Shared, so that copies of the responder wait on the same state. If an assertion leaves the
    // test early, destroying the promise also makes the future ready and ends the wait.
    auto released = queued.get_future().share();
    // A's first answer (a server error) waits until B and C are queued.
    peer_.set_responder([&, released](const car::test::ReceivedRequest& request, std::size_t attempt) {
        if (request.header("x-request-id") == text(a) && attempt == 1) {
            released.wait();
            return PeerAnswer{.status = 500};
        }
        return PeerAnswer{};
    });
    auto config_ = config();
    config_["num_workers"] = 4;  // forced to one
    // The second argument turns on sequential mode, which must win over the four workers
    // configured above.
    TestEngine engine(config_, true);
    ASSERT_TRUE(engine.send(a));
    // A has to be in flight before B and C are queued; otherwise the test would not show a failed
    // record passing ones that were already waiting.
    ASSERT_TRUE(peer_.wait_for_requests(1));
    ASSERT_TRUE(engine.send(b));
    ASSERT_TRUE(engine.send(c));
    queued.set_value();
    ASSERT_TRUE(eventually([&] { return delivered(a) == 1 && delivered(b) == 1 && delivered(c) == 1; }));
    std::vector<std::string> order;
    std::set<std::size_t> connections;
    for (const auto& request : peer_.requests()) {
        order.push_back(request.header("x-request-id").value_or(""));
        connections.insert(request.connection);
    }
    // A appears twice, for its 500 answer and for its retry, and only then do B and C follow.
    EXPECT_EQ(order, (std::vector<std::string>{text(a), text(a), text(b), text(c)}));
    // Four requests on four connections that never overlap: each attempt opens its own, and the
    // earlier one is closed first.
    EXPECT_EQ(connections.size(), 4U);
    EXPECT_EQ(peer_.peak_connections(), 1U);
}

// With two sessions and four records, two requests hang at the peer and two records have not been
// sent when the stop comes. The stop has to cancel the first two and drop all four.
TEST_F(CommunicationEngine, StopWithRequestsInFlightReturnsPromptlyAndNothingIsSentAfterIt) {
    peer_.set_default({.fault = PeerFault::hang});
    auto c = config();
    c["num_sessions"] = 2;
    c["timeouts"]["tcp_socket_ms"] = 60000;
    TestEngine engine(c);
    std::vector<boost::uuids::uuid> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(new_id());
        ASSERT_TRUE(engine.send(ids.back()));
    }
    // Without this wait the stop could come before both sessions are in use, and the counts below
    // would vary.
    ASSERT_TRUE(peer_.wait_for_requests(2));
    const auto started = std::chrono::steady_clock::now();
    engine.stop();
    // A stop that waited for the hanging answers would take the socket limit (60 s).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // The peer's connections must be closed by the stop itself, as the socket limit of 60 s is far
    // off.
    EXPECT_TRUE(peer_.wait_idle());
    engine.stop();  // harmless
    const auto late = new_id();
    // After the stop a record is refused through the return value and logged as dropped; it must
    // not be queued, since nothing would send it.
    EXPECT_FALSE(engine.send(late));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer_.requests().size(), 2U);
    // One line each although stop() was called twice: the second call does not run the shutdown
    // again.
    EXPECT_EQ(count_with(logs_, "Stopping Communication"), 1U);
    EXPECT_EQ(count_with(logs_, "Communication stopped"), 1U);
    // The two records in flight and the two still waiting: 2 + 2 = 4. The late one is not among
    // them, as it was never queued.
    EXPECT_EQ(count_with(logs_, "4 queued records were dropped at stop."), 1U);
    const auto dropped = car::test::lines_with(logs_, "Record dropped: communication is stopping.", late);
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped.at(0)["level"], "error");
}

// After the 503 the record lies in the queue with a retry due in 60 s. The stop has to wake the
// worker from that wait and not sit it out.
TEST_F(CommunicationEngine, StopWhileTheWorkerWaitsForALaterRetryEndsWithoutSendingIt) {
    const auto id = new_id();
    peer_.add_rule({.request_id = text(id), .attempt = 1, .answer = {.status = 503}});
    auto c = config();
    c["timeouts"]["initial_on_bad_response_ms"] = 60000;
    c["timeouts"]["max_ms"] = 60000;
    TestEngine engine(c);
    ASSERT_TRUE(engine.send(id));
    // The logged wait shows that the record is on its way back to the queue; stopping earlier
    // would test a request in flight instead.
    ASSERT_TRUE(eventually([&] { return car::test::logged_waits(logs_, id).size() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    engine.stop();
    // Half of the 60 s delay: generous for a slow machine, yet impossible to meet if the stop
    // waited for the retry.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(peer_.requests().size(), 1U);
    EXPECT_EQ(count_with(logs_, "1 queued records were dropped at stop."), 1U);
}

// The record in flight goes back in front of the queue when it is cancelled;
// the stop must not wait out that record's retry delay.
TEST_F(CommunicationEngine, SequentialStopWithARecordInFlightReturnsPromptly) {
    peer_.set_default({.fault = PeerFault::hang});
    auto c = config();
    c["timeouts"]["initial_on_bad_response_ms"] = 60000;
    c["timeouts"]["max_ms"] = 60000;
    c["timeouts"]["tcp_socket_ms"] = 60000;
    TestEngine engine(c, true);
    ASSERT_TRUE(engine.send(new_id()));
    ASSERT_TRUE(engine.send(new_id()));
    // In sequential mode just one of the two records can be at the peer; the second is still
    // behind it.
    ASSERT_TRUE(peer_.wait_for_requests(1));
    const auto started = std::chrono::steady_clock::now();
    engine.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(peer_.requests().size(), 1U);
    // The cancelled record and the one that was never sent are both counted.
    EXPECT_EQ(count_with(logs_, "2 queued records were dropped at stop."), 1U);
}

// A session that cannot end before the stop's bounded wait is over (the one
// network thread is held by an answer handler): its record is counted with
// the dropped ones, and the session is freed with the network context.
TEST_F(CommunicationEngine, ARecordStillInFlightWhenTheStopWaitEndsIsCountedAndItsSessionFreed) {
    const auto hanging = new_id();
    const auto answered = new_id();
    peer_.add_rule({.request_id = text(hanging), .answer = {.fault = PeerFault::hang}});
    auto c = config();
    c["num_workers"] = 1;
    c["timeouts"]["tcp_socket_ms"] = 1000;
    TestEngine engine(c);
    std::atomic<bool> handler_entered{false};
    std::atomic<bool> released_by_stop{false};
    // Set before the first send, because no answer can call the hook earlier. It keeps the network
    // thread busy until the network context is stopped. The wait inside gives up after 20 s, so a
    // stop that never gets that far fails the check below instead of hanging the test.
    engine.on_quarvel_response = [&](const std::string&) {
        handler_entered = true;
        released_by_stop = eventually([&] { return engine.network_stopped(); });
    };
    ASSERT_TRUE(engine.send(hanging));
    // The hanging request has to reach the peer first. Once the handler holds the network thread,
    // nothing more could be sent.
    ASSERT_TRUE(peer_.wait_for_requests(1));
    ASSERT_TRUE(engine.send(answered));
    ASSERT_TRUE(eventually([&] { return handler_entered.load(); })) << "the answer never reached its handler";
    engine.stop();
    EXPECT_TRUE(released_by_stop.load()) << "the stop never stopped the network context";
    EXPECT_EQ(peer_.requests_with_id(text(hanging)).size(), 1U);
    // Counted as delivered although its hook was still running when the stop began, so it must not
    // appear among the dropped records.
    EXPECT_EQ(delivered(answered), 1U);
    // Only the hanging record is counted.
    EXPECT_EQ(count_with(logs_, "1 queued records were dropped at stop."), 1U);
    EXPECT_TRUE(peer_.wait_idle()) << "the hanging record's connection was never closed";
}

// Each hook in turn throws on every call: the record it was handling is
// retried or delivered exactly as with working hooks, and the failure is
// logged with the record's request id.
TEST_F(CommunicationEngine, AFailingMetricHookIsLoggedWithTheRequestIdAndChangesNoRecordsFate) {
    // Names the hook that throws, the peer's first answer and the number of requests that working
    // hooks would lead to.
    struct Case {
        std::string hook;
        PeerAnswer first;
        std::size_t attempts;
    };
    const std::vector<Case> cases{
        {"on_quarvel_response", {.status = 503}, 2},
        {"on_quarvel_response", {.status = 200}, 1},
        {"on_non_quarvel_response", {.status = 502, .server = ServerField::absent}, 2},
        {"on_queue_changed", {.status = 500}, 2},
        {"on_request_sent", {.status = 503}, 2},
    };
    // Each case gets a new engine with one failing hook, destroyed at the end of the round. The
    // peer and the log are shared, so all checks go by the record's own id.
    for (const auto& [hook, first, attempts] : cases) {
        SCOPED_TRACE(hook + " " + std::to_string(first.status));
        TestEngine engine(config());
        const auto fail = [] { throw std::runtime_error("metrics exporter failed"); };
        // This hook and the queue hook receive an argument that the failing lambda does not take,
        // so they are wrapped; the other two take it directly.
        if (hook == "on_quarvel_response") engine.on_quarvel_response = [&](const std::string&) { fail(); };
        if (hook == "on_non_quarvel_response") engine.on_non_quarvel_response = fail;
        if (hook == "on_queue_changed") engine.on_queue_changed = [&](double) { fail(); };
        if (hook == "on_request_sent") engine.on_request_sent = fail;
        const auto id = new_id();
        peer_.add_rule({.request_id = text(id), .attempt = 1, .answer = first});
        ASSERT_TRUE(engine.send(id));
        ASSERT_TRUE(eventually([&] { return delivered(id) == 1; })) << "the record was lost";
        // For the 200 case this must stay at 1: treating the hook's exception as a failed
        // submission would send the record a second time.
        EXPECT_EQ(peer_.requests_with_id(text(id)).size(), attempts);
        const auto failures = car::test::lines_with(logs_, "The metric hook `" + hook + "` failed: metrics exporter failed", id);
        // At least one line and not an exact number, as a hook may be called several times for one
        // record.
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures.front()["level"], "error");
    }
}

// The parameter names the way in which the peer fails to prove its identity.
class CommunicationCertificates : public ::testing::TestWithParam<std::string> {};

// Three peers that must not be accepted: a certificate from an unknown authority, one for another
// name, and a peer that speaks no TLS. Credentials and payload travel only after the handshake, so
// a failed handshake has to keep both from the peer.
TEST_P(CommunicationCertificates, AnUntrustedPeerNeverGetsARecordWithVerificationOn) {
    car::test::LogCapture logs;
    const auto& certificates = car::test::test_certificates();
    BackendPeerOptions options;
    if (GetParam() == "unknown_authority") options.certificate = certificates.unknown_authority;
    if (GetParam() == "other_name") options.certificate = certificates.other_name;
    if (GetParam() == "plain_tcp") options.transport = BackendPeerOptions::Transport::plain_tcp;
    BackendPeer peer(options);
    TestEngine engine(car::test::communication_config(peer));
    const auto id = new_id();
    ASSERT_TRUE(engine.send(id));
    // Three waits show that the engine keeps retrying and that repeated failures do not make it
    // give in.
    ASSERT_TRUE(eventually([&] { return car::test::logged_waits(logs, id).size() >= 3; }));
    // Stopped before the counts are read, so no attempt is still running while they are checked.
    engine.stop();
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(peer.handshakes(), 0U);
    bool handshake_failed = false;
    for (const auto& line : logs.at_level("error")) {
        // Only the beginning of the message is compared, since the reason that follows depends on
        // the kind of peer.
        handshake_failed = handshake_failed || (line.value("message", "").rfind("Handshake failed.: ", 0) == 0 &&
                                                line.value("request_id", "") == text(id));
    }
    EXPECT_TRUE(handshake_failed);
}

INSTANTIATE_TEST_SUITE_P(Peers, CommunicationCertificates,
                         ::testing::Values("unknown_authority", "other_name", "plain_tcp"));

// The same kind of certificate that is refused with verification on must be accepted here, at the
// price of a warning in the log.
TEST(CommunicationVerification, WithVerificationOffAnyCertificateIsAcceptedAndTheSubmitterWarnsOnce) {
    car::test::LogCapture logs;
    BackendPeer peer({.certificate = car::test::test_certificates().unknown_authority});
    auto c = car::test::communication_config(peer);
    c["verify_ssl"] = false;
    TestEngine engine(c);
    const auto id = new_id();
    ASSERT_TRUE(engine.send(id));
    ASSERT_TRUE(eventually([&] { return count_with(logs, "Record sent successfully", id) == 1; }));
    const auto warned =
        car::test::lines_with(logs, "TLS certificate verification of the backend is off (\"verify_ssl\" is false).");
    ASSERT_EQ(warned.size(), 1U);
    // The module is the logger name that TestEngine sets just before it calls start(), so the line
    // can be traced to the submitter concerned.
    EXPECT_EQ(warned.at(0)["module"], "TestEngine");
}

// Drives the engine through many of its logging paths: refused connections, a final client error,
// an answer that is not the backend's, a reset and a server error. Then it searches the log for
// the credentials in each form they take.
TEST_F(CommunicationEngine, CredentialsGoOnTheWireOnlyAndNeverIntoTheLog) {
    const std::vector<PeerAnswer> answers{{.status = 401, .body = "{\"error\":\"unauthorized\"}"},
                                          {.status = 502, .server = ServerField::absent},
                                          {.fault = PeerFault::reset},
                                          {.status = 500}};
    std::vector<boost::uuids::uuid> ids;
    for (const auto& answer : answers) {
        ids.push_back(new_id());
        peer_.add_rule({.request_id = text(ids.back()), .attempt = 1, .answer = answer});
    }
    peer_.down();
    TestEngine engine(config());
    for (const auto& id : ids) ASSERT_TRUE(engine.send(id));
    // Two waits while the peer is down make sure that connection failures are in the log before
    // the answers start.
    ASSERT_TRUE(eventually([&] { return car::test::logged_waits(logs_, ids[0]).size() >= 2; }));
    peer_.up();
    // The first record is left out, because its 401 is final and it is never delivered.
    ASSERT_TRUE(eventually([&] { return delivered(ids[1]) == 1 && delivered(ids[2]) == 1 && delivered(ids[3]) == 1; }));
    engine.stop();

    const std::string credentials = std::string("car-7:") + car::test::TEST_PASSWORD;
    const std::string authorization =
        "Basic " + car::base64_encode(std::vector<std::uint8_t>(credentials.begin(), credentials.end()));
    for (const auto& request : peer_.requests()) EXPECT_EQ(request.header("Authorization"), authorization);
    // Searches the raw text of each line and not chosen fields, so the password is found wherever
    // it may turn up.
    for (const auto& line : logs_.raw_lines()) {
        EXPECT_EQ(line.find(car::test::TEST_PASSWORD), std::string::npos) << line;
        // The first six characters are "Basic ", so this looks for the encoded credentials on
        // their own; they can be decoded as easily as the full header.
        EXPECT_EQ(line.find(authorization.substr(6)), std::string::npos) << line;
        EXPECT_EQ(line.find("Basic "), std::string::npos) << line;
    }
}

// Each record but the last meets a different failure: a throwing hook, a payload that cannot be
// written as JSON, and packages that are present, missing or not removable. The last record shows
// that the threads still work after all of them.
TEST_F(CommunicationEngine, FailuresInsideItsThreadsAreLoggedAndTheEngineGoesOn) {
    car::test::TempDir dir;
    const auto package = dir / "package.7z";
    const auto missing = dir / "missing.7z";
    const auto not_removable = dir / "folder";
    // The entry inside matters: an empty folder could be removed like a file, and the failure
    // would not occur.
    std::filesystem::create_directories(not_removable / "inside");
    { std::ofstream(package) << "7z"; }

    // The last argument makes the engine remove a record's package after a 200, before the base
    // class handles the answer. A failed removal must therefore not keep the record from being
    // completed.
    TestEngine engine(config(), false, true);
    std::atomic<int> thrown{0};
    engine.on_quarvel_response = [&](const std::string&) {
        // fetch_add returns the value before the addition, so only the first call sees 0 and
        // throws.
        if (thrown.fetch_add(1) == 0) throw std::runtime_error("metrics exporter failed");
    };
    const auto first = new_id();
    const auto bad_text = new_id();
    const auto with_package = new_id();
    const auto with_missing = new_id();
    const auto with_folder = new_id();
    const auto last = new_id();
    ASSERT_TRUE(engine.send(first));
    // Waiting here ties the single throw to the first record; with the others already queued it
    // could hit any of them.
    ASSERT_TRUE(eventually([&] { return count_with(logs_, "The metric hook `on_quarvel_response` failed: metrics exporter failed", first) == 1; }));
    // The bytes ff fe are not valid UTF-8, so the JSON library refuses to write them out. send()
    // still returns true, because the text is only made later, in one of the engine's threads.
    ASSERT_TRUE(engine.send(bad_text, {{"plate", std::string("\xff\xfe")}}));
    ASSERT_TRUE(engine.send(with_package, {{"n", 1}}, package));
    ASSERT_TRUE(engine.send(with_missing, {{"n", 1}}, missing));
    ASSERT_TRUE(engine.send(with_folder, {{"n", 1}}, not_removable));
    ASSERT_TRUE(engine.send(last));
    ASSERT_TRUE(eventually([&] {
        // The missing file and the folder cost their records nothing: both still count as
        // delivered.
        return delivered(with_package) == 1 && delivered(with_missing) == 1 && delivered(with_folder) == 1 &&
               delivered(last) == 1;
    }));
    EXPECT_TRUE(peer_.requests_with_id(text(bad_text)).empty());
    bool refused = false;
    for (const auto& line : logs_.at_level("error")) {
        // Compares the beginning only, as the reason given by the JSON library follows it.
        refused = refused || (line.value("request_id", "") == text(bad_text) &&
                              line.value("message", "").rfind("Record cannot be sent, its payload is not valid JSON text: ", 0) == 0);
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(std::filesystem::exists(package));
    EXPECT_EQ(count_with(logs_, "Removing evidence package `" + package.string() + "`.", with_package), 1U);
    EXPECT_EQ(count_with(logs_, "Cannot remove evidence package file `" + missing.string() + "`)", with_missing), 1U);
    // The folder must still be there, which shows that the removal does not delete a folder's
    // contents.
    EXPECT_TRUE(std::filesystem::exists(not_removable));
    bool folder_logged = false;
    for (const auto& line : logs_.at_level("error")) {
        folder_logged = folder_logged || (line.value("request_id", "") == text(with_folder) &&
                                          line.value("message", "").rfind("Cannot remove evidence package file `" +
                                                                              not_removable.string() + "`: ",
                                                                          0) == 0);
    }
    EXPECT_TRUE(folder_logged);
}

// The id is what ties retries and log lines to a record, so a missing one is refused in the
// caller's own thread, before anything is queued.
TEST_F(CommunicationEngine, ANilRequestIdIsRefusedAndNothingIsQueued) {
    TestEngine engine(config());
    const auto error = car::test::error_of([&] { engine.send(boost::uuids::uuid{}); });
    EXPECT_NE(error.find("`!x_request_id.is_nil()` (Nil x-request-id: probably missing explicit UUID constructor.)"),
              std::string::npos)
        << error;
    EXPECT_EQ(engine.queue_size(), 0U);
    car::CommunicationQueueElement element;
    // The way back into the queue has the same guard, here for an element that was never given an
    // id.
    EXPECT_THROW(engine.reenqueue(element), ensure_error);
}

// The key at `key` ("section/key" or "key") of a communication section set to `value`.
void set_key(YAML::Node& config, const std::string& key, const std::string& value) {
    // "timeouts/max_ms" is split into "timeouts" and "max_ms"; a key without a slash is set at the
    // top level. Values are passed as text, so numbers beyond any integer type could be written
    // too.
    const auto slash = key.find('/');
    if (slash == std::string::npos) {
        config[key] = value;
    } else {
        config[key.substr(0, slash)][key.substr(slash + 1)] = value;
    }
}

// Zero workers would never take a record from the queue, and zero sessions would never free a
// slot. Both have to fail in the constructor, with a message that names the key.
TEST(CommunicationSettings, SettingsThatWouldSpinOrStallAreRefusedNamingTheKey) {
    car::test::BackendPeer peer;
    const std::vector<std::pair<std::string, std::string>> cases{{"num_workers", "0"}, {"num_sessions", "0"}};
    for (const auto& [key, value] : cases) {
        // A new section for each case, so that one bad value does not carry over into the next.
        auto c = car::test::communication_config(peer);
        set_key(c, key, value);
        EXPECT_EQ(car::test::error_of([&] { TestEngine engine(c); }),
                  "[CommunicationBase] The key `" + key + "` must be greater than 0 (got " + value + ").");
    }
    for (const std::string key : {"host", "port", "username", "password", "verify_ssl", "num_sessions"}) {
        auto c = car::test::communication_config(peer);
        c.remove(key);
        const auto error = car::test::error_of([&] { TestEngine engine(c); });
        // Looks only for the key's name, as the rest of the message may differ between the keys.
        EXPECT_NE(error.find(key), std::string::npos) << error;
    }
}

// A time of zero or less would spin or drop every record at once; one past
// the upper bound would overflow the clock's nanoseconds.
TEST(CommunicationSettings, TimesOutsideTheirRangeAreRefusedNamingTheKeyAndTheRange) {
    car::test::BackendPeer peer;
    struct Case {
        std::string key;
        std::string value;
        std::string upper;
    };
    // Upper bounds are 24 × 3600 × 1000 = 86400000 ms and 365 × 86400 = 31536000 s. The cases
    // include the first value past each bound. 9300000000000 ms would be 9.3 × 10^18 ns, more than
    // the 9.22 × 10^18 that a signed 64-bit count can hold.
    const std::vector<Case> cases{
        {"timeouts/initial_on_bad_response_ms", "0", "86400000"},
        {"timeouts/initial_on_bad_response_ms", "9300000000000", "86400000"},
        {"timeouts/max_ms", "-5", "86400000"},
        {"timeouts/max_ms", "86400001", "86400000"},
        {"timeouts/tcp_socket_ms", "0", "86400000"},
        {"timeouts/tcp_socket_ms", "9223372036854775807", "86400000"},
        {"timeouts/deadline_s", "0", "31536000"},
        {"timeouts/deadline_s", "-1", "31536000"},
        {"timeouts/deadline_s", "31536001", "31536000"},
        {"timeouts/deadline_s", "9300000000000", "31536000"},
    };
    for (const auto& [key, value, upper] : cases) {
        auto c = car::test::communication_config(peer);
        set_key(c, key, value);
        // Stays as it is when the constructor accepts the value, so the comparison below then
        // fails with a readable text.
        std::string error = "(nothing thrown)";
        try {
            TestEngine engine(c);
        } catch (const car::ConfigValueError& e) {
            error = e.what();
        } catch (const std::exception& e) {
            // An exception of another type is marked, so that it fails the comparison even if its
            // message were right.
            error = std::string("(not a ConfigValueError) ") + e.what();
        }
        EXPECT_EQ(error, "[CommunicationBase] The key `" + key + "` must be greater than 0 and at most " + upper +
                             " (got " + value + ").");
    }
    // The bounds themselves are allowed: exactly 86400000 ms and exactly 31536000 s must start an
    // engine.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"timeouts/initial_on_bad_response_ms", "86400000"}, {"timeouts/deadline_s", "31536000"}}) {
        auto c = car::test::communication_config(peer);
        set_key(c, key, value);
        EXPECT_EQ(car::test::error_of([&] { TestEngine engine(c); }), "no error") << key;
    }
}

}  // namespace
