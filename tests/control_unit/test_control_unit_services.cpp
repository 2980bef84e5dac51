// The control unit's service clients: engine state, shutdown countdown and
// roof shutdown, heartbeat and camera restart, against a loopback unit and a
// clock that moves only when told.

#include <gtest/gtest.h>

#include "../http/log_capture.h"
#include "car/http_session.h"
#include "control_unit_test_support.h"
#include "support/control_unit_peer.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;

// The client context and the "localhost" name serve the TLS side of the session, and the port
// picks the loopback unit or a closed port. The result is a shared pointer, so one session can be
// handed to several clients, as the transport failure test at the end does with all four.
std::shared_ptr<ReusableSyncHttpSession> session_to(std::uint16_t port) {
    HttpSessionParams params;
    params.name = "ControlUnit";
    params.ssl_ctx = test_client_context();
    params.host = "localhost";
    params.port = port;
    params.timeout_tcp = 10s;
    return std::make_shared<ReusableSyncHttpSession>(std::move(params));
}

// Polls in_flight() against the real steady clock, because the request is finished by other
// threads in real time while the ManualClock stands still. Gives up after 10 s and returns false,
// so callers wrap it in ASSERT_TRUE instead of hanging.
template <typename Client>
bool wait_done(const Client& client) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client.in_flight()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Filters the captured lines of one level by module and keeps their order, so tests can compare
// whole vectors. A line without a "module" or "message" key reads as an empty string instead of
// throwing.
std::vector<std::string> messages(const LogCapture& log, const std::string& module, const std::string& level) {
    std::vector<std::string> result;
    for (const auto& line : log.at_level(level)) {
        if (line.value("module", "") == module) result.push_back(line.value("message", ""));
    }
    return result;
}

// Sets only the status and the body; the other fields of the scripted answer keep their defaults.
ScriptedAnswer answer(unsigned status, std::string body) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

TEST(EngineClient, KeepsTheLastGoodStateThroughUnusableAnswers) {
    ControlUnitPeer peer;
    ManualClock clock;
    EngineClient engine(session_to(peer.port()), clock.clock());
    // Before the first fetch the engine counts as running, and the earliest possible time point
    // marks that no change has been seen yet.
    EXPECT_TRUE(engine.state().state);
    EXPECT_EQ(engine.state().last_change_timestamp, std::chrono::steady_clock::time_point::min());

    struct Case {
        ScriptedAnswer answer;
        bool state;
        bool changed;
        std::string error;  // start of the error line; empty: none
    };
    // The rows build on each other: each one starts from the state the row before it left. The
    // first turns the state to false, the second repeats it without counting as a change, and the
    // unusable answers, even the 500 whose body says true, leave it at false until the last row
    // turns it back.
    const std::vector<Case> cases{
        {answer(200, R"({"enabled": false})"), false, true, ""},
        {answer(200, R"({"enabled": false})"), false, false, ""},
        {answer(200, "{not json"), false, false, "fetch_engine_state: Parsing error. Error [json.exception.parse_error"},
        {answer(200, ""), false, false, "fetch_engine_state: Parsing error. Error "},
        {answer(200, R"({"running": true})"), false, false, "fetch_engine_state: json does not contain 'enabled' field"},
        {answer(200, R"([true])"), false, false, "fetch_engine_state: json does not contain 'enabled' field"},
        {answer(200, R"({"enabled": "true"})"), false, false, "fetch_engine_state: 'enabled' field is not a boolean"},
        {answer(200, R"({"enabled": 1})"), false, false, "fetch_engine_state: 'enabled' field is not a boolean"},
        {answer(500, R"({"enabled": true})"), false, false,
         "Unexpected status code occurred when fetching engine state.Status code `500`. Response: "
         "`{\"enabled\": true}`."},
        {answer(200, R"({"enabled": true})"), true, true, ""},
    };
    auto last_change = engine.state().last_change_timestamp;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        peer.once("GET /engine", c.answer);
        // A fresh capture for each row, so that the error count below covers this row's answer
        // alone.
        LogCapture log;
        // The extra second matters: a fetch is due only once more than the gap has passed, so
        // advancing by exactly the gap would send nothing and the wait below would fail.
        clock.advance(ENGINE_CLIENT_REQUEST_GAP + 1s);
        engine.update();
        // The i-th row expects i + 1 requests in total. Arrival at the peer is not enough to read
        // the state, since the answer still has to travel back and be parsed; wait_done covers
        // that part.
        ASSERT_TRUE(peer.wait_for("GET /engine", i + 1)) << i;
        ASSERT_TRUE(wait_done(engine));
        const auto state = engine.state();
        EXPECT_EQ(state.state, c.state) << i;
        if (c.changed) {
            // The clock does not move during the fetch, so the time of the change equals
            // clock.now() exactly.
            EXPECT_EQ(state.last_change_timestamp, clock.now()) << i;
            last_change = state.last_change_timestamp;
        } else {
            // The same value fetched again, or an answer that cannot be used, must not move the
            // timestamp, because the shutdown countdown runs from it.
            EXPECT_EQ(state.last_change_timestamp, last_change) << i;
        }
        const auto errors = messages(log, "EngineClient", "error");
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << i << ": " << (errors.empty() ? "" : errors[0]);
        } else {
            ASSERT_EQ(errors.size(), 1U) << i;
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // JSON library's own wording after the prefix is left open.
            EXPECT_EQ(errors[0].rfind(c.error, 0), 0U) << errors[0];
        }
    }
}

