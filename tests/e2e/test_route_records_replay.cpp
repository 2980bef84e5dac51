// `car --replay` of a recording that drives east along "Vodickova" (ss_a1,
// then ss_a2) while the backend peer schedules a drive over exactly that
// route: the car signs in its autostart driver, starts the drive, reports the
// street and parking-section entries and exits to the drive, sends status
// records at the configured pace, writes the raw receiver log, and ends in
// order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "display/display_test_support.h"
#include "e2e_support.h"
#include "events/events_test_support.h"
#include "misc.h"
#include "support/backend_peer.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace car::test::route_records_replay_test {
namespace {

const std::filesystem::path SOURCE_DIR = CAR_TEST_SOURCE_DIR;

PeerAnswer json_answer(const nlohmann::json& body) {
    PeerAnswer answer;
    answer.body = body.dump();
    answer.headers = {{"Content-Type", "application/json"}};
    return answer;
}

// The backend of a patrol with one scheduled drive (42) over route r-1:v1.
void script_backend(BackendPeer& peer) {
    const nlohmann::json jana = {{"id", 7}, {"name", "Jana"}, {"active", true}};
    const auto now = std::chrono::system_clock::now();
    peer.add_rule({.path = "/api/patrol/drivers",
                   .answer = json_answer({{"drivers", {{"7", jana}}}, {"shifts", nlohmann::json::array()}})});
    peer.add_rule({.path = "/api/patrol/driver-sign-in/7", .answer = json_answer({{"driver", jana}})});
    peer.add_rule({.path = "/api/patrol/active-work-period", .answer = json_answer({{"driver", jana}})});
    peer.add_rule({.path = "/api/patrol/maintenance-mode", .answer = json_answer(false)});
    peer.add_rule({.path = "/api/patrol/scheduled-drive",
                   .answer = json_answer({{"id", 42},
                                          {"route_id", "r-1"},
                                          {"route_version", "v1"},
                                          {"billing_type", "billable"},
                                          {"start_index", 0},
                                          {"end_index", 2},
                                          {"drive_type", {"evidence"}},
                                          {"start_after", to_iso(now - std::chrono::hours(1))},
                                          {"finish_before", to_iso(now + std::chrono::hours(8))}})});
    peer.add_rule(
        {.path = "/api/maps/routes/r-1/v1",
         .answer = json_answer(
             {{"id", "r-1"},
              {"version", "v1"},
              {"planning_area_id", "pa-7"},
              {"allowed_drive_types", {"evidence", "documentation"}},
              {"district_boundaries_wkt", "MULTIPOLYGON(((14.41 50.07,14.41 50.09,14.43 50.09,14.43 50.07,14.41 50.07)))"},
              {"route_plan",
               {{{"street_segment_id", "ss_a1"}, {"entrance_node_id", "n1"}, {"exit_node_id", "n2"}},
                {{"street_segment_id", "ss_a2"}, {"entrance_node_id", "n2"}, {"exit_node_id", "n3"}}}}})});
}

// 100 ticks of 100 ms at 25 m/s: all of ss_a1 (143 m) and most of ss_a2.
void write_drive_recording(const std::filesystem::path& folder) {
    auto options = fixture::fixture_options(YAML::LoadFile((SOURCE_DIR / "config/config.yaml").string()),
                                            YAML::LoadFile((SOURCE_DIR / "config/system-config.yaml").string()));
    options.output = folder;
    options.ticks = 100;
    options.speed = 25.0;
    options.calibration_file = (SOURCE_DIR / "config/calibration-@SIDE@.json").string();
    options.offset_file = (SOURCE_DIR / "config/offsets-@SIDE@.yaml").string();
    fixture::write_recording(options);
}

TEST(RouteRecordsEndToEnd, ReplayReportsTheStreetsOfTheDriveAndItsStatus) {
    TempDir source;
    write_drive_recording(source.path());

    BackendPeer peer;  // the car trusts the test authority through the environment
    script_backend(peer);
    ReplayConfiguration config;
    config.config["communication"]["host"] = BackendPeer::host;
    config.config["communication"]["port"] = static_cast<int>(peer.port());
    config.config["communication"]["status_interval_ms"] = 1000;
    config.config["gps_raw_recorder"]["min_gap_ms"] = 0;
    config.write();

    const auto result = replay_and_record(config, source.path(), {"--autostart-driver-id", "7", "--log-gps-raw"});
    ASSERT_EQ(exit_code(result.status), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"message\":\"Terminating.\""), std::string::npos) << result.out;
    EXPECT_EQ((result.out + result.err).find("Unexpected event"), std::string::npos) << result.out << result.err;
    EXPECT_EQ(peer.requests_to("/api/patrol/drives/42/report-started").size(), 1U) << result.out;

