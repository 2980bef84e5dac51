// The whole car on a generated drive: `car --replay` of a recording with
// parked and passing vehicles and a parking sign, the scripted inference
// backend answering its models, against the backend and roof control unit
// test peers on loopback. The drive signs in the autostart driver, fetches
// the scheduled drive and its route, starts it, and detection, plate reading,
// tracking, position and the tracker merger let each parked vehicle through
// once with its plate and none of the passing ones. The backend receives one
// parking record per let-through vehicle with the digest of its package,
// whose archive stays in the evidence folder, a signpost record with its
// package, the route records of the streets and sections entered and the
// status records; the driver display answers while the car runs. A second
// replay of the same recording, during which the backend is down for a few
// seconds, delivers the same records.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "display/display_test_support.h"
#include "e2e_support.h"
#include "misc.h"
#include "recording_fixture/fixture_scene.h"
#include "recording_fixture/recording_fixture.h"
#include "support/backend_peer.h"
#include "support/child_process.h"
#include "support/control_unit_peer.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace car::test::whole_car_test {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path SOURCE_DIR = CAR_TEST_SOURCE_DIR;
// Long enough for the fourth parked vehicle's track to end and for the sign
// post's report; the fifth and sixth are seen until the end.
constexpr std::uint32_t kTicks = 160;
constexpr double kSpeed = 6.0;
constexpr std::int64_t kDriverId = 7;
constexpr const char* kDrivePath = "/api/patrol/drives/42/report-started";
constexpr const char* kRoutePath = "/api/maps/routes/r-fixture/v1";
constexpr const char* kParkingPath = "/api/patrol/drives/42/parking-record";
constexpr const char* kSignPostPath = "/api/patrol/drives/42/sign-post-record";
constexpr const char* kRouteRecordPath = "/api/patrol/drives/42/route-record";
constexpr const char* kStatusPath = "/api/patrol/status";
// The parking-sign model's input: 300 x 200 pixels, so that it sees the whole
// 1920 x 1200 frame (the band of 200 x 1920 / 300 rows).
constexpr int kSignModelHeight = 200;
// A sign post is reported a second after its last kept frame.
constexpr int kSignKeepS = 1;
// How long the backend is down during the second replay.
constexpr auto kOutage = std::chrono::seconds(4);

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

// One answer of the driver display to GET /navigation during a run.
struct DisplayAnswer {
    unsigned status = 0;
    std::string state;  // "route_module_state"
};

// The backend's outage during a replay: it starts when the first parking
// record arrives; for kOutage from then on the backend peer closes every
// connection it is sent a request on without an answer.
struct Outage {
    std::atomic<bool> armed{false};
    std::atomic<bool> started{false};
    std::string cut_request_id;  // the first parking record's; set before started
    std::chrono::steady_clock::time_point from;
};

// What one replay did: its output, the requests each peer received, the
// vehicles let through, the debug log's lines, the display's answers, and the
// run's folder (evidence packages) while the run object lives. Records that
// the backend peer received, by kind, are in records(): the parking,
// signpost, route and status submitters post under "/api/patrol/"; the
// vehicles each record should stand for are in the suite's scene()
// (parked() tells parked ones).
struct WholeCarRun {
    ChildResult result;
    std::vector<ReceivedRequest> backend;
    std::vector<ControlUnitPeer::Request> unit;
    std::vector<Released> released;
    std::vector<json> log;
    std::vector<DisplayAnswer> display;
    std::unique_ptr<ReplayConfiguration> config;
    std::optional<std::string> cut_request_id;  // the request that began the outage
    std::chrono::steady_clock::time_point outage_from;

