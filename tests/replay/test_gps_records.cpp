// GNSS/INS records: the JSON form of a reading survives writing and reading
// unchanged, also without a position, with NaN fields and with an RTK age
// never reported; the raw data sets' JSON form.

#include <cmath>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/gps_base.h"
#include "replay/gps_test_values.h"

namespace car {
namespace {

using test::inf;
using test::nan;
using test::same;

// Checks the JSON forms of GNSS/INS readings, device information and raw data sets, and the
// default first-reading behaviour of GpsBase. A sample reading with distinct numbers is the common
// start: the parameterised cases change it, dump it to one line, parse that line and compare field
// by field, so a value read into the wrong field shows up. The other tests pin the exact key sets,
// the null written for infinity, the failure on bad keys and the limit on written satellites. Each
// test builds its own data and depends on no other.
GpsData reading() {
    GpsData d;
    // The order is longitude, then latitude; the key check further down expects latitude 50.0875
    // from this value.
    d.position = GpsPosition{14.4212, 50.0875};
    d.heading = -1.25;
    d.accuracy = 0.4;
    d.gps_status = 0x0300;
    d.gps_fix = true;
    d.sats_used = 17;
    d.cno_mean = 41.5;
    d.cno_mean_sigma = 3.0;
    d.rtk_differential_age = 1.5;
    d.velocity = 8.25;
    d.confidence = 0.9;
    // This is 123456.789012345 s. A double of that size has steps of about 1.5e-11 s, far finer
    // than the microsecond that expect_same allows.
    d.steady_time = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(123456789012345));
    return d;
}

void expect_same(const GpsData& a, const GpsData& b) {
    // A failed ASSERT leaves only this helper, which is enough to keep the lines below from
    // reading an empty b.position.
    ASSERT_EQ(a.position.has_value(), b.position.has_value());
    if (a.position) {
        EXPECT_EQ(a.position->latitude, b.position->latitude);
        EXPECT_EQ(a.position->longitude, b.position->longitude);
    }
    // Fields that may be NaN go through same(), since NaN == NaN is false and a plain comparison
    // would fail the nan_fields case.
    EXPECT_TRUE(same(a.heading, b.heading));
    EXPECT_TRUE(same(a.accuracy, b.accuracy));
    EXPECT_EQ(a.gps_status, b.gps_status);
    EXPECT_EQ(a.gps_fix, b.gps_fix);
    EXPECT_EQ(a.sats_used, b.sats_used);
    EXPECT_TRUE(same(a.cno_mean, b.cno_mean));
    EXPECT_TRUE(same(a.cno_mean_sigma, b.cno_mean_sigma));
    EXPECT_TRUE(same(a.rtk_differential_age, b.rtk_differential_age)) << b.rtk_differential_age;
    EXPECT_TRUE(same(a.velocity, b.velocity));
    EXPECT_TRUE(same(a.confidence, b.confidence));
    // Within the precision of seconds held as a double.
    EXPECT_LE(std::chrono::abs(a.steady_time - b.steady_time), std::chrono::microseconds(1));
}

struct ReadingCase {
    const char* name;
    std::function<void(GpsData&)> change;
};

class GpsDataJson : public testing::TestWithParam<ReadingCase> {};

TEST_P(GpsDataJson, LineReadsBackUnchanged) {
    GpsData d = reading();
    GetParam().change(d);
    const std::string line = nlohmann::json(d).dump();
    const auto back = nlohmann::json::parse(line).get<GpsData>();
    expect_same(d, back);
    // Neither the raw record nor the tick is among the written keys, so a parsed reading has no
    // raw data and tick 0.
    EXPECT_FALSE(back.raw.has_value());
    EXPECT_EQ(back.tick.itick, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, GpsDataJson,
    testing::Values(ReadingCase{"with_position", [](GpsData&) {}},
                    ReadingCase{"without_position",
                                [](GpsData& d) {
                                    d.position.reset();
                                    d.confidence = 0.0;
                                }},
                    ReadingCase{"rtk_age_never_reported", [](GpsData& d) { d.rtk_differential_age = inf; }},
                    ReadingCase{"nan_fields",
                                [](GpsData& d) {
                                    // dump() writes NaN and infinity alike as null, so the reader
                                    // has to decide by key: null becomes NaN for these fields but
                                    // infinity for rtk_differential_age.
                                    d.cno_mean = nan;
                                    d.cno_mean_sigma = nan;
                                    d.heading = nan;
                                    d.velocity = nan;
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GpsDataJson, WritesTheRecordedKeysInOrderWithoutPositionWhenAbsent) {
    GpsData d = reading();
    d.position.reset();
    d.rtk_differential_age = inf;
    const auto j = nlohmann::json(d);
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    // nlohmann::json keeps object keys sorted, so this list is alphabetical whatever order the
    // writer uses. ElementsAre also fails on an extra key.
    EXPECT_THAT(keys, testing::ElementsAre("accuracy", "cno_mean", "cno_mean_sigma", "confidence", "gps_fix",
                                           "gps_status", "heading", "rtk_differential_age", "sats_used",
                                           "steady_time", "velocity"));
    // The JSON form has no infinity: the line holds null.
    EXPECT_THAT(j.dump(), testing::HasSubstr("\"rtk_differential_age\":null"));
    EXPECT_EQ(nlohmann::json(reading())["position"], (nlohmann::json{{"latitude", 50.0875}, {"longitude", 14.4212}}));
}

TEST(GpsDataJson, MissingOrMistypedKeyFails) {
    auto j = nlohmann::json(reading());
    // Each variant starts from its own copy; otherwise the erased key alone would make the
    // mistyped case throw.
    auto missing = j;
    missing.erase("gps_fix");
    EXPECT_THROW(missing.get<GpsData>(), nlohmann::json::exception);
    auto mistyped = j;
    mistyped["accuracy"] = "0.4";
    EXPECT_THROW(mistyped.get<GpsData>(), nlohmann::json::exception);
}

TEST(GpsData, TextFormIsTheIndentedJson) {
    std::ostringstream os;
    os << reading();
    EXPECT_EQ(os.str(), nlohmann::json(reading()).dump(2));
}

TEST(GpsInfo, MockInfoIsUnknownEverywhere) {
    const auto j = nlohmann::json(mock_gps_info());
    ASSERT_EQ(j.size(), 9U);
    for (const auto& item : j.items()) EXPECT_EQ(item.value(), "unknown") << item.key();
    // The key must match with exactly this spelling, so renaming it in the writer fails here.
    EXPECT_TRUE(j.contains("aditional_info"));
}

TEST(GpsRawData, ZeroRecordWritesZerosAndNoSatellites) {
    const auto j = nlohmann::json(GpsRawData{});
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    EXPECT_THAT(keys, testing::ElementsAre("baro", "gpsPos", "gpsRtkRel", "gpsSat", "gpsVel", "inl2NedSigma", "ins1",
                                           "mag", "pImu"));
    EXPECT_EQ(j["gpsSat"]["numSats"], 0);
    EXPECT_EQ(j["gpsSat"]["satelites"], nlohmann::json::array());
    // Every other number is zero.
    std::function<void(const nlohmann::json&)> all_zero = [&](const nlohmann::json& v) {
        // Objects and arrays are both walked by value. A leaf that is not a number makes
        // get<double>() throw, which fails the test too; the empty satellite array adds no leaves.
        if (v.is_structured()) {
            for (const auto& e : v) all_zero(e);
        } else {
            EXPECT_EQ(v.get<double>(), 0.0);
        }
    };
    all_zero(j);
}

TEST(GpsRawData, SatellitesAreNamedAndLimitedToTheirCount) {
    GpsRawData raw;
    raw.gpsSat.numSats = 2;
    raw.gpsSat.sat[0] = gnss::gps_sat_sv_t{2, 11, 40, -5, -120};
    raw.gpsSat.sat[1] = gnss::gps_sat_sv_t{7, 3, 30, 45, 270};
    // This third entry lies beyond numSats and must not be written.
    raw.gpsSat.sat[2] = gnss::gps_sat_sv_t{0, 1, 20, 10, 10};
    raw.ins1.uvw[0] = 3.0F;
    raw.ins1.uvw[1] = 4.0F;
    const auto j = nlohmann::json(raw);
    ASSERT_EQ(j["gpsSat"]["satelites"].size(), 2U);
    EXPECT_EQ(j["gpsSat"]["satelites"][0],
              (nlohmann::json{{"gnssId", "Galileo"}, {"svId", 11}, {"cno", 40}, {"elev", -5}, {"azim", -120}}));
    EXPECT_EQ(j["gpsSat"]["satelites"][1]["gnssId"], "unknown");
    // The velocity is the length of the uvw vector: sqrt(3 * 3 + 4 * 4) = 5.
    EXPECT_EQ(j["ins1"]["velocity"], 5.0);

    raw.gpsSat.numSats = 1000;  // never more than the structure holds
    // Too large a count is cut to the array's size, not refused, so the conversion neither throws
    // nor reads past the array.
    EXPECT_EQ(nlohmann::json(raw)["gpsSat"]["satelites"].size(), gnss::GPS_SAT_MAX);
}

TEST(GpsBase, FirstReadingIsAvailableAtOnceAndStopDoesNothing) {
    struct Source : GpsBase {
        // Only the call operator is overridden, so both waits below test what GpsBase does by
        // default.
        void operator()(const TickerData&, GatewayType&) override {}
    } source;
    EXPECT_TRUE(source.wait_for_first_reading());
    source.request_stop();
    EXPECT_TRUE(source.wait_for_first_reading());
}

}  // namespace
}  // namespace car
