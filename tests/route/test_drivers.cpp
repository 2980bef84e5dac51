// Route module: the signed-in driver against the backend's work period,
// sign-in and sign-out.
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/route_module.h"
#include "http/log_capture.h"
#include "route_test_support.h"

namespace car::test::route_drivers_test {

using nlohmann::json;

// Method, space and target in one string. The same text sets the peer's answer, counts arrivals
// and appears in the expected request lists, so changing it here changes all three uses.
constexpr const char* kWorkPeriod = "GET /api/patrol/active-work-period";
constexpr const char* kSignOut = "POST /api/patrol/driver-sign-out";
constexpr const char* kDrivers = "GET /api/patrol/drivers";

// Compares the whole message text, so a changed word, quote or full stop fails the expectation.
// The lines are searched in order and the first match ends the search; with no line at that level
// the result is false.
bool logged(const LogCapture& logs, const std::string& level, const std::string& message) {
    for (const auto& line : logs.at_level(level)) {
        if (line["message"].get<std::string>() == message) return true;
    }
    return false;
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own. The tests
// build a module in a chosen state, script the backend's answers, call one driver operation, and
// then compare four things: requests sent, drive data in memory, the state file and the states
// reported.
class RouteDrivers : public RouteModuleTest {};

// One check per row, with the local driver set against the backend's. Agreement gives NoChange
// after a single request. A disagreement leads to a sign-out and gives Ok once that is accepted. A
// failed query or a refused sign-out gives Error and leaves the local driver in place.
TEST_F(RouteDrivers, WorkPeriodCheckTable) {
    struct Case {
        const char* what;
        std::optional<Driver> local;
        PeerAnswer work_period;
        PeerAnswer sign_out;
        CommStatus result;
        // The exact requests in order. The driver list is fetched again after an accepted
        // sign-out, so a refused one ends the list at kSignOut.
        std::vector<std::string> requests;
        // Whether the check itself wrote the state file. The loop deletes the file just before the
        // check, so its presence afterwards can only come from that call.
        bool rewritten;
        std::optional<Driver> driver_after;
        // Compared just for the rows where Jana is signed in on both sides; in the others the
        // value given here has no effect.
        std::optional<json> shift_after;
        const char* error_line;  // "" for none
    };
    const json shift = {{"id", 3}, {"from", "06:00"}};
    // Take the row where Petr works and Jana is here: the backend answers driver 9, the module
    // holds 7, so the check signs out instead of adopting 9. It ends with no driver, a rewritten
    // file and three requests. The sign-out answer is scripted even in rows that expect no
    // sign-out, so an unexpected one would show up as an extra request.
    const std::vector<Case> cases = {
        {"nobody works, nobody here", std::nullopt, status_answer(204), json_answer(json::object()),
         CommStatus::NoChange, {kWorkPeriod}, false, std::nullopt, std::nullopt, ""},
        {"nobody works, Jana here", JANA, status_answer(204), json_answer(json::object()), CommStatus::Ok,
         {kWorkPeriod, kSignOut, kDrivers}, true, std::nullopt, std::nullopt,
         "Backend reports no signed in driver, but we have `7`, signing out."},
        {"nobody works, Jana here, sign-out refused", JANA, status_answer(204), status_answer(500, "down"),
         CommStatus::Error, {kWorkPeriod, kSignOut}, false, JANA, std::nullopt,
         "Backend reports no signed in driver, but we have `7`, signing out."},
        {"Jana works with a shift, Jana here", JANA,
         json_answer(json{{"driver", driver_document(JANA)["driver"]}, {"scheduled_shift", shift}}),
         json_answer(json::object()), CommStatus::NoChange, {kWorkPeriod}, false, JANA, shift, ""},
        {"Jana works without a shift, Jana here", JANA,
         json_answer(json{{"driver", driver_document(JANA)["driver"]}, {"scheduled_shift", nullptr}}),
         json_answer(json::object()), CommStatus::NoChange, {kWorkPeriod}, false, JANA, std::nullopt, ""},
        {"Petr works, Jana here", JANA, json_answer(driver_document(PETR)), json_answer(json::object()),
         CommStatus::Ok, {kWorkPeriod, kSignOut, kDrivers}, true, std::nullopt, std::nullopt,
         "Backend reports signed in driver `9` but we have `7`, signing out both."},
        {"Jana works, nobody here", std::nullopt, json_answer(driver_document(JANA)), json_answer(json::object()),
         CommStatus::Ok, {kWorkPeriod, kSignOut, kDrivers}, true, std::nullopt, std::nullopt,
         "Backend reports signed in driver `7` but we no driver, signing out backend."},
        {"work period fails", JANA, status_answer(503, "busy"), json_answer(json::object()), CommStatus::Error,
         {kWorkPeriod}, false, JANA, std::nullopt,
         "Unexpected status code occurred during fetching current driver. Status code `503`. Response: `busy`."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The backend's record grows over the rows, so each comparison starts at the count taken
        // here. The first row adds one entry, which the second row then skips. Since the count is
        // taken before the module is built, a request made during construction would fail the row
        // as well.
        const auto requests_before = backend.requests().size();
        backend.always(kWorkPeriod, c.work_period);
        backend.always(kSignOut, c.sign_out);
        auto module = make_module(drive_state(DriveDataState::Fetching, std::nullopt, c.local));
        {
            // A shift left from an earlier check; only the same driver's check replaces it.
            const auto l = module->lock();
            // Marker value that differs from the shift in the table. If the check left the old
            // shift alone, id 1 would still be here instead of id 3 or nothing.
            module->drive_data().scheduled_shift = json{{"id", 1}};
        }
        // Clears what building the module may have written; removing a file that does not exist is
        // no error for this call.
        std::filesystem::remove(state_dir() / "route_module_state.json");
        const LogCapture logs;

        EXPECT_EQ(module->maybe_invalidate_driver(), c.result);

        const auto all = backend.requests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(requests_before), all.end()), c.requests);
        const auto file = read_state_file(state_dir());
        EXPECT_EQ(file.has_value(), c.rewritten);
        // The rows that rewrite the file all end without a driver, and then the key is absent
        // altogether rather than null.
        if (file) {
            EXPECT_FALSE(file->contains("driver"));
        }
        // Held to the end of the iteration while the drive data is read. It is declared after the
        // module, so it is released before the module is destroyed.
        const auto l = module->lock();
        EXPECT_EQ(module->drive_data().driver, c.driver_after);
        // Selects the two rows where both sides name Jana. With a shift in the answer, id 1 gives
        // way to the document with id 3; with a null shift it gives way to no value, so null
        // clears the old shift rather than keeping it.
        if (c.result == CommStatus::NoChange && c.local && c.requests.size() == 1) {
            EXPECT_EQ(module->drive_data().scheduled_shift, c.shift_after);
        }
        EXPECT_EQ(module->drive_data().state, DriveDataState::Fetching);
        // An empty text skips the comparison; it does not demand that the log stays empty.
        if (*c.error_line != '\0') {
            EXPECT_TRUE(logged(logs, "error", c.error_line)) << c.error_line;
        }
        EXPECT_TRUE(reported_states().empty());  // the driver check reports no state change
    }
}

TEST_F(RouteDrivers, SignInStoresTheBackendsRecordAndReplacesAnotherDriver) {
    // The answer for sign-in 9 carries id 8 on purpose. With equal ids the test could not tell the
    // backend's record from the id that was asked for.
    const Driver karel{8, "Karel", true};
    backend.always("POST /api/patrol/driver-sign-in/9", json_answer(driver_document(karel)));
    auto module = make_module(drive_state(DriveDataState::Fetching, std::nullopt, JANA));
    const LogCapture logs;

    EXPECT_EQ(module->driver_sign_in(9), CommStatus::Ok);

    // Replacing Jana is logged at error level, yet the call still returns Ok and sends no sign-out
    // for her, as the single request below shows.
    EXPECT_TRUE(logged(logs, "error", "Another driver already signed in `7`, signing in `9` anyway."));
    const auto requests = backend.peer().requests();
    // An assertion rather than an expectation, because the element access that follows needs one
    // request to exist.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/patrol/driver-sign-in/9");
    EXPECT_EQ(requests[0].body, "{}");
    {
        // The inner scope gives the lock back before the second sign-in below works on the same
        // module.
        const auto l = module->lock();
        EXPECT_EQ(module->drive_data().driver, karel);  // what the backend answered, not what was asked
    }
    EXPECT_EQ(read_state_file(state_dir()).value()["driver"], driver_document(karel)["driver"]);
    EXPECT_TRUE(reported_states().empty());

    // A refused sign-in changes nothing.
    backend.always("POST /api/patrol/driver-sign-in/7", status_answer(403, "no"));
    // Without the removal, the file from the accepted sign-in would still be there and the last
    // expectation could not show that a refusal writes nothing.
    std::filesystem::remove(state_dir() / "route_module_state.json");
    EXPECT_EQ(module->driver_sign_in(7), CommStatus::Error);
    const auto l = module->lock();
    EXPECT_EQ(module->drive_data().driver, karel);
    EXPECT_FALSE(read_state_file(state_dir()));
}

// Signing out keeps the scheduled drive. Driving needs a driver, so that state turns into Paused
// and is reported once; Paused and Fetched stay as they are and report nothing.
TEST_F(RouteDrivers, SignOutPausesADriveBeingDrivenAndKeepsOtherStates) {
    struct Case {
        DriveDataState before;
        DriveDataState after;
        std::vector<DriveDataState> reported;
    };
    const std::vector<Case> cases = {
        {DriveDataState::Driving, DriveDataState::Paused, {DriveDataState::Paused}},
        {DriveDataState::Paused, DriveDataState::Paused, {}},
        {DriveDataState::Fetched, DriveDataState::Fetched, {}},
    };
    backend.always(kSignOut, json_answer(json::object()));
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.before));
        const auto requests_before = backend.requests().size();
        auto module = make_module(drive_state(c.before, open_drive(42), JANA));
        // Taken after the module is built, unlike the request count above, so states reported
        // during construction do not count towards the row.
        const auto reports_before = reported_states().size();

        EXPECT_EQ(module->driver_sign_out(), CommStatus::Ok);

        const auto all = backend.requests();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(requests_before), all.end()),
                  (std::vector<std::string>{kSignOut, kDrivers}));
        const auto states = reported_states();
        EXPECT_EQ(std::vector<DriveDataState>(states.begin() + static_cast<long>(reports_before), states.end()),
                  c.reported);
        {
            const auto l = module->lock();
            EXPECT_EQ(module->drive_data().state, c.after);
            EXPECT_FALSE(module->drive_data().driver);
            // The drive outlives its driver: drive 42 is still held after the sign-out, in memory
            // as before.
            EXPECT_EQ(module->drive_data().scheduled_drive->drive_id, 42);
            EXPECT_EQ(module->drive_data().all_drivers->at("9").name, "Petr");  // fetched again
        }
        const auto file = read_state_file(state_dir()).value();
        EXPECT_EQ(file["state"], to_string(c.after));
        EXPECT_FALSE(file.contains("driver"));
    }
}