    // Route records: street and parking sections of ss_a1 entered and left,
    // ss_a2 entered, every one to drive 42; each visit's IN record carries
    // the visit's identifier, which its OUT record names.
    std::map<std::string, std::set<std::string>> by_type;  // type -> segment ids
    std::map<std::string, std::string> in_ids;              // segment -> its IN record's request id
    std::vector<nlohmann::json> outs;
    for (const auto& request : peer.requests_to("/api/patrol/drives/42/route-record")) {
        const auto body = nlohmann::json::parse(request.body);
        const auto type = body.at("route_record_type").get<std::string>();
        const auto segment = body.value("street_segment_id", body.value("technical_segment_id", ""));
        by_type[type].insert(segment);
        if (type.ends_with("_IN")) in_ids[segment] = request.header("x-request-id").value_or("");
        if (type.ends_with("_OUT")) outs.push_back(body);
    }
    EXPECT_EQ(by_type["STREET_IN"], (std::set<std::string>{"ss_a1", "ss_a2"})) << result.out;
    EXPECT_EQ(by_type["STREET_OUT"], (std::set<std::string>{"ss_a1"})) << result.out;
    EXPECT_TRUE(by_type["SECTIONITEM_IN"].count("ts_a1_n")) << result.out;
    EXPECT_TRUE(by_type["SECTIONITEM_IN"].count("ts_a1_s")) << result.out;
    EXPECT_TRUE(by_type["SECTIONITEM_OUT"].count("ts_a1_n")) << result.out;
    for (const auto& out : outs) {
        const auto segment = out.value("street_segment_id", out.value("technical_segment_id", ""));
        EXPECT_EQ(out.at("in_event_id"), in_ids[segment]) << out.dump();
    }
    // Every route record went to the drive.
    for (const auto& request : peer.requests()) {
        if (request.target.find("/route-record") != std::string::npos) {
            EXPECT_EQ(request.target, "/api/patrol/drives/42/route-record");
        }
    }

    // Status records: about one per second of the recording's 10 s, plus one
    // per drive-state change, which restarts the interval at its own tick:
    // the drive states come behind the readings by up to the ticks in flight
    // (64 of 100 ms), so the readings may release up to six more. In tick
    // order.
    const auto statuses = peer.requests_to("/api/patrol/status");
    EXPECT_GE(statuses.size(), 9U);
    EXPECT_LE(statuses.size(), 22U);
    std::string last;
    for (const auto& request : statuses) {
        const auto body = nlohmann::json::parse(request.body);
        if (!body.contains("patrol_vehicle")) continue;
        const auto stamp = body["patrol_vehicle"]["position_timestamp"].get<std::string>();
        EXPECT_GE(stamp, last);
        last = stamp;
    }
    EXPECT_FALSE(last.empty());

    // The raw receiver log: one line per tick (no gap), with the segment.
    std::size_t raw_lines = 0;
    std::size_t on_street = 0;
    const std::filesystem::path raw_root = config.system_config["paths"]["gps_raw_data"].as<std::string>();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(raw_root)) {
        if (entry.path().filename() != "gps_raw.jsonl") continue;
        for (const auto& line : read_lines(entry.path())) {
            const auto json = nlohmann::json::parse(line);
            ++raw_lines;
            on_street += json.at("street_segment_id") != "";
            EXPECT_EQ(json.at("car_id"), config.system_config["communication"]["username"].as<std::string>());
        }
    }
    EXPECT_EQ(raw_lines, 100U);
    EXPECT_GT(on_street, 50U);
}

// The driver reports an unexpected event on the display while the drive is
// driven: the backend gets the event record and the car writes the event's
// package, and both carry the display's event identifier.
TEST(UnexpectedEventEndToEnd, EventPostedToTheDisplayReachesTheBackendAndItsArchive) {
    TempDir source;
    write_drive_recording(source.path());

    BackendPeer peer;
    script_backend(peer);
    const auto display_port = static_cast<std::uint16_t>(free_loopback_port());
    ReplayConfiguration config;
    config.config["communication"]["host"] = BackendPeer::host;
    config.config["communication"]["port"] = static_cast<int>(peer.port());
    config.config["navigation_api"]["host"] = "127.0.0.1";
    config.config["navigation_api"]["port"] = static_cast<int>(display_port);
    config.write();

    // The display posts once its navigation document shows the drive being
    // driven, early in the 10 s recording.
    std::atomic<bool> done{false};
    std::optional<display::Reply> answer;
    std::thread display_client([&] {
        while (!done) {
            try {
                const auto navigation = display::request(display_port, "GET", "/navigation");
                if (navigation.status == 200 && navigation.json().value("route_module_state", "") == "Driving") {
                    answer = display::request(display_port, "POST", "/unexpected-event",
                                              R"({"event_type": "accident"})");
                    return;
                }
            } catch (const std::exception&) {
                // not listening yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto result = replay_and_record(config, source.path(), {"--autostart-driver-id", "7"});
    done = true;
    display_client.join();
    ASSERT_EQ(exit_code(result.status), 0) << result.out << result.err;
    ASSERT_TRUE(answer.has_value()) << result.out;
    EXPECT_EQ(answer->status, 200U) << answer->body;
    EXPECT_EQ(answer->json().at("message"), "Unexpected event registered");

    const auto records = peer.requests_to("/api/patrol/drives/42/unexpected-event");
    ASSERT_EQ(records.size(), 1U) << result.out;
    const auto id = records[0].header("x-request-id").value_or("");
    ASSERT_FALSE(id.empty());
    const auto record = nlohmann::json::parse(records[0].body);
    EXPECT_EQ(record.at("type"), "accident");
    EXPECT_TRUE(record.contains("navigation_data"));

    const std::filesystem::path events_dir = config.system_config["paths"]["unexpected_events"].as<std::string>();
    std::vector<std::filesystem::path> archives;
    if (std::filesystem::exists(events_dir)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(events_dir)) {
            if (entry.path().extension() == ".7z") archives.push_back(entry.path());
        }
    }
    ASSERT_EQ(archives.size(), 1U) << result.out;
    EXPECT_TRUE(archives[0].stem().string().ends_with("_" + id)) << archives[0];
    const auto entries = events::archive_entries(archives[0]);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "meta.json"), entries.end());
}

}  // namespace
}  // namespace car::test::route_records_replay_test