TEST(EngineClient, FetchesAgainOnlyOnceTheGapHasPassedSinceTheLastFetchEnded) {
    ControlUnitPeer peer;
    ManualClock clock;
    EngineClient engine(session_to(peer.port()), clock.clock());
    engine.update();
    engine.update();  // one in flight already, or not yet due
    ASSERT_TRUE(peer.wait_for("GET /engine", 1));
    // The fetch must have ended before the clock moves. The gap counts from its end, so a fetch
    // still running during the advance would end at a later clock time and push back the next one.
    ASSERT_TRUE(wait_done(engine));
    clock.advance(ENGINE_CLIENT_REQUEST_GAP);
    engine.update();  // due at, not before, now
    clock.advance(1ns);
    // The update at exactly the gap sent nothing. One nanosecond later the next update does, which
    // pins the comparison as strictly greater.
    EXPECT_EQ(peer.count("GET /engine"), 1U);
    engine.update();
    ASSERT_TRUE(peer.wait_for("GET /engine", 2));
    ASSERT_TRUE(wait_done(engine));
    EXPECT_EQ(peer.count("GET /engine"), 2U);
}

TEST(ShutdownCountdown, RunsFromTheFetchThatReportedTheEngineOffAndShutsTheRoofDown) {
    ControlUnitPeer peer;
    peer.always("GET /engine", answer(200, R"({"enabled": false})"));
    UnitSetup setup(peer.port());
    setup.config["shutdown_countdown_min"] = 10;
    ManualClock clock;
    ControlUnit unit(setup.params(), clock.clock());
    std::vector<std::int64_t> countdown;
    // The callback runs in each cycle, so the vector holds one entry per cycle, in whole seconds.
    unit.change_shutdown_countdown_callback = [&](std::chrono::seconds s) { countdown.push_back(s.count()); };
    LogCapture log;
    const auto t0 = clock.now();
    std::uint64_t itick = 0;
    // One cycle at clock time t0 + offset (tick time alike).
    const auto cycle_at = [&](std::chrono::nanoseconds offset) {
        clock.advance(t0 + offset - clock.now());
        unit(unit_input(tick_at(noon(offset), t0 + offset, itick++)));
        ASSERT_TRUE(wait_idle(unit));
    };

    cycle_at(0s);  // the fetch reports "off" after the cycle read the state
    EXPECT_EQ(countdown, std::vector<std::int64_t>{600});
    cycle_at(1s);
    cycle_at(2500ms);
    // The engine is off since t0, so 1 s leaves 600 - 1 = 599, and 2.5 s leaves 597.5, cut to 597.
    EXPECT_EQ(countdown, (std::vector<std::int64_t>{600, 599, 597}));
    // Only the cycle at 1 s logged. The one at 2.5 s came too soon after it, and the cycle at 0 s,
    // with the engine still counted as running, wrote no line.
    EXPECT_EQ(messages(log, "ControlUnit", "info"), std::vector<std::string>{"Time to shutdown: 599s"});
    cycle_at(62s);  // a minute after the last line
    EXPECT_EQ(messages(log, "ControlUnit", "info").back(), "Time to shutdown: 538s");

    cycle_at(600s);  // the countdown has run out only now: not yet earlier than now
    EXPECT_EQ(countdown.back(), 0);
    // At 600 s the remaining time is exactly zero, which does not trigger the shutdown yet; it
    // takes a cycle after that moment.
    EXPECT_EQ(peer.count("POST /roof/shutdown"), 0U);
    cycle_at(601s);
    EXPECT_EQ(countdown.back(), -1);
    ASSERT_EQ(peer.count("POST /roof/shutdown"), 1U);
    EXPECT_EQ(peer.requests().back().line == "POST /roof/shutdown" ? peer.requests().back().body_text : "null",
              "null");
    // Every 6 s after the previous one ended.
    cycle_at(605s);
    cycle_at(607s);
    // The first shutdown ended at 601 s, so the next is due at 607 s but goes out only after it:
    // the cycles at 605 s and 607 s send nothing, the one at 608 s does.
    EXPECT_EQ(peer.count("POST /roof/shutdown"), 1U);
    cycle_at(608s);
    EXPECT_EQ(peer.count("POST /roof/shutdown"), 2U);
    // The request carries a JSON null as its body, not an empty body.
    for (const auto& body : peer.bodies("POST /roof/shutdown")) EXPECT_TRUE(body.is_null());

    // The engine runs again: the next fetch records it (the cycle that starts
    // it still reads the state before, and shuts down once more), then the
    // full countdown is back and no further shutdown goes out.
    peer.always("GET /engine", answer(200, R"({"enabled": true})"));
    // Taken before the cycle, so the check after it shows that exactly one fetch, the one
    // reporting the engine on, ran at 640 s.
    const auto fetches = peer.count("GET /engine");
    cycle_at(640s);
    ASSERT_EQ(peer.count("GET /engine"), fetches + 1);
    EXPECT_EQ(peer.count("POST /roof/shutdown"), 3U);
    cycle_at(660s);
    cycle_at(700s);
    EXPECT_EQ(countdown.back(), 600);
    EXPECT_EQ(peer.count("POST /roof/shutdown"), 3U);
}