// The check asks the backend, and the driver changes before the answer arrives. That answer
// describes an older situation, so the check has to drop it and return NoChange. In the first row,
// acting on the late 204 would look like "nobody works, Jana here" and would sign out the driver
// who has just signed in.
TEST_F(RouteDrivers, ADriverChangeDuringTheWorkPeriodQueryIsKept) {
    struct Case {
        const char* what;
        std::optional<Driver> before;
        PeerAnswer work_period;  // as the backend saw it before the change
        // Runs on the test's own thread while the check waits for its answer on another one.
        std::function<CommStatus(RouteModule&)> change;
        std::optional<Driver> after;
        // Sign-outs sent by the change itself. The check must add none, so one extra here means
        // that it acted on the outdated answer.
        std::size_t sign_outs;
    };
    backend.always("POST /api/patrol/driver-sign-in/7", json_answer(driver_document(JANA)));
    backend.always(kSignOut, json_answer(json::object()));
    const auto delayed = [](PeerAnswer answer) {
        // Long enough for the change to complete while the query is under way.
        answer.delay = std::chrono::seconds(1);
        return answer;
    };
    const std::vector<Case> cases = {
        {"sign-in", std::nullopt, delayed(status_answer(204)),
         [](RouteModule& module) { return module.driver_sign_in(7); }, JANA, 0},
        {"sign-out", JANA, delayed(json_answer(driver_document(JANA))),
         [](RouteModule& module) { return module.driver_sign_out(); }, std::nullopt, 1},
        // Nobody worked between her sign-out and her new sign-in: that answer
        // is older than the new sign-in, although the driver is the same.
        {"sign-out and the same driver's sign-in", JANA, delayed(status_answer(204)),
         [](RouteModule& module) {
             // Signs in only after an accepted sign-out; otherwise the failed status is passed on
             // and the expectation on the change reports it.
             const auto out = module.driver_sign_out();
             return out == CommStatus::Ok ? module.driver_sign_in(7) : out;
         },
         JANA, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend.always(kWorkPeriod, c.work_period);
        auto module = make_module(drive_state(DriveDataState::Fetching, std::nullopt, c.before));
        // Both counters run on from row to row, so these starting values are needed to recognise
        // this row's requests.
        const auto asked = backend.count(kWorkPeriod);
        const auto sign_outs = backend.count(kSignOut);

        // The async policy starts the check on its own thread at once; a deferred one would not
        // run until get(), and the wait below would time out. The future is declared after the
        // module and its destructor waits for the thread, so even an early return from the
        // assertion does not destroy the module under a running check.
        auto check = std::async(std::launch::async, [&module] { return module->maybe_invalidate_driver(); });
        // The change may start only when the query has reached the backend. Started earlier, it
        // could finish before the check reads the local driver, and nothing would overlap.
        ASSERT_TRUE(backend.wait_for(kWorkPeriod, asked + 1)) << "the work period was never asked for";
        EXPECT_EQ(c.change(*module), CommStatus::Ok);
        EXPECT_EQ(check.get(), CommStatus::NoChange);

        EXPECT_EQ(backend.count(kSignOut) - sign_outs, c.sign_outs);
        const auto l = module->lock();
        EXPECT_EQ(module->drive_data().driver, c.after);
        // The file has to agree with memory: the driver key is there exactly when a driver is
        // signed in after the change.
        const auto file = read_state_file(state_dir()).value();
        EXPECT_EQ(file.contains("driver"), c.after.has_value());
    }
}

// Here the overlap comes one step later. The check has found a disagreement and is waiting for its
// sign-out when a driver signs in. Without that sign-in the same disagreements end in Ok and no
// driver, as in the table; with it the check returns NoChange and the new driver stays.
TEST_F(RouteDrivers, ASignInDuringTheChecksSignOutIsKept) {
    struct Case {
        const char* what;
        std::optional<Driver> before;
        PeerAnswer work_period;  // a disagreement, answered at once
        std::int64_t signing_in;
        Driver after;
    };
    backend.always("POST /api/patrol/driver-sign-in/7", json_answer(driver_document(JANA)));
    backend.always("POST /api/patrol/driver-sign-in/9", json_answer(driver_document(PETR)));
    // Long enough for the sign-in to complete while the sign-out is under way.
    PeerAnswer sign_out = json_answer(json::object());
    // Only the sign-out is held back; the work period is answered at once, so the check reaches
    // its sign-out quickly and the sign-in falls into the second that follows.
    sign_out.delay = std::chrono::seconds(1);
    backend.always(kSignOut, sign_out);
    const std::vector<Case> cases = {
        {"nobody works, Jana here, Petr signs in", JANA, status_answer(204), 9, PETR},
        {"Jana works, nobody here, Jana signs in", std::nullopt, json_answer(driver_document(JANA)), 7, JANA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend.always(kWorkPeriod, c.work_period);
        auto module = make_module(drive_state(DriveDataState::Fetching, std::nullopt, c.before));
        const auto sign_outs = backend.count(kSignOut);

        auto check = std::async(std::launch::async, [&module] { return module->maybe_invalidate_driver(); });
        // Waiting for the sign-out, not for the work period, puts the sign-in after the check's
        // decision.
        ASSERT_TRUE(backend.wait_for(kSignOut, sign_outs + 1)) << "the sign-out was never sent";
        EXPECT_EQ(module->driver_sign_in(c.signing_in), CommStatus::Ok);
        EXPECT_EQ(check.get(), CommStatus::NoChange);

        {
            const auto l = module->lock();
            EXPECT_EQ(module->drive_data().driver, c.after);
        }
        EXPECT_EQ(read_state_file(state_dir()).value()["driver"], driver_document(c.after)["driver"]);
    }
}

// The driver is 7 both before and after, so comparing ids when the sign-out returns would find
// nothing changed and would remove her. The newer sign-in has to be recognised in another way,
// whoever started the sign-out.
TEST_F(RouteDrivers, TheSameDriverSigningInAgainDuringHerSignOutStaysSignedIn) {
    struct Case {
        const char* what;
        // Matters for the second row only, since a driver's own sign-out does not ask for the work
        // period.
        PeerAnswer work_period;
        std::function<CommStatus(RouteModule&)> sign_out;
    };
    backend.always("POST /api/patrol/driver-sign-in/7", json_answer(driver_document(JANA)));
    // Long enough for the sign-in to complete while the sign-out is under way.
    PeerAnswer sign_out = json_answer(json::object());
    sign_out.delay = std::chrono::seconds(1);
    backend.always(kSignOut, sign_out);
    const std::vector<Case> cases = {
        {"her own sign-out", status_answer(204), [](RouteModule& module) { return module.driver_sign_out(); }},
        {"the check's sign-out, Petr works", json_answer(driver_document(PETR)),
         [](RouteModule& module) { return module.maybe_invalidate_driver(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend.always(kWorkPeriod, c.work_period);
        auto module = make_module(drive_state(DriveDataState::Fetching, std::nullopt, JANA));
        const auto sign_outs = backend.count(kSignOut);

        // The lambda uses the row and the module by reference; both outlive it because get() is
        // called within the same iteration.
        auto out = std::async(std::launch::async, [&] { return c.sign_out(*module); });
        ASSERT_TRUE(backend.wait_for(kSignOut, sign_outs + 1)) << "the sign-out was never sent";
        EXPECT_EQ(module->driver_sign_in(7), CommStatus::Ok);
        // Even the explicit sign-out gives NoChange here, where an undisturbed one gives Ok.
        EXPECT_EQ(out.get(), CommStatus::NoChange);

        {
            const auto l = module->lock();
            EXPECT_EQ(module->drive_data().driver, JANA);
        }
        EXPECT_EQ(read_state_file(state_dir()).value()["driver"], driver_document(JANA)["driver"]);
    }
}

TEST_F(RouteDrivers, ALargeMalformedAnswerIsLoggedAsAnExcerptWithItsSize) {
    // One brace plus 5 * 1024 * 1024 - 1 letters makes 5242880 bytes, the size the excerpt has to
    // name. The text opens like an object but cannot be parsed.
    const std::string malformed = "{" + std::string(5 * 1024 * 1024 - 1, 'a');
    // The first 1024 bytes of the body, the brace and 1023 letters, then an ellipsis in UTF-8 and
    // the full size.
    const std::string excerpt = "{" + std::string(1023, 'a') + "\xE2\x80\xA6 (5242880 bytes)";
    struct Case {
        unsigned status;
        std::string message;
    };
    // With status 200 the body is parsed and the parse failure is logged; with 503 the status
    // alone is the failure and the body is just quoted. Both paths have to shorten it.
    const std::vector<Case> cases = {
        {200, "Cannot parse response body when fetching current driver: `" + excerpt + "`."},
        {503, "Unexpected status code occurred during fetching current driver. Status code `503`. Response: `" +
                  excerpt + "`."},
    };
    auto module = make_module(drive_state(DriveDataState::Fetching, std::nullopt, JANA));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        backend.always(kWorkPeriod, status_answer(c.status, malformed));
        const LogCapture logs;
        EXPECT_EQ(module->maybe_invalidate_driver(), CommStatus::Error);
        EXPECT_TRUE(logged(logs, "error", c.message));
        // Bounds the raw line and not just the message: 1024 bytes of excerpt leave room for the
        // wording and the other log fields below 2048.
        for (const auto& line : logs.raw_lines()) EXPECT_LT(line.size(), 2048U);
    }
}

}  // namespace car::test::route_drivers_test
