#pragma once
// Geographic shapes: Boost.Geometry models in longitude/latitude degrees on
// WGS 84 (x = longitude, y = latitude), and the point-in-area test on them.
//
// Only the model headers come in here; the algorithms stay in the sources.
// misc.h includes this header and gives the shapes their JSON forms.
// Everything here is a pure function and may be used from any thread.

#include <boost/geometry/core/cs.hpp>
#include <boost/geometry/geometries/linestring.hpp>
#include <boost/geometry/geometries/multi_polygon.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>

namespace car {

struct GpsPosition;

using point_t = boost::geometry::model::d2::point_xy<double, boost::geometry::cs::geographic<boost::geometry::degree>>;
// Clockwise rings, closed (the first point repeated at the end).
using polygon_t = boost::geometry::model::polygon<point_t, true, true>;
using multi_polygon_t = boost::geometry::model::multi_polygon<polygon_t>;
using linestring_t = boost::geometry::model::linestring<point_t>;

// Whether the geodesic distance from p to the multi-polygon is at most
// margin_m metres (the distance is 0 inside or on a ring). An empty
// multi-polygon raises boost::geometry::empty_input_exception.
bool in_polygon(const GpsPosition& p, const multi_polygon_t& poly, double margin_m);

}  // namespace car
