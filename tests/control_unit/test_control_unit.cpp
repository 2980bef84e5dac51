// The control unit client's node body against a loopback unit: the requests
// of each process cycle, their slots and due times, failures and the tick
// checks.

#include <algorithm>
#include <set>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "../http/log_capture.h"
#include "control_unit_test_support.h"
#include "ensure.h"
#include "support/control_unit_peer.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;

// "METHOD target body" of every request except the engine fetches, sorted.
std::vector<std::string> settings_sent(const ControlUnitPeer& peer) {
    std::vector<std::string> result;
    for (const auto& r : peer.requests()) {
        // The engine fetch is left out because it changes no setting; tests count it separately.
        if (r.line != "GET /engine") result.push_back(r.line + " " + r.body_text);
    }
    // Requests to different slots can overlap, so their arrival order is not fixed; sorting makes
    // the list comparable.
    std::sort(result.begin(), result.end());
    return result;
}

std::vector<nlohmann::json> lines_of(const LogCapture& log, const std::string& module, const std::string& level) {
    std::vector<nlohmann::json> result;
    for (auto& line : log.at_level(level)) {
        if (line.value("module", "") == module) result.push_back(std::move(line));
    }
    return result;
}

TEST(ControlUnit, EachCycleSetsEveryCameraAndTheBeaconForTheMode) {
    struct Case {
        std::chrono::nanoseconds offset_from_noon;
        CameraMode mode;
        std::vector<std::string> sent;
    };
    // The table's sun is up from 06:00 to 18:00 and both margins are 30 minutes, so day lasts from
    // 06:30 to 17:30. Noon is therefore day, and ten hours later, 22:00, is night. By day the
    // filters are on and the lights at 0; by night the filters are off and the lights at the
    // configured 70. The beacon stays off in both, as the default drive state is not Driving. The
    // lists are in sorted order, to match settings_sent.
    const std::vector<Case> cases{
        {0h, CameraMode::DAY,
         {R"(PUT /beacon {"enabled":false})", R"(PUT /ir-cut-filter/FC {"enabled":true})",
          R"(PUT /ir-cut-filter/FL {"enabled":true})", R"(PUT /ir-cut-filter/FR {"enabled":true})",
          R"(PUT /ir-light/absolute/FL {"level":0})", R"(PUT /ir-light/absolute/FR {"level":0})"}},
        {10h, CameraMode::NIGHT,
         {R"(PUT /beacon {"enabled":false})", R"(PUT /ir-cut-filter/FC {"enabled":false})",
          R"(PUT /ir-cut-filter/FL {"enabled":false})", R"(PUT /ir-cut-filter/FR {"enabled":false})",
          R"(PUT /ir-light/absolute/FL {"level":70})", R"(PUT /ir-light/absolute/FR {"level":70})"}},
    };
    for (const auto& c : cases) {
        // A new peer and unit for each case, so the counts and the mode changes start from zero.
        ControlUnitPeer peer;
        UnitSetup setup(peer.port());
        ManualClock clock;
        ControlUnit unit(setup.params(), clock.clock());
        std::vector<CameraMode> modes;
        unit.change_camera_mode_callback = [&](CameraMode mode) { modes.push_back(mode); };

        EXPECT_EQ(unit(unit_input(tick_at(noon(c.offset_from_noon), clock.now(), 0))), 0);
        ASSERT_TRUE(wait_idle(unit));
        EXPECT_EQ(modes, std::vector<CameraMode>{c.mode});
        EXPECT_EQ(settings_sent(peer), c.sent);
        EXPECT_EQ(peer.count("GET /engine"), 1U);

        std::set<std::string> ids;
        for (const auto& r : peer.requests()) {
            ASSERT_TRUE(r.request_id) << r.line;
            // The generator throws on text that is not a UUID.
            EXPECT_NO_THROW(boost::uuids::string_generator{}(*r.request_id)) << *r.request_id;
            ids.insert(*r.request_id);
            EXPECT_FALSE(r.has_authorization) << r.line;
            EXPECT_EQ(r.sni, "localhost");
            if (r.line.rfind("PUT ", 0) == 0) {
                EXPECT_EQ(r.content_type, "application/json") << r.line;
            }
        }
        // The set drops repeats, so equal sizes mean that no identifier was used twice, engine
        // fetch included.
        EXPECT_EQ(ids.size(), peer.requests().size()) << "one fresh identifier per request";
    }
}

