// Route module: the state file across restarts, rejected files and failed writes.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/route_module.h"
#include "http/log_capture.h"
#include "route_test_support.h"
#include "support/test_env.h"

namespace car {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs a RouteModule on a temporary folder and a local test backend, and checks what it takes from
// its state file while being constructed and what dump_persistent_state() leaves on disk. A test
// either puts a file in place before make_module(), or lets one module write it and builds a
// second one on the same folder as the restart. The JSON form of driving() is both the valid
// content and the base that the rejected files are derived from.
class RouteStateFile : public ::testing::Test {
protected:
    void SetUp() override { test::trust_test_authority(); }

    // The file is read during construction, so a test must have it in place before this call. Each
    // call uses the same state_dir(), which is what makes a second module a restart of the first.
    std::unique_ptr<RouteModule> make_module() {
        const auto c = test::route_module_config(backend.port());
        return std::make_unique<RouteModule>(c.route, c.communication, c.database, state_dir(), std::nullopt, nullptr);
    }
    fs::path state_dir() const { return dir / "state"; }
    fs::path state_file() const { return state_dir() / "route_module_state.json"; }
    fs::path tmp_file() const { return state_dir() / "route_module_state.tmp.json"; }
    // The folder is created first because an ofstream does not create missing parents. The stream
    // is a temporary that closes at the end of its statement, so the text is on disk before a
    // module is made.
    void write_state(const std::string& text) const {
        fs::create_directories(state_dir());
        std::ofstream(state_file()) << text;
    }

    // A drive being driven, with its route, driver and start time.
    static DriveData driving() {
        DriveData d;
        d.state = DriveDataState::Driving;
        auto route = test::sample_route({test::route_segment("ss_a1", "n1", "n2", false, true),
                                         test::route_segment("ss_a2", "n2", "n3", true, true)});
        d.scheduled_drive = std::make_shared<const ScheduledDriveData>(test::sample_drive(42, 0, 2, route));
        // The last valid index: this drive has positions 0..1.
        d.current_idx = 1;
        // One half is exact in binary, so the value survives the way through JSON text and back
        // without rounding.
        d.route_progress = 0.5f;
        d.driver = Driver{7, "Jana", true};
        // A fixed time rather than the current one, so that separate calls of driving() give equal
        // JSON.
        d.drive_started_at = test::fixed_time();
        return d;
    }

