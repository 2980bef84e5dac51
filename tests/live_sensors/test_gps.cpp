// Live receiver on the emulated receiver: configuration sent to the device,
// readings along a script (fix types, accuracy limit, dropout, NaN fields),
// the delay line over graceful and skipped ticks, raw collection, RTCM
// address redaction, and the fatal receiver faults.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/gps.h"
#include "car/ticker_callbacks.h"
#include "flow_graph.h"
#include "http/log_capture.h"
#include "support/correction_caster.h"
#include "support/test_env.h"
#include "tick_driver.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using car::GpsData;
using car::TickerData;

// One good sample: 3D fix, 1 m accuracy, RTK age 2 s, 5 m/s.
json good(double t, double latitude = 50.08) {
    // The values are chosen for easy checking: a `uvw` of 3, 4 and 0 gives the speed 5, and the
    // accuracy and RTK age lead to the confidence factors of 0.9 used further down. Tests change
    // single fields of the returned object to make their special cases.
    return json{{"t", t},          {"latitude", latitude}, {"longitude", 14.42}, {"yaw", -0.5},
                {"fix", "3d"},     {"h_acc", 1.0},         {"sats", 11},         {"cno_mean", 41.5},
                {"cno_mean_sigma", 3}, {"rtk_age", 2.0},   {"uvw", {3.0, 4.0, 0.0}}};
}

// Runs one receiver inside a small flow graph. The driver issues a tick, the async node passes it
// to the receiver, and the finished reading goes on to the sink. `taken` records what on_gps_data
// reports and `delivered` what leaves the node; comparing the two shows delays and dropped
// readings.
class GpsTest : public ::testing::Test {
protected:
    // The returned path serves as the receiver's device name. The file name is fixed, so a second
    // call in the same test replaces the earlier script.
    std::string script(const std::vector<json>& trajectory) {
        const auto path = (dir / "receiver.json").string();
        std::ofstream(path) << json{{"trajectory", trajectory}}.dump(2);
        return path;
    }

    YAML::Node config(const std::string& dev, int n_initial_readings = 0) {
        YAML::Node c;
        c["dev"] = dev;
        c["antenna_offset"] = std::vector<float>{0.5F, -0.25F, 1.5F};
        c["rtcm_url"] = rtcm_url;
        c["magnetometer_fusion"] = false;
        // These periods reach the receiver divided by four: 100 becomes 25 and 200 becomes 50, the
        // numbers expected in the journal test.
        c["update_period_ms"] = 100;
        c["raw_data_update_period_ms"] = 200;
        // Several update periods long, so normal jitter does not trip it; the dropout test needs a
        // gap well beyond it.
        c["timeout_ms"] = 800;
        c["accuracy_limit"] = 2.0;
        c["n_initial_readings"] = n_initial_readings;
        c["trigger_duration_ms"] = 20;
        return c;
    }

    // A test that wants another correction source must set `rtcm_url` before this call, because
    // the configuration is read here.
    void start(const std::string& dev, int n_initial_readings = 0, bool raw = false) {
        gps = std::make_unique<car::Gps>(config(dev, n_initial_readings), std::nullopt, callbacks, raw);
        gps->on_gps_data = [this](const GpsData& d) {
            std::lock_guard lock(mutex);
            taken.push_back(d);
        };
        gps->on_gps_info_ready = [this](const car::GpsInfo& info) { infos.push_back(info); };
        gps->on_acceleration_data = [this](const car::AccelerationData&) { ++accelerations; };
        // std::ref makes the node call this very receiver and not a copy. The receiver must
        // therefore stay alive until the graph is idle.
        node = graph.node<tbb::flow::async_node<TickerData, GpsData>>(1, std::ref(*gps));
        sink = graph.node<tbb::flow::function_node<GpsData>>(1, [this](const GpsData& d) {
            std::lock_guard lock(mutex);
            delivered.push_back(d);
        });
        tbb::flow::make_edge(*node, *sink);
    }

