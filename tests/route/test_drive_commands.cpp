// Route module: the driver's drive commands (start, finish, pause, unpause),
// their reports to the backend, commands that overlap other changes, and the
// held drive replaced or withdrawn by the backend.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/route_module.h"
#include "http/log_capture.h"
#include "misc.h"
#include "route_test_support.h"

namespace car::test::route_drive_commands_test {

using nlohmann::json;
using namespace std::chrono_literals;

// The 42 in both report targets is the drive id the tests pass to open_drive; a drive with another
// id would report to a target without a scripted answer and get the 404.
constexpr const char* kStarted = "POST /api/patrol/drives/42/report-started";
constexpr const char* kFinished = "POST /api/patrol/drives/42/report-finished";
constexpr const char* kScheduled = "GET /api/patrol/scheduled-drive";

// The line of `level` whose message starts with `prefix`; null when none.
json line_starting(const LogCapture& logs, const std::string& level, const std::string& prefix) {
    for (const auto& line : logs.at_level(level)) {
        // rfind with position 0 can match nowhere but at the start, so this is a prefix test that
        // does not search the rest of the message.
        if (line["message"].get<std::string>().rfind(prefix, 0) == 0) return line;
    }
    // Becomes a JSON null, which callers test with is_null() before they look into the line.
    return nullptr;
}

// Most tests here call the commands directly on a module that was not started, so state changes
// come from the test alone. The last two call start() and watch the module's own thread.
class RouteDriveCommands : public RouteModuleTest {
protected:
    // Deletes the file that make_module wrote as the starting point. If a file exists after the
    // command, the command itself saved the state. Removing a file that is already gone is not an
    // error.
    void remove_state_file() { std::filesystem::remove(state_dir() / "route_module_state.json"); }
};

TEST_F(RouteDriveCommands, StartIsRefusedWithoutAReportInTheWrongStateWithoutADriverOrBeforeTheWindow) {
    struct Case {
        const char* what;
        DriveData fixture;
        const char* level;
        std::string message;
    };
    // The window opens an hour from now, so the drive is well formed and has a driver, and its
    // time is the one thing left to refuse it for.
    const auto later = open_drive(42, 1h, 9h);
    const std::vector<Case> cases = {
        {"driving", drive_state(DriveDataState::Driving, open_drive(42), JANA), "error",
         "Cannot start drive when state `Driving` != Fetched."},
        {"nothing scheduled", drive_state(DriveDataState::NoScheduledDrive, std::nullopt, JANA), "error",
         "Cannot start drive when state `NoScheduledDrive` != Fetched."},
        {"no driver", drive_state(DriveDataState::Fetched, open_drive(42), std::nullopt), "warning",
         "Attempt to start drive 42 without a signed in driver."},
        {"window opens in an hour", drive_state(DriveDataState::Fetched, later, JANA), "warning",
         fmt::format("Cannot start past or future drive: drive_id=42; start_after={} > now=", to_iso(later.start_after))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto module = make_module(c.fixture);
        remove_state_file();
        const LogCapture logs;
        EXPECT_EQ(module->start_drive(), CommStatus::BadRequest);
        // The backend is shared by the cases, so an empty list here also covers the cases before
        // this one.
        EXPECT_TRUE(backend.requests().empty());
        EXPECT_EQ(module->state(), c.fixture.state);
        EXPECT_FALSE(read_state_file(state_dir()));
        // The window case's expected text stops at "now=", because the time that follows is read
        // inside the command.
        const auto line = line_starting(logs, c.level, c.message);
        ASSERT_FALSE(line.is_null()) << c.message;
        // The refusal carries a request id although no request was sent. The refusal of a finish,
        // tested further down, carries none.
        EXPECT_TRUE(line.contains("request_id"));
    }
    // Checked once after the loop, as the recorded reports and events add up over the modules made
    // in it.
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(drive_events().empty());
}

TEST_F(RouteDriveCommands, StartReportsTheDriveAndDrives) {
    backend.always(kStarted, json_answer(json::object()));
    auto module = make_module(drive_state(DriveDataState::Fetched, open_drive(42), JANA));
    // Taken before the command, so the start time the module records cannot be earlier unless it
    // was not set by this call.
    const auto before = std::chrono::system_clock::now();
    EXPECT_EQ(module->start_drive(), CommStatus::Ok);

    const auto requests = backend.peer().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, kStarted);
    // The report's payload is an empty object; the drive is identified by the target alone.
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(reported_states(), (std::vector<DriveDataState>{DriveDataState::Driving}));
    ASSERT_EQ(drive_events().size(), 1u);
    EXPECT_EQ(drive_events()[0].route, "r-1:v1");
    EXPECT_EQ(drive_events()[0].driver, "Jana");
    EXPECT_FALSE(drive_events()[0].duration_s);
    {
        // drive_data() is read while the guard from lock() is held. The braces release it before
        // the test goes on to the file.
        const auto l = module->lock();
        ASSERT_TRUE(module->drive_data().drive_started_at);
        EXPECT_GE(*module->drive_data().drive_started_at, before);
    }
    // value() throws when no file was written, which fails the test here and not at a later
    // comparison.
    const auto file = read_state_file(state_dir()).value();
    EXPECT_EQ(file["state"], "Driving");
    EXPECT_TRUE(file.contains("drive_started_at"));
}

// Whatever status refuses the report, the command returns Error and leaves memory, file and
// callbacks as they were, so the driver can give the same command again. A 409 has wording of its
// own, while a 500 gets the general unexpected-status line.
TEST_F(RouteDriveCommands, RefusedReportsLeaveTheStateUnchanged) {
    struct Case {
        const char* what;
        DriveDataState state;
        const char* target;
        PeerAnswer answer;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"start 409", DriveDataState::Fetched, kStarted, status_answer(409, "conflict"),
         "Report-started: inconsistent drive compared to backend."},
        {"start 500", DriveDataState::Fetched, kStarted, status_answer(500, "oops"),
         "Unexpected status code occurred when sending report-started. Status code `500`. Payload: `{}`. Response: "
         "`oops`."},
        {"finish 409", DriveDataState::Driving, kFinished, status_answer(409, "conflict"),
         "Report-finished: inconsistent drive compared to backend."},
        {"finish 500", DriveDataState::Paused, kFinished, status_answer(500, "oops"),
         "Unexpected status code occurred during sending report-finished. Status code `500`. Payload: `{}`. "
         "Response: `oops`."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two cases share each target, and the later answer replaces the earlier one.
        backend.always(c.target, c.answer);
        auto module = make_module(drive_state(c.state, open_drive(42), JANA));
        remove_state_file();
        const LogCapture logs;
        // Fetched is the state a start is sent from; the other cases begin in Driving or Paused
        // and send a finish.
        const auto result = c.state == DriveDataState::Fetched ? module->start_drive() : module->finish_drive();
        EXPECT_EQ(result, CommStatus::Error);
        EXPECT_FALSE(line_starting(logs, "error", c.message).is_null()) << c.message;
        EXPECT_EQ(backend.requests().back(), c.target);
        EXPECT_FALSE(read_state_file(state_dir()));
        const auto l = module->lock();
        EXPECT_EQ(module->drive_data().state, c.state);
        EXPECT_EQ(module->drive_data().scheduled_drive->drive_id, 42);
        // An empty finished_drive shows that the drive was not moved halfway: it is still the
        // scheduled one.
        EXPECT_FALSE(module->drive_data().finished_drive);
    }
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(drive_events().empty());
}

// Three modules run one after another on the same state file: the first starts the drive, the
// second finishes it, and the third checks what is left. The duration can be right only if the
// start time survives the file.
TEST_F(RouteDriveCommands, FinishMovesTheDriveToTheFinishedDriveAndMeasuresItAcrossARestart) {
    backend.always(kStarted, json_answer(json::object()));
    backend.always(kFinished, json_answer(json::object()));
    sys_time_ns started_at;
    {
        auto first = make_module(drive_state(DriveDataState::Fetched, open_drive(42), JANA));
        ASSERT_EQ(first->start_drive(), CommStatus::Ok);
        // Declared after first, so the guard is released before the module it locks is destroyed
        // at the end of the block.
        const auto l = first->lock();
        started_at = first->drive_data().drive_started_at.value();
    }
    // Puts a known lower bound on the duration, which the 0.02 s check below relies on.
    std::this_thread::sleep_for(20ms);
    auto second = make_module();  // from the file the first one left
    EXPECT_EQ(second->state(), DriveDataState::Driving);
    EXPECT_EQ(second->finish_drive(), CommStatus::Ok);

    sys_time_ns finished_at;
    {
        const auto l = second->lock();
        const auto& d = second->drive_data();
        // After a finish the module goes back to Fetching for the next drive. The old one moves
        // from scheduled_drive to finished_drive, and the start time gives way to a finish time.
        EXPECT_EQ(d.state, DriveDataState::Fetching);
        EXPECT_FALSE(d.scheduled_drive);
        ASSERT_TRUE(d.finished_drive);
        EXPECT_EQ(d.finished_drive->drive_id, 42);
        EXPECT_FALSE(d.drive_started_at);
        finished_at = d.drive_finished_at.value();
    }
    const auto events = drive_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].route, "r-1:v1");
    EXPECT_EQ(events[1].driver, "Jana");
    ASSERT_TRUE(events[1].duration_s);
    // The reported duration must come from the same two timestamps the module stores, not from a
    // separate clock reading.
    EXPECT_DOUBLE_EQ(*events[1].duration_s, std::chrono::duration<double>(finished_at - started_at).count());
    EXPECT_GE(*events[1].duration_s, 0.02);
    // The list spans both modules: Driving comes from the first and Fetching from the second.
    // Loading the Driving state from the file is not reported as a change.
    EXPECT_EQ(reported_states(), (std::vector<DriveDataState>{DriveDataState::Driving, DriveDataState::Fetching}));

    const auto file = read_state_file(state_dir()).value();
    EXPECT_EQ(file["state"], "Fetching");
    // The key is left out of the file when there is no scheduled drive.
    EXPECT_FALSE(file.contains("scheduled_drive"));
    EXPECT_EQ(file["finished_drive"]["drive_id"], 42);
    EXPECT_TRUE(file.contains("drive_finished_at"));
    // Ends the second module before the third opens the same state file.
    second.reset();
    // Records made after the finish still find their drive after another restart.
    auto third = make_module();
    const auto l = third->lock();
    EXPECT_EQ(third->drive_data().finished_drive->drive_id, 42);
    // Compared exactly, so the file has to keep the finish time in full precision.
    EXPECT_EQ(third->drive_data().drive_finished_at, finished_at);
}

