// The route module's graph node: progress along the held drive's route from
// the decided street segments, skipped segments found on the way and skipped
// by the driver, the end of the drive, and the drive that each tick reports.
// The module starts from the state-file fixture (a drive over positions 1..6
// of a route of eight segments, "ss_0" .. "ss_7", 50 m each but "ss_6" of
// 10 m); skipped-segment records go to the backend peer.
#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/communication_segment_skip.h"
#include "car/gps_base.h"
#include "car/route_module.h"
#include "car/segment_data.h"
#include "http/log_capture.h"
#include "support/backend_peer.h"
#include "support/test_env.h"

namespace car::test::route_progress_test {
namespace {

namespace fs = std::filesystem;

// 2025-03-01T06:30:00Z plus an offset.
sys_time_ns fixed_time(std::chrono::seconds offset = std::chrono::seconds(0)) {
    return sys_time_ns(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(6) +
                       std::chrono::minutes(30)) +
           offset;
}

struct ModuleSections {
    YAML::Node route;
    YAML::Node communication;
    YAML::Node database;
};

// The module's sections; its own backend requests (never made here: the
// life-cycle thread is not started) would go to the peer.
ModuleSections module_sections(const BackendPeer& peer, double cap_m, double window_m) {
    ModuleSections c;
    c.route["timeouts"]["on_session_error_ms"] = 50;
    c.route["timeouts"]["on_loop_ms"] = 50;
    c.route["driver_fetch_interval_ms"] = 600000;
    c.route["max_subroute_skipped_length_m"] = window_m;
    c.route["max_nearby_future_street_segment_length_m"] = cap_m;
    c.route["max_reporting_time_after_finish_s"] = 60;
    c.route["fetch_route"] = true;
    c.route["district_polygon_margin_m"] = 25.0;
    c.communication = communication_config(peer);
    c.database["connection_string"] = database_url();
    c.database["schema"] = "Road Net";
    return c;
}

constexpr const char* SKIP_TARGET = "/api/patrol/drives/42/skipped-route-segment-record";

nlohmann::json fixture_state() {
    std::ifstream in(fs::path(CAR_TEST_SOURCE_DIR) / "tests/fixtures/route_state/driving.json");
    return nlohmann::json::parse(in);
}

GpsData reading_at(double longitude, double latitude, std::uint64_t itick = 0) {
    GpsData gps;
    gps.tick.itick = itick;
    gps.tick.sys_time = fixed_time();
    gps.position = GpsPosition{longitude, latitude};
    gps.confidence = 1.0;
    return gps;
}

SegmentData decided(const std::string& id, bool forward = true, std::uint64_t itick = 0) {
    SegmentData data;
    data.tick.itick = itick;
    data.tick.sys_time = fixed_time();
    StreetSegmentMeta meta;
    meta.segment.street_segment_id = id;
    meta.segment.street_name = "Street " + (id.size() > 3 ? id.substr(3) : std::string());
    meta.segment.direction_forward = forward;
    data.street_segment = meta;
    data.confidence = 1.0;
    return data;
}

class RouteProgress : public ::testing::Test {
protected:
    // The module on the fixture state, changed by `edit` before it is written.
    std::unique_ptr<RouteModule> module(const std::function<void(nlohmann::json&)>& edit = {}, double cap_m = 30.0,
                                        double window_m = 100.0) {
        auto state = fixture_state();
        if (edit) edit(state);
        fs::create_directories(state_dir());
        std::ofstream(state_file()) << state.dump();
        auto c = module_sections(peer, cap_m, window_m);
        skip = std::make_shared<CommunicationSegmentSkip>(communication_config(peer));
        return std::make_unique<RouteModule>(c.route, c.communication, c.database, state_dir(), std::nullopt, skip);
    }
    fs::path state_dir() const { return dir / "state"; }
    fs::path state_file() const { return state_dir() / "route_module_state.json"; }
    nlohmann::json written_state() const {
        std::ifstream in(state_file());
        return nlohmann::json::parse(in);
    }
    static DriveData tick(RouteModule& m, const std::string& id, bool forward = true) {
        return m(std::make_tuple(reading_at(14.4235, 50.08), decided(id, forward)));
    }
    // The skipped-segment records received, as their bodies with "x-request-id".
    std::vector<nlohmann::json> skip_records(std::size_t expected) {
        EXPECT_TRUE(wait_for_skips(expected)) << "records expected: " << expected;
        std::vector<nlohmann::json> records;
        for (const auto& request : peer.requests_to(SKIP_TARGET)) {
            auto body = nlohmann::json::parse(request.body);
            body["x-request-id"] = request.header("x-request-id").value_or("");
            records.push_back(std::move(body));
        }
        std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
            return a.at("route_position_index") < b.at("route_position_index");
        });
        return records;
    }

