/*
 * Turns a distance driven into a position and heading, by walking the leg n1 to n2 once and then a
 * closed loop whose legs are measured in metres but interpolated in degrees.
 */
#include "recording_fixture/fixture_route.h"

#include <array>
#include <cmath>

namespace car::fixture {

namespace {

// Metres per degree at latitude 50.08.
constexpr double M_PER_DEG_LON = 71'420.0;
constexpr double M_PER_DEG_LAT = 111'200.0;

constexpr GpsPosition N1{14.4200, 50.0800};
constexpr GpsPosition N2{14.4220, 50.0800};
constexpr GpsPosition N3{14.4240, 50.0800};
constexpr GpsPosition N4{14.4220, 50.0820};

// The loop that repeats after the first leg n1 → n2.
constexpr std::array<GpsPosition, 5> LOOP{N2, N3, N2, N4, N2};

struct Leg {
    double length;
    double heading;
};

Leg leg(const GpsPosition& a, const GpsPosition& b) {
    const double dx = (b.longitude - a.longitude) * M_PER_DEG_LON;
    const double dy = (b.latitude - a.latitude) * M_PER_DEG_LAT;
    // East comes first in atan2, so the angle runs from north towards east: a leg due east has dy
    // 0 and gives pi/2.
    return {std::hypot(dx, dy), std::atan2(dx, dy)};
}

RoutePoint along(const GpsPosition& a, const GpsPosition& b, double metres) {
    const Leg l = leg(a, b);
    const double f = l.length > 0.0 ? metres / l.length : 0.0;
    return {{a.longitude + f * (b.longitude - a.longitude), a.latitude + f * (b.latitude - a.latitude)}, l.heading};
}

}  // namespace

RoutePoint route_point(double metres) {
    const double first = leg(N1, N2).length;
    if (metres < first) return along(N1, N2, metres);
    double loop_length = 0.0;
    for (std::size_t i = 0; i + 1 < LOOP.size(); ++i) loop_length += leg(LOOP[i], LOOP[i + 1]).length;
    // The loop is about 730.5 m long. At 300 m, 157.2 m remain after the first leg; n2 to n3 takes
    // 142.8, leaving 14.3 m on the way back.
    double rest = std::fmod(metres - first, loop_length);
    for (std::size_t i = 0; i + 1 < LOOP.size(); ++i) {
        const double length = leg(LOOP[i], LOOP[i + 1]).length;
        if (rest < length) return along(LOOP[i], LOOP[i + 1], rest);
        rest -= length;
    }
    return along(LOOP[0], LOOP[1], 0.0);
}

}  // namespace car::fixture