// Finished still needs the command: from that state finish_drive sends the report and moves on to
// Fetching just as it does from Driving and Paused.
TEST_F(RouteDriveCommands, FinishFromEachStartedStateAndRefusedOtherwise) {
    backend.always(kFinished, json_answer(json::object()));
    struct Case {
        DriveDataState state;
        CommStatus result;
    };
    for (const auto& c : std::vector<Case>{{DriveDataState::Driving, CommStatus::Ok},
                                           {DriveDataState::Paused, CommStatus::Ok},
                                           {DriveDataState::Finished, CommStatus::Ok},
                                           {DriveDataState::Fetched, CommStatus::BadRequest},
                                           {DriveDataState::Fetching, CommStatus::BadRequest}}) {
        SCOPED_TRACE(to_string(c.state));
        // Fetching means no drive is held yet, so its fixture has none.
        const bool with_drive = c.state != DriveDataState::Fetching;
        auto module = make_module(drive_state(c.state, with_drive ? std::optional(open_drive(42)) : std::nullopt, JANA));
        // The backend outlives each module in the loop, so requests are counted as a difference.
        const auto requests_before = backend.requests().size();
        const LogCapture logs;
        EXPECT_EQ(module->finish_drive(), c.result);
        // A refused finish must not reach the backend, while an accepted one sends a single
        // request.
        EXPECT_EQ(backend.requests().size() - requests_before, c.result == CommStatus::Ok ? 1u : 0u);
        if (c.result == CommStatus::Ok) {
            EXPECT_EQ(module->state(), DriveDataState::Fetching);
        } else {
            EXPECT_EQ(module->state(), c.state);
            const auto line = line_starting(
                logs, "error",
                fmt::format("Cannot finish drive when state `{}` != [Driving, Paused, Finished].", to_string(c.state)));
            ASSERT_FALSE(line.is_null());
            // This refusal comes without a request id, unlike the refusals of start_drive.
            EXPECT_FALSE(line.contains("request_id"));
        }
    }
}

