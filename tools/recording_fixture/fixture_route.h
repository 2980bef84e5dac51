#pragma once
// The drive of a generated recording through the fixture road network: from
// the west end of "Vodickova" (n1) east to n2, then round and round the
// loop n2 → n3 (east on "Vodickova"), back west to n2, north on
// "Jungmannova" to n4 and back south to n2; every leg is driven in a
// direction the street allows. Positions are interpolated along the legs
// with a local flat-earth scale, which is exact enough for a few hundred
// metres. Pure functions; any thread.

#include "data_types.h"

namespace car::fixture {

struct RoutePoint {
    GpsPosition position;
    // Azimuth of the leg in radians, from north towards east.
    double heading = 0.0;
};

// The point reached after driving metres (0 or more) from the start.
RoutePoint route_point(double metres);

}  // namespace car::fixture
