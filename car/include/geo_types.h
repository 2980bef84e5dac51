#pragma once
// Geographic value types that the road-network records and queries use:
// the car's position and the Boost.Geometry models of points, lines and
// areas in degrees of WGS 84 (x = longitude, y = latitude).
//
// Plain values without state; any thread may use them.

#include <boost/geometry/core/cs.hpp>
#include <boost/geometry/geometries/linestring.hpp>
#include <boost/geometry/geometries/multi_polygon.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/geometries/polygon.hpp>

namespace car {

// A position in degrees of WGS 84; longitude first in every positional use.
struct GpsPosition {
    double longitude;
    double latitude;
};

using point_t = boost::geometry::model::point<double, 2, boost::geometry::cs::geographic<boost::geometry::degree>>;
using polygon_t = boost::geometry::model::polygon<point_t, true, true>;
using multi_polygon_t = boost::geometry::model::multi_polygon<polygon_t>;
using linestring_t = boost::geometry::model::linestring<point_t>;

}  // namespace car