TEST(ControlUnit, BeaconIsOnOnlyWhileDriving) {
    ControlUnitPeer peer;
    UnitSetup setup(peer.port());
    ManualClock clock;
    ControlUnit unit(setup.params(), clock.clock());
    // Driving comes back after Paused, so the beacon has to follow the state of each tick and not
    // just its first change.
    const std::vector<std::pair<DriveDataState, bool>> cases{
        {DriveDataState::Fetched, false}, {DriveDataState::Driving, true},     {DriveDataState::Paused, false},
        {DriveDataState::Driving, true},  {DriveDataState::Finished, false},   {DriveDataState::Maintenance, false},
        {DriveDataState::FetchingDrivers, false},
    };
    std::vector<nlohmann::json> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The ticks are 1 s apart, which equals the process gap, and the waits are 0 s, so every
        // tick runs a cycle that sends the beacon again.
        unit(unit_input(tick_at(noon(i * 1s), clock.now() + i * 1s, i), cases[i].first));
        // Without this wait the beacon's slot could still be busy at the next tick, which would
        // then send nothing and leave the list one short.
        ASSERT_TRUE(wait_idle(unit));
        expected.push_back({{"enabled", cases[i].second}});
    }
    EXPECT_EQ(peer.bodies("PUT /beacon"), expected);
}

TEST(ControlUnit, TicksWithinTheProcessGapCauseNothing) {
    ControlUnitPeer peer;
    UnitSetup setup(peer.port());
    // With both waits at 0 s, the gap alone can hold requests back here.
    setup.config["process_gap_s"] = 2;
    ManualClock clock;
    ControlUnit unit(setup.params(), clock.clock());
    int cycles = 0;
    unit.change_camera_mode_callback = [&](CameraMode) { ++cycles; };
    int countdowns = 0;
    unit.change_shutdown_countdown_callback = [&](std::chrono::seconds) { ++countdowns; };
    const auto t0 = clock.now();

    unit(unit_input(tick_at(noon(), t0, 0)));
    ASSERT_TRUE(wait_idle(unit));
    const auto after_first = peer.requests().size();
    EXPECT_EQ(after_first, 7U);  // three filters, two lights, beacon, engine
    // Just after the first tick and just before the gap ends: 1999 ms is still less than 2 s.
    for (const auto offset : {1ms, 1999ms}) {
        unit(unit_input(tick_at(noon(offset), t0 + offset, 1)));
    }
    ASSERT_TRUE(wait_idle(unit));
    EXPECT_EQ(cycles, 1);
    EXPECT_EQ(countdowns, 1);
    // Compares the total, so an engine fetch inside the gap would fail this as well as a setting.
    EXPECT_EQ(peer.requests().size(), after_first);

    unit(unit_input(tick_at(noon(2s), t0 + 2s, 2)));  // exactly one gap later
    ASSERT_TRUE(wait_idle(unit));
    EXPECT_EQ(cycles, 2);
    // The gap's end is inclusive: 2 s after the first tick is enough for a second cycle.
    EXPECT_EQ(peer.count("PUT /ir-cut-filter/FC"), 2U);
}

