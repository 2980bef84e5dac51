// The tick rendezvous: registration, confirmation, waiting and the graceful period.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/ticker_callbacks.h"
#include "ensure.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// Runs fn and returns the text of the ensure_error it throws. Another exception type passes
// through and fails the test by itself. When nothing is thrown, the fallback text holds none of
// the quoted checks, so HasSubstr fails with a readable reason.
std::string ensure_message(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ensure_error& e) {
        return e.what();
    }
    return "no ensure_error";
}

TEST(TickerCallbacks, WithoutSensorsWaitReturnsAtOnceWithEmptyLists) {
    TickerCallbacks callbacks;
    callbacks.reset();
    // The limit handed to the wait is 5 s and the measured time must stay below 1 s, so a wait
    // that runs out its limit cannot pass as an immediate return.
    const auto begin = std::chrono::steady_clock::now();
    const auto status = callbacks.wait_for_all(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_THAT(status.failed_sensors, IsEmpty());
    EXPECT_THAT(status.timeout_sensors, IsEmpty());
}

TEST(TickerCallbacks, ListsFailedAndLateSensorsSeparately) {
    TickerCallbacks callbacks;
    for (const auto* name : {"Camera_FL", "Cam3d_FR", "Gps"}) callbacks.register_sensor(name);
    callbacks.reset();
    callbacks.confirm("Camera_FL", true);
    callbacks.confirm("Cam3d_FR", false);
    // Gps has not confirmed, so it is listed as timed out after the 30 ms. Cam3d_FR did answer,
    // with false, and so counts as failed and not as late.
    const auto status = callbacks.wait_for_all(30ms);
    EXPECT_THAT(status.failed_sensors, ElementsAre("Cam3d_FR"));
    EXPECT_THAT(status.timeout_sensors, ElementsAre("Gps"));

    // Confirmations arrive in any order from other threads; durations keep that order.
    callbacks.reset();
    // The sleep starts after reset(), so a duration counted from there is at least 20 ms. The two
    // other sensors confirm without delay, which puts Gps last, at index 2.
    std::thread late([&] {
        std::this_thread::sleep_for(20ms);
        callbacks.confirm("Gps", true);
    });
    callbacks.confirm("Cam3d_FR", true);
    callbacks.confirm("Camera_FL", true);
    const auto all = callbacks.wait_for_all(5s);
    late.join();
    EXPECT_THAT(all.failed_sensors, IsEmpty());
    EXPECT_THAT(all.timeout_sensors, IsEmpty());
    const auto durations = callbacks.durations();
    ASSERT_EQ(durations.size(), 3u);
    EXPECT_EQ(durations[0].sensor_name, "Cam3d_FR");
    EXPECT_EQ(durations[2].sensor_name, "Gps");
    EXPECT_GE(durations[2].duration, 20ms);
    const auto j = nlohmann::json(durations[2]);
    EXPECT_EQ(j.at("sensor_name"), "Gps");
    // The JSON form gives the duration in seconds as a floating-point number: 20 ms becomes 0.02.
    EXPECT_GE(j.at("duration").get<double>(), 0.02);
}

TEST(TickerCallbacks, MisuseFailsTheQuotedChecks) {
    TickerCallbacks callbacks;
    callbacks.register_sensor("Gps");
    EXPECT_THAT(ensure_message([&] { callbacks.register_sensor("Gps"); }),
                HasSubstr("`!sensor_names_.contains(sensor_name)`"));
    // Without a reset() there is no promise yet, so even a registered name is refused. The
    // unregistered name below fails on the name check instead, which shows that this check comes
    // before the one for the promise.
    EXPECT_THAT(ensure_message([&] { callbacks.confirm("Gps", true); }), HasSubstr("`promises_.contains(sensor_name)`"));
    EXPECT_THAT(ensure_message([&] { callbacks.confirm("Camera_FC", true); }),
                HasSubstr("`sensor_names_.contains(sensor_name)`"));
    callbacks.reset();
    EXPECT_THAT(ensure_message([&] { (void)callbacks.durations(); }), HasSubstr("`!durations_.empty()`"));
    callbacks.confirm("Gps", true);
    // A second confirmation in the same tick sets an already satisfied promise, so the standard
    // library's future_error comes out and not an ensure_error.
    EXPECT_THROW(callbacks.confirm("Gps", true), std::future_error);
}

TEST(TickerCallbacks, GracefulPeriodCoversExactlyTheTickAfterARequest) {
    TickerCallbacks callbacks;
    EXPECT_FALSE(callbacks.graceful_period());
    callbacks.reset();  // tick 0: the first tick is graceful
    EXPECT_TRUE(callbacks.graceful_period());
    callbacks.reset();  // tick 1
    EXPECT_FALSE(callbacks.graceful_period());

    // Two requests during tick 1 give one graceful tick, tick 2.
    callbacks.enable_graceful_period();
    callbacks.enable_graceful_period();
    EXPECT_FALSE(callbacks.graceful_period());
    callbacks.reset();
    EXPECT_TRUE(callbacks.graceful_period());

    // A request during the graceful tick 2: a later reader of tick 2 sees
    // false; tick 3 is graceful again, tick 4 not.
    callbacks.enable_graceful_period();
    // The request takes the graceful state away at once, and the next reset() turns it into a
    // graceful tick. A sensor must therefore read the state early in its tick if it wants the
    // value that tick began with.
    EXPECT_FALSE(callbacks.graceful_period());
    callbacks.reset();
    EXPECT_TRUE(callbacks.graceful_period());
    callbacks.reset();
    EXPECT_FALSE(callbacks.graceful_period());
}

}  // namespace
}  // namespace car::test
