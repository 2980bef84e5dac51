// The driver's commands in each state (with the backend's refusal), sign-in
// bodies, go-to-garage, drivers, drive statistics and unexpected events,
// against the backend test peer.
#include <mutex>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "display/display_test_support.h"
#include "http/log_capture.h"

namespace car::test::navigation_commands {

using namespace car::test::display;
using nlohmann::json;

// Puts the route module and the server into a chosen state before a command is sent, and reads the
// state back from the module, which is where the commands take effect.
class NavigationCommands : public DisplayTest {
protected:
    // The route module and the server in `state`, with a startable drive and a driver.
    void in_state(DriveDataState state) {
        DriveData data;
        data.state = state;
        data.scheduled_drive = drive_over({100, 100, 100}, 0, 3);
        data.driver = Driver{7, "Jana", true};
        // Only a drive under way has a start time; in the other states the field stays unset.
        if (state == DriveDataState::Driving || state == DriveDataState::Paused) {
            data.drive_started_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
        }
        set_drive_state(data);
    }
    DriveDataState module_state() { return route_module->state(); }
};

// Each row sets the backend's answer and the state anew, so rows do not depend on each other. A
// command that does not fit the state gives 400 and a backend failure gives 500, and in both cases
// the state stays as it was.
TEST_F(NavigationCommands, EachCommandAnswersByItsResultInEachState) {
    struct Case {
        const char* target;
        DriveDataState state;
        unsigned backend_status;
        unsigned status;
        const char* body;
        DriveDataState after;
    };
    const Case cases[] = {
        {"/pause", DriveDataState::Driving, 200, 200, R"({"message":"ok"})", DriveDataState::Paused},
        {"/pause", DriveDataState::Fetched, 200, 400, "Operation not possible.", DriveDataState::Fetched},
        {"/unpause", DriveDataState::Paused, 200, 200, R"({"message":"ok"})", DriveDataState::Driving},
        {"/unpause", DriveDataState::Driving, 200, 400, "Operation not possible.", DriveDataState::Driving},
        {"/report-started", DriveDataState::Fetched, 200, 200, R"({"message":"ok"})", DriveDataState::Driving},
        {"/report-started", DriveDataState::Fetched, 503, 500, "Internal error.", DriveDataState::Fetched},
        {"/report-started", DriveDataState::Paused, 200, 400, "Operation not possible.", DriveDataState::Paused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " in " + to_string(c.state));
        // Set before the command is posted, because /report-started asks the backend while the
        // display waits: with 503 the drive stays Fetched.
        peer.set_default({.status = c.backend_status});
        in_state(c.state);
        const auto reply = post(c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(module_state(), c.after);
    }
    // Two of the three /report-started rows start from Fetched and reach the backend, once each.
    // The Paused row is refused without asking it.
    EXPECT_EQ(peer.requests_to("/api/patrol/drives/42/report-started").size(), 2U);
    // The remaining commands are routed to the route module and answer by its result.
    for (const char* target : {"/report-finished", "/skip-segment"}) {
        const auto status = post(target).status;
        // The check is loose on purpose of routing only: a 404 for an unknown target would fail,
        // while a success, a refusal or a backend failure passes.
        EXPECT_TRUE(status == 200U || status == 400U || status == 500U) << target << " " << status;
    }
}

TEST_F(NavigationCommands, SignInTakesOnlyAnIntegerDriverIdentifier) {
    // This is the backend's driver record. The refused bodies never get to see it; the valid
    // sign-in further down does.
    peer.set_default({.body = json{{"driver", {{"id", 12}, {"name", "Jana"}, {"active", true}}}}.dump()});
    struct Case {
        const char* body;
        unsigned status;
        const char* answer;
    };
    // Digits in quotes, fractions and booleans are not converted. 9223372036854775808 is one more
    // than a signed 64-bit integer can hold. Echoed text is escaped for HTML, and a comment makes
    // the body invalid JSON.
    const Case cases[] = {
        {R"({"driverId": "12"})", 400, "`driverId` cannot be parsed as a number (`12`)."},
        {R"({"driverId": "<b>"})", 400, "`driverId` cannot be parsed as a number (`&lt;b&gt;`)."},
        {R"({"driverId": 1.5})", 400, "`driverId` cannot be parsed as a number (`1.5`)."},
        {R"({"driverId": true})", 400, "`driverId` cannot be parsed as a number (`true`)."},
        {R"({"driverId": null})", 400, "`driverId` cannot be parsed as a number (`null`)."},
        {R"({"driverId": 9223372036854775808})", 400,
         "`driverId` cannot be parsed as a number (`9223372036854775808`)."},
        {R"({"driver_id": 12})", 400, "Request body doesn't contain `driverId`."},
        {R"([12])", 400, "Request body doesn't contain `driverId`."},
        {R"({"driverId": 12 // comment
           })", 400, "Cannot parse request body."},
        {"driverId=12", 400, "Cannot parse request body."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // An accepted sign-in clears this flag, so it is raised before each case; finding it still
        // true afterwards shows that the refusal came before any change.
        ASSERT_EQ(put("/go-to-garage", R"({"go_to_garage": true})").status, 200U);
        const auto reply = post("/driver-sign-in", c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer);
        // A refused sign-in changes nothing.
        EXPECT_EQ(get("/go-to-garage").json()["go_to_garage"], true);
    }
    // Neither the refused sign-ins nor setting the flag caused a request to the backend.
    EXPECT_TRUE(peer.requests().empty());

    // Capturing starts only here, so the malformed bodies in the table above cannot satisfy the
    // check below.
    LogCapture logs;
    EXPECT_EQ(post("/driver-sign-in", "not json").status, 400U);
    bool logged = false;
    for (const auto& line : logs.at_level("error")) {
        logged = logged || line["message"] == "Cannot parse request body: `not json`.";
    }
    EXPECT_TRUE(logged);

    const auto reply = post("/driver-sign-in", R"({"driverId": 12})");
    EXPECT_EQ(reply.status, 200U);
    EXPECT_EQ(reply.body, R"({"message":"ok"})");
    // The identifier travels in the path of the backend request, which is sent once.
    EXPECT_EQ(peer.requests_to("/api/patrol/driver-sign-in/12").size(), 1U);
    EXPECT_EQ(get("/go-to-garage").json()["go_to_garage"], false);
    {
        // The route module's drive state is shared with the server, so it is read under the
        // module's lock.
        const auto l = route_module->lock();
        // The name and the active flag can only come from the backend's answer, since the display
        // sent nothing but the number.
        EXPECT_EQ(route_module->drive_data().driver, (Driver{12, "Jana", true}));
    }
    // The backend refuses: the display is told.
    peer.set_default({.status = 500, .body = "down"});
    // A negative number is still an integer, so it passes the body check and the refusal comes
    // from the backend.
    EXPECT_EQ(post("/driver-sign-in", R"({"driverId": -3})").status, 500U);
    EXPECT_EQ(peer.requests_to("/api/patrol/driver-sign-in/-3").size(), 1U);
}

// Covers the whole life of the flag: false at first, set by PUT, cleared by sign-out, and cleared
// when the scheduled drive changes or disappears.
TEST_F(NavigationCommands, GoToGarageIsSetReadAndClearedBySignOutOrAnotherDrive) {
    EXPECT_EQ(get("/go-to-garage").body, R"({"go_to_garage":false})");
    EXPECT_EQ(put("/go-to-garage", R"({"go_to_garage": true})").body, R"({"message":"ok"})");
    EXPECT_EQ(get("/go-to-garage").body, R"({"go_to_garage":true})");
    EXPECT_EQ(post("/driver-sign-out").status, 200U);
    EXPECT_EQ(get("/go-to-garage").body, R"({"go_to_garage":false})");

    // Neither a text nor the number 1 stands in for a boolean, and a missing key is told apart
    // from a body that is not JSON.
    const struct {
        const char* body;
        const char* answer;
    } refusals[] = {{R"({"go_to_garage": "yes"})", "`go_to_garage` cannot be parsed as a boolean (`yes`)."},
                    {R"({"go_to_garage": 1})", "`go_to_garage` cannot be parsed as a boolean (`1`)."},
                    {R"({"garage": true})", "Request body doesn't contain `go_to_garage`."},
                    {"{", "Cannot parse request body."}};
    for (const auto& r : refusals) {
        const auto reply = put("/go-to-garage", r.body);
        EXPECT_EQ(reply.status, 400U) << r.body;
        EXPECT_EQ(reply.body, r.answer);
    }

    // The very first drive state keeps the flag; the same drive keeps it; another clears it.
    ASSERT_EQ(put("/go-to-garage", R"({"go_to_garage": true})").status, 200U);
    // These states go straight to the server, not through set_drive_state(), so the route module
    // keeps its own and only the server's comparison with the previous state is at work.
    DriveData data;
    data.state = DriveDataState::Fetched;
    data.scheduled_drive = drive_over({100}, 0, 1);
    (*api)(data);
    EXPECT_EQ(get("/go-to-garage").json()["go_to_garage"], true);
    // A new state for the same drive, as arrives while driving, must not clear the driver's
    // choice.
    data.route_progress = 0.5f;
    (*api)(data);
    EXPECT_EQ(get("/go-to-garage").json()["go_to_garage"], true);
    // The drive is the same except for its identifier, 43 in place of 42, and that is enough to
    // clear the flag.
    data.scheduled_drive = drive_over({100}, 0, 1, 43);
    (*api)(data);
    EXPECT_EQ(get("/go-to-garage").json()["go_to_garage"], false);
    ASSERT_EQ(put("/go-to-garage", R"({"go_to_garage": true})").status, 200U);
    // Losing the drive counts as a change too. The flag had to be raised again first, because the
    // step before had cleared it.
    data.scheduled_drive = nullptr;
    (*api)(data);
    EXPECT_EQ(get("/go-to-garage").json()["go_to_garage"], false);
}

// No content is the answer both before the first drive state and while a state has no lists yet,
// so the display can tell "not fetched" from an empty list.
TEST_F(NavigationCommands, DriversAreListedOnceFetched) {
    EXPECT_EQ(get("/drivers").status, 204U);
    DriveData data;
    data.state = DriveDataState::NoScheduledDrive;
    set_drive_state(data);
    EXPECT_EQ(get("/drivers").status, 204U);
    // The map is keyed by the identifier as text. Petr is inactive and must be listed all the
    // same.
    data.all_drivers = std::make_shared<const std::map<std::string, Driver>>(
        std::map<std::string, Driver>{{"7", {7, "Jana", true}}, {"9", {9, "Petr", false}}});
    data.all_shifts = std::make_shared<const std::vector<json>>(std::vector<json>{{{"id", 1}}});
    set_drive_state(data);
    const auto reply = get("/drivers");
    EXPECT_EQ(reply.status, 200U);
    // Parsed values are compared, so the order of keys in the answer does not matter.
    EXPECT_EQ(reply.json(), (json{{"drivers",
                                   {{"7", {{"id", 7}, {"name", "Jana"}, {"active", true}}},
                                    {"9", {{"id", 9}, {"name", "Petr"}, {"active", false}}}}},
                                  {"shifts", {{{"id", 1}}}}}));
}

TEST_F(NavigationCommands, DriveStatisticsComeFromTheBackendForTheScheduledDrive) {
    // Without a drive there is no identifier to ask for: no state at all and a state without a
    // drive both give 204, and the backend is left alone.
    EXPECT_EQ(get("/drive-statistics").status, 204U);
    {
        DriveData data;
        data.state = DriveDataState::NoScheduledDrive;
        set_drive_state(data);
    }
    EXPECT_EQ(get("/drive-statistics").status, 204U);
    EXPECT_TRUE(peer.requests().empty());

    in_state(DriveDataState::Driving);
    const std::string target = "/api/patrol/drives/42/statistics";
    peer.add_rule({.path = target, .attempt = std::nullopt, .answer = {.body = R"({"z": 1, "km": 12.5})"}});
    auto reply = get("/drive-statistics");
    EXPECT_EQ(reply.status, 200U);
    // The backend's text is parsed and written again, not passed through: the keys come out sorted
    // and the spaces are gone.
    EXPECT_EQ(reply.body, R"({"km":12.5,"z":1})");
    const auto sent = peer.requests_to(target);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].method, "GET");
    // The request carries an identifier header; its value is not fixed here, only its presence.
    EXPECT_TRUE(sent[0].header("x-request-id").has_value());

