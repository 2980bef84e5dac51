// The live tick source with scripted sensors.
#include <algorithm>
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "car/switches.h"
#include "car/ticker.h"
#include "ensure.h"
#include "tick_test_support.h"
#include "usable_time.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

struct TickerSettings {
    int duration_ms = 20;
    int desync_warn_threshold_ms = 200;
    int max_desync_ms = 1000;
    int ticket_wait_timeout_ms = 5000;
    int sensor_wait_timeout_ms = 5000;
    int no_tickets_warn_interval_ms = 1000;
    int initial_tickets = 4;

    YAML::Node node() const {
        YAML::Node n;
        n["duration_ms"] = duration_ms;
        n["desync_warn_threshold_ms"] = desync_warn_threshold_ms;
        n["max_desync_ms"] = max_desync_ms;
        n["ticket_wait_timeout_ms"] = ticket_wait_timeout_ms;
        n["sensor_wait_timeout_ms"] = sensor_wait_timeout_ms;
        n["no_tickets_warn_interval_ms"] = no_tickets_warn_interval_ms;
        n["initial_tickets"] = initial_tickets;
        return n;
    }
};

const YAML::Node kSwitches = YAML::Load("{default_camera_mode: day}");

std::vector<std::uint64_t> numbers(const std::vector<TickerData>& ticks) {
    std::vector<std::uint64_t> result;
    for (const auto& t : ticks) result.push_back(t.itick);
    return result;
}

std::vector<std::uint64_t> iota(std::uint64_t n) {
    std::vector<std::uint64_t> result(n);
    for (std::uint64_t i = 0; i < n; ++i) result[i] = i;
    return result;
}

class TickerTest : public testing::Test {
protected:
    LogCapture log_;
    std::shared_ptr<TickerCallbacks> callbacks_ = std::make_shared<TickerCallbacks>();
    Switches switches_{kSwitches};
};

TEST_F(TickerTest, ConfirmsATickOnlyWhenEverySensorDidAndRetriesItsNumberAtOnce) {
    TickerSettings settings;
    // A cadence long enough that a retry without the pause stays well inside
    // it on a loaded machine.
    settings.duration_ms = 250;
    Ticker ticker(settings.node(), callbacks_);
    // The depth camera fails emissions 3 and 4, the camera emission 7.
    ScriptedSensor camera("Camera_FL", callbacks_, [](std::uint64_t e, const TickerData&) {
        return ScriptedSensor::Step{e != 7};
    });
    ScriptedSensor depth("Cam3d_FR", callbacks_, [](std::uint64_t e, const TickerData&) {
        return ScriptedSensor::Step{e != 3 && e != 4};
    });
    TickGraph graph(ticker, switches_);
    graph.add_sensor(camera);
    graph.add_sensor(depth);
    graph.run([&] { return graph.ticks().size() >= 8; });

    // Raw stream: 0 1 2 3 3 3 4 5 5 6 7 ...; the confirmed stream has each number once.
    const auto raw = graph.raw_ticks();
    ASSERT_GE(raw.size(), 11u);
    const std::vector<std::uint64_t> expected_raw{0, 1, 2, 3, 3, 3, 4, 5, 5, 6, 7};
    const auto raw_numbers = numbers(raw);
    EXPECT_EQ(std::vector<std::uint64_t>(raw_numbers.begin(), raw_numbers.begin() + 11), expected_raw);
    const auto ticks = graph.ticks();
    EXPECT_EQ(numbers(ticks), iota(ticks.size()));
    std::vector<TickerData> switch_ticks;
    for (const auto& s : graph.switches()) switch_ticks.push_back(s.tick);
    EXPECT_EQ(switch_ticks, std::vector<TickerData>(ticks.begin(), ticks.begin() + switch_ticks.size()));

    // Each sensor saw every emission and its decision: true only when both confirmed.
    const auto seen_camera = camera.seen();
    const auto seen_depth = depth.seen();
    ASSERT_EQ(seen_camera.size(), raw.size());
    ASSERT_EQ(seen_depth.size(), raw.size());
    for (std::size_t e = 0; e < raw.size() - 1; ++e) {  // the last one may be the stop's
        const bool both = e != 7 && e != 3 && e != 4;
        EXPECT_EQ(seen_camera[e].decision, both) << e;
        EXPECT_EQ(seen_depth[e].decision, both) << e;
    }
    // The confirmed ticks are exactly the emissions decided true, with their times.
    std::vector<TickerData> decided_true;
    for (const auto& s : seen_camera)
        if (s.decision) decided_true.push_back(s.tick);
    ASSERT_GE(decided_true.size(), ticks.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], decided_true[i]) << i;

    // A retry follows its failed emission without the cadence pause; confirmed
    // ticks start at least the cadence apart.
    EXPECT_LT(raw[4].steady_time - raw[3].steady_time, 170ms);
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i].steady_time - ticks[i - 1].steady_time, 250ms);

    const auto warnings = log_.messages("warning");
    EXPECT_THAT(warnings, Contains("Sensor failure on [Cam3d_FR], skipping itick=3."));
    EXPECT_THAT(warnings, Contains("Sensor failure on [Camera_FL], skipping itick=5."));
}