    std::vector<ReceivedRequest> records(const std::string& target_prefix) const {
        std::vector<ReceivedRequest> out;
        for (const auto& r : backend) {
            if (r.target.starts_with(target_prefix)) out.push_back(r);
        }
        return out;
    }
    // The records posted to target, each request id once (its first
    // attempt), in the order of arrival.
    std::vector<ReceivedRequest> distinct_records(const std::string& target) const {
        std::vector<ReceivedRequest> out;
        std::set<std::string> seen;
        for (const auto& r : backend) {
            if (r.method != "POST" || r.target != target) continue;
            if (seen.insert(r.header("x-request-id").value_or("")).second) out.push_back(r);
        }
        return out;
    }
    std::size_t attempts(const std::string& request_id) const {
        return static_cast<std::size_t>(std::count_if(backend.begin(), backend.end(), [&](const ReceivedRequest& r) {
            return r.header("x-request-id") == request_id;
        }));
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
    fs::path path(const char* key) const { return config->system_config["paths"][key].as<std::string>(); }
};

// When the backend scheduled the drive: one instant for every answer of the
// suite, since a drive whose times change from one answer to the next is
// another drive, which the route module fetches anew instead of starting it.
const std::chrono::system_clock::time_point SCHEDULED_AT =
    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

json answer_body(const std::string& target) {
    const auto now = SCHEDULED_AT;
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
    // The backend's verdict on a parked vehicle: it does not respect the
    // restriction, so the car keeps its package.
    if (target == kParkingPath) return {{"status", "disrespects_restriction"}};
    return json::object();
}

// The backend of a scheduled drive over the recording's first two street
// segments, with driver 7 signed in; records are answered 200. With an armed
// outage, the first parking record begins it.
void script_backend(BackendPeer& peer, Outage* outage) {
    peer.set_responder([&peer, outage](const ReceivedRequest& request, std::size_t) {
        PeerAnswer answer;
        const std::string target = request.target.substr(0, request.target.find('?'));
        if (outage != nullptr && outage->armed.load() && target == kParkingPath && !outage->started.load()) {
            peer.cut_connections_for(kOutage);
            outage->cut_request_id = request.header("x-request-id").value_or("");
            outage->from = std::chrono::steady_clock::now();
            outage->started.store(true);
            answer.fault = PeerFault::close_after_request;
            return answer;
        }
        answer.body = answer_body(target).dump();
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

// The file called name under root, or nothing.
std::optional<fs::path> find_file(const fs::path& root, const std::string& name) {
    if (!fs::exists(root)) return std::nullopt;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename() == name) return entry.path();
    }
    return std::nullopt;
}

// What the real archiver says of an archive: whether `7z t` passes, the
// names of its files, and its "manifest.json".
struct ArchiveCheck {
    bool tested = false;
    std::set<std::string> files;
    json manifest;
    std::string output;
};

ArchiveCheck check_archive(const fs::path& archive) {
    ArchiveCheck check;
    const auto tested = run_child({"/usr/bin/7z", "t", archive.string()}, std::chrono::seconds(120));
    check.tested = exit_code(tested.status) == 0 && tested.out.find("Everything is Ok") != std::string::npos;
    check.output = tested.out + tested.err;
    const auto listed = run_child({"/usr/bin/7z", "l", "-slt", archive.string()}, std::chrono::seconds(120));
    std::istringstream lines(listed.out);
    bool entries = false;  // the entries follow the line "----------"
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("----------")) entries = true;
        if (entries && line.starts_with("Path = ")) check.files.insert(line.substr(7));
    }
    const auto manifest =
        run_child({"/usr/bin/7z", "x", "-so", archive.string(), "manifest.json"}, std::chrono::seconds(120));
    check.manifest = json::parse(manifest.out, nullptr, false);
    return check;
}

// A record's package in the evidence folder of `key`: named after the record
// (`id`), its SHA-256 the record's "hash", sound to the real archiver and
// holding the record's manifest. The archive's check; nothing when the
// package or the record's manifest is missing.
std::optional<ArchiveCheck> check_record_package(const WholeCarRun& run, const char* key, const std::string& id,
                                                 const json& body) {
    EXPECT_EQ(body.value("algorithm", ""), "SHA256");
    const auto archive = find_file(run.path(key), id + ".7z");
    if (!archive) {
        ADD_FAILURE() << "no package " << id << ".7z under " << run.path(key).string();
        return std::nullopt;
    }
    EXPECT_EQ(body.value("hash", ""), sha256sum(read_binary_file(*archive)));
    ArchiveCheck check = check_archive(*archive);
    EXPECT_TRUE(check.tested) << check.output;
    const json manifest = json::parse(body.value("manifest", ""), nullptr, false);
    if (!manifest.is_object()) {
        ADD_FAILURE() << "the record's manifest is no object: " << body.value("manifest", "");
        return std::nullopt;
    }
    EXPECT_EQ(check.manifest, manifest);
    return check;
}

json body_of(const ReceivedRequest& request) { return json::parse(request.body, nullptr, false); }

// A record as two replays of one recording must both deliver it: its
// payload without what is drawn at random per run (the ids of segment
// visits), what depends on when files are written (the archive's digest;
// 7z stores the files' times) or what the car measures on its own clock (the
// rate of confirmed ticks, which a replay as fast as possible makes the
// machine's speed), and with its manifest as JSON, without the visit id
// either.
json comparable(const ReceivedRequest& request) {
    json body = body_of(request);
    if (!body.is_object()) return body;
    if (body.contains("patrol_vehicle") && body["patrol_vehicle"].is_object()) body["patrol_vehicle"].erase("fps");
    body.erase("hash");
    body.erase("street_in_request_id");
    body.erase("in_event_id");
    if (body.contains("manifest") && body["manifest"].is_string()) {
        json manifest = json::parse(body["manifest"].get<std::string>(), nullptr, false);
        if (manifest.is_object()) manifest.erase("StreetInID");
        body["manifest"] = manifest;
    }
    return body;
}