    // Modules are locals of the test bodies, so they are gone before this folder and the backend
    // are destroyed.
    test::TempDir dir;
    test::RouteBackend backend;
};

TEST_F(RouteStateFile, WithoutAFileTheModuleStartsFromScratchAndWritesNothing) {
    const test::LogCapture logs;
    auto module = make_module();
    EXPECT_EQ(module->state(), DriveDataState::FetchingDrivers);
    const auto info = logs.at_level("info");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[0]["message"], "Persistent state not found. Starting from scratch.");
    EXPECT_FALSE(fs::exists(state_file()));
    // The folder is created during construction even though no file is written into it.
    EXPECT_TRUE(fs::is_directory(state_dir()));
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(RouteStateFile, OnlyATemporaryFileIsIgnored) {
    fs::create_directories(state_dir());
    // The text lacks its closing brace, as after an interrupted write. Reading it as state would
    // log a parse error, so the empty error log below shows that it was not parsed.
    std::ofstream(tmp_file()) << R"({"STATE_VERSION":14,"state":"Driving")";
    const test::LogCapture logs;
    auto module = make_module();
    EXPECT_EQ(module->state(), DriveDataState::FetchingDrivers);
    EXPECT_TRUE(logs.at_level("error").empty());
    EXPECT_EQ(logs.at_level("info").at(0)["message"], "Persistent state not found. Starting from scratch.");
}

TEST_F(RouteStateFile, BrokenFilesAreRejectedWithTheirReasonAndDeleted) {
    const std::string parse_error =
        "Either cannot parse persistent state JSON or it doesn't contain all mandatory fields. Starting from scratch. "
        "What = ";
    const std::string invalid = "Invalid content of persistent state (STATE_VERSION etc). What = ";
    auto version_13 = json(driving());
    version_13["STATE_VERSION"] = 13;
    auto no_version = json(driving());
    no_version.erase("STATE_VERSION");
    auto no_progress = json(driving());
    no_progress.erase("route_progress");
    // Starts from a default DriveData, so the unknown state name is the only thing wrong with the
    // file.
    auto unknown_state = json(DriveData{});
    unknown_state["state"] = "Parked";
    auto bad_uuid = json(driving());
    bad_uuid["scheduled_drive"]["x_request_id"] = "42";
    auto bad_time = json(driving());
    bad_time["drive_started_at"] = "soon";
    auto driving_without_drive = json(driving());
    // The index goes together with the drive, so that the file lacks the whole drive instead of
    // keeping a position into nothing.
    driving_without_drive.erase("scheduled_drive");
    driving_without_drive.erase("current_idx");
    auto maintenance_without_before = json(DriveData{});
    maintenance_without_before["state"] = "Maintenance";
    auto index_outside = json(driving());
    index_outside["current_idx"] = 5;
    auto finished_without_time = json(driving());
    // Only one half of a pair is set: the finished drive is valid in itself, but drive_finished_at
    // stays absent.
    finished_without_time["finished_drive"] = finished_without_time["scheduled_drive"];

    struct Case {
        const char* what;
        std::string content;
        std::string message;  // the whole message, or its start when exact is false
        bool exact;
    };
    // Two prefixes separate the stages of rejection: parse_error for text that is not JSON or
    // lacks a mandatory field, invalid for a wrong version, an unreadable value or fields that
    // contradict each other. Cases whose reason is not spelled out here compare the start only.
    const std::vector<Case> cases = {
        {"version 13", version_13.dump(), invalid + "State file STATE_VERSION 13 != 14 required STATE_VERSION.", true},
        {"no version", no_version.dump(),
         invalid + "State file doesn't contain STATE_VERSION. It is either too old or corrupted.", true},
        {"not JSON", "route module state\n", parse_error, false},
        {"empty", "", parse_error, false},
        {"half written", json(driving()).dump().substr(0, 40), parse_error, false},
        {"missing route_progress", no_progress.dump(), parse_error, false},
        {"state outside its table", unknown_state.dump(), invalid, false},
        {"unreadable request identifier", bad_uuid.dump(), invalid, false},
        {"unreadable time", bad_time.dump(), invalid + "Unreadable time `soon`.", true},
        {"driving without a drive", driving_without_drive.dump(),
         invalid + "Broken drive state: No scheduled_drive in state `Driving`.", true},
        {"maintenance without the state before", maintenance_without_before.dump(),
         invalid + "Broken drive state: Maintenance without state_before_maintenance.", true},
        {"position outside the drive", index_outside.dump(),
         invalid + "Broken drive state: current_idx=5 outside the drive's positions 0..1.", true},
        {"finished drive without its time", finished_without_time.dump(),
         invalid + "Broken drive state: finished_drive and drive_finished_at are not set together.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Has to be written anew in each round, since the module of the previous round deleted its
        // file.
        write_state(c.content);
        // A new capture for each case, so that the count of exactly one error below belongs to
        // this file alone.
        const test::LogCapture logs;
        auto module = make_module();
        EXPECT_EQ(module->state(), DriveDataState::FetchingDrivers);
        {
            const auto l = module->lock();
            // Most of the rejected files hold a readable driver, so these checks show that nothing
            // of a rejected file is kept, not even its valid parts.
            EXPECT_FALSE(module->drive_data().scheduled_drive);
            EXPECT_FALSE(module->drive_data().driver);
        }
        const auto errors = logs.at_level("error");
        ASSERT_EQ(errors.size(), 1u);
        const auto message = errors[0]["message"].get<std::string>();
        if (c.exact) {
            EXPECT_EQ(message, c.message);
        } else {
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the message begins with the prefix.
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            EXPECT_GT(message.size(), c.message.size()) << "the reason follows";
        }
        EXPECT_EQ(errors[0]["module"], "RouteModule");
        // The module is still alive here, so the file was deleted during construction and not on
        // shutdown.
        EXPECT_FALSE(fs::exists(state_file()));
    }
}

TEST_F(RouteStateFile, DrivingStateSurvivesARestart) {
    const auto expected = json(driving());
    {
        // The scope ends the first module before the file is checked and the second module is
        // built.
        auto module = make_module();
        {
            // The lock covers the change only and is released before the dump.
            const auto l = module->lock();
            module->drive_data() = driving();
        }
        module->dump_persistent_state();
    }
    // The content is compared byte for byte: compact JSON followed by one newline.
    EXPECT_EQ(test::read_file(state_file()), expected.dump() + "\n");
    EXPECT_FALSE(fs::exists(tmp_file()));

    const test::LogCapture logs;
    auto restarted = make_module();
    EXPECT_EQ(restarted->state(), DriveDataState::Driving);
    EXPECT_EQ(logs.at_level("info").at(0)["message"], "Persistent state found.");
    EXPECT_TRUE(logs.at_level("error").empty());
    const auto l = restarted->lock();
    // Comparing the JSON forms covers each serialised field at once.
    EXPECT_EQ(json(restarted->drive_data()), expected);
    EXPECT_EQ(restarted->drive_data().drive_started_at, test::fixed_time());
}

TEST_F(RouteStateFile, MaintenanceWithItsPreviousStateSurvivesARestart) {
    auto d = driving();
    d.state = DriveDataState::Maintenance;
    // This field is what separates the file from the rejected maintenance case above.
    d.state_before_maintenance = DriveDataState::Paused;
    write_state(json(d).dump());
    auto module = make_module();
    EXPECT_EQ(module->state(), DriveDataState::Maintenance);
    const auto l = module->lock();
    EXPECT_EQ(module->drive_data().state_before_maintenance, DriveDataState::Paused);
}

TEST_F(RouteStateFile, FileIsReadableByItsOwnerOnly) {
    fs::create_directories(state_dir());
    // A temporary file left with wider permissions does not pass them on.
    std::ofstream(tmp_file()) << "left over";
    fs::permissions(tmp_file(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    auto module = make_module();
    module->dump_persistent_state();
    const auto perms = fs::status(state_file()).permissions();
    // The mask keeps only the nine permission bits. The leftover had 0744 and the result must be
    // 0600, so the owner's execute bit is gone as well.
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RouteStateFile, FailedWriteKeepsThePreviousFileAndTheStateInMemory) {
    const auto before = json(driving());
    write_state(before.dump() + "\n");
    auto module = make_module();
    ASSERT_EQ(module->state(), DriveDataState::Driving);
    // The temporary name is taken by a folder: the write cannot even begin.
    fs::create_directories(tmp_file());
    // A file inside keeps the folder from being removed by a plain remove or replaced by a rename,
    // both of which would work on an empty one.
    std::ofstream(tmp_file() / "keep") << "x";
    {
        const auto l = module->lock();
        // Memory now says Paused while the file says Driving, so the checks below can tell the two
        // apart.
        module->drive_data().state = DriveDataState::Paused;
    }
    const test::LogCapture logs;
    module->dump_persistent_state();
    const auto errors = logs.at_level("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"].get<std::string>().rfind("Cannot write persistent state `", 0), 0u);
    EXPECT_EQ(test::read_file(state_file()), before.dump() + "\n");
    EXPECT_EQ(module->state(), DriveDataState::Paused);

    // With the obstacle gone, the same module must write its newer state: one failed write does
    // not stop later ones.
    fs::remove_all(tmp_file());
    module->dump_persistent_state();
    EXPECT_EQ(json::parse(test::read_file(state_file()))["state"], "Paused");
}

}  // namespace
}  // namespace car