TEST(ShutdownCountdown, AnUnreachableUnitCountsAsARunningEngine) {
    // Nothing listens on the port, so each fetch fails in transport and the client keeps its
    // initial state, a running engine.
    UnitSetup setup(closed_port());
    ManualClock clock;
    ControlUnit unit(setup.params(), clock.clock());
    std::vector<std::int64_t> countdown;
    unit.change_shutdown_countdown_callback = [&](std::chrono::seconds s) { countdown.push_back(s.count()); };
    for (int i = 0; i < 3; ++i) {
        unit(unit_input(tick_at(noon(i * 1h), clock.now(), static_cast<std::uint64_t>(i))));
        ASSERT_TRUE(wait_idle(unit));
        // An hour is far beyond the 600 s countdown. Had it started at the first failure, the
        // second cycle would report 600 - 3600 = -3000 instead of 600.
        clock.advance(1h);
    }
    EXPECT_EQ(countdown, (std::vector<std::int64_t>{600, 600, 600}));
}

TEST(ShutdownClient, FailuresInARowBecomeCriticalFromTheTenthAndASuccessResetsThem) {
    ControlUnitPeer peer;
    peer.always("POST /roof/shutdown", answer(500, ""));
    ManualClock clock;
    ShutdownClient shutdown(session_to(peer.port()), clock.clock());
    LogCapture log;
    // n is the total number of requests the peer must have seen after this send, so the calls have
    // to be numbered without gaps. The extra second carries the clock past the strict gap.
    const auto send = [&](std::size_t n) {
        clock.advance(SHUTDOWN_CLIENT_REQUEST_GAP + 1s);
        shutdown.roof_shutdown();
        ASSERT_TRUE(peer.wait_for("POST /roof/shutdown", n));
        ASSERT_TRUE(wait_done(shutdown));
    };
    for (std::size_t n = 1; n <= 11; ++n) send(n);
    // Failures 1 to 9 are errors; 10 and 11 are critical lines instead of errors, not in addition
    // to them.
    std::vector<std::string> expected_errors(9, "Sending shutdown failed.");
    EXPECT_EQ(messages(log, "ShutdownClient", "error"), expected_errors);
    EXPECT_EQ(messages(log, "ShutdownClient", "critical"),
              (std::vector<std::string>{"10 failed shutdowns in a row", "11 failed shutdowns in a row"}));
    EXPECT_EQ(messages(log, "ShutdownClient", "info").size(), 11U);  // "Sending shutdown" each time

    peer.always("POST /roof/shutdown", answer(200, ""));
    // One success clears the row of failures, so failure 13 is logged as a plain error again: ten
    // errors in all, and still two critical lines.
    send(12);
    peer.always("POST /roof/shutdown", answer(500, ""));
    send(13);
    expected_errors.push_back("Sending shutdown failed.");
    EXPECT_EQ(messages(log, "ShutdownClient", "error"), expected_errors);
    EXPECT_EQ(messages(log, "ShutdownClient", "critical").size(), 2U);
    for (const auto& r : peer.requests()) EXPECT_EQ(r.body_text, "null");

    // Not before the gap since the end of the last one.
    clock.advance(SHUTDOWN_CLIENT_REQUEST_GAP);
    // Exactly the gap after the last request ended is still too early, so the call returns without
    // starting a request and the count stays at 13.
    shutdown.roof_shutdown();
    EXPECT_FALSE(shutdown.in_flight());
    EXPECT_EQ(peer.count("POST /roof/shutdown"), 13U);
}

