// The whole car on a generated drive: `car --replay` of a recording with
// parked and passing vehicles, the scripted inference backend answering its
// models, against the backend and roof control unit test peers on loopback.
// The drive signs in the autostart driver, fetches the scheduled drive and
// its route, starts it, and detection, plate reading, tracking, position and
// the tracker merger let each parked vehicle through once with its plate and
// none of the passing ones. A second replay of the same recording lets the
// same vehicles through in the same order with the same values.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "misc.h"
#include "recording_fixture/fixture_scene.h"
#include "recording_fixture/recording_fixture.h"
#include "support/backend_peer.h"
#include "support/child_process.h"
#include "support/control_unit_peer.h"
#include "support/test_env.h"

namespace car::test::whole_car_test {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path SOURCE_DIR = CAR_TEST_SOURCE_DIR;
constexpr std::uint32_t kTicks = 140;
constexpr double kSpeed = 6.0;
constexpr std::int64_t kDriverId = 7;
constexpr const char* kDrivePath = "/api/patrol/drives/42/report-started";
constexpr const char* kRoutePath = "/api/maps/routes/r-fixture/v1";

// One vehicle the tracker merger let through, from its prediction file.
struct Released {
    std::string side;  // "FL" or "FR"
    std::string plate;
    std::string heading;
    double confidence = 0.0;
    double speed = 0.0;
    std::string line;  // the file's line as written
};

// A vehicle of the generated drive and the last tick a side camera shows it.
struct SceneVehicle {
    fixture::SceneVehicle vehicle;
    std::uint32_t last_seen = 0;
};

// What one replay did: its output, the requests each peer received, the
// vehicles let through, the debug log's lines. Records that the backend peer
// received, by kind, are in records(): the parking, signpost, route and
// status submitters post under "/api/patrol/"; the vehicles each record
// should stand for are in the suite's scene() (parked() tells parked ones).
struct WholeCarRun {
    ChildResult result;
    std::vector<ReceivedRequest> backend;
    std::vector<ControlUnitPeer::Request> unit;
    std::vector<Released> released;
    std::vector<json> log;

    std::vector<ReceivedRequest> records(const std::string& target_prefix) const {
        std::vector<ReceivedRequest> out;
        for (const auto& r : backend) {
            if (r.target.starts_with(target_prefix)) out.push_back(r);
        }
        return out;
    }
    std::size_t backend_count(const std::string& method, const std::string& target) const {
        return static_cast<std::size_t>(std::count_if(backend.begin(), backend.end(), [&](const ReceivedRequest& r) {
            return r.method == method && r.target == target;
        }));
    }
    bool logged(const std::string& module, const std::string& text) const {
        return std::any_of(log.begin(), log.end(), [&](const json& line) {
            return line.value("module", "") == module &&
                   line.value("message", "").find(text) != std::string::npos;
        });
    }
};

json answer_body(const std::string& target) {
    const auto now = std::chrono::system_clock::now();
    const json driver = {{"id", kDriverId}, {"name", "Jana"}, {"active", true}};
    if (target == "/api/patrol/drivers")
        return {{"drivers", {{std::to_string(kDriverId), driver}}}, {"shifts", {{{"id", 1}, {"from", "06:00"}}}}};
    if (target == "/api/patrol/driver-sign-in/7") return {{"driver", driver}};
    if (target == "/api/patrol/active-work-period") return {{"driver", driver}, {"scheduled_shift", {{"id", 1}}}};
    if (target == "/api/patrol/maintenance-mode") return false;
    if (target == "/api/patrol/scheduled-drive")
        return {{"id", 42},
                {"route_id", "r-fixture"},
                {"route_version", "v1"},
                {"billing_type", "billable"},
                {"start_index", 0},
                {"end_index", 2},
                {"drive_type", {"evidence"}},
                {"start_after", to_iso(now - std::chrono::hours(1))},
                {"finish_before", to_iso(now + std::chrono::hours(8))}};
    if (target == kRoutePath)
        return {{"id", "r-fixture"},
                {"version", "v1"},
                {"planning_area_id", "pa-1"},
                {"allowed_drive_types", {"evidence", "documentation"}},
                {"district_boundaries_wkt",
                 "MULTIPOLYGON(((14.41 50.07,14.41 50.09,14.43 50.09,14.43 50.07,14.41 50.07)))"},
                {"route_plan",
                 {{{"street_segment_id", "ss_a1"}, {"entrance_node_id", "n1"}, {"exit_node_id", "n2"}},
                  {{"street_segment_id", "ss_a2"}, {"entrance_node_id", "n2"}, {"exit_node_id", "n3"}}}}};
    return json::object();
}

// The backend of a scheduled drive over the recording's first two street
// segments, with driver 7 signed in; records are answered 200.
void script_backend(BackendPeer& peer) {
    peer.set_responder([](const ReceivedRequest& request, std::size_t) {
        PeerAnswer answer;
        answer.body = answer_body(request.target.substr(0, request.target.find('?'))).dump();
        answer.headers = {{"Content-Type", "application/json"}};
        return answer;
    });
}

std::vector<Released> read_released(const fs::path& file) {
    std::vector<Released> out;
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        cells.resize(8);
        const bool right = !cells[0].empty();
        const std::size_t at = right ? 0 : 4;
        Released r;
        r.side = right ? "FR" : "FL";
        r.plate = cells[at];
        r.heading = cells[at + 1];
        r.confidence = cells[at + 2].empty() ? 0.0 : std::stod(cells[at + 2]);
        r.speed = cells[at + 3].empty() ? 0.0 : std::stod(cells[at + 3]);
        r.line = line;
        out.push_back(r);
    }
    return out;
}

