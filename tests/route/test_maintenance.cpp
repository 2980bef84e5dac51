// Route module: maintenance mode as the backend switches it, also across a restart.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/route_module.h"
#include "route_test_support.h"

namespace car::test::route_maintenance_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs a RouteModule against a scripted backend and checks how the backend's boolean maintenance
// answer moves it into Maintenance and out again. On the way in, the current state is remembered
// in state_before_maintenance; on the way out it is restored and the memory is cleared. The table
// test calls the switch directly, the second test issues driver and drive commands during
// maintenance, and the last one starts the life cycle from a stored state file. Each outcome is
// compared in several places: the return value or state, the reported states, and the state file
// or drive data.
constexpr const char* kMaintenance = "GET /api/patrol/maintenance-mode";

class RouteMaintenance : public RouteModuleTest {};

TEST_F(RouteMaintenance, SwitchTable) {
    struct Case {
        const char* what;
        DriveDataState state;
        // State remembered at the moment of the call; set only in rows that begin in Maintenance.
        std::optional<DriveDataState> before_maintenance;
        PeerAnswer answer;
        CommStatus result;
        DriveDataState state_after;
        std::optional<DriveDataState> before_after;
        std::vector<DriveDataState> reported;  // empty: nothing reported and the file not rewritten
    };
    // A drive under way is paused before maintenance begins, so the driving row reports Paused and
    // then Maintenance and remembers Paused. Switching off after it therefore leads to Paused, not
    // back to Driving. An answer equal to the present mode gives NoChange, and a failed query or a
    // non-boolean answer gives Error; in both cases the state, the memory and the file stay as
    // they were.
    const std::vector<Case> cases = {
        {"on while fetched", DriveDataState::Fetched, std::nullopt, json_answer(true), CommStatus::Ok,
         DriveDataState::Maintenance, DriveDataState::Fetched, {DriveDataState::Maintenance}},
        {"on while driving", DriveDataState::Driving, std::nullopt, json_answer(true), CommStatus::Ok,
         DriveDataState::Maintenance, DriveDataState::Paused, {DriveDataState::Paused, DriveDataState::Maintenance}},
        {"on while no drive is scheduled", DriveDataState::NoScheduledDrive, std::nullopt, json_answer(true),
         CommStatus::Ok, DriveDataState::Maintenance, DriveDataState::NoScheduledDrive, {DriveDataState::Maintenance}},
        {"on while on", DriveDataState::Maintenance, DriveDataState::Fetched, json_answer(true), CommStatus::NoChange,
         DriveDataState::Maintenance, DriveDataState::Fetched, {}},
        {"off after fetched", DriveDataState::Maintenance, DriveDataState::Fetched, json_answer(false), CommStatus::Ok,
         DriveDataState::Fetched, std::nullopt, {DriveDataState::Fetched}},
        {"off after a paused drive", DriveDataState::Maintenance, DriveDataState::Paused, json_answer(false),
         CommStatus::Ok, DriveDataState::Paused, std::nullopt, {DriveDataState::Paused}},
        {"off while off", DriveDataState::Fetched, std::nullopt, json_answer(false), CommStatus::NoChange,
         DriveDataState::Fetched, std::nullopt, {}},
        {"query fails", DriveDataState::Driving, std::nullopt, status_answer(500, "down"), CommStatus::Error,
         DriveDataState::Driving, std::nullopt, {}},
        {"answer not a boolean", DriveDataState::Maintenance, DriveDataState::Fetched, json_answer(json{{"on", false}}),
         CommStatus::Error, DriveDataState::Maintenance, DriveDataState::Fetched, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend.always(kMaintenance, c.answer);
        const bool with_drive = c.state != DriveDataState::NoScheduledDrive;
        // The state file's rule: a drive that was started has its start time.
        auto fixture = drive_state(c.before_maintenance.value_or(c.state),
                                   with_drive ? std::optional(open_drive(42)) : std::nullopt, JANA);
        // The fixture was built for the underlying state, so that its drive fits that state, and
        // only now gets the state of the row. For "off after a paused drive" it is built as Paused
        // and then set to Maintenance with Paused remembered.
        fixture.state = c.state;
        fixture.state_before_maintenance = c.before_maintenance;
        auto module = make_module(fixture);
        // With the file gone, finding one after the call proves that the switch wrote it.
        // Otherwise the file left by the fixture or by an earlier row would satisfy the check.
        std::filesystem::remove(state_dir() / "route_module_state.json");
        // Reports pile up over the rows of the table, so only those after this index belong to the
        // call under test.
        const auto reports_before = reports().size();

        EXPECT_EQ(module->maybe_switch_maintenance_mode(), c.result);

        const auto all = reports();
        std::vector<DriveDataState> reported;
        for (auto it = all.begin() + static_cast<long>(reports_before); it != all.end(); ++it) reported.push_back(it->state);
        EXPECT_EQ(reported, c.reported);
        const auto file = read_state_file(state_dir());
        EXPECT_EQ(file.has_value(), !c.reported.empty());
        if (file) {
            EXPECT_EQ((*file)["state"], to_string(c.state_after));
            // The key is left out of the file altogether when no state is remembered, rather than
            // written as null.
            EXPECT_EQ(file->contains("state_before_maintenance"), c.before_after.has_value());
            if (c.before_after) {
                EXPECT_EQ((*file)["state_before_maintenance"], to_string(*c.before_after));
            }
        }
        // The lock is held for the rest of the iteration, while drive_data() is read.
        const auto l = module->lock();
        EXPECT_EQ(module->drive_data().state, c.state_after);
        EXPECT_EQ(module->drive_data().state_before_maintenance, c.before_after);
        // The held drive is not touched by maintenance.
        EXPECT_EQ(module->drive_data().scheduled_drive != nullptr, with_drive);
        if (with_drive) {
            EXPECT_EQ(module->drive_data().scheduled_drive->drive_id, 42);
        }
    }
}

// Refusal comes from the module itself: the four drive commands return BadRequest without asking
// the backend. Signing a driver in or out changes only the driver and leaves both the state and
// the remembered Paused in place.
TEST_F(RouteMaintenance, CommandsAreRefusedInMaintenanceButSignInAndOutWork) {
    auto fixture = drive_state(DriveDataState::Paused, open_drive(42), JANA);
    fixture.state = DriveDataState::Maintenance;
    fixture.state_before_maintenance = DriveDataState::Paused;
    auto module = make_module(fixture);
    EXPECT_EQ(module->start_drive(), CommStatus::BadRequest);
    EXPECT_EQ(module->finish_drive(), CommStatus::BadRequest);
    EXPECT_EQ(module->pause(), CommStatus::BadRequest);
    EXPECT_EQ(module->unpause(), CommStatus::BadRequest);
    // Checked before the sign-out and sign-in below, because those do send requests.
    EXPECT_TRUE(backend.requests().empty());

    backend.always("POST /api/patrol/driver-sign-out", json_answer(json::object()));
    backend.always("POST /api/patrol/driver-sign-in/9", json_answer(driver_document(PETR)));
    EXPECT_EQ(module->driver_sign_out(), CommStatus::Ok);
    EXPECT_EQ(module->driver_sign_in(9), CommStatus::Ok);
    const auto l = module->lock();
    EXPECT_EQ(module->drive_data().driver, PETR);
    EXPECT_EQ(module->drive_data().state, DriveDataState::Maintenance);
    EXPECT_EQ(module->drive_data().state_before_maintenance, DriveDataState::Paused);
}

// A restart during maintenance: the life cycle goes on in Maintenance making
// only the work-period and maintenance queries, and maintenance off restores
// the stored state.
TEST_F(RouteMaintenance, RestartInMaintenanceContinuesItAndItsEndRestoresTheStoredState) {
    const auto drive = open_drive(42);
    auto fixture = drive_state(DriveDataState::Fetched, drive, std::nullopt);
    fixture.state = DriveDataState::Maintenance;
    fixture.state_before_maintenance = DriveDataState::Fetched;
    write_state_file(state_dir(), fixture);
    backend.always(kMaintenance, json_answer(true));
    // After maintenance the backend still schedules the same drive.
    backend.always("GET /api/patrol/scheduled-drive", json_answer(drive_document(drive)));
    auto module = make_module(config(100));
    // Read before start(), so this state can come only from the stored file and not from a pass of
    // the life cycle.
    EXPECT_EQ(module->state(), DriveDataState::Maintenance);
    module->start();
    // Waiting for the third query makes the checks below cover repeated passes and not just the
    // first one.
    ASSERT_TRUE(backend.wait_for(kMaintenance, 3));
    EXPECT_EQ(module->state(), DriveDataState::Maintenance);
    // The scheduled-drive query already has an answer prepared, but asking it during maintenance
    // would fail here.
    for (const auto& request : backend.requests()) {
        EXPECT_TRUE(request == "GET /api/patrol/drivers" || request == "GET /api/patrol/active-work-period" ||
                    request == kMaintenance)
            << request;
    }
    EXPECT_EQ(backend.count("GET /api/patrol/drivers"), 1u);  // once before the passes; not due again

    // Replaces the answer while the module is running; one of its next passes picks it up, hence
    // the wait instead of a direct check.
    backend.always(kMaintenance, json_answer(false));
    ASSERT_TRUE(wait_until([&] { return module->state() != DriveDataState::Maintenance; }));
    EXPECT_EQ(module->state(), DriveDataState::Fetched);
    // The module is destroyed before its reports and its file are examined, so it can no longer
    // change them.
    module.reset();
    const auto states = reported_states();
    // At least two, since passes after the return to Fetched may report more; only the first two
    // are fixed.
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[0], DriveDataState::Maintenance);  // start()'s report
    EXPECT_EQ(states[1], DriveDataState::Fetched);
    const auto file = read_state_file(state_dir()).value();
    EXPECT_FALSE(file.contains("state_before_maintenance"));
    EXPECT_EQ(file["scheduled_drive"]["drive_id"], 42);
}

}  // namespace car::test::route_maintenance_test
