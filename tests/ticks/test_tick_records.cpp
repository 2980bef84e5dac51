// The tick and camera-mode records: equality, JSON and text forms.
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "data_types.h"
#include "misc.h"
#include "tick_test_support.h"

namespace car::test {
namespace {

using namespace std::chrono_literals;

TEST(TickerData, TicksThatDifferOnlyInTheirDecisionAreEqual) {
    // The decision is left out of equality, so tests that care about it have to check `confirmed`
    // separately.
    EXPECT_EQ(make_tick(4, true), make_tick(4, false));
    EXPECT_NE(make_tick(4), make_tick(5));
    auto later = make_tick(4);
    later.sys_time += 1ns;
    EXPECT_NE(make_tick(4), later);
    EXPECT_EQ(TickerData{}, TickerData{});
    // A default tick has a future without shared state: calling get() or wait() on it is undefined
    // behaviour, so check valid() first.
    EXPECT_FALSE(TickerData{}.confirmed.valid());
}

TEST(TickerData, JsonHasFourKeysInOrderAndReadsBackTheSameTick) {
    const auto tick = make_tick(7, false, 12.25);
    const auto j = nlohmann::json(tick);
    // nlohmann::json keeps object keys sorted, which gives this alphabetical order whatever order
    // they are written in.
    EXPECT_EQ(j.dump(), R"({"confirmed":false,"itick":7,"steady_time":12.25,"sys_time":")" +
                            to_iso(tick.sys_time) + R"("})");
    EXPECT_EQ(j.at("sys_time"), "2024-05-02T08:15:30.700000123+00:00");

    const auto back = j.get<TickerData>();
    EXPECT_EQ(back, tick);
    // Already decided: no waiting, and the stored value.
    EXPECT_EQ(back.confirmed.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(back.confirmed.get());
}

// The time is stored as seconds in a double: 123456789012345 ns becomes about 123456.789012345,
// and converting back may lose a little. Hence a tolerance of 1 us instead of equality.
TEST(TickerData, SteadyTimeReadsBackWithinDoublePrecision) {
    auto tick = make_tick(1);
    tick.steady_time = std::chrono::steady_clock::time_point(123456789012345ns);
    const auto back = nlohmann::json::parse(nlohmann::json(tick).dump()).get<TickerData>();
    EXPECT_LE(std::chrono::abs(back.steady_time - tick.steady_time), 1us);
}

TEST(TickerData, ReadingNeedsEveryKeyOfTheRightType) {
    const auto full = nlohmann::json(make_tick(3));
    for (const auto* key : {"confirmed", "itick", "steady_time", "sys_time"}) {
        auto missing = full;
        missing.erase(key);
        EXPECT_THROW(missing.get<TickerData>(), nlohmann::json::exception) << key;
        auto wrong = full;
        // An array is the wrong type for all four keys, which hold a boolean, two numbers and a
        // string.
        wrong[key] = nlohmann::json::array();
        EXPECT_THROW(wrong.get<TickerData>(), nlohmann::json::exception) << key;
    }
}

TEST(TickerData, WritingWaitsForTheDecision) {
    std::promise<bool> decision;
    auto tick = make_tick(2);
    tick.confirmed = decision.get_future().share();
    // The copied tick shares the promise's state. Without std::launch::async the task could be
    // deferred, and wait_for would then return `deferred` instead of `timeout`.
    auto written = std::async(std::launch::async, [tick] { return nlohmann::json(tick).dump(); });
    // This must stay a non-fatal check: returning here would hang, since the destructor of
    // `written` waits for the task while the promise is still undecided.
    EXPECT_EQ(written.wait_for(50ms), std::future_status::timeout);
    decision.set_value(true);
    EXPECT_NE(written.get().find(R"("confirmed":true)"), std::string::npos);
}

TEST(TickerData, TextFormIsTheJsonIndentedByTwo) {
    const auto tick = make_tick(9);
    const auto text = nlohmann::json(tick).dump(2);
    EXPECT_EQ(fmt::format("{}", tick), text);
    std::ostringstream os;
    os << tick;
    EXPECT_EQ(os.str(), text);
    // Pins the layout itself, as the comparisons above would hold for any text that all the forms
    // share.
    EXPECT_NE(text.find("\n  \"itick\": 9"), std::string::npos);
}

TEST(SwitchesData, JsonHoldsTheModeTextAndTheTickObject) {
    const SwitchesData switches{make_tick(5), CameraMode::NIGHT};
    const auto j = nlohmann::json(switches);
    EXPECT_EQ(j.at("camera_mode"), "night");
    EXPECT_EQ(j.at("tick"), nlohmann::json(make_tick(5)));
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(j.dump().rfind(R"({"camera_mode":"night","tick":{)", 0), 0u);

    const auto back = j.get<SwitchesData>();
    EXPECT_EQ(back, switches);
}

TEST(SwitchesData, ReadingRefusesUnknownModesAndMissingKeys) {
    auto j = nlohmann::json(SwitchesData{make_tick(1), CameraMode::DAY});
    auto dusk = j;
    dusk["camera_mode"] = "dusk";
    // The unknown mode raises the standard library's exception, which is unrelated to the
    // nlohmann::json::exception expected for a missing key. Code that catches only one of them
    // misses the other case.
    EXPECT_THROW(dusk.get<SwitchesData>(), std::out_of_range);
    for (const auto* key : {"camera_mode", "tick"}) {
        auto missing = j;
        missing.erase(key);
        EXPECT_THROW(missing.get<SwitchesData>(), nlohmann::json::exception) << key;
    }
}

}  // namespace
}  // namespace car::test