// Pause works from Driving alone and unpause from Paused alone among the states listed. Repeating
// a command is refused too: pausing a paused drive gives BadRequest and leaves it paused.
TEST_F(RouteDriveCommands, PauseAndUnpauseTable) {
    struct Case {
        DriveDataState state;
        bool unpause;
        CommStatus result;
        DriveDataState after;
    };
    const std::vector<Case> cases = {
        {DriveDataState::Driving, false, CommStatus::Ok, DriveDataState::Paused},
        {DriveDataState::Paused, false, CommStatus::BadRequest, DriveDataState::Paused},
        {DriveDataState::Fetched, false, CommStatus::BadRequest, DriveDataState::Fetched},
        {DriveDataState::Paused, true, CommStatus::Ok, DriveDataState::Driving},
        {DriveDataState::Driving, true, CommStatus::BadRequest, DriveDataState::Driving},
        {DriveDataState::Finished, true, CommStatus::BadRequest, DriveDataState::Finished},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.unpause ? "unpause" : "pause", to_string(c.state)));
        auto module = make_module(drive_state(c.state, open_drive(42), JANA));
        remove_state_file();
        // Reports from earlier cases stay in the fixture, so the check below takes the difference.
        const auto reports_before = reports().size();
        EXPECT_EQ(c.unpause ? module->unpause() : module->pause(), c.result);
        EXPECT_EQ(module->state(), c.after);
        const bool changed = c.result == CommStatus::Ok;
        EXPECT_EQ(reports().size() - reports_before, changed ? 1u : 0u);
        const auto file = read_state_file(state_dir());
        // A file exists after the command exactly when the state changed, because the starting
        // file was removed above.
        EXPECT_EQ(file.has_value(), changed);
        if (file) {
            EXPECT_EQ((*file)["state"], to_string(c.after));
        }
    }
    // Pausing and unpausing stay inside the module; the backend is not told.
    EXPECT_TRUE(backend.requests().empty());
}

