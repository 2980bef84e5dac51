// Geodesic distance, destination point and point-in-area against reference
// values computed independently of Boost.Geometry.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/geometry/core/exception.hpp>

#include "data_types.h"
#include "geo_types.h"

namespace car {
namespace {

double dms(int degrees, int minutes, double seconds) {
    const double magnitude = std::abs(degrees) + minutes / 60.0 + seconds / 3600.0;
    return degrees < 0 ? -magnitude : magnitude;
}

// Ellipsoidal (WGS 84) distances of published geodesic problems. Andoyer's
// first-order formula errs by up to about 1e-5 of the distance, most along
// meridians; each case's tolerance says how close it must come.
TEST(Geodesy, DistanceMatchesPublishedEllipsoidalValues) {
    struct Case {
        std::string source;
        GpsPosition a, b;
        double metres;
        double tolerance_m;
    };
    const std::vector<Case> cases{
        // Geoscience Australia's worked example of Vincenty's inverse formula:
        // Flinders Peak to Buninyong, 54 972.271 m.
        {"Flinders Peak - Buninyong", {dms(144, 25, 29.52440), -dms(37, 57, 3.72030)},
         {dms(143, 55, 35.38390), -dms(37, 39, 10.15610)}, 54972.271, 0.1},
        // Karney, "Algorithms for geodesics" (2013), worked direct problem:
        // from 40 N along azimuth 30 for 10 000 km to 41.79331020506 N,
        // 137.84490004377 E.
        {"Karney 2013 example", {0.0, 40.0}, {137.84490004377, 41.79331020506}, 10'000'000.0, 1.0},
        // One degree of longitude on the equator: a * pi / 180 with a = 6378137 m.
        {"equator, one degree", {0.0, 0.0}, {1.0, 0.0}, 6378137.0 * M_PI / 180.0, 0.001},
        // Meridian arc from 0 to 1 degree north on WGS 84: 110 574.389 m (the
        // integral of a(1 - e^2) / (1 - e^2 sin^2 phi)^(3/2), by Simpson's rule).
        {"meridian, one degree", {0.0, 0.0}, {0.0, 1.0}, 110574.389, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_NEAR(distance(c.a, c.b), c.metres, c.tolerance_m);
        EXPECT_NEAR(distance(c.b, c.a), c.metres, c.tolerance_m);
    }
    EXPECT_EQ(distance({14.42, 50.08}, {14.42, 50.08}), 0.0);
}

// Destination points on the mean-radius sphere of WGS 84 (R = 6371008.771415059 m).
// Reference values from the closed-form spherical direct formula
//   lat2 = asin(sin lat1 cos d + cos lat1 sin d cos az),
//   lon2 = lon1 + atan2(sin az sin d cos lat1, cos d - sin lat1 sin lat2), d = s / R,
// evaluated in double precision outside this code base (Python's math module).
TEST(Geodesy, DirectMatchesTheSphericalReference) {
    struct Case {
        GpsPosition from;
        double heading_deg, metres;
        GpsPosition to;
    };
    const std::vector<Case> cases{
        {{14.42, 50.08}, 0.0, 1000.0, {14.420000000000, 50.088993203678}},
        {{14.42, 50.08}, 90.0, 250.0, {14.423503568666, 50.079999947280}},
        {{14.42, 50.08}, 225.0, 12.5, {14.419876130347, 50.079920510493}},
        {{0.0, 0.0}, 90.0, 1'000'000.0, {8.993203677595, 0.0}},
        {{14.42, 50.08}, 30.0, 100'000.0, {15.132308135178, 50.856682462986}},
        {{-73.78, 40.64}, 45.0, 5'000'000.0, {-6.713151751835, 57.139901739882}},
    };
    // 1e-9 degrees is about 0.1 mm.
    constexpr double tolerance_deg = 1e-9;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.heading_deg << " deg, " << c.metres << " m");
        const auto to = direct(c.from, c.heading_deg, c.metres);
        EXPECT_NEAR(to.longitude, c.to.longitude, tolerance_deg);
        EXPECT_NEAR(to.latitude, c.to.latitude, tolerance_deg);
    }
    const auto same = direct({14.42, 50.08}, 123.0, 0.0);
    EXPECT_NEAR(same.longitude, 14.42, 1e-12);
    EXPECT_NEAR(same.latitude, 50.08, 1e-12);
}

TEST(Geodesy, DirectAndDistanceAgreeOverShortOffsets) {
    // direct works on the sphere, distance on the ellipsoid: at 50 N they
    // differ by up to about 0.3 % (3 cm over the 10 m by which positions are
    // offset from the receiver).
    for (const double heading : {0.0, 45.0, 90.0, 180.0, 270.0}) {
        SCOPED_TRACE(heading);
        const auto to = direct({14.42, 50.08}, heading, 10.0);
        EXPECT_NEAR(distance({14.42, 50.08}, to), 10.0, 0.05);
    }
}

multi_polygon_t square_near_prague() {
    // lon 14.0 .. 14.1, lat 50.0 .. 50.1, clockwise and closed.
    polygon_t square;
    for (const auto& [lon, lat] : std::vector<std::pair<double, double>>{
             {14.0, 50.0}, {14.0, 50.1}, {14.1, 50.1}, {14.1, 50.0}, {14.0, 50.0}})
        square.outer().emplace_back(lon, lat);
    return multi_polygon_t{square};
}

TEST(Geodesy, InPolygonWithMargin) {
    const auto area = square_near_prague();
    // The point 0.01 degree south of the southern edge lies about 1112 m from
    // it (meridian radius of curvature at 50 N: 6 373 km, so 0.01 deg = 1112.3 m;
    // the geodesic edge bulges a metre or so to the north).
    struct Case {
        std::string name;
        GpsPosition p;
        double margin_m;
        bool inside;
    };
    for (const auto& c : std::vector<Case>{{"centre", {14.05, 50.05}, 0.0, true},
                                           {"on a corner", {14.0, 50.1}, 0.0, true},
                                           {"south, small margin", {14.05, 49.99}, 1100.0, false},
                                           {"south, large margin", {14.05, 49.99}, 1130.0, true},
                                           {"south, no margin", {14.05, 49.99}, 0.0, false},
                                           {"far away", {16.6, 49.2}, 10'000.0, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(in_polygon(c.p, area, c.margin_m), c.inside);
    }
    // No area at all is not "far away": Boost.Geometry refuses the empty input.
    EXPECT_THROW(in_polygon({14.05, 50.05}, multi_polygon_t{}, 1e9), boost::geometry::empty_input_exception);
}

}  // namespace
}  // namespace car