TEST_F(TickerTest, NeverHasMoreTicksInFlightThanTicketsAndWarnsWhenItHasToWaitForOne) {
    // Whatever the machine's speed: never more ticks in flight than tickets,
    // and the warning whenever the source had to wait for a ticket. The first
    // tick finishes only once the source has run out of tickets (all three
    // in flight), so that wait happens on every machine.
    // The first tick's collection holds a graph thread until the warning;
    // the other ticks need threads of their own meanwhile, also on a machine
    // with two cores (where the graph would otherwise have one worker).
    const tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, 4);
    tbb::task_arena arena(4);
    arena.execute([&] {
        TickerSettings settings;
        settings.duration_ms = 1;
        settings.initial_tickets = 3;
        settings.no_tickets_warn_interval_ms = 100000;
        settings.ticket_wait_timeout_ms = 60000;
        // On a loaded 2-core machine a step may wait seconds for a thread.
        settings.sensor_wait_timeout_ms = 60000;
        Ticker ticker(settings.node(), callbacks_);
        std::atomic<std::uint64_t> finished{0};
        std::atomic<std::uint64_t> max_in_flight{0};
        std::atomic<bool> stopping{false};  // the stop's ticket lets one more step out
        ScriptedSensor gps("Gps", callbacks_, [&](std::uint64_t, const TickerData& tick) {
            // In flight at this emission: every earlier confirmed tick not yet finished, and this one.
            const auto in_flight = tick.itick + 1 - finished.load();
            auto seen = max_in_flight.load();
            while (!stopping && in_flight > seen && !max_in_flight.compare_exchange_weak(seen, in_flight)) {
            }
            return ScriptedSensor::Step{};
        });
        TickGraph graph(ticker, switches_);
        graph.add_sensor(gps);
        const auto warned = [&] {
            for (const auto& m : log_.messages("warning"))
                if (m.rfind("No free tickets, the performance may be degraded (itick=3).", 0) == 0) return true;
            return false;
        };
        std::atomic<bool> waited_for_a_ticket{false};
        graph.on_collected = [&](const TickerData& tick) {
            if (tick.itick == 0) {
                const auto until = std::chrono::steady_clock::now() + 20s;
                while (!warned() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
                waited_for_a_ticket = warned();
            }
            ++finished;
        };
        std::vector<double> pool_sizes;
        std::mutex pool_mutex;
        ticker.on_tickets_changed = [&](double n) {
            std::lock_guard lock(pool_mutex);
            pool_sizes.push_back(n);
        };
        graph.run([&] { return stopping = graph.ticks().size() >= 20; });

        EXPECT_TRUE(waited_for_a_ticket) << "no warning while all three tickets were in flight";
        EXPECT_EQ(max_in_flight.load(), 3u);  // reached while the first tick was held
        std::lock_guard lock(pool_mutex);
        EXPECT_FALSE(pool_sizes.empty());
        EXPECT_LE(*std::max_element(pool_sizes.begin(), pool_sizes.end()), 4.0);  // 3 and the stop's ticket
        EXPECT_GE(*std::min_element(pool_sizes.begin(), pool_sizes.end()), 0.0);
    });
}

// A skipped step gives its ticket back at once, whatever the reason for the
// skip: with a single ticket the source keeps emitting and retries the number.
class TicketOfASkippedStep : public TickerTest, public testing::WithParamInterface<bool> {};