// Changes that land while a start or finish report is on its way are kept:
// the commit applies only the command's own fields, and only while the state
// still allows the command and the drive is the one reported.
TEST_F(RouteDriveCommands, ChangesWhileAReportIsInFlightAreNotReverted) {
    auto delayed = json_answer(json::object());
    // Holds the report's answer back long enough for the other change to land first. The delay has
    // to outlast the sign-in and pause made meanwhile, or the change would come after the commit
    // and the case would not exercise the overlap.
    delayed.delay = 1500ms;
    backend.always(kStarted, delayed);
    backend.always(kFinished, delayed);
    backend.always("POST /api/patrol/driver-sign-in/9", json_answer(driver_document(PETR)));
    backend.always("GET /api/patrol/maintenance-mode", json_answer(true));
    // Remembers the count at the moment of the call, so reports from earlier blocks do not satisfy
    // the wait. The returned lambda copies request and before, as both are gone once the outer
    // lambda returns.
    const auto in_flight = [&](const char* request) {
        const auto before = backend.count(request);
        return [this, request, before] { return backend.count(request) > before; };
    };

    {
        SCOPED_TRACE("sign-in during the start");
        auto module = make_module(drive_state(DriveDataState::Fetched, open_drive(42), JANA));
        // Written by the command thread and read after join(), which orders the two accesses
        // without a lock.
        std::optional<CommStatus> started;
        std::thread command([&] { started = module->start_drive(); });
        ASSERT_TRUE(wait_until(in_flight(kStarted)));
        // The sign-in completes while the start still waits for its answer, so the report must not
        // block other commands.
        EXPECT_EQ(module->driver_sign_in(9), CommStatus::Ok);
        command.join();
        EXPECT_EQ(started, CommStatus::Ok);
        const auto l = module->lock();
        EXPECT_EQ(module->drive_data().state, DriveDataState::Driving);
        // The drive was started under Jana, yet Petr stays the driver: the commit must not write
        // back the driver it saw when the report was sent.
        EXPECT_EQ(module->drive_data().driver, PETR);
        const auto file = read_state_file(state_dir()).value();
        EXPECT_EQ(file["state"], "Driving");
        EXPECT_EQ(file["driver"]["id"], 9);
    }
    {
        SCOPED_TRACE("maintenance during the start");
        auto module = make_module(drive_state(DriveDataState::Fetched, open_drive(42), JANA));
        std::optional<CommStatus> started;
        std::thread command([&] { started = module->start_drive(); });
        ASSERT_TRUE(wait_until(in_flight(kStarted)));
        EXPECT_EQ(module->maybe_switch_maintenance_mode(), CommStatus::Ok);
        command.join();
        // The backend accepted the report, but the state is no longer Fetched when the answer
        // arrives, so the start is not applied and the command returns Error.
        EXPECT_EQ(started, CommStatus::Error);
        const auto l = module->lock();
        EXPECT_EQ(module->drive_data().state, DriveDataState::Maintenance);
        // Maintenance remembers the state it interrupted, which is still Fetched because the start
        // was not committed.
        EXPECT_EQ(module->drive_data().state_before_maintenance, DriveDataState::Fetched);
        EXPECT_FALSE(module->drive_data().drive_started_at);
        EXPECT_EQ(read_state_file(state_dir()).value()["state"], "Maintenance");
    }
    {
        SCOPED_TRACE("sign-in and pause during the finish");
        auto module = make_module(drive_state(DriveDataState::Driving, open_drive(42), JANA));
        std::optional<CommStatus> finished;
        std::thread command([&] { finished = module->finish_drive(); });
        ASSERT_TRUE(wait_until(in_flight(kFinished)));
        EXPECT_EQ(module->driver_sign_in(9), CommStatus::Ok);
        // Moves the drive from Driving to Paused under the running finish. Paused also allows a
        // finish, so the commit still goes through.
        EXPECT_EQ(module->pause(), CommStatus::Ok);
        command.join();
        EXPECT_EQ(finished, CommStatus::Ok);
        const auto l = module->lock();
        EXPECT_EQ(module->drive_data().state, DriveDataState::Fetching);
        EXPECT_EQ(module->drive_data().driver, PETR);
        EXPECT_EQ(module->drive_data().finished_drive->drive_id, 42);
    }
    {
        SCOPED_TRACE("maintenance during the finish");
        auto module = make_module(drive_state(DriveDataState::Driving, open_drive(42), JANA));
        std::optional<CommStatus> finished;
        std::thread command([&] { finished = module->finish_drive(); });
        ASSERT_TRUE(wait_until(in_flight(kFinished)));
        EXPECT_EQ(module->maybe_switch_maintenance_mode(), CommStatus::Ok);
        command.join();
        EXPECT_EQ(finished, CommStatus::Error);
        const auto l = module->lock();
        EXPECT_EQ(module->drive_data().state, DriveDataState::Maintenance);
        // The drive was Driving when maintenance began, but Paused is what is remembered, so a
        // running drive does not simply resume as Driving afterwards.
        EXPECT_EQ(module->drive_data().state_before_maintenance, DriveDataState::Paused);
        EXPECT_EQ(module->drive_data().scheduled_drive->drive_id, 42);
    }
}