    // Waits for the graph after the step, so the reading has passed the sink when this returns and
    // tests can look at `delivered` without the lock. An exception from a node body also surfaces
    // in that wait.
    car::test::TickDriver::Step tick(bool skip = false) {
        auto s = driver.step([this](const TickerData& t) { node->try_put(t); }, 3000ms, skip);
        graph.wait_for_all();
        return s;
    }

    // The order matters. The graph must be idle before the receiver goes, since the node refers to
    // it. The receiver must go before the fixture's members are destroyed: the lists and the mutex
    // used by its callbacks are declared after it and would otherwise be destroyed first.
    void TearDown() override {
        graph.wait_for_all();
        gps.reset();
    }

    car::test::TempDir dir;
    // The default address names port 1 on the local machine, where no correction source is
    // expected, so most tests run without corrections.
    std::string rtcm_url = "TCP:RTCM3:127.0.0.1:1:MOUNT";
    std::shared_ptr<car::TickerCallbacks> callbacks = std::make_shared<car::TickerCallbacks>();
    car::test::TickDriver driver{callbacks};
    std::unique_ptr<car::Gps> gps;
    car::FlowGraph graph;
    std::shared_ptr<tbb::flow::async_node<TickerData, GpsData>> node;
    std::shared_ptr<tbb::flow::function_node<GpsData>> sink;
    std::mutex mutex;
    std::vector<GpsData> taken;
    std::vector<GpsData> delivered;
    std::vector<car::GpsInfo> infos;
    // Atomic because the receiver's callback increments it without the mutex while the test reads
    // it.
    std::atomic<int> accelerations{0};
};

TEST_F(GpsTest, SerialDeviceThatCannotBeOpenedStopsTheStart) {
    try {
        // Builds a local receiver instead of calling start(), since the constructor itself must
        // throw and no graph is needed.
        car::Gps gps(config("/nonexistent/ttyUSB0"), std::nullopt, callbacks, false);
        FAIL() << "opened a missing device";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open GPS at /nonexistent/ttyUSB0.");
    }
}

TEST_F(GpsTest, DataSetPeriodsBelowFourMillisecondsAreRefusedNamingTheKey) {
    // The receiver is sent a quarter of each period: below 4 ms it would be
    // 0, which stops the stream. The raw period counts only with raw collection.
    struct Case {
        const char* key;
        int value;
        bool raw;
        bool refused;
    };
    // The values sit on both sides of the limit: in whole numbers 3 / 4 is 0, while 4 / 4 is 1.
    // The raw period of 3 appears twice, refused with raw collection and accepted without it.
    const std::vector<Case> cases{{"update_period_ms", 0, false, true},  {"update_period_ms", 3, false, true},
                                  {"update_period_ms", -4, false, true}, {"raw_data_update_period_ms", 3, true, true},
                                  {"raw_data_update_period_ms", 3, false, false}, {"update_period_ms", 4, false, false}};
    const auto dev = script({good(0.0)});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        auto section = config(dev);
        section[c.key] = c.value;
        // The receiver lives only inside the lambda, so each case is closed before the next one
        // opens the same device.
        const auto error = car::test::error_of([&] { car::Gps gps(section, std::nullopt, callbacks, c.raw); });
        if (c.refused) {
            EXPECT_EQ(error, fmt::format("[Gps] The key `{}` must be at least 4 (got {}): the receiver is sent a "
                                         "quarter of it in milliseconds.",
                                         c.key, c.value));
        } else {
            EXPECT_EQ(error, "no error");
        }
        callbacks = std::make_shared<car::TickerCallbacks>();  // a fresh rendezvous for the next receiver
    }
}