    // Whether nothing but a marker record queued after the calls under test
    // reaches the peer: records queued earlier are due earlier.
    bool nothing_sent_before_marker() {
        SegmentSkipData marker;
        marker.scheduled_drive_id = 42;
        marker.route_position_index = 99;
        marker.uuid = boost::uuids::random_generator()();
        const auto before = peer.requests_to(SKIP_TARGET).size();
        skip->enqueue(marker);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (peer.requests_with_id(boost::uuids::to_string(marker.uuid)).empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        peer.wait_idle();
        return peer.requests_to(SKIP_TARGET).size() == before + 1;
    }
    // Waits until n skipped-segment records have arrived in all.
    bool wait_for_skips(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (peer.requests_to(SKIP_TARGET).size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    TempDir dir;
    BackendPeer peer;
    std::shared_ptr<CommunicationSegmentSkip> skip;
};

std::vector<std::string> ids(const std::vector<RouteStreetSegment>& segments) {
    std::vector<std::string> result;
    for (const auto& s : segments) result.push_back(s.street_segment_id);
    return result;
}

// The window of segments into which the car may jump: capped lengths
// against the limit, from the position before the drive or the current one.
TEST_F(RouteProgress, RerouteableWindowAddsCappedLengthsUpToTheLimit) {
    struct Case {
        std::optional<int> current_idx;
        double cap_m;
        double window_m;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        // 30 + 30 + 30 = 90; the fourth would make 120.
        {std::nullopt, 30.0, 100.0, {"ss_1", "ss_2", "ss_3"}},
        // From position 2: ss_3, ss_4, ss_5 (50 each, capped 30), then ss_6 at
        // 10 m gives exactly 100, which still counts.
        {2, 30.0, 100.0, {"ss_3", "ss_4", "ss_5", "ss_6"}},
        // The very next segment already exceeds the limit.
        {2, 60.0, 40.0, {}},
        // The drive ends at position 6: nothing beyond it, even with room.
        {4, 30.0, 1000.0, {"ss_5", "ss_6"}},
        {6, 30.0, 1000.0, {}},
    };
    for (const auto& c : cases) {
        auto m = module(
            [&](nlohmann::json& s) {
                if (c.current_idx) s["current_idx"] = *c.current_idx;
            },
            c.cap_m, c.window_m);
        const auto l = m->lock();
        EXPECT_EQ(ids(m->nearby_future_segments()), c.expected)
            << "current_idx " << c.current_idx.value_or(-1) << ", cap " << c.cap_m << ", limit " << c.window_m;
    }
}

TEST_F(RouteProgress, FirstTickTwoSegmentsAheadSkipsTwoWithOneRequestId) {
    auto m = module();
    const LogCapture logs;
    const auto result = tick(*m, "ss_3");
    EXPECT_EQ(result.current_idx, 3);
    EXPECT_FLOAT_EQ(result.route_progress, 2.0F / 6.0F);
    EXPECT_EQ(written_state().at("current_idx"), 3);

    std::size_t warnings = 0;
    for (const auto& line : logs.at_level("warning")) {
        if (line.value("message", "") == "Skipped 2 segments into another in the route `Street 3` (ss_3)") ++warnings;
    }
    EXPECT_EQ(warnings, 1U);

    const auto records = skip_records(2);
    ASSERT_EQ(records.size(), 2U);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].at("route_position_index"), static_cast<int>(i) + 1);
        EXPECT_EQ(records[i].at("skipped_manually"), false);
        EXPECT_EQ(records[i].at("driver_id"), 7);
        EXPECT_EQ(records[i].at("scheduled_drive_id"), 42);
    }
    EXPECT_EQ(records[0].at("x-request-id"), records[1].at("x-request-id"));
    EXPECT_FALSE(records[0].at("x-request-id").get<std::string>().empty());
}

TEST_F(RouteProgress, NextSegmentAdvancesWithoutRecordsAndStayingChangesNothing) {
    auto m = module();
    EXPECT_EQ(tick(*m, "ss_1").current_idx, 1);
    EXPECT_EQ(tick(*m, "ss_1").current_idx, 1);
    const auto result = tick(*m, "ss_2");
    EXPECT_EQ(result.current_idx, 2);
    EXPECT_FLOAT_EQ(result.route_progress, 1.0F / 6.0F);
    EXPECT_EQ(result.state, DriveDataState::Driving);
    // The module's drive state carries no tick of its own; the result does.
    EXPECT_TRUE(nothing_sent_before_marker());
}