// Compares the held drive with what the backend now has. An equal drive changes nothing; a
// different or withdrawn one is dropped into finished_drive; and a failed query keeps the held
// drive, so a backend outage does not take it away from the driver.
TEST_F(RouteDriveCommands, HeldDriveReplacedOrWithdrawnByTheBackend) {
    const auto held = open_drive(42);
    auto later_end = held;
    // One field is enough to count as a change. Id, route and start stay the same, so this case
    // separates an updated drive from a new one.
    later_end.finish_before += 1h;
    const auto other = open_drive(43);
    struct Case {
        const char* what;
        PeerAnswer answer;
        CommStatus result;
        DriveDataState after;
        std::string info;  // "" when nothing changes
    };
    // The drive id picks the wording: 42 again with another window is "Updated", while 43 is
    // "New". Both lead to Fetching, not Fetched, as the drive has yet to be fetched in full.
    const std::vector<Case> cases = {
        {"the same drive", json_answer(drive_document(held)), CommStatus::NoChange, DriveDataState::Driving, ""},
        {"its window changed", json_answer(drive_document(later_end)), CommStatus::Ok, DriveDataState::Fetching,
         "Updated drive (drive_id=42; route_id=`r-1:v1`) fetched from backend."},
        {"another drive", json_answer(drive_document(other)), CommStatus::Ok, DriveDataState::Fetching,
         "New drive (drive_id=43; route_id=`r-1:v1`) fetched from backend."},
        {"withdrawn", status_answer(204), CommStatus::Ok, DriveDataState::NoScheduledDrive,
         "Backend has no scheduled drive, removing the current drive (drive_id=42; route=`r-1:v1`)."},
        {"the query fails", status_answer(500, "down"), CommStatus::NoChange, DriveDataState::Driving, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend.always(kScheduled, c.answer);
        auto module = make_module(drive_state(DriveDataState::Driving, held, JANA));
        remove_state_file();
        const auto requests_before = backend.requests().size();
        const auto reports_before = reports().size();
        const LogCapture logs;

        EXPECT_EQ(module->maybe_invalidate_current_drive(), c.result);

        // One query without the route; a dropped drive is not reported finished.
        const auto all = backend.requests();
        // Compares just the requests this case added. The whole slice must be the one query, so a
        // route fetch or a finish report would show up as an extra entry.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(requests_before), all.end()),
                  std::vector<std::string>{kScheduled});
        const bool changed = c.result == CommStatus::Ok;
        EXPECT_EQ(reports().size() - reports_before, changed ? 1u : 0u);
        EXPECT_EQ(read_state_file(state_dir()).has_value(), changed);
        const auto l = module->lock();
        const auto& d = module->drive_data();
        EXPECT_EQ(d.state, c.after);
        if (changed) {
            EXPECT_FALSE(line_starting(logs, "info", c.info).is_null()) << c.info;
            EXPECT_FALSE(d.scheduled_drive);
            EXPECT_FALSE(d.drive_started_at);
            ASSERT_TRUE(d.finished_drive);
            // The dropped drive is kept whole, as after a normal finish, though no finish was
            // reported to the backend.
            EXPECT_EQ(*d.finished_drive, held);
            EXPECT_TRUE(d.drive_finished_at);
        } else {
            // Both unchanged cases end here: the drive is still scheduled, and nothing was put
            // into finished_drive.
            EXPECT_EQ(*d.scheduled_drive, held);
            EXPECT_FALSE(d.finished_drive);
        }
    }
    // The start and finish callbacks belong to the driver's commands; replacing or withdrawing a
    // drive calls neither.
    EXPECT_TRUE(drive_events().empty());
}