TEST_F(GpsTest, ConfiguresTheFlashAndSubscribesTheDataSets) {
    const auto dev = script({good(0)});
    // Raw collection is on, so both the 100 ms data sets and the 200 ms ones are subscribed.
    start(dev, 0, true);
    const auto journal = car::test::read_lines(dev + ".journal");
    std::vector<std::string> commands;
    for (const auto& line : journal) {
        // Keeps only the set-up commands, in their original order, so other journal entries do not
        // disturb the comparison.
        if (line.rfind("Open ", 0) == 0 || line.rfind("StopBroadcasts", 0) == 0 || line.rfind("GetFlash", 0) == 0 ||
            line.rfind("SetFlash", 0) == 0 || line.rfind("Broadcast", 0) == 0 || line.rfind("OpenConnection", 0) == 0) {
            commands.push_back(line);
        }
    }
    // The order is part of the check: broadcasts are stopped before the flash is read and changed,
    // and the subscriptions come last. In sysCfgBits, 0x1204 is the sum of 0x1000, 0x200 and 0x4.
    const std::vector<std::string> expected{
        "Open " + dev + " 921600", "StopBroadcasts", "GetFlashConfig 0", "OpenConnectionToServer TCP:RTCM3:127.0.0.1:1:MOUNT",
        // auto recalibration, recalibration mode 0x200, fusion off (0x1000), airborne model, RTK rover
        "SetFlashConfig 0 gps1AntOffset=[0.5,-0.25,1.5] sysCfgBits=0x1204 insDynModel=8 RTKCfgBits=0x2",
        "BroadcastBinaryData 4 25", "BroadcastBinaryData 13 25", "BroadcastBinaryData 21 25",
        "BroadcastBinaryData 47 50", "BroadcastBinaryData 53 50", "BroadcastBinaryData 3 50",
        "BroadcastBinaryData 30 50", "BroadcastBinaryData 15 50", "BroadcastBinaryData 22 50",
        "BroadcastBinaryData 67 50", "BroadcastBinaryData 58 25"};
    EXPECT_EQ(commands, expected);
}

TEST_F(GpsTest, ReadingOfAGoodFixCarriesTheReceiversValues) {
    start(script({good(0)}));
    // Several ticks are run and the last reading is checked, because the earliest message can
    // precede the first fix report. Ticks count from 0, so the fourth has number 3.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tick().confirmed);
    ASSERT_EQ(delivered.size(), 4U);
    // The receiver information is reported once, not with every tick.
    EXPECT_EQ(infos.size(), 1U);
    const auto& r = delivered.back();
    EXPECT_EQ(r.tick.itick, 3U);
    ASSERT_TRUE(r.position);
    EXPECT_DOUBLE_EQ(r.position->latitude, 50.08);
    EXPECT_DOUBLE_EQ(r.position->longitude, 14.42);
    EXPECT_FLOAT_EQ(static_cast<float>(r.heading), -0.5F);
    EXPECT_DOUBLE_EQ(r.accuracy, 1.0);
    EXPECT_EQ(r.gps_status, 0x300U);
    EXPECT_TRUE(r.gps_fix);
    EXPECT_EQ(r.sats_used, 11);
    EXPECT_FLOAT_EQ(static_cast<float>(r.cno_mean), 41.5F);
    EXPECT_DOUBLE_EQ(r.cno_mean_sigma, 3.0);
    EXPECT_DOUBLE_EQ(r.rtk_differential_age, 2.0);
    EXPECT_FLOAT_EQ(static_cast<float>(r.velocity), 5.0F);
    // Without raw collection a reading has no raw part and the acceleration callback stays silent.
    EXPECT_FALSE(r.raw);
    EXPECT_EQ(accelerations.load(), 0);

    // The confidence: 0.9 (1 m) x 0.9 (RTK age 2 s) x (1 - dt / 0.25), dt the
    // time from the previous INS message's arrival to this one's: the
    // receiver's period of 0.1 s on an idle machine (0.486), longer after a
    // stall of the car's threads and shorter for the message after it. The
    // reading of the tick after another is the next message unless a later
    // one came before it was taken, and that one is closer to its own
    // predecessor: so each confidence is at least the value for the interval
    // between the two readings' arrivals and at most 0.81, and exactly that
    // value when it is the next message, which it is on most ticks.
    constexpr double fixed_factors = 0.9 * 0.9;
    // The clamp keeps the result between 0 and 0.81. An interval of 0.05 s gives 0.81 x 0.8 =
    // 0.648, and 0.25 s or more gives 0.
    const auto for_interval = [&](const GpsData& before, const GpsData& after) {
        const double dt = std::chrono::duration<double>(after.steady_time - before.steady_time).count();
        return fixed_factors * (1 - std::clamp(dt / 0.25, 0.0, 1.0));
    };
    bool next_message_seen = false;
    // The readings already delivered are compared first. Further ticks run only while no exact
    // match has been seen, up to reading 19, so a brief stall does not fail the test.
    for (std::size_t i = 1; i < 20 && !next_message_seen; ++i) {
        if (i == delivered.size()) {
            ASSERT_TRUE(tick().confirmed);
        }
        const double lowest = for_interval(delivered[i - 1], delivered[i]);
        EXPECT_GE(delivered[i].confidence, lowest - 1e-9) << "reading " << i;
        EXPECT_LE(delivered[i].confidence, fixed_factors + 1e-9) << "reading " << i;
        // The condition `lowest > 0` excludes intervals of 0.25 s or more, where both sides could
        // be 0 and would match without proving the formula.
        next_message_seen = lowest > 0 && std::abs(delivered[i].confidence - lowest) < 1e-9;
    }
    EXPECT_TRUE(next_message_seen) << "no confidence was the value for the interval since the reading before";
}