// Uses different waits for success (30 s) and failure (3 s), so the number of requests on each
// path shows which result its slot recorded.
TEST(ControlUnit, ASlotIsDueAgainAtItsTickTimePlusTheWaitOfItsResult) {
    ControlUnitPeer peer;
    UnitSetup setup(peer.port());
    setup.config["next_attempt_after_success_s"] = 30;
    setup.config["next_attempt_after_fail_s"] = 3;
    ScriptedAnswer refused;
    refused.status = 503;
    // Only this one path is refused; the other settings succeed and act as the comparison.
    peer.always("PUT /ir-cut-filter/FR", refused);
    ManualClock clock;
    ControlUnit unit(setup.params(), clock.clock());
    const auto t0 = clock.now();
    // The tick times alone decide; the clock does not move.
    for (const int s : {0, 1, 2, 3, 5, 6, 30, 31}) {
        // Neighbouring ticks are at least the 1 s process gap apart, so each one runs a cycle and
        // only the slots' due times decide what is sent.
        unit(unit_input(tick_at(noon(s * 1s), t0 + s * 1s, static_cast<std::uint64_t>(s))));
        // The result has to be in before the next tick, because it sets the slot's next due time
        // and a busy slot is passed over.
        ASSERT_TRUE(wait_idle(unit));
    }
    // Failed at 0 and 3: due at 3 and 6 (at or after), then at 9 and so on.
    EXPECT_EQ(peer.count("PUT /ir-cut-filter/FR"), 4U);  // 0, 3, 6, 30
    // Succeeded at 0: due at 30.
    EXPECT_EQ(peer.count("PUT /ir-cut-filter/FL"), 2U);
    // Sent at 0 and 30: like the filters, a light is due at exactly its due time.
    EXPECT_EQ(peer.count("PUT /ir-light/absolute/FR"), 2U);
    // The beacon starts only once its due time is earlier than the tick.
    EXPECT_EQ(peer.count("PUT /beacon"), 2U);  // 0, 31
    // The centre camera has a filter but no light to set.
    EXPECT_EQ(peer.count("PUT /ir-light/absolute/FC"), 0U);
}

TEST(ControlUnit, AHangingRequestHoldsBackOnlyItsOwnSlot) {
    ControlUnitPeer peer;
    UnitSetup setup(peer.port());
    // Two minutes, so that the time limit cannot end the hanging request while the test still
    // counts on it.
    setup.config["tcp_socket_timeout_ms"] = 120000;
    ScriptedAnswer hang;
    hang.behaviour = ScriptedAnswer::Behaviour::hang;
    peer.always("PUT /ir-cut-filter/FL", hang);
    LogCapture log;
    ManualClock clock;
    // Held by pointer so that the test can destroy the unit while a request hangs and then read
    // the log.
    auto unit = std::make_unique<ControlUnit>(setup.params(), clock.clock());
    const auto t0 = clock.now();
    for (int s = 0; s < 3; ++s) {
        // The body returns while the request hangs.
        EXPECT_EQ((*unit)(unit_input(tick_at(noon(s * 1s), t0 + s * 1s, static_cast<std::uint64_t>(s)))), 0);
        // Seeing this cycle's requests arrive comes first; a count of one in flight could
        // otherwise be read before they have been sent.
        ASSERT_TRUE(peer.wait_for("PUT /ir-cut-filter/FC", static_cast<std::size_t>(s + 1)));
        ASSERT_TRUE(peer.wait_for("PUT /beacon", static_cast<std::size_t>(s + 1)));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // wait_idle would not do here, as the hanging request keeps the count at one. The loop
        // waits for the others to finish, against the real clock.
        while (unit->requests_in_flight() != 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_EQ(unit->requests_in_flight(), 1U);
    }
    // The slot stays busy from the first cycle on, so the later two cycles do not send this
    // request again.
    EXPECT_EQ(peer.count("PUT /ir-cut-filter/FL"), 1U);
    // The light of the same side has a slot of its own and goes out in all three cycles.
    EXPECT_EQ(peer.count("PUT /ir-light/absolute/FL"), 3U);
    EXPECT_EQ(peer.count("PUT /ir-cut-filter/FR"), 3U);
    // Destruction cancels it at once (well before its time limit), unlogged.
    unit.reset();
    EXPECT_TRUE(lines_of(log, "ControlUnit", "error").empty());
    EXPECT_TRUE(lines_of(log, "ControlUnit", "warning").empty());
    // Looks through lines of every level, since a cancelled request noted at debug level would
    // pass the two checks above.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.value("message", "").find("Unexpected error occurred in control unit"), std::string::npos)
            << line.dump();
    }
}

