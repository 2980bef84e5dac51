// Status records: when the preprocessor releases a snapshot (interval in
// tick steady time, drive-state changes), what the submitter's record holds,
// and that the records reach the backend one at a time, in order.
#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/communication_status.h"
#include "car/communication_status_preprocessor.h"
#include "communication_test_support.h"
#include "support/backend_peer.h"

namespace car::test::communication_status_test {
namespace {

using namespace std::chrono_literals;

// The node's output port as the preprocessor uses it.
struct CollectingPort {
    std::vector<CommunicationStatusPreprocessorData> put;
    bool try_put(const CommunicationStatusPreprocessorData& data) {
        put.push_back(data);
        return true;
    }
};
using Ports = std::tuple<CollectingPort>;

TickerData tick_at(std::chrono::milliseconds steady, std::uint64_t itick = 0) {
    TickerData tick;
    tick.itick = itick;
    tick.steady_time = decltype(tick.steady_time)(steady);
    tick.sys_time = sys_time_ns(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}) + steady;
    return tick;
}

GpsData reading(double velocity, bool with_position = true) {
    GpsData gps;
    if (with_position) gps.position = GpsPosition{14.42, 50.08};
    gps.velocity = velocity;
    gps.confidence = 0.8;
    gps.heading = -M_PI / 2;
    return gps;
}

DriveData drive_in(DriveDataState state) {
    DriveData drive;
    drive.state = state;
    return drive;
}

YAML::Node status_section(std::int64_t interval_ms) {
    YAML::Node config;
    config["status_interval_ms"] = interval_ms;
    return config;
}

TEST(StatusPreprocessor, ReleasesOncePerIntervalWithTheLatestReading) {
    CommunicationStatusPreprocessor preprocessor(status_section(1000));
    Ports ports;
    // Readings every 100 ms of tick steady time from 1 s on: the first lies
    // one interval past the clock's epoch and is released at once.
    for (int i = 0; i < 31; ++i) {
        preprocessor(std::make_tuple(tick_at(1000ms + 100ms * i, i), reading(i)), ports);
    }
    const auto& put = std::get<0>(ports).put;
    ASSERT_EQ(put.size(), 4U);
    for (std::size_t k = 0; k < put.size(); ++k) {
        EXPECT_EQ(put[k].gps->velocity, 10.0 * k);
        EXPECT_FALSE(put[k].drive_data.has_value());
    }
}

TEST(StatusPreprocessor, FirstInputIsHeldUntilOneIntervalPastTheEpoch) {
    CommunicationStatusPreprocessor preprocessor(status_section(1000));
    Ports ports;
    preprocessor(std::make_tuple(tick_at(999ms), reading(1)), ports);
    EXPECT_TRUE(std::get<0>(ports).put.empty());
    // The first drive data is a change of state: released whatever the time.
    preprocessor(std::make_tuple(tick_at(999ms), drive_in(DriveDataState::Fetching)), ports);
    ASSERT_EQ(std::get<0>(ports).put.size(), 1U);
    EXPECT_EQ(std::get<0>(ports).put[0].gps->velocity, 1.0) << "the release carries every part seen";
}

TEST(StatusPreprocessor, DriveStateChangeReleasesAtOnceAndRestartsTheInterval) {
    CommunicationStatusPreprocessor preprocessor(status_section(1000));
    Ports ports;
    const auto& put = std::get<0>(ports).put;
    preprocessor(std::make_tuple(tick_at(10000ms), drive_in(DriveDataState::Fetched)), ports);
    ASSERT_EQ(put.size(), 1U);
    // The same state again: nothing.
    preprocessor(std::make_tuple(tick_at(10100ms), drive_in(DriveDataState::Fetched)), ports);
    EXPECT_EQ(put.size(), 1U);
    // A change 200 ms after the release: at once.
    preprocessor(std::make_tuple(tick_at(10200ms), drive_in(DriveDataState::Driving)), ports);
    ASSERT_EQ(put.size(), 2U);
    EXPECT_EQ(put[1].drive_data->state, DriveDataState::Driving);
    // The next interval counts from the change, not from the first release.
    preprocessor(std::make_tuple(tick_at(11100ms), reading(1)), ports);
    EXPECT_EQ(put.size(), 2U);
    SegmentData segments;
    preprocessor(std::make_tuple(tick_at(11200ms), segments), ports);
    ASSERT_EQ(put.size(), 3U);
    EXPECT_TRUE(put[2].segment.has_value());
    EXPECT_EQ(put[2].gps->velocity, 1.0);
}

TEST(StatusPreprocessor, RefusesAnIntervalOfZeroOrLess) {
    for (const std::int64_t interval : {0, -5}) {
        try {
            CommunicationStatusPreprocessor preprocessor(status_section(interval));
            ADD_FAILURE() << interval;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("status_interval_ms"), std::string::npos) << e.what();
        }
    }
}

class StatusRecords : public ::testing::Test {
protected:
    // The record bodies received, in their order, once n have arrived.
    std::vector<nlohmann::json> bodies(std::size_t n) {
        EXPECT_TRUE(peer.wait_for_requests(n));
        std::vector<nlohmann::json> result;
        for (const auto& request : peer.requests()) {
            EXPECT_EQ(request.target, "/api/patrol/status");
            result.push_back(nlohmann::json::parse(request.body));
        }
        return result;
    }

    BackendPeer peer;
};