// The inputs are JSON because `h_acc` may be a number or the text "NaN". `accuracy` is the value
// the reading should report, which can differ from the input.
struct FixCase {
    json fix;
    json h_acc;
    bool has_position;
    double accuracy;
};

class GpsFixTest : public GpsTest, public ::testing::WithParamInterface<FixCase> {};

TEST_P(GpsFixTest, PositionOnlyWithAUsableFixWithinTheAccuracyLimit) {
    auto sample = good(0);
    sample["fix"] = GetParam().fix;
    sample["h_acc"] = GetParam().h_acc;
    start(script({sample}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tick().confirmed);
    const auto& r = delivered.back();
    EXPECT_EQ(r.position.has_value(), GetParam().has_position);
    // NaN is unequal to itself, so an ordinary comparison could not confirm it.
    if (std::isnan(GetParam().accuracy)) {
        EXPECT_TRUE(std::isnan(r.accuracy));
    } else {
        EXPECT_DOUBLE_EQ(r.accuracy, GetParam().accuracy);
    }
    if (!GetParam().has_position) {
        EXPECT_EQ(r.confidence, 0.0);
    }
}

// The cases separate the two conditions. Dead reckoning, DGPS and no fix have a good accuracy of
// 0.5 and are refused for the fix alone. The 3D fix with 3.5 is refused for exceeding the limit of
// 2.0, and its reported accuracy is capped at that limit.
INSTANTIATE_TEST_SUITE_P(
    FixTypes, GpsFixTest,
    ::testing::Values(FixCase{"rtk_fix", 0.5, true, 0.5}, FixCase{"2d", 1.0, true, 1.0},
                      FixCase{"gps_dead_reckoning", 0.5, false, 0.5}, FixCase{"dgps", 0.5, false, 0.5},
                      FixCase{"none", 0.5, false, 0.5}, FixCase{"3d", 3.5, false, 2.0},
                      FixCase{"3d", "NaN", false, std::nan("")}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "3d" with 3.5 becomes
        // `3d_accuracy_3_5`. The accuracy keeps the different 3D cases apart, as names must be
        // unique.
        std::string name = info.param.fix.template get<std::string>() + "_accuracy_" + info.param.h_acc.dump();
        for (auto& c : name) {
            // The cast is needed because isalnum is undefined for negative char values.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST_F(GpsTest, FirstReadingAfterADropoutHasNoConfidence) {
    start(script({good(0, 50.0), json{{"t", 0.6}, {"dropout", true}}, good(1.0, 50.1)}));
    // The first message of a run comes before the first fix report.
    std::vector<GpsData> got;
    // The latitude marks the side of the gap: 50.05 lies halfway between the 50.0 before it and
    // the 50.1 after it. The loop ends at the first reading from beyond the gap, and the empty
    // check protects back().
    for (int i = 0; i < 40 && (got.empty() || got.back().position->latitude < 50.05); ++i) {
        ASSERT_TRUE(tick().confirmed);
        if (delivered.back().position) got.push_back(delivered.back());
    }
    // With three readings, the one before the gap is not also the first of the run, which might
    // have no predecessor to take an interval from.
    ASSERT_GE(got.size(), 3U);
    EXPECT_GT(got[got.size() - 2].confidence, 0.3);  // the last one before the gap
    EXPECT_EQ(got.back().confidence, 0.0);           // 0.4 s since the previous message
    EXPECT_DOUBLE_EQ(got.back().position->latitude, 50.1);
}

TEST_F(GpsTest, DropoutLongerThanTheTimeOutLeavesTheTickUnconfirmedAndFailsTheNextCall) {
    // The silence lasts from 0.35 s to 5 s, far longer than the 800 ms time-out, so data cannot
    // return while the step below is waiting.
    start(script({good(0), json{{"t", 0.35}, {"dropout", true}}, good(5.0)}));
    car::test::TickDriver::Step s;
    for (int i = 0; i < 20; ++i) {
        // The driver is called directly, so that the loop can stop on the unconfirmed step before
        // waiting for the graph, where the failure would be raised. The 1500 ms wait leaves the
        // receiver time to reach its own time-out.
        s = driver.step([this](const TickerData& t) { node->try_put(t); }, 1500ms);
        if (!s.confirmed) break;
        graph.wait_for_all();
    }
    ASSERT_FALSE(s.confirmed);
    EXPECT_EQ(s.status.timeout_sensors, std::vector<std::string>{"Gps"});
    // The failure stays with the receiver and ends the next tick's body.
    node->try_put(s.tick);
    // The graph passes an exception from a node body to the thread that waits for it, so the error
    // appears here and not at try_put.
    try {
        graph.wait_for_all();
        FAIL() << "the failed take was not raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[Gps] Reading timeout.");
    }
}

// Call the readings r0, r1, r2 and so on. The first tick takes r0 to r2, reports r2 and delivers
// r0. From then on tick k takes r(k+2) and delivers r(k), so delivered[3] and taken[1] are both
// r3.
TEST_F(GpsTest, DelayLineDeliversTheReadingTakenTwoTicksEarlier) {
    start(script({good(0)}), 2);
    const auto first = tick();  // graceful: three takes, the first delivered
    ASSERT_TRUE(first.confirmed);
    ASSERT_EQ(taken.size(), 1U);  // on_gps_data: once per tick, with the last take
    ASSERT_EQ(delivered.size(), 1U);
    EXPECT_LT(delivered[0].steady_time, taken[0].steady_time);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tick().confirmed);
    ASSERT_EQ(delivered.size(), 5U);
    for (std::size_t k = 3; k < 5; ++k) {
        EXPECT_EQ(delivered[k].steady_time, taken[k - 2].steady_time) << k;
        // A delayed reading carries the number of the tick that delivers it, not of the one that
        // took it.
        EXPECT_EQ(delivered[k].tick.itick, k);
    }
}

TEST_F(GpsTest, SkippedTickDropsItsReadingAndTheNumberIsUsedAgain) {
    start(script({good(0)}));
    ASSERT_TRUE(tick().confirmed);
    const auto skipped = tick(true);
    EXPECT_FALSE(skipped.confirmed);
    ASSERT_TRUE(tick().confirmed);
    ASSERT_EQ(delivered.size(), 2U);
    // Three readings are taken for two deliveries: one for tick 0, one for the skipped tick 1 and
    // one for its repetition. The delivered tick 1 must hold the third, so a reading from a
    // skipped tick is not kept for later.
    EXPECT_EQ(taken.size(), 3U);
    EXPECT_EQ(skipped.tick.itick, 1U);
    EXPECT_EQ(delivered[1].tick.itick, 1U);
    EXPECT_EQ(delivered[1].steady_time, taken[2].steady_time);
}

TEST_F(GpsTest, RawCollectionAttachesTheRawDataSetsAndReportsAccelerations) {
    auto sample = good(0);
    sample["acc"] = {0.5, -0.25, 9.75};
    start(script({sample}), 0, true);
    // Raw data sets come at half the rate of the readings, so a few ticks pass before the last
    // reading is checked.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tick().confirmed);
    const auto& r = delivered.back();
    ASSERT_TRUE(r.raw);
    EXPECT_NEAR(r.raw->ins1.lla[0], 50.08, 1e-9);
    EXPECT_FLOAT_EQ(r.raw->gpsPos.hAcc, 1.0F);
    EXPECT_FLOAT_EQ(r.raw->gpsRtkRel.differentialAge, 2.0F);
    // Only the presence of accelerations is checked, since their number depends on timing.
    EXPECT_GT(accelerations.load(), 0);
}

TEST_F(GpsTest, RtcmAddressIsLoggedWithoutUserAndPassword) {
    // The password contains both `:` and `@`, the characters an address is usually split at, so a
    // cut at the wrong place would leave part of it behind.
    car::test::CorrectionCaster caster("MOUNT", "patrol", "s3cr:et@x", 64);
    rtcm_url = fmt::format("TCP:RTCM3:127.0.0.1:{}:MOUNT:patrol:s3cr:et@x", caster.port());
    car::test::LogCapture logs;
    start(script({good(0)}));
    const auto shown = fmt::format("TCP:RTCM3:127.0.0.1:{}:MOUNT", caster.port());
    std::vector<std::string> messages;
    // Every captured line is searched, whichever module wrote it, and the short fragment `s3cr`
    // also finds a password that was only partly removed.
    for (const auto& line : logs.raw_lines()) {
        EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
        EXPECT_EQ(line.find("patrol"), std::string::npos) << line;
    }
    for (const auto& line : logs.lines()) {
        if (line["module"] == "Gps") messages.push_back(line["message"]);
    }
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Connecting to RTCM server `" + shown + "`."), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Successfully connected to RTCM server `" + shown + "`."),
              messages.end());
}