TEST_F(RouteProgress, ProgressAtTheLastPositionStaysBelowOne) {
    auto m = module([](nlohmann::json& s) { s["current_idx"] = 5; });
    const auto result = tick(*m, "ss_6");
    EXPECT_EQ(result.current_idx, 6);
    EXPECT_FLOAT_EQ(result.route_progress, 5.0F / 6.0F);
    EXPECT_EQ(result.state, DriveDataState::Driving);
}

TEST_F(RouteProgress, LeavingTheLastSegmentFinishesTheDriveAndWritesTheStateFile) {
    for (const auto& [next, forward] : std::vector<std::pair<std::string, bool>>{
             {"ss_7", true},          // on the route, beyond the drive
             {"elsewhere", true},     // not on the route at all
             {"ss_6", false},         // the last segment, the wrong way
         }) {
        auto m = module([](nlohmann::json& s) { s["current_idx"] = 6; });
        std::vector<DriveDataState> reported;
        m->on_state_changed = [&](DriveData d) { reported.push_back(d.state); };
        EXPECT_EQ(tick(*m, "ss_6").state, DriveDataState::Driving) << next;
        const auto result = tick(*m, next, forward);
        EXPECT_EQ(result.state, DriveDataState::Finished) << next;
        EXPECT_EQ(written_state().at("state"), "Finished") << next;
        EXPECT_EQ(reported, std::vector<DriveDataState>{DriveDataState::Finished}) << next;
        EXPECT_EQ(result.current_idx, 6) << next;
    }
}

TEST_F(RouteProgress, CurrentSegmentDrivenTheWrongWayCountsAsLeavingIt) {
    auto m = module([](nlohmann::json& s) { s["current_idx"] = 2; });
    const LogCapture logs;
    // Against the direction: looked for among the rerouteable segments (all
    // forward ones), not found, the position stays.
    const auto result = tick(*m, "ss_2", false);
    EXPECT_EQ(result.current_idx, 2);
    std::size_t warnings = 0;
    for (const auto& line : logs.at_level("warning")) {
        warnings += line.value("message", "") ==
                    "Cannot find current segment `Street 2` (`ss_2`) in the rerouteable segments.";
    }
    EXPECT_EQ(warnings, 1U);
}

TEST_F(RouteProgress, OneWarningPerRunOfTicksOnAnUnknownSegment) {
    auto m = module([](nlohmann::json& s) { s["current_idx"] = 2; });
    const LogCapture logs;
    for (const char* id : {"x1", "x1", "x1", "x2", "x1", "x1"}) tick(*m, id);
    std::vector<std::string> warned;
    for (const auto& line : logs.at_level("warning")) {
        const auto message = line.value("message", "");
        if (message.rfind("Cannot find current segment", 0) == 0) warned.push_back(message);
    }
    EXPECT_EQ(warned, (std::vector<std::string>{
                          "Cannot find current segment `Street ` (`x1`) in the rerouteable segments.",
                          "Cannot find current segment `Street ` (`x2`) in the rerouteable segments.",
                          "Cannot find current segment `Street ` (`x1`) in the rerouteable segments.",
                      }));
    EXPECT_EQ(m->drive_data().current_idx, 2);
}

TEST_F(RouteProgress, OutsideDrivingNothingMoves) {
    for (const char* state : {"Paused", "Finished", "Fetched"}) {
        auto m = module([&](nlohmann::json& s) { s["state"] = state; });
        EXPECT_FALSE(tick(*m, "ss_3").current_idx.has_value()) << state;
        EXPECT_TRUE(nothing_sent_before_marker()) << state;
    }
}

// A resumed drive without a signed-in driver: the position moves on, but no
// record is made for nobody.
TEST_F(RouteProgress, SkipsWithoutADriverAreLoggedAndNotSent) {
    auto m = module([](nlohmann::json& s) { s.erase("driver"); });
    const LogCapture logs;
    EXPECT_EQ(tick(*m, "ss_3").current_idx, 3);
    std::size_t errors = 0;
    for (const auto& line : logs.at_level("error")) {
        errors += line.value("message", "") == "No driver signed in: skipped segments 1 to 2 are not reported.";
    }
    EXPECT_EQ(errors, 1U);
    EXPECT_TRUE(nothing_sent_before_marker());
}