TEST_P(TicketOfASkippedStep, ComesBackSoThatTheSourceRetriesTheNumber) {
    const bool too_slow = GetParam();
    TickerSettings settings;
    settings.duration_ms = 1;
    settings.initial_tickets = 1;
    settings.max_desync_ms = 100;
    settings.desync_warn_threshold_ms = 50;
    settings.ticket_wait_timeout_ms = 60000;  // a lost ticket stalls the source instead of ending the test
    Ticker ticker(settings.node(), callbacks_);
    // Emissions 1, 2 and 3 are skipped: too slow, or refused.
    ScriptedSensor camera("Camera_FL", callbacks_, [&](std::uint64_t e, const TickerData&) {
        const bool skipped = e >= 1 && e <= 3;
        if (!skipped) return ScriptedSensor::Step{};
        return too_slow ? ScriptedSensor::Step{true, 250ms} : ScriptedSensor::Step{false};
    });
    TickGraph graph(ticker, switches_);
    graph.add_sensor(camera);
    graph.run([&] { return graph.ticks().size() >= 5; }, 20s);

    EXPECT_EQ(numbers(graph.ticks()), iota(graph.ticks().size()));
    ASSERT_GE(graph.ticks().size(), 5u);
    const auto raw = numbers(graph.raw_ticks());
    ASSERT_GE(raw.size(), 8u);
    EXPECT_EQ(std::vector<std::uint64_t>(raw.begin(), raw.begin() + 8),
              (std::vector<std::uint64_t>{0, 1, 1, 1, 1, 2, 3, 4}));
    const auto warnings = log_.messages("warning");
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& m) {
                                return m.find(too_slow ? "took longer than max desync" : "Sensor failure on [Camera_FL]") !=
                                           std::string::npos &&
                                       m.find("skipping itick=1") != std::string::npos;
                            }),
              3);
}

INSTANTIATE_TEST_SUITE_P(Reasons, TicketOfASkippedStep, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TooSlow" : "Refused"; });

TEST_F(TickerTest, SkipsASlowStepAndWarnsOnlyAfterTheGracefulFirstTick) {
    TickerSettings settings;
    settings.duration_ms = 5;
    settings.desync_warn_threshold_ms = 30;
    // A limit well above the slow steps: a sanitizer build on a loaded
    // machine can take a few hundred milliseconds to hand a tick to the sensor.
    settings.max_desync_ms = 500;
    Ticker ticker(settings.node(), callbacks_);
    // Emission 0 (graceful) and 1 are slow but within the limit; emission 2 is too slow.
    ScriptedSensor camera("Camera_FC", callbacks_, [](std::uint64_t e, const TickerData&) {
        const auto delay = e <= 1 ? 60ms : e == 2 ? 700ms : 0ms;
        return ScriptedSensor::Step{true, delay};
    });
    TickGraph graph(ticker, switches_);
    graph.add_sensor(camera);
    graph.run([&] { return graph.ticks().size() >= 4; });

    const auto raw = numbers(graph.raw_ticks());
    ASSERT_GE(raw.size(), 4u);
    EXPECT_EQ(std::vector<std::uint64_t>(raw.begin(), raw.begin() + 4), (std::vector<std::uint64_t>{0, 1, 2, 2}));
    const auto warnings = log_.messages("warning");
    EXPECT_THAT(warnings, Not(Contains(HasSubstr("itick=0"))));
    EXPECT_THAT(warnings, Contains(testing::AllOf(HasSubstr("Sensor processing took longer than expected ("),
                                                  HasSubstr(" s, itick=1). Wait times: [{\"duration\":"),
                                                  HasSubstr("\"sensor_name\":\"Camera_FC\"}]."))));
    EXPECT_THAT(warnings, Contains(testing::AllOf(HasSubstr("Sensor processing took longer than max desync ("),
                                                  HasSubstr(" s), skipping itick=2. Wait times: [{\"duration\":"))));
}

TEST_F(TickerTest, AClockReadingThatCannotBeATickTimeEmitsNothingAndTheTicksGoOnAfterIt) {
    // The clock goes back (to half its reading), then reads beyond the latest
    // usable time, then reads on as before.
    std::atomic<std::int64_t> offset_ns{0};
    std::atomic<int> readings{0};
    const TickerClock clock{[&] {
        ++readings;
        return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset_ns.load());
    }};
    TickerSettings settings;
    settings.duration_ms = 10;
    Ticker ticker(settings.node(), callbacks_, clock);
    ScriptedSensor camera("Camera_FL", callbacks_, [](std::uint64_t, const TickerData&) { return ScriptedSensor::Step{}; });
    TickGraph graph(ticker, switches_);
    graph.add_sensor(camera);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const std::vector<std::chrono::nanoseconds> faults{-now / 2, LATEST_USABLE_TIME - now + 1h, 0ns};
    std::size_t phase = 0;
    int mark = 0;
    graph.run([&] {
        // Each fault lasts a few readings of the clock.
        if (phase < faults.size() && (phase == 0 ? graph.ticks().size() >= 3 : readings.load() - mark >= 4)) {
            offset_ns = faults[phase++].count();
            mark = readings.load();
        }
        return phase == faults.size() && graph.ticks().size() >= 6;
    });

    const auto raw = graph.raw_ticks();
    ASSERT_GE(raw.size(), 6u);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_TRUE(usable_time(raw[i].steady_time)) << i;
        if (i > 0) {
            EXPECT_GT(raw[i].steady_time, raw[i - 1].steady_time) << i;
        }
    }
    EXPECT_EQ(numbers(graph.ticks()), iota(graph.ticks().size()));
    const auto errors = log_.messages("error");
    EXPECT_THAT(errors, Contains(testing::AllOf(HasSubstr("The steady clock reads "),
                                                HasSubstr(" s, not after the last step's start ("),
                                                HasSubstr(" s): no tick is emitted until it reads a later usable time"))));
    EXPECT_THAT(errors, Contains(HasSubstr(" s, not a usable time (after 0 s, at most 5223372036.854775807 s): no tick "
                                           "is emitted until it reads a later usable time (itick=")));
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_THAT(log_.messages("info"), Contains(HasSubstr(" s, a usable time again: the ticks go on (itick=")));
}