    // The rule for this path is removed before the next is added, so the new answer is the only
    // one set for it.
    peer.clear_rules();
    peer.add_rule({.path = target, .answer = {.status = 404, .body = "No <such> drive"}});
    reply = get("/drive-statistics");
    EXPECT_EQ(reply.status, 404U);
    // The backend's status and text reach the display, with the text escaped for HTML.
    EXPECT_EQ(reply.body, "No &lt;such&gt; drive");

    peer.clear_rules();
    // A success status with a body that is not JSON counts as a failure, and the display gets a
    // general text without the backend's words.
    peer.add_rule({.path = target, .answer = {.body = "not json"}});
    reply = get("/drive-statistics");
    EXPECT_EQ(reply.status, 500U);
    EXPECT_EQ(reply.body, "Internal error.");

    // A backend that cannot be reached: 500 with the failure's text.
    peer.down();
    reply = get("/drive-statistics");
    EXPECT_EQ(reply.status, 500U);
    // The wording comes from the failed connection and can differ between systems, so only its
    // presence is checked.
    EXPECT_FALSE(reply.body.empty());
    peer.up();
}

// The arguments of one call to the event registration, kept for inspection. The document is empty
// when no reading has arrived, and the drive is empty before the first drive state.
struct Registered {
    std::uint64_t itick;
    boost::uuids::uuid id;
    std::optional<json> navigation;
    std::optional<DriveData> drive;
    json event_type;
};

