// Route module: construction, the requests of the life cycle, unreadable
// answers, transport failures and stopping while a request hangs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "car/route_module.h"
#include "http/log_capture.h"
#include "misc.h"
#include "route_test_support.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace car {
namespace {

using nlohmann::json;
using test::json_answer;
using test::PeerAnswer;
using namespace std::chrono_literals;

// Polls every 10 ms and returns as soon as the condition holds. The condition is tested before the
// deadline, so it is tried at least once, and once more after the last sleep. The steady clock
// keeps the limit independent of changes to the system time.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Searching backwards from position 0 can match only at the start, so this tests for a prefix.
// Texts that end in a system error or a long body can then be checked by their fixed beginning.
bool has_line(const test::LogCapture& logs, const std::string& level, const std::string& prefix) {
    for (const auto& line : logs.at_level(level)) {
        if (line["message"].get<std::string>().rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Unlike the driver tests, these mostly run the module's own thread through start(), so they wait
// for a state, a request or a log line before they compare anything. Destroying the module ends
// that thread, which is why many tests reset it before they read the recorded requests and states.
class RouteLifeCycle : public ::testing::Test {
protected:
    void SetUp() override { test::trust_test_authority(); }

    std::unique_ptr<RouteModule> make_module(test::RouteModuleConfig c, std::optional<int> autostart = std::nullopt) {
        // The state directory is the same for all modules of one test, which lets a test write a
        // state file first and have the constructor restore it.
        auto module = std::make_unique<RouteModule>(c.route, c.communication, c.database, dir / "state", autostart, nullptr);
        // Installed after construction, so a state reported by the constructor is not recorded.
        // The callback holds the fixture's address; the modules are locals of the tests and are
        // gone before the fixture is.
        module->on_state_changed = [this](DriveData d) {
            const std::lock_guard lock(states_mutex);
            states.push_back(d.state);
        };
        return module;
    }
    std::unique_ptr<RouteModule> make_module() { return make_module(test::route_module_config(backend.port())); }
    // Sees the state only at each poll, so a state that is passed through quickly can be missed.
    // Wait for states in which the scripted answers keep the module.
    bool wait_for_state(RouteModule& module, DriveDataState state) {
        return wait_until([&] { return module.state() == state; });
    }

    test::TempDir dir;
    test::RouteBackend backend;
    // Guards the list below while the module's thread may still append to it. The tests read the
    // list without the lock, but only after the module has been destroyed.
    std::mutex states_mutex;
    std::vector<DriveDataState> states;
};

// Follows a module without a state file from its first request to a held drive. A pass begins with
// the work period and the maintenance mode, and then does the work of the current state: fetch the
// drivers, fetch drive and route, or check the held drive.
TEST_F(RouteLifeCycle, RequestSequenceFromAFreshStart) {
    backend.always("GET /api/patrol/scheduled-drive", json_answer(test::scheduled_drive_document(42, "r-1", "v1")));
    backend.always("GET /api/maps/routes/r-1/v1", json_answer(test::route_document("r-1", "v1")));
    auto module = make_module();
    module->start();
    ASSERT_TRUE(wait_for_state(*module, DriveDataState::Fetched));
    // The first request for the drive leads to Fetched; the second is the check of the held drive
    // and the last entry expected below. Without this wait the module could be stopped before
    // sending it.
    ASSERT_TRUE(backend.wait_for("GET /api/patrol/scheduled-drive", 2));
    // Ends the thread, so that the requests, the states and the file no longer change while they
    // are compared.
    module.reset();

    const std::vector<std::string> expected = {
        "GET /api/patrol/drivers",                                       // once before the passes
        "GET /api/patrol/active-work-period", "GET /api/patrol/maintenance-mode",
        "GET /api/patrol/drivers",                                       // FetchingDrivers -> Fetching
        "GET /api/patrol/active-work-period", "GET /api/patrol/maintenance-mode",
        "GET /api/patrol/scheduled-drive", "GET /api/maps/routes/r-1/v1",  // Fetching -> Fetched
        "GET /api/patrol/active-work-period", "GET /api/patrol/maintenance-mode",
        "GET /api/patrol/scheduled-drive",                               // the held drive checked
    };
    const auto requests = backend.requests();
    // More passes may have run before the stop, so the record can be longer than the expected
    // list. Only its beginning is compared, and this assertion keeps that range valid.
    ASSERT_GE(requests.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + static_cast<long>(expected.size())), expected);

    // Every request: its own identifier, the backend's credentials, the port in Host.
    const std::string credentials = "example-car:example-password";
    // A set drops duplicates, so equal sizes at the end prove that no identifier was used twice.
    std::set<std::string> ids;
    for (const auto& r : backend.peer().requests()) {
        const auto id = r.header("x-request-id");
        ASSERT_TRUE(id);
        // The generator throws on text that is not a UUID, so parsing alone checks the format.
        EXPECT_NO_THROW(boost::uuids::string_generator()(*id));
        ids.insert(*id);
        EXPECT_EQ(r.header("authorization"), "Basic " + base64_encode(std::vector<std::uint8_t>{credentials.begin(), credentials.end()}));
        EXPECT_EQ(r.header("host"), fmt::format("localhost:{}", backend.port()));
    }
    EXPECT_EQ(ids.size(), backend.peer().requests().size());

    // The constructor's report comes before a callback can be installed; start() reports again.
    EXPECT_EQ(states, (std::vector<DriveDataState>{DriveDataState::FetchingDrivers, DriveDataState::Fetching,
                                                    DriveDataState::Fetched}));
    const auto file = json::parse(test::read_file(dir / "state" / "route_module_state.json"));
    EXPECT_EQ(file["state"], "Fetched");
    EXPECT_EQ(file["scheduled_drive"]["drive_id"], 42);
    EXPECT_EQ(file["scheduled_drive"]["route"]["street_segments"].size(), 2u);
    // JSON object keys are strings, so the driver id 7 is looked up as "7".
    EXPECT_EQ(file["all_drivers"]["7"]["name"], "Jana");
    EXPECT_EQ(file["all_shifts"], test::drivers_document()["shifts"]);
}

// A module restarted in the middle of a drive has to go on driving. The file and the backend's
// answers are made to agree on driver and drive, so a state change or a route request would mean
// that a difference was seen where there is none.
TEST_F(RouteLifeCycle, RestoredDriveIsCheckedAgainstTheBackendAndKeptWhenUnchanged) {
    const sys_time_ns now = std::chrono::system_clock::now();
    auto drive = test::sample_drive(42, 0, 2, test::sample_route({test::route_segment("ss_a1", "n1", "n2", false, true),
                                                                  test::route_segment("ss_a2", "n2", "n3", true, true)}));
    drive.billing_type = BillingType::Billable;
    // The window reaches from an hour ago to eight hours ahead, so the present time lies inside it
    // while the test runs.
    drive.start_after = now - std::chrono::hours(1);
    drive.finish_before = now + std::chrono::hours(8);
    DriveData driving;
    driving.state = DriveDataState::Driving;
    driving.scheduled_drive = std::make_shared<const ScheduledDriveData>(drive);
    driving.driver = Driver{7, "Jana", true};
    driving.drive_started_at = now;
    std::filesystem::create_directories(dir / "state");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the constructor reads it.
    std::ofstream(dir / "state" / "route_module_state.json") << json(driving).dump() << "\n";

    // Names the same driver 7 as the file. Another driver or none would make the check sign Jana
    // out, and a sign-out turns Driving into Paused.
    backend.always("GET /api/patrol/active-work-period",
                   json_answer(json{{"driver", {{"id", 7}, {"name", "Jana"}, {"active", true}}},
                                    {"scheduled_shift", {{"id", 3}}}}));
    auto same = test::scheduled_drive_document(42, "r-1", "v1");
    // The two times are formatted from the very values written to the file, so that the document
    // differs from the restored drive in neither of them.
    same["start_after"] = to_iso(drive.start_after);
    same["finish_before"] = to_iso(drive.finish_before);
    backend.always("GET /api/patrol/scheduled-drive", json_answer(same));

    auto module = make_module();
    // Already true before start(): the constructor restores the state, with no thread and no
    // request involved.
    EXPECT_EQ(module->state(), DriveDataState::Driving);
    module->start();
    // The second request is sent after the first answer has been handled, so the state read next
    // is the result of a complete check.
    ASSERT_TRUE(backend.wait_for("GET /api/patrol/scheduled-drive", 2));
    EXPECT_EQ(module->state(), DriveDataState::Driving);
    {
        const auto l = module->lock();
        // The file held no shift; this one comes from the work period answer, which adds it for
        // the driver both sides agree on.
        EXPECT_EQ(module->drive_data().scheduled_shift, (json{{"id", 3}}));
        EXPECT_EQ(module->drive_data().scheduled_drive->drive_id, 42);
    }
    module.reset();
    const auto requests = backend.requests();
    const std::vector<std::string> expected = {"GET /api/patrol/drivers", "GET /api/patrol/active-work-period",
                                               "GET /api/patrol/maintenance-mode", "GET /api/patrol/scheduled-drive"};
    ASSERT_GE(requests.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 4), expected);
    // The drive check fetches no route, and nothing changed.
    EXPECT_EQ(backend.count("GET /api/maps/routes/r-1/v1"), 0u);
    // The single entry is the report made by start(); the checks that followed added none.
    EXPECT_EQ(states, (std::vector<DriveDataState>{DriveDataState::Driving}));
}

// Feeds each kind of request answers that are no JSON or have the wrong shape, and expects a
// logged error, a further attempt and finally a stored drive. The queued answers are used up in
// order before the lasting ones take over.
TEST_F(RouteLifeCycle, UnreadableAnswersFailTheirExchangeAndTheThreadGoesOn) {
    PeerAnswer not_json;
    not_json.body = "<html>maintenance</html>";
    auto late_time = test::scheduled_drive_document(42, "r-1", "v1");
    late_time["finish_before"] = "tomorrow";
    auto no_end = test::scheduled_drive_document(42, "r-1", "v1");
    // A missing key, in contrast to the present but unreadable values of the documents around it.
    no_end.erase("end_index");
    auto bad_type = test::scheduled_drive_document(42, "r-1", "v1");
    // The braces make this a JSON array with one string in it, so the field has the wrong type.
    bad_type["drive_type"] = {"parking"};

    // Three ways for the drivers to be unreadable: no JSON at all, a number in place of the
    // drivers, and no shifts. The fourth request gets the backend's usual answer.
    backend.once("GET /api/patrol/drivers", not_json);
    backend.once("GET /api/patrol/drivers", json_answer(json{{"drivers", 5}, {"shifts", json::array()}}));
    backend.once("GET /api/patrol/drivers", json_answer(json{{"drivers", json::object()}}));
    backend.once("GET /api/patrol/active-work-period", not_json);
    backend.once("GET /api/patrol/active-work-period", json_answer(json{{"driver", "Jana"}}));
    backend.once("GET /api/patrol/maintenance-mode", not_json);
    backend.once("GET /api/patrol/maintenance-mode", json_answer(json{{"on", true}}));
    // Five drive answers fail in turn: no JSON, a good drive whose route is unreadable, a bad
    // time, a missing index and a bad type. Fetched can therefore be reached with the sixth answer
    // at the earliest.
    backend.once("GET /api/patrol/scheduled-drive", not_json);
    // Its route is the unreadable one below.
    backend.once("GET /api/patrol/scheduled-drive", json_answer(test::scheduled_drive_document(42, "r-1", "v1")));
    backend.once("GET /api/patrol/scheduled-drive", json_answer(late_time));
    backend.once("GET /api/patrol/scheduled-drive", json_answer(no_end));
    backend.once("GET /api/patrol/scheduled-drive", json_answer(bad_type));
    backend.once("GET /api/maps/routes/r-1/v1", not_json);
    backend.always("GET /api/patrol/scheduled-drive", json_answer(test::scheduled_drive_document(42, "r-1", "v1")));
    backend.always("GET /api/maps/routes/r-1/v1", json_answer(test::route_document("r-1", "v1")));

    // Created before the module, so that lines from its construction are captured too.
    const test::LogCapture logs;
    auto module = make_module();
    module->start();
    ASSERT_TRUE(wait_for_state(*module, DriveDataState::Fetched));
    module.reset();

    // The wording differs by request. For the current driver and the maintenance mode, "parse"
    // marks text that is no JSON and "read" marks JSON of the wrong shape; for the drivers and the
    // scheduled drive, both cases are logged as "read".
    EXPECT_TRUE(has_line(logs, "error", "Cannot read response body when fetching drivers: `<html>maintenance</html>`."));
    EXPECT_TRUE(has_line(logs, "error", "Cannot read response body when fetching drivers: `{\"drivers\":5"));
    EXPECT_TRUE(has_line(logs, "error", "Cannot read response body when fetching drivers: `{\"drivers\":{}}`."));
    EXPECT_TRUE(has_line(logs, "error", "Cannot parse response body when fetching current driver: `<html>"));
    EXPECT_TRUE(has_line(logs, "error", "Cannot read response body when fetching current driver: `{\"driver\":\"Jana\"}`."));
    EXPECT_TRUE(has_line(logs, "error", "Cannot parse response body when fetching maintenance mode: `<html>"));
    EXPECT_TRUE(has_line(logs, "error", "Cannot read response body when fetching maintenance mode: `{\"on\":true}`."));
    EXPECT_TRUE(has_line(logs, "error", "Cannot read response body when fetching scheduled drive: `<html>"));
    EXPECT_TRUE(has_line(logs, "error", "Cannot read response body when fetching scheduled drive: `{") &&
                has_line(logs, "error", "Route `r-1:v1` rejected: "));
    bool time_line = false;
    // Searched by hand because the time error stands somewhere inside the message, not at its
    // start, and because the same line must also carry the request id.
    for (const auto& line : logs.at_level("error")) {
        const auto message = line["message"].get<std::string>();
        if (message.find("Unreadable time `tomorrow`.") != std::string::npos) {
            time_line = true;
            EXPECT_TRUE(line.contains("request_id"));
        }
    }
    EXPECT_TRUE(time_line);
    // Unreadable answers are ordinary errors; none of them may be raised to the critical level.
    EXPECT_TRUE(logs.at_level("critical").empty());
    // The drive finally stored is the readable one.
    const auto file = json::parse(test::read_file(dir / "state" / "route_module_state.json"));
    EXPECT_EQ(file["state"], "Fetched");
    // A time that was never filled in would be the clock's epoch and print as 1970, so this shows
    // that a real time was stored.
    EXPECT_NE(file["scheduled_drive"]["finish_before"].get<std::string>().rfind("1970", 0), 0u);
}

TEST_F(RouteLifeCycle, FailedPassPausesAndFetchesTheDriversAgainWhenTheFirstFetchFailed) {
    PeerAnswer failure;
    failure.status = 503;
    failure.body = "busy";
    // Fails only the first fetch, the one made before the passes; later ones are answered
    // normally.
    backend.once("GET /api/patrol/drivers", failure);
    const test::LogCapture logs;
    auto module = make_module();
    module->start();
    ASSERT_TRUE(wait_for_state(*module, DriveDataState::Fetching));
    module.reset();
    // Before the passes (failed), the re-fetch that is then due, the state's own fetch.
    const auto requests = backend.requests();
    // A fresh start with a good first fetch asks for the drivers once after the maintenance mode.
    // Here two such requests stand side by side, because the repeated fetch comes on top of the
    // one that belongs to the state.
    const std::vector<std::string> expected = {
        "GET /api/patrol/drivers", "GET /api/patrol/active-work-period", "GET /api/patrol/maintenance-mode",
        "GET /api/patrol/drivers", "GET /api/patrol/drivers"};
    ASSERT_GE(requests.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 5), expected);
    EXPECT_TRUE(has_line(logs, "error",
                         "Unexpected status code occurred when fetching drivers. Status code `503`. Response: `busy`."));
}

TEST_F(RouteLifeCycle, TransportFailuresAreLoggedByTheirKind) {
    // Refused connection: an error.
    {
        const test::LogCapture logs;
        // Nothing listens on this port, so the connection is refused at once and no time-out is
        // involved.
        const auto c = test::route_module_config(static_cast<std::uint16_t>(test::free_loopback_port()));
        auto module = make_module(c);
        module->start();
        // The prefix stops where the system's own error text begins, which differs between
        // platforms.
        ASSERT_TRUE(wait_until([&] { return has_line(logs, "error", "Boost error: Failed to get drivers: "); }));
        module.reset();
        // Checked after the module is gone, so that no late line can be missed: the failure must
        // appear at one level and not at the other.
        EXPECT_FALSE(has_line(logs, "warning", "Boost error: Failed to get drivers: "));
    }
    // Time-out: a warning.
    {
        PeerAnswer hang;
        hang.fault = test::PeerFault::hang;
        backend.once("GET /api/patrol/drivers", hang);
        const test::LogCapture logs;
        // Shortens the socket time-out to 300 ms, far below the 20 s that the wait allows.
        auto module = make_module(test::route_module_config(backend.port(), 300));
        module->start();
        ASSERT_TRUE(wait_until([&] { return has_line(logs, "warning", "Boost error: Failed to get drivers: "); }));
        module.reset();
        EXPECT_FALSE(has_line(logs, "error", "Boost error: Failed to get drivers: "));
    }
}

TEST_F(RouteLifeCycle, DestructorReturnsWithinTheSocketTimeOutWhileARequestHangs) {
    PeerAnswer hang;
    hang.fault = test::PeerFault::hang;
    backend.always("GET /api/patrol/active-work-period", hang);
    const test::LogCapture logs;
    // Socket time-out and pauses far longer than the margin.
    auto module = make_module(test::route_module_config(backend.port(), 30000, 60000));
    module->start();
    // The request must be under way before the module is destroyed, or the test would only stop an
    // idle thread.
    ASSERT_TRUE(backend.wait_for("GET /api/patrol/active-work-period", 1));
    const auto begin = std::chrono::steady_clock::now();
    module.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    // A stopped request is not a failure worth a line.
    EXPECT_FALSE(has_line(logs, "warning", "Unexpected error occurred during fetching current driver"));
    EXPECT_FALSE(has_line(logs, "error", "Unexpected error occurred during fetching current driver"));
    // Logged on the way out, so both lines show that the thread really ended and the destructor
    // ran to its end.
    EXPECT_TRUE(has_line(logs, "info", "Lifecycle thread terminated"));
    EXPECT_TRUE(has_line(logs, "info", "Route Module stopped"));
}

// The counterpart to the hanging request: here the thread is waiting between two passes. The pause
// of 60 s has to be broken off for the destructor to return within 20 s.
TEST_F(RouteLifeCycle, DestructorWakesTheThreadFromItsPause) {
    PeerAnswer failure;
    failure.status = 500;
    backend.always("GET /api/patrol/active-work-period", failure);
    auto module = make_module(test::route_module_config(backend.port(), 30000, 60000));
    module->start();
    ASSERT_TRUE(backend.wait_for("GET /api/patrol/active-work-period", 1));
    std::this_thread::sleep_for(100ms);  // into the pause after the failed pass
    const auto begin = std::chrono::steady_clock::now();
    module.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    // The thread, once woken, has to end; a second request would mean that it had started another
    // pass first.
    EXPECT_EQ(backend.count("GET /api/patrol/active-work-period"), 1u);
}

// The module is never started, so the request and the stored driver can come only from the
// constructor.
TEST_F(RouteLifeCycle, AutostartDriverIsSignedInByTheConstructor) {
    backend.always("POST /api/patrol/driver-sign-in/7",
                   json_answer(json{{"driver", {{"id", 7}, {"name", "Jana"}, {"active", true}}}}));
    auto module = make_module(test::route_module_config(backend.port()), 7);
    // The whole record is compared, so the constructor may send this one request and nothing else,
    // not even a fetch of the drivers.
    EXPECT_EQ(backend.requests(), (std::vector<std::string>{"POST /api/patrol/driver-sign-in/7"}));
    EXPECT_EQ(backend.peer().requests().at(0).body, "{}");
    {
        const auto l = module->lock();
        EXPECT_EQ(module->drive_data().driver, (Driver{7, "Jana", true}));
    }
    const auto file = json::parse(test::read_file(dir / "state" / "route_module_state.json"));
    EXPECT_EQ(file["driver"]["name"], "Jana");
}

// Without its autostart driver the module must not come into being: the constructor throws, and
// the message names the driver's id, 7 here.
TEST_F(RouteLifeCycle, RefusedAutostartSignInFailsTheConstruction) {
    PeerAnswer refused;
    refused.status = 403;
    refused.body = "no";
    backend.always("POST /api/patrol/driver-sign-in/7", refused);
    EXPECT_EQ(test::error_of([&] { make_module(test::route_module_config(backend.port()), 7); }),
              "[RouteModule] Unable to sign-in autostart driver `7`.");
    // An answer without a readable driver is refused the same way.
    backend.always("POST /api/patrol/driver-sign-in/7", json_answer(json{{"driver", nullptr}}));
    EXPECT_EQ(test::error_of([&] { make_module(test::route_module_config(backend.port()), 7); }),
              "[RouteModule] Unable to sign-in autostart driver `7`.");
}

TEST(RouteModuleConfiguration, MissingKeysAndPausesThatWouldSpinAreRefused) {
    test::trust_test_authority();
    test::TempDir dir;
    // Builds the module as a local and lets the exception out to the caller. Nothing is expected
    // to reach the network, because construction is refused first; port 1 just fills the
    // configuration.
    const auto make = [&](const test::RouteModuleConfig& c) {
        RouteModule module(c.route, c.communication, c.database, dir / "state", std::nullopt, nullptr);
    };
    auto no_timeout = test::route_module_config(1);
    no_timeout.communication["timeouts"].remove("tcp_socket_ms");
    const auto missing = test::error_of([&] { make(no_timeout); });
    // Looks only for the path to the key, since the path is what tells an operator which entry to
    // correct; the words around it may change.
    EXPECT_NE(missing.find("`communication` → `timeouts` → `tcp_socket_ms`"), std::string::npos) << missing;

    auto wrong_type = test::route_module_config(1);
    // The key is present but holds text of a kind the setting does not accept, and the error has
    // to name it by its path just as for a missing one.
    wrong_type.route["fetch_route"] = "sometimes";
    const auto wrong = test::error_of([&] { make(wrong_type); });
    EXPECT_NE(wrong.find("`route_module` → `fetch_route`"), std::string::npos) << wrong;

    auto zero_loop = test::route_module_config(1);
    // Zero is the boundary: a pause of 0 ms would let the loop run without rest, so the smallest
    // value accepted is 1.
    zero_loop.route["timeouts"]["on_loop_ms"] = 0;
    EXPECT_EQ(test::error_of([&] { make(zero_loop); }),
              "[RouteModule] `route_module` → `timeouts` → `on_loop_ms` must be greater than 0, got `0`.");
    auto negative_error = test::route_module_config(1);
    // A negative pause is refused by the same rule, and the message repeats the value as given,
    // sign included.
    negative_error.route["timeouts"]["on_session_error_ms"] = -5;
    EXPECT_EQ(test::error_of([&] { make(negative_error); }),
              "[RouteModule] `route_module` → `timeouts` → `on_session_error_ms` must be greater than 0, got `-5`.");
}

}  // namespace
}  // namespace car