// Includes 201 and 204, which HTTP counts as success but this client does not.
TEST(ControlUnit, AnyStatusBut200IsAFailureLoggedWithTheRequestsIdentifier) {
    for (const unsigned status : {201U, 204U, 404U, 500U}) {
        ControlUnitPeer peer;
        UnitSetup setup(peer.port());
        // The waits are far apart so that the second tick, 1 s later, separates the results: a
        // failed slot is due again, while a successful one has 99 s left.
        setup.config["next_attempt_after_success_s"] = 100;
        setup.config["next_attempt_after_fail_s"] = 1;
        ScriptedAnswer answer;
        answer.status = status;
        peer.always("PUT /ir-cut-filter/FC", answer);
        LogCapture log;
        ManualClock clock;
        ControlUnit unit(setup.params(), clock.clock());
        unit(unit_input(tick_at(noon(), clock.now(), 0)));
        ASSERT_TRUE(wait_idle(unit));
        unit(unit_input(tick_at(noon(1s), clock.now() + 1s, 1)));
        ASSERT_TRUE(wait_idle(unit));
        EXPECT_EQ(peer.count("PUT /ir-cut-filter/FC"), 2U) << status << ": retried after the failure wait";
        EXPECT_EQ(peer.count("PUT /ir-cut-filter/FL"), 1U) << status;

        const auto errors = lines_of(log, "ControlUnit", "error");
        ASSERT_EQ(errors.size(), 2U) << status;
        // The message quotes the body that was sent and the answer's body, which is empty here.
        EXPECT_EQ(errors[0]["message"],
                  "Unexpected status code from control unit. Request: `{\"enabled\":true}`. Status code `" +
                      std::to_string(status) + "`. Response: ``.");
        std::set<std::string> logged{errors[0].value("request_id", ""), errors[1].value("request_id", "")};
        std::set<std::string> sent;
        for (const auto& r : peer.requests()) {
            if (r.line == "PUT /ir-cut-filter/FC") sent.insert(r.request_id.value_or(""));
        }
        // Two lines and two requests with the same set of identifiers: each failure can be traced
        // to its own request and not just to the path.
        EXPECT_EQ(logged, sent) << status;
    }
}

// A refused connection is an error and a time-out a warning in a live run; in replay both drop to
// debug.
TEST(ControlUnit, TransportFailuresAreLoggedAtTheLevelOfTheirKindAndRunMode) {
    struct Case {
        bool is_replay;
        bool time_out;  // else: nothing listens
        std::string level;
    };
    const std::vector<Case> cases{
        {false, false, "error"},
        {true, false, "debug"},
        {false, true, "warning"},
        {true, true, "debug"},
    };
    for (const auto& c : cases) {
        ControlUnitPeer peer;
        // In the cases without a time-out the unit is pointed at a port where nothing listens, and
        // the peer and its hanging answers go unused.
        UnitSetup setup(c.time_out ? peer.port() : closed_port());
        // Short, so that the time-out cases end soon, well within the 10 s that wait_idle allows.
        setup.config["tcp_socket_timeout_ms"] = 300;
        ScriptedAnswer hang;
        hang.behaviour = ScriptedAnswer::Behaviour::hang;
        for (const char* side : {"FL", "FC", "FR"}) peer.always(std::string("PUT /ir-cut-filter/") + side, hang);
        for (const char* side : {"FL", "FR"}) peer.always(std::string("PUT /ir-light/absolute/") + side, hang);
        peer.always("PUT /beacon", hang);
        peer.always("GET /engine", hang);
        LogCapture log;
        ManualClock clock;
        {
            ControlUnit unit(setup.params(c.is_replay), clock.clock());
            unit(unit_input(tick_at(noon(), clock.now(), 0)));
            // Must happen inside the block: destroying the unit earlier would cancel the requests,
            // and cancelled ones are not logged.
            ASSERT_TRUE(wait_idle(unit));
        }
        std::map<std::string, std::size_t> levels;
        for (const auto& line : log.lines()) {
            if (line.value("module", "") != "ControlUnit") continue;
            const auto message = line.value("message", "");
            // Keeps only lines that begin with this prefix, so other messages of the module do not
            // count.
            if (message.rfind("Unexpected error occurred in control unit: ", 0) != 0) continue;
            ++levels[line.value("level", "")];
            EXPECT_TRUE(line.contains("request_id")) << line.dump();
        }
        // Comparing the whole map also fails on a single line at another level. Six is one less
        // than the seven requests a first cycle sends, so do not expect a line for each of them.
        EXPECT_EQ(levels, (std::map<std::string, std::size_t>{{c.level, 6U}}))
            << "replay " << c.is_replay << ", time-out " << c.time_out;
    }
}