// Installs a registration that records its arguments, in place of a real writer of events. It may
// run on a server thread, so the list is touched only under the mutex.
class NavigationEvents : public NavigationCommands {
protected:
    NavigationEvents() {
        api->register_unexpected_event = [this](std::uint64_t itick, boost::uuids::uuid id,
                                                std::optional<json> navigation, std::optional<DriveData> drive,
                                                json event_type) {
            std::lock_guard lock(mutex);
            registered.push_back({itick, id, std::move(navigation), std::move(drive), std::move(event_type)});
        };
    }
    // Returns a copy, so the test can look at the events without holding the lock.
    std::vector<Registered> events() {
        std::lock_guard lock(mutex);
        return registered;
    }
    std::mutex mutex;
    std::vector<Registered> registered;
};

TEST_F(NavigationEvents, BeforeAnyReadingTheEventHasTickZeroAndNoDocument) {
    // The additional key is ignored. No drive state has been set either, and the event is still
    // accepted.
    const auto reply = post("/unexpected-event", R"({"event_type": "pothole", "other": 1})");
    EXPECT_EQ(reply.status, 200U);
    EXPECT_EQ(reply.body, R"({"message":"Unexpected event registered"})");
    const auto all = events();
    // Must stop here on failure, since the first element is read next.
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].itick, 0U);
    EXPECT_FALSE(all[0].navigation);
    EXPECT_FALSE(all[0].drive);
    EXPECT_EQ(all[0].event_type, "pothole");
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(NavigationEvents, WithoutADriveOnlyTheEventIsRegistered) {
    // The tick of the latest reading becomes the tick of the event, here 17.
    set_reading(reading(17, GpsPosition{14.42, 50.08}, 0.0, 0.9));
    DriveData data;
    data.state = DriveDataState::NoScheduledDrive;
    set_drive_state(data);
    // Any JSON value is taken for the event package.
    EXPECT_EQ(post("/unexpected-event", R"({"event_type": {"kind": 3}})").status, 200U);
    const auto all = events();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].itick, 17U);
    ASSERT_TRUE(all[0].navigation);
    // The document is made from the reading and the drive state together, so it names the state
    // even without a drive.
    EXPECT_EQ((*all[0].navigation)["route_module_state"], "NoScheduledDrive");
    ASSERT_TRUE(all[0].drive);
    EXPECT_EQ(all[0].drive->state, DriveDataState::NoScheduledDrive);
    EXPECT_EQ(all[0].event_type, (json{{"kind", 3}}));
    // A record could be sent after the display has its answer, so looking at once might miss it.
    // The test waits 300 ms and expects nothing to come.
    EXPECT_FALSE(peer.wait_for_requests(1, std::chrono::milliseconds(300)));
}