TEST_F(TickerTest, EmptyPoolWarnsAtOnceAndAStopRequestWakesTheTicketWait) {
    TickerSettings settings;
    settings.initial_tickets = 0;
    Ticker ticker(settings.node(), callbacks_);
    tbb::flow::graph g;
    tbb::flow::broadcast_node<TickerData> node(g);
    ticker.start(node);
    EXPECT_FALSE(ticker.is_stopped());
    EXPECT_THROW(ticker.start(node), ensure_error);
    for (int i = 0; i < 500 && log_.messages("warning").empty(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_THAT(log_.messages("warning"), Contains("No free tickets, the performance may be degraded (itick=0)."));
    ticker.request_stop();
    ticker.stop();
    EXPECT_TRUE(ticker.is_stopped());
}

TEST_F(TickerTest, AStopDuringTheCadencePauseEndsWithoutAnotherEmission) {
    TickerSettings settings;
    settings.duration_ms = 300;
    Ticker ticker(settings.node(), callbacks_);
    TickGraph graph(ticker, switches_);
    graph.run([&] { return !graph.ticks().empty(); });
    EXPECT_EQ(graph.raw_ticks().size(), 1u);
    EXPECT_EQ(graph.ticks().size(), 1u);
}

TEST_F(TickerTest, RefusesAZeroCadenceAndMissingKeys) {
    TickerSettings settings;
    settings.duration_ms = 0;
    try {
        Ticker ticker(settings.node(), callbacks_);
        ADD_FAILURE() << "a cadence of 0 was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("[Ticker] \"duration_ms\""));
    }
    auto node = TickerSettings{}.node();
    node.remove("sensor_wait_timeout_ms");
    EXPECT_THROW(Ticker(node, callbacks_), YAML::Exception);
}

using TickerDeathTest = TickerTest;

TEST_F(TickerDeathTest, TicketThatDoesNotComeBackEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TickerSettings settings;
    settings.initial_tickets = 2;
    settings.duration_ms = 1;
    settings.ticket_wait_timeout_ms = 100;
    EXPECT_DEATH(
        {
            Ticker ticker(settings.node(), callbacks_);
            tbb::flow::graph g;
            tbb::flow::broadcast_node<TickerData> node(g);  // nothing gives tickets back
            ticker.start(node);
            std::this_thread::sleep_for(10s);
        },
        "Ticket wait timed out \\(itick=2\\)\\.");
}

TEST_F(TickerDeathTest, SensorThatNeverConfirmsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TickerSettings settings;
    settings.sensor_wait_timeout_ms = 50;
    EXPECT_DEATH(
        {
            callbacks_->register_sensor("Gps");  // registered, never confirms
            Ticker ticker(settings.node(), callbacks_);
            tbb::flow::graph g;
            tbb::flow::broadcast_node<TickerData> node(g);
            ticker.start(node);
            std::this_thread::sleep_for(30s);
        },
        "\\[Ticker\\] Sensor timeout without exception\\.");
}

}  // namespace
}  // namespace car::test