TEST(ControlUnit, TheFourRecordsOfATickMustShareTheirTick) {
    ControlUnitPeer peer;
    UnitSetup setup(peer.port());
    ManualClock clock;
    ControlUnit unit(setup.params(), clock.clock());
    const auto tick = tick_at(noon(), clock.now(), 5);
    // Each variant differs in one field only, the times by a single nanosecond, so every field has
    // to take part in the comparison by itself.
    auto other_number = tick;
    other_number.itick = 6;
    auto other_time = tick;
    other_time.sys_time += 1ns;
    auto other_steady = tick;
    other_steady.steady_time += 1ns;
    struct Case {
        std::size_t record;  // 0 to 3: FL, FC, FR, drive
        TickerData tick;
        std::string check;
    };
    // The records are compared in neighbouring pairs, from left to right. A changed centre record
    // breaks the first two pairs, and the first is the one reported, so the order of the checks
    // matters here. The texts quote the checked expressions, so renaming those variables breaks
    // the test.
    const std::vector<Case> cases{
        {0, other_number, "`left_camera.tick == center_camera.tick`"},
        {1, other_time, "`left_camera.tick == center_camera.tick`"},
        {2, other_steady, "`center_camera.tick == right_camera.tick`"},
        {3, other_number, "`right_camera.tick == drive_data.tick`"},
    };
    int cycles = 0;
    unit.change_camera_mode_callback = [&](CameraMode) { ++cycles; };
    for (const auto& c : cases) {
        auto input = unit_input(tick);
        // std::get needs its index at compile time, hence a switch instead of indexing with the
        // record number.
        switch (c.record) {
            case 0: std::get<0>(input).tick = c.tick; break;
            case 1: std::get<1>(input).tick = c.tick; break;
            case 2: std::get<2>(input).tick = c.tick; break;
            default: std::get<3>(input).tick = c.tick; break;
        }
        // Caught by hand and not with EXPECT_THROW, because the message has to be examined too.
        try {
            unit(input);
            ADD_FAILURE() << c.check << " did not fail";
        } catch (const ensure_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.check), std::string::npos) << e.what();
        }
    }
    // The checks come before any effect: no callback has run and no request has been sent.
    EXPECT_EQ(cycles, 0);
    EXPECT_EQ(peer.requests().size(), 0U);
    // The confirmation is not compared.
    auto input = unit_input(tick);
    // The drive record now carries a different future, answered with false, while the cameras keep
    // the original; the cycle must still run.
    std::promise<bool> refused;
    refused.set_value(false);
    std::get<3>(input).tick.confirmed = refused.get_future().share();
    EXPECT_EQ(unit(input), 0);
    // This tick has the same time as the refused ones. Had one of those been recorded as
    // processed, the 1 s process gap would have suppressed this cycle.
    EXPECT_EQ(cycles, 1);
    ASSERT_TRUE(wait_idle(unit));
}

}  // namespace
}  // namespace car::test