TEST(HeartbeatClient, StartsAfterItsDelayAndKeepsItsGap) {
    ControlUnitPeer peer;
    ManualClock clock;
    const auto start = clock.now();
    // The 30 s are the delay before the first beat, the 10 s the gap between one beat's end and
    // the next.
    HeartbeatClient heartbeat(session_to(peer.port()), 30s, 10s, clock.clock());
    LogCapture log;
    // expected is the total number of beats so far. It waits for the peer only when a new beat is
    // due; otherwise make_beat must leave the count as it was.
    const auto beat_at = [&](std::chrono::nanoseconds since_start, std::size_t expected) {
        clock.advance(start + since_start - clock.now());
        heartbeat.make_beat();
        if (expected > peer.count("PUT /heartbeat")) {
            ASSERT_TRUE(peer.wait_for("PUT /heartbeat", expected));
        }
        ASSERT_TRUE(wait_done(heartbeat));
        EXPECT_EQ(peer.count("PUT /heartbeat"), expected) << since_start.count();
    };
    beat_at(0s, 0);
    beat_at(30s, 0);  // due at, not before
    beat_at(31s, 1);
    beat_at(35s, 1);
    // The first beat ended at 31 s, so the second is due at 41 s and goes out only after that,
    // here at 42 s.
    beat_at(41s, 1);
    beat_at(42s, 2);
    for (const auto& body : peer.bodies("PUT /heartbeat")) EXPECT_TRUE(body.is_null());
    EXPECT_EQ(messages(log, "HeartbeatClient", "info"), (std::vector<std::string>{"Sending heartbeat", "Sending heartbeat"}));

    peer.always("PUT /heartbeat", answer(503, "busy"));
    // The beat at 42 s makes the next one due at 52 s, so 53 s is past it. The failed answer gives
    // two error lines, first the one with the status and then the general one.
    beat_at(53s, 3);
    EXPECT_EQ(messages(log, "HeartbeatClient", "error"),
              (std::vector<std::string>{"Unexpected status code occurred when doing put request on /heartbeat "
                                        "endpoint.Status code `503`. Response: `busy`.",
                                        "Sending heartbeat failed."}));
}

TEST(CamerasClient, RetriesUpToTenTimesTwoSecondsApart) {
    ControlUnitPeer peer;
    peer.always("PUT /cameras/restart", answer(500, "no power"));
    ManualClock clock;
    CamerasClient cameras(session_to(peer.port()), clock.clock());
    LogCapture log;
    cameras.send_cameras_restart();
    ASSERT_TRUE(wait_done(cameras));
    EXPECT_EQ(peer.count("PUT /cameras/restart"), 10U);
    // Ten attempts have nine waits between them, with none after the last. The 18 s pass on the
    // manual clock only; in real time they would outlast the 10 s limit of wait_done.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(9, 2s));
    // The warning comes once, after the whole series has failed, while each attempt logs an error
    // of its own.
    EXPECT_EQ(messages(log, "CamerasClient", "warning"), std::vector<std::string>{"Could not deliver cameras reset."});
    const auto errors = messages(log, "CamerasClient", "error");
    ASSERT_EQ(errors.size(), 10U);
    EXPECT_EQ(errors[0], "Unexpected status code occurred when putting cameras.Status code `500`. Response: `no power`.");
    for (const auto& body : peer.bodies("PUT /cameras/restart")) EXPECT_TRUE(body.is_null());

    // A later request starts a new series; one that succeeds at once sends one request.
    peer.always("PUT /cameras/restart", answer(200, ""));
    cameras.send_cameras_restart();
    ASSERT_TRUE(wait_done(cameras));
    // Ten from the failed series plus one. The number of recorded sleeps stays at nine, because a
    // first attempt that succeeds waits for nothing.
    EXPECT_EQ(peer.count("PUT /cameras/restart"), 11U);
    EXPECT_EQ(clock.sleeps().size(), 9U);
}