// The autostart driver's drive is started only once the drive check found
// the held drive unchanged: a drive the backend changed is fetched again
// with its route first.
TEST_F(RouteDriveCommands, AutostartStartsOnlyADriveTheCheckFoundUnchanged) {
    const auto held = open_drive(42);
    auto changed = held;
    changed.finish_before += 1h;
    backend.always("POST /api/patrol/driver-sign-in/7", json_answer(driver_document(JANA)));
    // Names the same driver as the sign-in answer, so the module's own query for the work period
    // agrees with the autostart driver.
    backend.always("GET /api/patrol/active-work-period", json_answer(driver_document(JANA)));
    backend.always("GET /api/maps/routes/r-1/v1", json_answer(route_document("r-1", "v1")));
    backend.always(kStarted, json_answer(json::object()));
    for (const bool backend_changed_it : {false, true}) {
        SCOPED_TRACE(backend_changed_it ? "changed" : "unchanged");
        const auto requests_before = backend.requests().size();
        backend.always(kScheduled, json_answer(drive_document(backend_changed_it ? changed : held)));
        // Written directly because the make_module overload that takes a DriveData has no
        // autostart argument. The file holds no driver, so the driver needed for the start has to
        // come from the sign-in.
        write_state_file(state_dir(), drive_state(DriveDataState::Fetched, held, std::nullopt));
        const LogCapture logs;
        auto module = make_module(config(), 7);
        module->start();
        ASSERT_TRUE(wait_until([&] { return module->state() == DriveDataState::Driving; }));
        // Ends the module before the request list is read, so its thread adds nothing more to the
        // slice below.
        module.reset();
        const auto all = backend.requests();
        const std::vector<std::string> requests(all.begin() + static_cast<long>(requests_before), all.end());
        // Gives end() for a request that was not made, so presence and order can both be checked
        // by comparing iterators.
        const auto position = [&](const std::string& r) { return std::find(requests.begin(), requests.end(), r); };
        const auto route_fetch = position("GET /api/maps/routes/r-1/v1");
        ASSERT_NE(position(kStarted), requests.end());
        EXPECT_EQ(std::count(requests.begin(), requests.end(), std::string(kStarted)), 1);
        if (backend_changed_it) {
            // The start report is known to be present at this point, so a route that was not
            // fetched would be end() and fail this comparison too.
            EXPECT_LT(route_fetch, position(kStarted));
        } else {
            // The held drive came from the file with its route, so an unchanged one needs no route
            // request.
            EXPECT_EQ(route_fetch, requests.end());
        }
        // The replaced drive is not even tried.
        EXPECT_TRUE(line_starting(logs, "error", "Cannot start drive").is_null());
        const auto file = read_state_file(state_dir()).value();
        // The end of the window is what differs between the two versions, so it shows which of
        // them is being driven.
        EXPECT_EQ(file["scheduled_drive"]["finish_before"],
                  to_iso((backend_changed_it ? changed : held).finish_before));
    }
}

