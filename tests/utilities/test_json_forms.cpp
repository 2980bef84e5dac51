// JSON forms of time points, tick confirmations and geographic shapes.
#include <stdexcept>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "misc.h"

namespace car {
namespace {

using namespace std::chrono_literals;

TEST(JsonForms, SystemTimePointIsItsUtcText) {
    // sys_days counts in UTC, so the expected text does not depend on the machine's zone. The
    // nanoseconds use all nine fraction digits, which makes a loss of precision visible.
    const auto tp = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) +
                    6h + 30min + 123456789ns;
    const nlohmann::json j = tp;
    EXPECT_EQ(j, "2025-03-01T06:30:00.123456789+00:00");
    EXPECT_EQ(j.get<std::chrono::system_clock::time_point>(), tp);
    // Text that is no time is refused, never read as the clock's epoch.
    EXPECT_THROW(nlohmann::json("not a time").get<std::chrono::system_clock::time_point>(), std::out_of_range);
    // A number has the wrong JSON type and gives type_error, whereas a string that cannot be read
    // as a time gives out_of_range.
    EXPECT_THROW(nlohmann::json(12.5).get<std::chrono::system_clock::time_point>(), nlohmann::json::type_error);
}

TEST(JsonForms, SteadyTimePointIsSecondsSinceTheEpoch) {
    const auto tp = std::chrono::steady_clock::time_point(1500ms);
    const nlohmann::json j = tp;
    EXPECT_TRUE(j.is_number_float());
    // 1500 ms is 1.5 s, which a double holds exactly, so the comparison after reading back can be
    // exact too.
    EXPECT_DOUBLE_EQ(j.get<double>(), 1.5);
    EXPECT_EQ(j.get<std::chrono::steady_clock::time_point>(), tp);
    EXPECT_THROW(nlohmann::json("1.5").get<std::chrono::steady_clock::time_point>(), nlohmann::json::type_error);
}

TEST(JsonForms, ConfirmationWaitsForTheDecision) {
    std::promise<bool> decision;
    const std::shared_future<bool> confirmed = decision.get_future().share();
    // The thread uses the promise by reference, so it has to be joined before the promise goes out
    // of scope.
    std::thread decider([&] {
        std::this_thread::sleep_for(20ms);
        decision.set_value(true);
    });
    // The conversion blocks until the other thread sets the value about 20 ms later. The join
    // comes after it on purpose: joining first would leave nothing to wait for.
    const nlohmann::json j = confirmed;
    decider.join();
    EXPECT_EQ(j, true);

    const auto read = nlohmann::json(false).get<std::shared_future<bool>>();
    // A future read from JSON is a deferred one: wait_for reports that without running it, and get
    // then yields the value. Code that polls for `ready` would never see it.
    EXPECT_EQ(read.wait_for(0s), std::future_status::deferred);
    EXPECT_FALSE(read.get());
    // The wrong type is refused during the conversion itself, not later when get is called.
    EXPECT_THROW(nlohmann::json("yes").get<std::shared_future<bool>>(), nlohmann::json::type_error);
}

TEST(JsonForms, AbandonedConfirmationRaisesOnWriting) {
    std::shared_future<bool> confirmed;
    {
        // Destroying a promise without a value stores a broken-promise error in the shared state;
        // the conversion below meets it instead of waiting forever.
        std::promise<bool> abandoned;
        confirmed = abandoned.get_future().share();
    }
    EXPECT_THROW(static_cast<void>(nlohmann::json(confirmed)), std::future_error);
}

TEST(JsonForms, PointHasNamedCoordinates) {
    const auto p = nlohmann::json::parse(R"({"latitude": 50.1, "longitude": 14.4})").get<point_t>();
    // x is the longitude and y the latitude, the reverse of the order in the JSON text.
    EXPECT_EQ(p.x(), 14.4);
    EXPECT_EQ(p.y(), 50.1);
    EXPECT_EQ(nlohmann::json(p).dump(), R"({"latitude":50.1,"longitude":14.4})");
    // Both coordinates are required; a missing one is never taken as zero.
    EXPECT_THROW(nlohmann::json::parse(R"({"latitude": 50.1})").get<point_t>(), nlohmann::json::out_of_range);
    EXPECT_THROW(nlohmann::json::parse(R"({"longitude": 14.4})").get<point_t>(), nlohmann::json::out_of_range);
}

TEST(JsonForms, PolygonKeepsOnlyItsOuterRing) {
    polygon_t polygon;
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0, 0}, {0, 2}, {2, 2}, {2, 0}, {0, 0}})
        polygon.outer().emplace_back(x, y);
    // One inner ring with four points, present only to show that writing drops it.
    polygon.inners().resize(1);
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0.5, 0.5}, {1, 0.5}, {1, 1}, {0.5, 0.5}})
        polygon.inners()[0].emplace_back(x, y);

    const nlohmann::json j = polygon;
    ASSERT_TRUE(j.is_array());
    // Five points are the outer ring alone, with the closing point equal to the first one kept.
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j[1], (nlohmann::json{{"longitude", 0.0}, {"latitude", 2.0}}));
    const auto back = j.get<polygon_t>();
    EXPECT_TRUE(back.inners().empty());
    // Stops the test on a wrong size, so the loop below cannot index past either ring.
    ASSERT_EQ(back.outer().size(), 5u);
    for (std::size_t i = 0; i < back.outer().size(); ++i)
        EXPECT_TRUE(points_equal(back.outer()[i], polygon.outer()[i])) << i;
    EXPECT_THROW(nlohmann::json({{"longitude", 1.0}, {"latitude", 2.0}}).get<polygon_t>(), nlohmann::json::type_error);
}

TEST(JsonForms, MultiPolygonAndLineKeepTheirOrder) {
    polygon_t a, b;
    a.outer() = {{0, 0}, {0, 1}, {1, 1}, {0, 0}};
    b.outer() = {{5, 5}, {5, 6}, {6, 6}, {5, 5}};
    const multi_polygon_t mp{a, b};
    const nlohmann::json jmp = mp;
    EXPECT_EQ(jmp.size(), 2u);
    const auto mp_back = jmp.get<multi_polygon_t>();
    ASSERT_EQ(mp_back.size(), 2u);
    EXPECT_TRUE(points_equal(mp_back[1].outer()[0], point_t(5, 5)));

    const linestring_t line{{14.40, 50.08}, {14.41, 50.09}, {14.42, 50.07}};
    const nlohmann::json jl = line;
    EXPECT_EQ(jl.dump(),
              R"([{"latitude":50.08,"longitude":14.4},{"latitude":50.09,"longitude":14.41},)"
              R"({"latitude":50.07,"longitude":14.42}])");
    // Starts with one point so that reading has to replace the content: appending would give four
    // points instead of three.
    auto line_back = linestring_t{{1, 1}};
    jl.get_to(line_back);
    ASSERT_EQ(line_back.size(), 3u);
    EXPECT_TRUE(points_equal(line_back[2], point_t(14.42, 50.07)));
}

}  // namespace
}  // namespace car