// The records of one kind in the car's order: by the time of the tick they
// stand for (the submitters post in parallel, so arrival may interleave),
// then by kind and segment for the records of one tick.
std::vector<json> in_record_order(const std::vector<ReceivedRequest>& requests) {
    std::vector<json> out;
    for (const auto& r : requests) out.push_back(comparable(r));
    const auto key = [](const json& j) {
        const std::string time = j.contains("detection_timestamp")
                                     ? j.value("detection_timestamp", "")
                                     : j.value("parked_vehicle", json::object()).value("detection_timestamp", "");
        return std::make_tuple(time, j.value("route_record_type", ""),
                               j.value("street_segment_id", "") + j.value("technical_segment_id", ""));
    };
    std::stable_sort(out.begin(), out.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
    return out;
}

class WholeCar : public ::testing::Test {
public:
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
        options.signs = fixture::default_signs();
        // The script's sign boxes for the parking-sign model the car runs.
        options.config["parking_sign_module"]["model_height"] = kSignModelHeight;
        fixture::write_recording(options);

        const auto geometry = fixture::scene_geometry(options);
        scene_.clear();
        for (const auto& v : options.vehicles) scene_.push_back({v, 0});
        sign_ticks_.clear();
        for (std::uint32_t i = 0; i < kTicks; ++i) {
            const double seconds = i * 0.1;
            for (const auto& view : fixture::scene_views(options.vehicles, geometry, seconds * kSpeed, seconds))
                scene_[view.vehicle].last_seen = i;
            if (!fixture::sign_views(options.signs, geometry, seconds * kSpeed).empty()) sign_ticks_.push_back(i);
        }
    }
    static void TearDownTestSuite() { recording_.reset(); }

    // The vehicles of the drive with the last tick each is seen.
    static const std::vector<SceneVehicle>& scene() { return scene_; }
    // The ticks in which the left camera shows the parking sign of sp_1.
    static const std::vector<std::uint32_t>& sign_ticks() { return sign_ticks_; }

    // Parked vehicles whose track ends well inside the recording, and those
    // seen too late for it. A track ends at the first tick more than 1.5 s
    // (15 ticks) after its last sight that the tracker takes; the tracker's
    // last tick is the one half a second (5 ticks) before the recording's
    // end, whose time window closes with it. The merger's last tick releases
    // every finished vehicle (a second after its tick). Four ticks of margin
    // either way.
    static std::vector<std::string> plates(bool parked, bool early) {
        std::vector<std::string> out;
        for (const auto& s : scene_) {
            if (s.last_seen == 0 || s.vehicle.parked() != parked) continue;
            const bool in_time = s.last_seen + 16 + 6 + 4 <= kTicks;
            const bool too_late = s.last_seen + 16 + 6 - 4 > kTicks;
            if ((early && in_time) || (!early && too_late)) out.push_back(s.vehicle.plate);
        }
        return out;
    }

    // One replay of the recording; with_outage makes the backend fail every
    // request for kOutage once the first parking record arrives.
    static WholeCarRun replay(bool with_outage) {
        Outage outage;
        outage.armed.store(with_outage);
        BackendPeer backend;  // makes this process, and so the car, trust the test authority
        script_backend(backend, &outage);
        ControlUnitPeer unit;
        WholeCarRun run;
        run.config = std::make_unique<ReplayConfiguration>();
        ReplayConfiguration& config = *run.config;
        const fs::path scratch = config.dir();
        config.config["communication"]["host"] = "localhost";
        config.config["communication"]["port"] = static_cast<int>(backend.port());
        // Retries after a failed attempt within half a second, so that the
        // records held back by the outage reach the backend before the
        // replay ends (records still queued then are not kept).
        config.config["communication"]["timeouts"]["initial_on_bad_response_ms"] = 100;
        config.config["communication"]["timeouts"]["max_ms"] = 500;
        config.config["communication"]["status_interval_ms"] = 2000;
        config.config["control_unit"]["host"] = "localhost";
        config.config["control_unit"]["port"] = static_cast<int>(unit.port());
        // A sanitizer build on a loaded machine may take more than the
        // example's second for an inference; the answers themselves are quick.
        config.config["tpu_registry"]["inference_timeout_ms"] = 30000;
        // The replay with the outage runs at the recorded pace, so that it
        // lasts past the outage however fast the machine (records still
        // queued at the end are not kept); the other runs as fast as it can.
        // Both must deliver the same records.
        config.config["replay"]["ticker"]["real_time"] = with_outage;
        // Released a second after their track ends, into a file of their own.
        config.config["tracker_merger"]["report_delay_s"] = 1;
        config.config["tracker_merger"]["create_benchmark_file"] = true;
        config.config["tracker_merger"]["benchmark_filepath"] = (scratch / "prediction.csv").string();
        // The parking-sign model sees the whole frame, and a sign post is
        // reported within the recording.
        config.config["parking_sign_module"]["model_height"] = kSignModelHeight;
        config.config["parking_sign_module"]["keep_in_memory_for_s"] = kSignKeepS;
        // The evidence packages are put together inside the run's folder.
        config.config["evidence"]["tmp_path"] = (scratch / "tmp" / "evidence").string();
        // The driver display on a port the test knows.
        const int display_port = free_loopback_port();
        config.config["navigation_api"]["host"] = "127.0.0.1";
        config.config["navigation_api"]["port"] = display_port;
        // The example resources with the model files the inference script answers for.
        const fs::path resources = scratch / "resources";
        fs::copy(SOURCE_DIR / "config/resources", resources, fs::copy_options::recursive);
        const json script = json::parse(std::ifstream(recording_->path() / fixture::INFERENCE_SCRIPT));
        for (const auto& [path, role] : script.at("models").items()) {
            fs::create_directories((resources / path).parent_path());
            if (!fs::exists(resources / path)) std::ofstream(resources / path) << "scripted " << role.get<std::string>();
        }
        config.system_config["paths"]["resources"] = resources.string();
        config.write();

        // The display, asked for its navigation document while the car runs.
        std::atomic<bool> car_ended{false};
        std::mutex display_mutex;
        std::thread display_client([&] {
            while (!car_ended.load()) {
                try {
                    const auto reply =
                        display::request(static_cast<std::uint16_t>(display_port), "GET", "/navigation");
                    DisplayAnswer answer{reply.status, ""};
                    const json document = json::parse(reply.body, nullptr, false);
                    if (document.is_object()) answer.state = document.value("route_module_state", "");
                    const std::lock_guard lock(display_mutex);
                    run.display.push_back(answer);
                } catch (const std::exception&) {
                    // Not listening yet, or no more.
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        });
        {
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
            run.result = ChildProcess(argv).finish(std::chrono::minutes(8));
        }
        car_ended.store(true);
        display_client.join();
        if (outage.started.load()) {
            run.cut_request_id = outage.cut_request_id;
            run.outage_from = outage.from;
        }
        run.backend = backend.requests();
        run.unit = unit.requests();
        run.released = read_released(scratch / "prediction.csv");
        run.log = read_log(scratch);
        return run;
    }

private:
    static inline std::unique_ptr<TempDir> recording_;
    static inline std::vector<SceneVehicle> scene_;
    static inline std::vector<std::uint32_t> sign_ticks_;
};

void expect_clean_end(const ChildResult& result) {
    ASSERT_EQ(exit_code(result.status), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"message\":\"Terminating.\""), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error:"), std::string::npos) << result.err;
}

void check_vehicles_let_through(const WholeCarRun& run) {

    // The scene has parked vehicles on both sides inside the run, at least one
    // seen too late to be let through, and passing ones.
    const auto expected = WholeCar::plates(true, true);
    ASSERT_GE(expected.size(), 3U);
    ASSERT_FALSE(WholeCar::plates(true, false).empty());
    ASSERT_EQ(WholeCar::plates(false, true).size(), 2U);

    std::map<std::string, std::size_t> times;
    for (const auto& r : run.released) ++times[r.plate];
    for (const auto& s : WholeCar::scene()) {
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
    for (const auto& plate : WholeCar::plates(false, true)) {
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

void check_drive_and_roof_unit(const WholeCarRun& run) {
    EXPECT_EQ(run.backend_count("POST", "/api/patrol/driver-sign-in/7"), 1U);
    EXPECT_GE(run.backend_count("GET", "/api/patrol/scheduled-drive"), 1U);
    EXPECT_GE(run.backend_count("GET", kRoutePath), 1U);
    // The autostart starts the drive before the replay's first tick (the
    // start waits for the route module), so every record below is the drive's.
    EXPECT_TRUE(run.logged("RouteModule", "Fetched drive_id=`42`"));
    EXPECT_EQ(run.backend_count("POST", kDrivePath), 1U);
    // Every backend request carries its request id.
    for (const auto& r : run.backend) EXPECT_TRUE(r.header("x-request-id").has_value()) << r.target;
    // The roof unit was asked for its engine state and given the settings.
    ASSERT_FALSE(run.unit.empty());
    EXPECT_TRUE(std::any_of(run.unit.begin(), run.unit.end(),
                            [](const ControlUnitPeer::Request& r) { return r.line == "GET /engine"; }));
}

// The request id of the route record that entered the street segment.
std::string street_in_id(const WholeCarRun& run, const std::string& segment) {
    for (const auto& r : run.distinct_records(kRouteRecordPath)) {
        json body = body_of(r);
        if (body.value("route_record_type", "") == "STREET_IN" && body.value("street_segment_id", "") == segment)
            return r.header("x-request-id").value_or("");
    }
    return "";
}

void check_parking_records(const WholeCarRun& run) {
    const auto records = run.distinct_records(kParkingPath);
    const std::string car_id = run.config->system_config["communication"]["username"].as<std::string>();
    const std::string ss_a1_visit = street_in_id(run, "ss_a1");
    EXPECT_FALSE(ss_a1_visit.empty());

    // One record per vehicle let through, and only those: the records' plates
    // are the prediction file's.
    std::multiset<std::string> record_plates;
    for (const auto& r : records) record_plates.insert(body_of(r)["parked_vehicle"].value("plate", ""));
    std::multiset<std::string> released_plates;
    for (const auto& r : run.released) released_plates.insert(r.plate);
    EXPECT_EQ(record_plates, released_plates);
    for (const auto& plate : WholeCar::plates(true, true)) EXPECT_EQ(record_plates.count(plate), 1U) << plate;
    for (const auto& plate : WholeCar::plates(false, true)) EXPECT_EQ(record_plates.count(plate), 0U) << plate;

    for (const auto& r : records) {
        json body = body_of(r);
        ASSERT_TRUE(body.is_object()) << r.body;
        const std::string id = r.header("x-request-id").value_or("");
        json& vehicle = body["parked_vehicle"];
        const std::string plate = vehicle.value("plate", "");
        SCOPED_TRACE(plate);
        const auto in_scene = std::find_if(WholeCar::scene().begin(), WholeCar::scene().end(),
                                           [&](const SceneVehicle& s) { return s.vehicle.plate == plate; });
        ASSERT_NE(in_scene, WholeCar::scene().end());
        const bool left = in_scene->vehicle.side == RoofPosition::FRONT_LEFT;
        // The backend's answer ends the record: one attempt.
        EXPECT_EQ(run.attempts(id), 1U);

        // The vehicle: its plate read with the scripted confidence, a car
        // beside the first street, in the parking section of its side.
        EXPECT_GT(vehicle.value("plate_confidence", 0.0), 0.85);
        EXPECT_EQ(vehicle.value("vehicle_type", ""), "Car");
        EXPECT_EQ(vehicle.value("camera_mode", ""), "day");
        for (const char* end : {"front_center", "rear_center"}) {
            json& point = vehicle["axis"][end];
            EXPECT_NEAR(point.value("latitude", 0.0), 50.08 + (left ? 1 : -1) * 8.0 / 111'200.0, 4.0 / 111'200.0);
            EXPECT_NEAR(point.value("longitude", 0.0), 14.42 + in_scene->vehicle.along_m / 71'420.0, 6.0 / 71'420.0);
        }
        EXPECT_EQ(body.value("street_segment_id", ""), "ss_a1");
        EXPECT_EQ(body.value("technical_segment_id", ""), left ? "ts_a1_n" : "ts_a1_s");
        EXPECT_EQ(body.value("street_in_request_id", ""), ss_a1_visit);
        // The patrol car on the drive, on the first street heading east.
        json& patrol = body["patrol_vehicle"];
        EXPECT_TRUE(patrol.value("is_on_patrol", false));
        EXPECT_NEAR(patrol.value("azimuth", 0.0), 90.0, 0.5);
        EXPECT_NEAR(patrol["position"].value("latitude", 0.0), 50.08, 1e-6);
        json& score = body["aggregated_score"];
        EXPECT_EQ(score.value("version", 0), 1);
        EXPECT_GT(score.value("score", 0.0), 0.0);
        EXPECT_LE(score.value("score", 2.0), 1.0);

        // The package: the archive named after the vehicle stays in the
        // evidence folder; its digest is the record's, the real archiver
        // finds it sound, and it holds the record's manifest and the images
        // the manifest names.
        const auto check = check_record_package(run, "vehicle_evidence", id, body);
        if (!check) continue;
        json manifest = check->manifest;
        EXPECT_EQ(manifest.value("LP", ""), plate);
        EXPECT_EQ(manifest.value("Side", ""), left ? "Left" : "Right");
        EXPECT_EQ(manifest.value("CarID", ""), car_id);
        EXPECT_EQ(manifest.value("FieldPersonID", ""), "Jana");
        EXPECT_EQ(manifest.value("IdSectionItem", ""), left ? "ts_a1_n" : "ts_a1_s");
        EXPECT_EQ(manifest.value("StreetInID", ""), ss_a1_visit);
        std::set<std::string> named{"manifest.json"};
        std::set<std::string> overview;
        for (const auto& group : manifest["Images"]) {
            for (const auto& file : group["Files"]) named.insert(file.get<std::string>());
            if (group.value("Type", "") == "OverviewOffence")
                for (const auto& file : group["Files"]) overview.insert(file.get<std::string>());
        }
        EXPECT_EQ(check->files, named);
        std::set<std::string> with_metadata;
        for (const auto& [name, meta] : vehicle["image_metadata"].items()) {
            with_metadata.insert(name);
            EXPECT_EQ(meta.value("position", ""), left ? "FL" : "FR") << name;
        }
        EXPECT_FALSE(overview.empty());
        EXPECT_EQ(with_metadata, overview);
    }
    // No working folder is left behind: the assembly folder holds at most
    // the car's lock file.
    const fs::path tmp = run.config->config["evidence"]["tmp_path"].as<std::string>();
    std::vector<std::string> left_behind;
    if (fs::exists(tmp)) {
        for (const auto& entry : fs::directory_iterator(tmp)) {
            if (entry.path().filename() != "car.lock") left_behind.push_back(entry.path().filename().string());
        }
    }
    EXPECT_THAT(left_behind, ::testing::IsEmpty());
}

void check_signpost_record(const WholeCarRun& run) {
    // The sign is in view, and the car passes it (the sign post leaves the
    // camera's cone, no frame is kept after that) well before the end: it is
    // reported a second later, packed and posted before the replay ends.
    ASSERT_FALSE(WholeCar::sign_ticks().empty());
    const auto passed = static_cast<std::uint32_t>(fixture::default_signs().front().along_m / kSpeed * 10.0);
    ASSERT_LE(passed + 10 * kSignKeepS + 20, kTicks);

    const auto records = run.distinct_records(kSignPostPath);
    ASSERT_EQ(records.size(), 1U) << run.result.out;
    const auto& request = records.front();
    json body = body_of(request);
    ASSERT_TRUE(body.is_object()) << request.body;
    const std::string id = request.header("x-request-id").value_or("");
    EXPECT_EQ(run.attempts(id), 1U);
    EXPECT_EQ(body.value("sign_post_id", ""), "sp_1");
    EXPECT_EQ(body["technical_segment_ids"], json::array({"ts_a1_n"}));
    EXPECT_EQ(body["street_segment_ids"], json::array({"ss_a1"}));
    EXPECT_EQ(body.value("camera_mode", ""), "day");
    EXPECT_EQ(body.value("street_in_request_id", ""), street_in_id(run, "ss_a1"));
    EXPECT_TRUE(body["patrol_vehicle"].value("is_on_patrol", false));

    // Its images: all from the left camera, each with its confidence; the
    // kept frames (with the sign's box) number at most "images_per_sign",
    // the others are context frames.
    std::set<std::string> images;
    for (const auto& [name, meta] : body["image_metadata"].items()) {
        images.insert(name);
        EXPECT_EQ(meta.value("position", ""), "FL") << name;
    }
    ASSERT_FALSE(images.empty());
    std::set<std::string> confident;
    std::size_t kept = 0;
    for (const auto& [name, confidence] : body["confidence_data"].items()) {
        confident.insert(name);
        if (confidence.contains("bbox")) {
            ++kept;
            EXPECT_GT(confidence.value("confidence", 0.0), 0.0) << name;
        }
    }
    EXPECT_EQ(confident, images);
    EXPECT_GE(kept, 1U);
    EXPECT_LE(kept, run.config->config["parking_sign_module"]["images_per_sign"].as<std::size_t>());

    // The package: digest, the real archiver's test, the record's manifest
    // and the images it names.
    const auto check = check_record_package(run, "signpost_evidence", id, body);
    if (!check) return;
    json manifest = check->manifest;
    EXPECT_EQ(manifest.value("IdVertRoadSign", ""), "sp_1");
    EXPECT_EQ(manifest.value("Side", ""), "Left");
    EXPECT_EQ(manifest.value("Type", ""), "DataBlockRoadSignVert");
    std::set<std::string> named;
    for (const auto& file : manifest["Images"][0]["Files"]) named.insert(file.get<std::string>());
    EXPECT_EQ(named, images);
    named.insert("manifest.json");
    EXPECT_EQ(check->files, named);
}

void check_route_and_status_records(const WholeCarRun& run) {
    // The drive gets 90 m along "Vodickova" (ss_a1): its street and both its
    // parking sections are entered, none of them is left.
    std::map<std::string, std::multiset<std::string>> by_type;  // type -> segment ids
    std::map<std::string, std::string> in_ids;                   // segment -> its IN record's request id
    for (const auto& r : run.distinct_records(kRouteRecordPath)) {
        json body = body_of(r);
        const auto type = body.value("route_record_type", "");
        const auto segment = body.value("street_segment_id", body.value("technical_segment_id", ""));
        by_type[type].insert(segment);
        EXPECT_TRUE(body["patrol_vehicle"].value("is_on_patrol", false)) << r.body;
        if (type.ends_with("_IN")) in_ids[segment] = r.header("x-request-id").value_or("");
        if (type.ends_with("_OUT")) {
            EXPECT_EQ(body.value("in_event_id", ""), in_ids[segment]) << r.body;
        }
        if (type == "STREET_IN") {
            // The drive's first route position.
            EXPECT_TRUE(body.value("is_on_route", false)) << r.body;
            EXPECT_EQ(body.value("route_position_index", -1), 0) << r.body;
            EXPECT_FALSE(body.value("is_reverse_drive", true)) << r.body;
        }
        EXPECT_EQ(run.attempts(r.header("x-request-id").value_or("")), 1U) << r.body;
    }
    EXPECT_EQ(by_type["STREET_IN"], (std::multiset<std::string>{"ss_a1"}));
    EXPECT_EQ(by_type.count("STREET_OUT"), 0U);
    EXPECT_EQ(by_type["SECTIONITEM_IN"].count("ts_a1_n"), 1U);
    EXPECT_EQ(by_type["SECTIONITEM_IN"].count("ts_a1_s"), 1U);
    EXPECT_EQ(by_type.count("SECTIONITEM_OUT"), 0U);

    // Status records: one every 2 s of the recording's 16 s, and one for the
    // first drive state, which restarts the interval at its own tick: the
    // drive states come behind the readings, by up to the ticks in flight
    // (64 of 100 ms), so the readings may release up to three more. In tick
    // order (the status submitter posts one at a time), the drive driving on
    // ss_a1.
    const auto statuses = run.distinct_records(kStatusPath);
    EXPECT_GE(statuses.size(), 6U);
    EXPECT_LE(statuses.size(), 12U);
    std::string last;
    std::size_t on_street = 0;
    for (const auto& r : statuses) {
        json body = body_of(r);
        ASSERT_TRUE(body.is_object()) << r.body;
        EXPECT_EQ(run.attempts(r.header("x-request-id").value_or("")), 1U);
        if (body["drive_data"].contains("state")) {
            EXPECT_EQ(body["drive_data"]["state"], "Driving") << r.body;
        }
        // Records before the street is decided carry none (how many depends
        // on the machine's speed); from the first on ss_a1 on, every one does.
        if (body["segment"].value("street_segment_id", "") == "ss_a1") {
            ++on_street;
        } else {
            EXPECT_EQ(on_street, 0U) << "a status record off the street after one on it: " << r.body;
        }
        if (!body.contains("patrol_vehicle")) continue;
        // On patrol once the record carries the drive's state (the first may
        // be released by the tick's reading before its drive state came).
        if (body["drive_data"].contains("state")) {
            EXPECT_TRUE(body["patrol_vehicle"].value("is_on_patrol", false)) << r.body;
        }
        const auto stamp = body["patrol_vehicle"].value("position_timestamp", "");
        EXPECT_GE(stamp, last);
        last = stamp;
    }
    EXPECT_FALSE(last.empty());
    EXPECT_GE(on_street, 1U);
}

void check_display(const WholeCarRun& run) {
    ASSERT_FALSE(run.display.empty());
    // "No content" only until the first drive state reaches the display.
    bool documented = false;
    for (const auto& answer : run.display) {
        if (documented) {
            EXPECT_EQ(answer.status, 200U);
        }
        EXPECT_TRUE(answer.status == 200U || answer.status == 204U) << answer.status;
        documented = documented || answer.status == 200U;
    }
    EXPECT_TRUE(std::any_of(run.display.begin(), run.display.end(),
                            [](const DisplayAnswer& a) { return a.status == 200U && a.state == "Driving"; }));
}

void check_second_replay(const WholeCarRun& first, const WholeCarRun& second) {

    // The outage happened while the car was sending: requests came and
    // were cut, the first parking record's among them, and the car saw the
    // failures. Each record cut was sent again after the outage and answered
    // (the peer answers every record then).
    ASSERT_TRUE(second.cut_request_id.has_value());
    const auto outage_to = second.outage_from + kOutage;
    std::map<std::string, std::chrono::steady_clock::time_point> cut;  // record -> its last attempt
    std::size_t requests_cut = 0;
    for (const auto& r : second.backend) {
        if (r.method != "POST" || !(r.target.starts_with("/api/patrol/drives/42/") || r.target == kStatusPath)) continue;
        const std::string id = r.header("x-request-id").value_or("");
        if (r.arrival >= second.outage_from && r.arrival < outage_to) {
            ++requests_cut;
            cut[id] = r.arrival;
        } else if (cut.count(id) != 0U) {
            cut[id] = r.arrival;
        }
    }
    EXPECT_GE(requests_cut, 2U);
    EXPECT_EQ(cut.count(*second.cut_request_id), 1U);
    for (const auto& [id, last] : cut) EXPECT_GE(last, outage_to) << id << " was not sent after the outage";
    EXPECT_TRUE(std::any_of(second.log.begin(), second.log.end(), [](const json& line) {
        return line.value("module", "") == "CommunicationHttpSession_parking" &&
               line.value("message", "").find("failed") != std::string::npos;
    }));

    // The same vehicles let through with the same values, in the same order
    // on each side. The merger releases in arrival order, and the two sides'
    // trackers run apart: with all tickets in flight a vehicle of one side
    // can arrive before one of the other side that the paced replay saw
    // first, so the order across sides is not compared. (A line has one
    // side's four fields filled; the other side's are empty.)
    ASSERT_FALSE(first.released.empty());
    const auto by_side = [](const auto& released) {
        std::map<bool, std::vector<std::string>> sides;  // by "first side's fields empty"
        for (const auto& r : released) sides[r.line.starts_with(",")].push_back(r.line);
        return sides;
    };
    EXPECT_EQ(by_side(first.released), by_side(second.released));

    // The same records: plates, positions, segments, scores, manifests, in
    // the order of the ticks they stand for; no record lost to the outage.
    for (const char* target : {kParkingPath, kSignPostPath, kRouteRecordPath}) {
        SCOPED_TRACE(target);
        const auto expected = in_record_order(first.distinct_records(target));
        const auto delivered = in_record_order(second.distinct_records(target));
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(delivered.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(delivered[i], expected[i]) << i << ": " << json::diff(expected[i], delivered[i]).dump();
    }
    // Status records are released by the first of a tick's inputs, and the
    // drive state restarts the interval at its own tick, which lags the
    // readings by the ticks in flight: a replay as fast as it can (all 64 in
    // flight) may release up to three more than one at the recorded pace.
    // The outage loses none (the status submitter retries each in turn).
    const auto first_statuses = first.distinct_records(kStatusPath).size();
    const auto second_statuses = second.distinct_records(kStatusPath).size();
    EXPECT_GE(second_statuses + 4, first_statuses);
    EXPECT_LE(second_statuses, first_statuses + 4);
}

// One test, so that the test command runs the two replays in one program:
// the first replay's records, then the second replay's against them.
TEST_F(WholeCar, DeliversTheDrivesRecordsAndTheSameAgainThroughABackendOutage) {
    const WholeCarRun first = replay(false);
    expect_clean_end(first.result);
    if (HasFatalFailure()) return;
    const std::vector<std::pair<const char*, void (*)(const WholeCarRun&)>> checks{
        {"vehicles let through", check_vehicles_let_through},
        {"drive and roof unit", check_drive_and_roof_unit},
        {"parking records", check_parking_records},
        {"signpost record", check_signpost_record},
        {"route and status records", check_route_and_status_records},
        {"driver display", check_display}};
    for (const auto& [name, check] : checks) {
        SCOPED_TRACE(name);
        check(first);
    }

    const WholeCarRun second = replay(true);
    expect_clean_end(second.result);
    if (HasFatalFailure()) return;
    SCOPED_TRACE("second replay");
    check_second_replay(first, second);
}

}  // namespace car::test::whole_car_test