// With nothing scheduled the life cycle pauses between its passes instead
// of asking the backend back to back, and rewrites nothing.
TEST_F(RouteDriveCommands, WithNothingScheduledTheLifeCyclePausesBetweenPasses) {
    constexpr auto pause = 300ms;
    // The one value sets both the pause after a session error and the pause of the loop.
    auto module = make_module(config(static_cast<int>(pause.count())));
    module->start();
    ASSERT_TRUE(wait_until([&] { return module->state() == DriveDataState::NoScheduledDrive; }));
    ASSERT_TRUE(backend.wait_for(kScheduled, 2));  // one pass that found nothing new has begun
    // The module has settled by now, so if the file reappears, a pass that found nothing new has
    // written it.
    remove_state_file();
    // The clock is read before the first count and again after the last one, so elapsed covers the
    // whole counted span and the limit cannot come out too small.
    const auto begin = std::chrono::steady_clock::now();
    const auto before = backend.count(kScheduled);
    const auto work_periods_before = backend.count("GET /api/patrol/active-work-period");
    std::this_thread::sleep_for(2s);
    const auto after = backend.count(kScheduled);
    const auto work_periods_after = backend.count("GET /api/patrol/active-work-period");
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // Without this a life cycle that had stopped altogether would pass the upper limits below.
    EXPECT_TRUE(backend.wait_for(kScheduled, after + 1));  // and the passes go on
    module.reset();
    // Each pass sleeps at least the pause, however fast the machine is.
    const auto most = static_cast<std::size_t>(elapsed / pause) + 1;
    // With 2 s elapsed the integer division 2000 / 300 gives 6, and one more is allowed for a pass
    // already due when counting began, so at most 7 requests may be seen.
    EXPECT_LE(after - before, most);
    EXPECT_LE(work_periods_after - work_periods_before, most);
    EXPECT_FALSE(read_state_file(state_dir()));
    const auto states = reported_states();
    // Several passes ran, yet each state is reported once: finding nothing scheduled again is not
    // a change.
    EXPECT_EQ(states, (std::vector<DriveDataState>{DriveDataState::FetchingDrivers, DriveDataState::Fetching,
                                                    DriveDataState::NoScheduledDrive}));
}

}  // namespace car::test::route_drive_commands_test