// With a drive scheduled the event goes two ways, to the registration and as a record to the
// backend. The shared identifier is what lets the two be matched later.
TEST_F(NavigationEvents, WithADriveTheRecordAndTheRegistrationShareOneIdentifier) {
    set_reading(reading(23, GpsPosition{14.42, 50.08}, 0.0, 0.9));
    in_state(DriveDataState::Driving);
    EXPECT_EQ(post("/unexpected-event", R"({"event_type": "blocked street"})").status, 200U);
    const auto all = events();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].itick, 23U);
    // The answer to the display does not promise that the record has arrived, so the test waits
    // for it before looking.
    ASSERT_TRUE(peer.wait_for_requests(1));
    const auto sent = peer.requests_to("/api/patrol/drives/42/unexpected-event");
    ASSERT_EQ(sent.size(), 1U);
    // The identifier given to the registration is the request identifier of the backend call,
    // written as text.
    EXPECT_EQ(sent[0].header("x-request-id"), boost::uuids::to_string(all[0].id));
    const auto body = json::parse(sent[0].body);
    EXPECT_EQ(body["type"], "blocked street");
    // The document is sent as a JSON string inside the JSON body, so it has to be parsed a second
    // time before it can be compared with the registered one.
    EXPECT_EQ(json::parse(body["navigation_data"].get<std::string>()), *all[0].navigation);
}