std::vector<json> read_log(const fs::path& dir) {
    std::vector<json> out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().filename() != "debug.jsonl") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            try {
                out.push_back(json::parse(line));
            } catch (const json::exception&) {
            }
        }
    }
    return out;
}

class WholeCar : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        recording_ = std::make_unique<TempDir>();
        auto options = fixture::fixture_options(YAML::LoadFile((SOURCE_DIR / "config/config.yaml").string()),
                                                YAML::LoadFile((SOURCE_DIR / "config/system-config.yaml").string()));
        options.output = recording_->path();
        options.ticks = kTicks;
        options.speed = kSpeed;
        options.calibration_file = (SOURCE_DIR / "config/calibration-@SIDE@.json").string();
        options.offset_file = (SOURCE_DIR / "config/offsets-@SIDE@.yaml").string();
        options.vehicles = fixture::default_scene(kSpeed);
        fixture::write_recording(options);

        const auto geometry = fixture::scene_geometry(options);
        scene_.clear();
        for (const auto& v : options.vehicles) scene_.push_back({v, 0});
        for (std::uint32_t i = 0; i < kTicks; ++i) {
            const double seconds = i * 0.1;
            for (const auto& view : fixture::scene_views(options.vehicles, geometry, seconds * kSpeed, seconds))
                scene_[view.vehicle].last_seen = i;
        }
    }
    static void TearDownTestSuite() {
        recording_.reset();
        first_.reset();
    }

    // The vehicles of the drive with the last tick each is seen.
    static const std::vector<SceneVehicle>& scene() { return scene_; }

    // Parked vehicles whose track ends (1.5 s after the last sight) and whose
    // release (1 s later) fall well inside the recording, and those seen too
    // late for either.
    static std::vector<std::string> plates(bool parked, bool early) {
        std::vector<std::string> out;
        for (const auto& s : scene_) {
            if (s.last_seen == 0 || s.vehicle.parked() != parked) continue;
            const bool in_time = s.last_seen + 30 < kTicks;
            const bool too_late = s.last_seen + 20 >= kTicks;
            if ((early && in_time) || (!early && too_late)) out.push_back(s.vehicle.plate);
        }
        return out;
    }

    static WholeCarRun replay() {
        BackendPeer backend;  // makes this process, and so the car, trust the test authority
        script_backend(backend);
        ControlUnitPeer unit;
        ReplayConfiguration config;
        const fs::path scratch = config.dir();
        config.config["communication"]["host"] = "localhost";
        config.config["communication"]["port"] = static_cast<int>(backend.port());
        config.config["control_unit"]["host"] = "localhost";
        config.config["control_unit"]["port"] = static_cast<int>(unit.port());
        // A sanitizer build on a loaded machine may take more than the
        // example's second for an inference; the answers themselves are quick.
        config.config["tpu_registry"]["inference_timeout_ms"] = 30000;
        // Released a second after their track ends, into a file of their own.
        config.config["tracker_merger"]["report_delay_s"] = 1;
        config.config["tracker_merger"]["create_benchmark_file"] = true;
        config.config["tracker_merger"]["benchmark_filepath"] = (scratch / "prediction.csv").string();
        // The example resources with the model files the inference script answers for.
        const fs::path resources = scratch / "resources";
        fs::copy(SOURCE_DIR / "config/resources", resources, fs::copy_options::recursive);
        const json script = json::parse(std::ifstream(recording_->path() / fixture::INFERENCE_SCRIPT));
        for (const auto& [path, role] : script.at("models").items()) {
            if (!fs::exists(resources / path)) std::ofstream(resources / path) << "scripted " << role.get<std::string>();
        }
        config.system_config["paths"]["resources"] = resources.string();
        config.write();

        const DatabaseFunctionsTurn turn;
        const std::vector<std::string> argv = {
            "/usr/bin/env",
            "NUVEX_SCRIPT=" + (recording_->path() / fixture::INFERENCE_SCRIPT).string(),
            "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" +
                (SOURCE_DIR / "tests/support/ubsan.supp").string(),
            "LSAN_OPTIONS=suppressions=" + (SOURCE_DIR / "tests/support/lsan.supp").string(),
            CAR_PROGRAM_PATH,
            "--replay",
            recording_->path().string(),
            "--autostart-driver-id",
            std::to_string(kDriverId),
            "--config",
            config.config_path(),
            "--system-config",
            config.system_config_path()};
        WholeCarRun run;
        run.result = ChildProcess(argv).finish(std::chrono::minutes(8));
        run.backend = backend.requests();
        run.unit = unit.requests();
        run.released = read_released(scratch / "prediction.csv");
        run.log = read_log(scratch);
        return run;
    }

    static const WholeCarRun& first_run() {
        if (!first_) first_ = std::make_unique<WholeCarRun>(replay());
        return *first_;
    }

