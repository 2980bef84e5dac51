// The distance filter's spacing: the measured distance vetoes or forces a
// record, the speed decides in between and whenever a position is missing.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "car/distance_filter.h"
#include "documentation_test_support.h"
#include "support/test_env.h"

// A namespace of its own: the test program is a unity build.
namespace car::test::distance_filter {
namespace {

// The filter with the state that a preprocessor sets after an accepted record.
class AcceptingFilter : public DistanceFilter {
public:
    using DistanceFilter::DistanceFilter;
    void accept(std::int64_t steady_ms, std::optional<GpsPosition> position) {
        last_tick_ = std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms));
        last_position_ = position;
    }
};

constexpr GpsPosition ORIGIN{14.4200, 50.0800};
// About 11 m north of ORIGIN.
constexpr GpsPosition NORTH{14.4200, 50.0801};

std::chrono::steady_clock::time_point at_ms(std::int64_t ms) {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

GpsData reading(std::optional<GpsPosition> position, double velocity) {
    return make_gps(make_tick(0, 0), position, velocity);
}

TEST(DistanceFilter, FirstMovingTickIsDueAtOnceAndStandingStillNever) {
    const AcceptingFilter filter(distance_filter_section(10.0, 5.0, 20.0));
    // Counted from the clock's epoch, any real tick lies past the delay.
    EXPECT_TRUE(filter.is_far_enough(at_ms(10'000), reading(ORIGIN, 4.0)));
    EXPECT_FALSE(filter.is_far_enough(at_ms(10'000), reading(ORIGIN, 0.1)));
    EXPECT_FALSE(filter.is_far_enough(at_ms(10'000), reading(ORIGIN, 0.0)));
    EXPECT_FALSE(filter.is_far_enough(at_ms(10'000), reading(std::nullopt, 0.05)));
}

struct SpeedCase {
    double velocity;
    std::int64_t not_yet_ms;  // after the last accepted tick
    std::int64_t due_ms;
};

class SpeedDelay : public testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedDelay, IsTheTargetOverTheSpeedInWholeMilliseconds) {
    const auto& c = GetParam();
    AcceptingFilter filter(distance_filter_section(10.0, 5.0, 20.0));
    filter.accept(1000, std::nullopt);
    EXPECT_FALSE(filter.is_far_enough(at_ms(1000 + c.not_yet_ms), reading(ORIGIN, c.velocity)));
    EXPECT_TRUE(filter.is_far_enough(at_ms(1000 + c.due_ms), reading(ORIGIN, c.velocity)));
}

INSTANTIATE_TEST_SUITE_P(DistanceFilter, SpeedDelay,
                         testing::Values(SpeedCase{4.0, 2499, 2500},   // 2500 ms
                                         SpeedCase{3.0, 3332, 3333},   // 3333.3 truncated
                                         SpeedCase{10.0, 999, 1000},   // 1000 ms
                                         SpeedCase{0.11, 90908, 90909}));

struct DistanceCase {
    std::string name;
    std::optional<GpsPosition> last;
    std::optional<GpsPosition> now;
    double lower_m;
    double upper_m;
    double velocity;
    std::int64_t after_ms;  // since the last accepted tick
    bool due;
};

class MeasuredDistance : public testing::TestWithParam<DistanceCase> {};

TEST_P(MeasuredDistance, VetoesOrForcesBeforeTheSpeedDecides) {
    const auto& c = GetParam();
    AcceptingFilter filter(distance_filter_section(10.0, c.lower_m, c.upper_m));
    filter.accept(1000, c.last);
    EXPECT_EQ(filter.is_far_enough(at_ms(1000 + c.after_ms), reading(c.now, c.velocity)), c.due) << c.name;
}

const double D = distance(ORIGIN, NORTH);

INSTANTIATE_TEST_SUITE_P(
    DistanceFilter, MeasuredDistance,
    testing::Values(
        // Too close: not due although the speed says so.
        DistanceCase{"below_lower_bound", ORIGIN, NORTH, D + 0.01, 50.0, 10.0, 60'000, false},
        // Exactly the lower bound is not vetoed: the speed decides (due).
        DistanceCase{"at_lower_bound_speed_due", ORIGIN, NORTH, D, 50.0, 10.0, 1000, true},
        // ... and not yet due by the speed.
        DistanceCase{"at_lower_bound_speed_not_due", ORIGIN, NORTH, D, 50.0, 10.0, 999, false},
        // At the upper bound: due at once, even standing still.
        DistanceCase{"at_upper_bound_standing", ORIGIN, NORTH, 1.0, D, 0.0, 1, true},
        DistanceCase{"above_upper_bound_early", ORIGIN, NORTH, 1.0, D - 0.01, 1.0, 1, true},
        // Between the bounds the speed decides.
        DistanceCase{"between_bounds_not_due", ORIGIN, NORTH, 1.0, 50.0, 4.0, 2499, false},
        DistanceCase{"between_bounds_due", ORIGIN, NORTH, 1.0, 50.0, 4.0, 2500, true},
        // A missing position on either side skips the distance test.
        DistanceCase{"no_position_now", ORIGIN, std::nullopt, 100.0, 200.0, 4.0, 2500, true},
        DistanceCase{"no_position_last", std::nullopt, NORTH, 100.0, 200.0, 4.0, 2500, true},
        DistanceCase{"no_position_standing", std::nullopt, NORTH, 0.0, 1.0, 0.0, 60'000, false}),
    [](const auto& info) { return info.param.name; });

TEST(DistanceFilter, SpeedThatIsNotANumberIsNeverDueByTime) {
    const AcceptingFilter filter(distance_filter_section(10.0, 5.0, 20.0));
    EXPECT_FALSE(filter.is_far_enough(at_ms(100'000), reading(std::nullopt, std::numeric_limits<double>::quiet_NaN())));
    // The measured distance still forces a record.
    AcceptingFilter moved(distance_filter_section(10.0, 1.0, 5.0));
    moved.accept(1000, ORIGIN);
    EXPECT_TRUE(moved.is_far_enough(at_ms(1001), reading(NORTH, std::numeric_limits<double>::quiet_NaN())));
}

TEST(DistanceFilter, MissingKeyNamesIt) {
    YAML::Node section = distance_filter_section(10.0, 5.0, 20.0);
    section.remove("distance_upper_bound_m");
    EXPECT_NE(error_of([&] { AcceptingFilter filter(section); }).find("distance_upper_bound_m"), std::string::npos);
}

}  // namespace
}  // namespace car::test::distance_filter