TEST(CamerasRestart, RequestsBeforeACycleGiveOneRestartAndOnesDuringARestartAreDropped) {
    ControlUnitPeer peer;
    UnitSetup setup(peer.port());
    ManualClock clock;
    ControlUnit unit(setup.params(), clock.clock());
    std::uint64_t itick = 0;
    // Leaves out the wait for idle, so that a test can run a further cycle while a restart is
    // still under way.
    const auto cycle = [&] {
        clock.advance(1s);
        unit(unit_input(tick_at(noon(itick * 1s), clock.now(), itick)));
        ++itick;
    };

    // Asked twice (from any thread) before the next cycle: one restart.
    std::thread([&] { unit.call_cameras_restart(); }).join();
    unit.call_cameras_restart();
    cycle();
    ASSERT_TRUE(wait_idle(unit));
    EXPECT_EQ(peer.count("PUT /cameras/restart"), 1U);
    cycle();
    ASSERT_TRUE(wait_idle(unit));
    EXPECT_EQ(peer.count("PUT /cameras/restart"), 1U) << "the request was taken";

    // The first attempt fails; while the series waits for its retry, a new
    // request is dropped.
    peer.once("PUT /cameras/restart", answer(500, ""));
    // Holding the sleep keeps the series between its first attempt and its retry for as long as
    // the test needs, so the next request surely falls into a running restart.
    clock.hold_sleeps();
    unit.call_cameras_restart();
    cycle();
    // The restart runs on another thread and reaches its sleep in real time, hence the real
    // deadline. The assertion after the loop tells a timeout from success.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.sleepers(), 1U);
    unit.call_cameras_restart();
    cycle();
    // Must come before the wait for idle: while the sleep is held, the restart cannot end and the
    // unit cannot become idle.
    clock.release_sleeps();
    ASSERT_TRUE(wait_idle(unit));
    EXPECT_EQ(peer.count("PUT /cameras/restart"), 3U);  // the failed attempt and its retry
    cycle();
    ASSERT_TRUE(wait_idle(unit));
    // One more cycle sends nothing, so the request made during the restart was dropped and not
    // kept for later. The total stays 1 + 2 = 3.
    EXPECT_EQ(peer.count("PUT /cameras/restart"), 3U);
}

TEST(ServiceClients, TransportFailuresAreLoggedWithTheirOwnMessages) {
    ManualClock clock;
    const auto session = session_to(closed_port());
    LogCapture log;
    {
        EngineClient engine(session, clock.clock());
        ShutdownClient shutdown(session, clock.clock());
        HeartbeatClient heartbeat(session, 0s, 10s, clock.clock());
        CamerasClient cameras(session, clock.clock());
        // Even with a delay of 0 s the first beat is due only after the client's start time, so
        // the clock has to move before make_beat.
        clock.advance(1s);
        engine.update();
        shutdown.roof_shutdown();
        heartbeat.make_beat();
        cameras.send_cameras_restart();
        ASSERT_TRUE(wait_done(engine));
        ASSERT_TRUE(wait_done(shutdown));
        ASSERT_TRUE(wait_done(heartbeat));
        ASSERT_TRUE(wait_done(cameras));
        EXPECT_TRUE(engine.state().state);
    }
    // Counts the lines that begin with the prefix. The text after it comes from the system's
    // connection error and is not compared.
    const auto starts_with = [](const std::vector<std::string>& lines, const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(starts_with(messages(log, "EngineClient", "error"), "Boost error: Failed to get engine state: "), 1U);
    EXPECT_EQ(starts_with(messages(log, "ShutdownClient", "error"), "Boost error: Failed to post shutdown: "), 1U);
    // One failed request gives two error lines here, the transport error and the general one. The
    // heartbeat does the same, whereas the cameras client logs one transport error for each of its
    // ten attempts.
    EXPECT_EQ(starts_with(messages(log, "ShutdownClient", "error"), "Sending shutdown failed."), 1U);
    EXPECT_EQ(starts_with(messages(log, "HeartbeatClient", "error"), "Boost error: Failed to make request (PUT /heartbeat): "),
              1U);
    EXPECT_EQ(starts_with(messages(log, "HeartbeatClient", "error"), "Sending heartbeat failed."), 1U);
    EXPECT_EQ(starts_with(messages(log, "CamerasClient", "error"), "Boost error: Failed to restart cameras: "), 10U);
}

}  // namespace
}  // namespace car::test
