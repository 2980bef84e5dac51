#pragma once
// Helpers of the record submitters' tests: the patrol car's position and
// motion that every test record carries, and the one request that the
// backend peer received for a record.

#include <numbers>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "car/gps_base.h"
#include "communication_test_support.h"
#include "support/backend_peer.h"

namespace car::test {

// The car at (14.42, 50.08), heading -π/2 (azimuth 270°), 3.5 m/s, with a
// fixed quality.
inline GpsData patrol_car_gps() {
    GpsData gps;
    gps.position = GpsPosition{14.42, 50.08};
    gps.heading = -std::numbers::pi / 2;
    gps.accuracy = 0.25;
    gps.confidence = 0.75;
    gps.gps_status = 0x0400;
    gps.sats_used = 17;
    gps.cno_mean = 41.5;
    gps.rtk_differential_age = 1.5;
    gps.velocity = 3.5;
    return gps;
}

// The JSON body of the only request that carries `id`, once it arrived; it
// must be a POST to `target`.
inline nlohmann::json only_record_body(const BackendPeer& peer, const boost::uuids::uuid& id,
                                       const std::string& target) {
    EXPECT_TRUE(eventually([&] { return !peer.requests_with_id(text(id)).empty(); }));
    const auto requests = peer.requests_with_id(text(id));
    if (requests.size() != 1) throw std::runtime_error("expected one request");
    EXPECT_EQ(requests.front().target, target);
    EXPECT_EQ(requests.front().method, "POST");
    return nlohmann::json::parse(requests.front().body);
}

}  // namespace car::test