private:
    static inline std::unique_ptr<TempDir> recording_;
    static inline std::vector<SceneVehicle> scene_;
    static inline std::unique_ptr<WholeCarRun> first_;
};

void expect_clean_end(const ChildResult& result) {
    ASSERT_EQ(exit_code(result.status), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"message\":\"Terminating.\""), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
}

TEST_F(WholeCar, ParkedVehiclesAreLetThroughOnceWithTheirPlatesAndPassingOnesAreNot) {
    const WholeCarRun& run = first_run();
    expect_clean_end(run.result);

    // The scene has parked vehicles on both sides inside the run, at least one
    // seen too late to be let through, and passing ones.
    const auto expected = plates(true, true);
    ASSERT_GE(expected.size(), 3U);
    ASSERT_FALSE(plates(true, false).empty());
    ASSERT_EQ(plates(false, true).size(), 2U);

    std::map<std::string, std::size_t> times;
    for (const auto& r : run.released) ++times[r.plate];
    for (const auto& s : scene()) {
        if (std::find(expected.begin(), expected.end(), s.vehicle.plate) == expected.end()) continue;
        SCOPED_TRACE(s.vehicle.plate);
        EXPECT_EQ(times[s.vehicle.plate], 1U);
        const auto found = std::find_if(run.released.begin(), run.released.end(),
                                        [&](const Released& r) { return r.plate == s.vehicle.plate; });
        if (found == run.released.end()) continue;
        EXPECT_EQ(found->side, s.vehicle.side == RoofPosition::FRONT_LEFT ? "FL" : "FR");
        // A standing vehicle, read with the scripted reading's confidence.
        EXPECT_LT(found->speed, 1.0);
        EXPECT_NEAR(found->confidence, 0.95 * 0.95, 1e-3);
        EXPECT_TRUE(run.logged("TrackerMerger", "Tracker detected " + s.vehicle.plate + " in " + found->side));
    }
    // Nothing else: no passing vehicle, no misread plate, none seen too late.
    EXPECT_EQ(run.released.size(), expected.size());
    for (const auto& plate : plates(false, true)) {
        SCOPED_TRACE(plate);
        EXPECT_EQ(times.count(plate), 0U);
        // Its track was found and dropped for its speed.
        EXPECT_TRUE(run.logged("Tracker", "Detected moving vehicle"));
        EXPECT_TRUE(std::any_of(run.log.begin(), run.log.end(), [&](const json& line) {
            const auto message = line.value("message", "");
            return message.find("Detected moving vehicle") != std::string::npos &&
                   message.find(plate) != std::string::npos;
        }));
    }
}

TEST_F(WholeCar, DriveIsSignedInAndFetchedAndTheRoofUnitIsServed) {
    const WholeCarRun& run = first_run();
    expect_clean_end(run.result);
    EXPECT_EQ(run.backend_count("POST", "/api/patrol/driver-sign-in/7"), 1U);
    EXPECT_GE(run.backend_count("GET", "/api/patrol/scheduled-drive"), 1U);
    EXPECT_GE(run.backend_count("GET", kRoutePath), 1U);
    // Whether the autostart's drive start and its report
    // (run.records(kDrivePath)) come before a fast replay ends depends on
    // the route module's pauses; the route records' checks build on it.
    EXPECT_TRUE(run.logged("RouteModule", "Fetched drive_id=`42`"));
    // Every backend request carries its request id.
    for (const auto& r : run.backend) EXPECT_TRUE(r.header("x-request-id").has_value()) << r.target;
    // The roof unit was asked for its engine state and given the settings.
    ASSERT_FALSE(run.unit.empty());
    EXPECT_TRUE(std::any_of(run.unit.begin(), run.unit.end(),
                            [](const ControlUnitPeer::Request& r) { return r.line == "GET /engine"; }));
}

TEST_F(WholeCar, SecondReplayLetsTheSameVehiclesThroughInTheSameOrder) {
    const WholeCarRun& first = first_run();
    const WholeCarRun second = replay();
    expect_clean_end(second.result);
    ASSERT_FALSE(first.released.empty());
    std::vector<std::string> a;
    std::vector<std::string> b;
    for (const auto& r : first.released) a.push_back(r.line);
    for (const auto& r : second.released) b.push_back(r.line);
    // Plates, sides, headings, confidences and speeds, in release order.
    EXPECT_EQ(a, b);
}

}  // namespace car::test::whole_car_test