TEST_F(RouteProgress, ManualSkip) {
    struct Case {
        const char* state;
        std::optional<int> current_idx;
        CommStatus status;
        std::optional<int> skipped_position;
        std::optional<int> new_idx;
        const char* new_state;
    };
    const std::vector<Case> cases = {
        {"Fetched", std::nullopt, CommStatus::BadRequest, std::nullopt, std::nullopt, "Fetched"},
        {"Driving", std::nullopt, CommStatus::Ok, 1, 2, "Driving"},
        {"Paused", 3, CommStatus::Ok, 3, 4, "Paused"},
        {"Driving", 5, CommStatus::Ok, 5, 6, "Finished"},
        {"Driving", 6, CommStatus::Ok, 6, 6, "Finished"},
    };
    for (const auto& c : cases) {
        const auto before = peer.requests_to(SKIP_TARGET).size();
        auto m = module([&](nlohmann::json& s) {
            s["state"] = c.state;
            if (c.current_idx) s["current_idx"] = *c.current_idx;
        });
        const std::string label = std::string(c.state) + " at " + std::to_string(c.current_idx.value_or(-1));
        EXPECT_EQ(m->skip_current_segment(), c.status) << label;
        EXPECT_EQ(m->drive_data().current_idx, c.new_idx) << label;
        EXPECT_EQ(to_string(m->drive_data().state), c.new_state) << label;
        if (!c.skipped_position) {
            EXPECT_TRUE(nothing_sent_before_marker()) << label;
            continue;
        }
        ASSERT_TRUE(wait_for_skips(before + 1)) << label;
        const auto requests = peer.requests_to(SKIP_TARGET);
        const auto body = nlohmann::json::parse(requests.back().body);
        EXPECT_EQ(body.at("route_position_index"), *c.skipped_position) << label;
        EXPECT_EQ(body.at("skipped_manually"), true) << label;
        EXPECT_EQ(written_state().at("state"), c.new_state) << label;
    }
}

// The display may ask after the driver signed out during the drive: refused
// as a bad request (not an internal error), before anything changes.
TEST_F(RouteProgress, ManualSkipWithoutADriverIsRefusedBeforeAnythingChanges) {
    auto m = module([](nlohmann::json& s) {
        s.erase("driver");
        s["current_idx"] = 2;
    });
    const LogCapture logs;
    EXPECT_EQ(m->skip_current_segment(), CommStatus::BadRequest);
    EXPECT_EQ(m->drive_data().current_idx, 2);
    EXPECT_EQ(written_state().at("current_idx"), 2);
    EXPECT_TRUE(nothing_sent_before_marker());
    std::size_t errors = 0;
    for (const auto& line : logs.at_level("error")) {
        errors += line.value("message", "") == "Cannot skip segment without a signed-in driver.";
    }
    EXPECT_EQ(errors, 1U);
}

// The drive each tick reports: the held drive inside its district; none
// without a position; a recently finished drive while nothing is held.
TEST_F(RouteProgress, ReportedDrive) {
    auto m = module();
    const auto held = m->drive_data().scheduled_drive;
    const auto inside = tick(*m, "ss_1");
    EXPECT_EQ(inside.reported_drive, held);
    EXPECT_EQ(inside.tick.itick, 0U);

    const auto outside = (*m)(std::make_tuple(reading_at(14.0, 50.0), decided("ss_1")));
    EXPECT_EQ(outside.reported_drive, nullptr);

    GpsData no_position = reading_at(14.4235, 50.08);
    no_position.position.reset();
    EXPECT_EQ((*m)(std::make_tuple(no_position, decided("ss_1"))).reported_drive, nullptr);

    auto finished = module([](nlohmann::json& s) {
        s["state"] = "NoScheduledDrive";
        s["finished_drive"] = s.at("scheduled_drive");
        s.erase("scheduled_drive");
        s.erase("drive_started_at");
        s["drive_finished_at"] = "2025-03-01T06:29:50.000000000+00:00";  // 10 s before the tick
    });
    const auto late = tick(*finished, "ss_1");
    ASSERT_NE(late.reported_drive, nullptr);
    EXPECT_EQ(late.reported_drive->drive_id, 42);
    EXPECT_EQ(late.reported_drive, finished->drive_data().finished_drive);
    // At exactly "max_reporting_time_after_finish_s" (60 s) after the end: none.
    GpsData much_later = reading_at(14.4235, 50.08);
    much_later.tick.sys_time = fixed_time(std::chrono::seconds(50));
    EXPECT_EQ((*finished)(std::make_tuple(much_later, decided("ss_1"))).reported_drive, nullptr);
}

}  // namespace
}  // namespace car::test::route_progress_test
