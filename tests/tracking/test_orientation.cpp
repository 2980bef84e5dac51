// Heading of a parked vehicle from the plate's place inside its box.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "car/orientation.h"
#include "support/test_env.h"

// A namespace of its own: the test program is a unity build.
namespace car::orientation_test {
namespace {

TEST(Orientation, HeadingFromThePlatesPlaceInTheBox) {
    struct Case {
        RoofPosition side;
        double xmin;
        double xmax;
        double rear_prob;
        double heading;
    };
    const std::vector<Case> cases{
        // The plate's left edge is nearer its side: x = 0.2.
        {RoofPosition::FRONT_LEFT, 0.2, 0.5, 0.7, 329.25},
        {RoofPosition::FRONT_RIGHT, 0.2, 0.5, 0.3, 239.25},
        // A plate in the middle takes x from the right edge.
        {RoofPosition::FRONT_RIGHT, 0.5, 0.5, 0.9, 45.0},
        {RoofPosition::FRONT_RIGHT, 0.5, 0.5, 0.1, 225.0},
        {RoofPosition::FRONT_LEFT, 0.5, 0.5, 0.9, 315.0},
        {RoofPosition::FRONT_LEFT, 0.5, 0.5, 0.1, 135.0},
        // Exactly 0.5 counts as seen from the rear.
        {RoofPosition::FRONT_LEFT, 0.5, 0.5, 0.5, 315.0},
        {RoofPosition::FRONT_RIGHT, 0.5, 0.5, 0.5, 45.0},
        // Nearly straight: below 10 or above 350 degrees reads 0.
        {RoofPosition::FRONT_RIGHT, 0.5, 1.0, 1.0, 0.0},
        {RoofPosition::FRONT_LEFT, 0.0, 0.5, 1.0, 0.0},
    };
    for (const auto& c : cases) {
        Orientation orientation(c.side);
        orientation.update(c.xmin, c.xmax);
        EXPECT_NEAR(orientation.get_orientation_deg(c.rear_prob), c.heading, 0.01)
            << static_cast<int>(c.side) << " " << c.xmin << " " << c.xmax << " " << c.rear_prob;
    }
}

TEST(Orientation, NoUpdateGivesZero) {
    for (const double rear_prob : {0.0, 0.5, 1.0}) {
        EXPECT_EQ(Orientation(RoofPosition::FRONT_LEFT).get_orientation_deg(rear_prob), 0.0);
        EXPECT_EQ(Orientation(RoofPosition::FRONT_RIGHT).get_orientation_deg(rear_prob), 0.0);
    }
}

TEST(Orientation, EdgesAreClampedAndOnlyMoveOutwards) {
    Orientation orientation(RoofPosition::FRONT_LEFT);
    orientation.update(-0.3, 1.4);
    EXPECT_EQ(orientation.x_min_ratio(), 0.0);
    EXPECT_EQ(orientation.x_max_ratio(), 1.0);
    orientation.update(0.4, 0.6);
    EXPECT_EQ(orientation.x_min_ratio(), 0.0);
    EXPECT_EQ(orientation.x_max_ratio(), 1.0);
}

TEST(Orientation, ValuesThatAreNotNumbersLeaveTheEdges) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Orientation orientation(RoofPosition::FRONT_RIGHT);
    orientation.update(nan, nan);
    EXPECT_EQ(orientation.get_orientation_deg(1.0), 0.0);
    orientation.update(0.5, 0.5);
    orientation.update(nan, nan);
    EXPECT_NEAR(orientation.get_orientation_deg(1.0), 45.0, 1e-9);
}

TEST(Orientation, OnlyTheFrontSideCamerasAreSupported) {
    Orientation orientation(RoofPosition::FRONT_CENTER);
    orientation.update(0.5, 0.5);
    EXPECT_EQ(test::error_of([&] { orientation.get_orientation_deg(1.0); }),
              "Unsupported RoofPosiotion in orientation estimation.");
}

}  // namespace
}  // namespace car::orientation_test