// The default address has no server behind it. The failure must cost exactly one warning and must
// not stop readings from being confirmed.
TEST_F(GpsTest, UnreachableRtcmSourceIsAWarningAndReadingsGoOn) {
    car::test::LogCapture logs;
    start(script({good(0)}));
    const auto warnings = logs.at_level("warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0]["message"], "Failed to connect to RTCM server `TCP:RTCM3:127.0.0.1:1:MOUNT`.");
    EXPECT_TRUE(tick().confirmed);
}

using GpsDeathTest = GpsTest;

TEST_F(GpsDeathTest, NaNPositionEndsTheProcess) {
    // The threadsafe style starts the test program again for the child process instead of
    // continuing after a bare fork, which matters because the receiver works with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto bad = good(0.3);
    bad["latitude"] = "NaN";
    // The bad sample begins at 0.3 s, so the receiver first runs normally and the failure happens
    // during operation, not at the start.
    const auto dev = script({good(0), bad});
    EXPECT_DEATH(
        {
            start(dev);
            for (int i = 0; i < 20; ++i) tick();
        },
        "Sensor produced NaN position. Try sensor restart.");
}

TEST_F(GpsDeathTest, LostConnectionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dev = script({good(0), json{{"t", 0.3}, {"disconnect", true}}});
    (void)dev;
    // The pattern leaves the folder open because the child runs the test anew and has its own
    // temporary folder; only the script's file name is fixed.
    EXPECT_DEATH(
        {
            start(dev);
            for (int i = 0; i < 20; ++i) tick();
        },
        "GPS disconnected at .*receiver\\.json\\.");
}

}  // namespace