// With a drive the event type must be a string, as the number 5 shows; without one, other JSON
// values pass. The key "type" belongs to the backend's record and is not accepted from the
// display.
TEST_F(NavigationEvents, RefusedEventsChangeNothing) {
    in_state(DriveDataState::Driving);
    const struct {
        const char* body;
        const char* answer;
    } cases[] = {{R"({"event_type": 5})", "`event_type` cannot be parsed as a string (`5`)."},
                 {R"({"type": "x"})", "Request body doesn't contain `event_type`."},
                 {"<event/>", "Cannot parse request body."}};
    for (const auto& c : cases) {
        const auto reply = post("/unexpected-event", c.body);
        EXPECT_EQ(reply.status, 400U) << c.body;
        EXPECT_EQ(reply.body, c.answer);
    }
    EXPECT_TRUE(events().empty());
    // As the record may follow the answer, its absence is checked over a span of time here too.
    EXPECT_FALSE(peer.wait_for_requests(1, std::chrono::milliseconds(300)));
}

// Uses the fixture that installs no registration. The display still gets 200, and the missing
// writer shows only as a warning in the log.
TEST_F(NavigationCommands, EventWithoutAnInstalledWriterIsAnsweredAndLogged) {
    LogCapture logs;
    EXPECT_EQ(post("/unexpected-event", R"({"event_type": "pothole"})").status, 200U);
    bool logged = false;
    for (const auto& line : logs.at_level("warning")) {
        // Only a part of the message is looked for, so its other words may change without breaking
        // the test.
        logged = logged || line["message"].get<std::string>().find("has no event writer") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

}  // namespace car::test::navigation_commands