TEST_F(StatusRecords, PayloadsAsThePartsArrive) {
    CommunicationStatus submitter(communication_config(peer));
    EXPECT_EQ(submitter.name(), "status");
    // 1: nothing known yet but a reading without position.
    CommunicationStatusPreprocessorData data;
    data.gps_tick = tick_at(1000ms);
    data.gps = reading(3.0, false);
    submitter(data);
    // 2: a reading with position and a segment decision without street
    // segment but with a left technical segment.
    data = {};
    data.gps_tick = tick_at(2000ms);
    data.gps = reading(4.0);
    data.segment_tick = tick_at(2000ms);
    SegmentData segments;
    TechnicalSegmentMeta left;
    left.segment.technical_segment_id = "ts_l";
    segments.technical_segment_left = left;
    data.segment = segments;
    submitter(data);
    // 3: a street segment with its distance, and the drive paused.
    data = {};
    data.segment_tick = tick_at(3000ms);
    StreetSegmentMeta street;
    street.segment.street_segment_id = "ss_a";
    street.distance_from_segment_m = 1.25;
    segments.street_segment = street;
    data.segment = segments;
    data.route_tick = tick_at(3000ms);
    data.drive_data = drive_in(DriveDataState::Paused);
    submitter(data);
    // 4: driving; the earlier parts stay.
    data = {};
    data.route_tick = tick_at(4000ms);
    data.drive_data = drive_in(DriveDataState::Driving);
    submitter(data);
    // 5: a reading without position after one with: no vehicle part.
    data = {};
    data.gps_tick = tick_at(5000ms);
    data.gps = reading(5.0, false);
    submitter(data);

    const auto records = bodies(5);
    ASSERT_EQ(records.size(), 5U);
    EXPECT_EQ(records[0], (nlohmann::json{{"drive_data", nlohmann::json::object()},
                                          {"segment", nlohmann::json::object()}}));
    const nlohmann::json vehicle_2 = {
        {"azimuth", 270.0},
        {"azimuth_confidence", 0.8},
        {"is_on_patrol", false},
        {"position", {{"confidence", 0.8}, {"latitude", 50.08}, {"longitude", 14.42}}},
        {"position_timestamp", "2025-03-01T00:00:02.000000000+00:00"},
        {"velocity", 4.0},
    };
    EXPECT_EQ(records[1], (nlohmann::json{{"drive_data", nlohmann::json::object()},
                                          {"patrol_vehicle", vehicle_2},
                                          {"segment",
                                           {{"left_technical_segment_id", "ts_l"},
                                            {"segment_timestamp", "2025-03-01T00:00:02.000000000+00:00"}}}}))
        << records[1].dump(2);
    auto vehicle_3 = vehicle_2;
    vehicle_3["position"]["distance_from_segment_m"] = 1.25;
    EXPECT_EQ(records[2], (nlohmann::json{{"drive_data",
                                           {{"state", "Paused"}, {"timestamp", "2025-03-01T00:00:03.000000000+00:00"}}},
                                          {"patrol_vehicle", vehicle_3},
                                          {"segment",
                                           {{"left_technical_segment_id", "ts_l"},
                                            {"segment_timestamp", "2025-03-01T00:00:03.000000000+00:00"},
                                            {"street_segment_id", "ss_a"}}}}))
        << records[2].dump(2);
    EXPECT_EQ(records[3]["patrol_vehicle"]["is_on_patrol"], true);
    EXPECT_EQ(records[3]["drive_data"]["state"], "Driving");
    EXPECT_EQ(records[3]["segment"], records[2]["segment"]);
    EXPECT_FALSE(records[4].contains("patrol_vehicle"));
    EXPECT_EQ(records[4]["drive_data"]["state"], "Driving");

    // A fresh request identifier for every record.
    std::set<std::string> ids;
    for (const auto& request : peer.requests()) ids.insert(request.header("x-request-id").value_or(""));
    EXPECT_EQ(ids.size(), 5U);
}

TEST_F(StatusRecords, ReachTheBackendOneAtATimeInOrder) {
    // Slow answers and a refusal on the way: a second record would overtake
    // the first if the submitter did not wait for each.
    peer.set_responder([](const ReceivedRequest& request, std::size_t attempt) {
        PeerAnswer answer;
        answer.delay = 20ms;
        const auto velocity = nlohmann::json::parse(request.body)["patrol_vehicle"]["velocity"].get<int>();
        if (attempt == 1 && velocity % 3 == 1) answer.status = 503;
        return answer;
    });
    {
        CommunicationStatus submitter(communication_config(peer));
        for (int i = 0; i < 12; ++i) {
            CommunicationStatusPreprocessorData data;
            data.gps_tick = tick_at(1000ms * (i + 1));
            data.gps = reading(i);
            submitter(data);
        }
        ASSERT_TRUE(eventually([&] {
            std::size_t ok = 0;
            std::set<std::string> seen;
            for (const auto& r : peer.requests()) seen.insert(r.body);
            ok = seen.size();
            return ok == 12 && submitter.queue_size() == 0;
        }));
        peer.wait_idle();
    }
    EXPECT_EQ(peer.peak_connections(), 1U);
    // In the order queued: a retried record is sent again before the next one.
    std::vector<double> order;
    for (const auto& request : peer.requests()) {
        const auto v = nlohmann::json::parse(request.body)["patrol_vehicle"]["velocity"].get<double>();
        if (order.empty() || order.back() != v) order.push_back(v);
    }
    ASSERT_EQ(order.size(), 12U);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<double>(i));
}

TEST_F(StatusRecords, RefusedAfterStopWithItsMessage) {
    struct Stoppable : CommunicationStatus {
        using CommunicationStatus::CommunicationStatus;
        using CommunicationBase::stop;
    };
    Stoppable submitter(communication_config(peer));
    submitter.stop();
    CommunicationStatusPreprocessorData data;
    data.gps_tick = tick_at(1000ms);
    data.gps = reading(1);
    try {
        submitter(data);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[CommunicationStatus] Cannot call enqueue during termination");
    }
}

}  // namespace
}  // namespace car::test::communication_status_test
