// Route module: the route fetch and its check against the road network.
#include <cctype>
#include <stdexcept>

#include <boost/geometry/algorithms/correct.hpp>
#include <boost/geometry/io/wkt/read.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "car/route_module.h"
#include "ensure.h"
#include "misc.h"

namespace car {
namespace {

// Text for one path segment of a request target: everything but the
// unreserved characters is percent-encoded, so an identifier can never add a
// path segment, a query or a fragment.
std::string percent_encode(const std::string& text) {
    // Upper-case digits, indexed by a value from 0 to 15.
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    // The loop variable is unsigned because a negative char would be outside the range
    // std::isalnum accepts and would give a negative index into HEX.
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // High four bits first, then the low four: a slash is 0x2F, so it gives digits 2 and F
            // and becomes "%2F".
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0x0F];
        }
    }
    return encoded;
}

}  // namespace

// Wraps fetch_route_checked_ so that every std::exception it throws is logged under the request's
// id before it goes on to the caller. An empty result is no exception and passes through without
// this log line.
std::optional<RouteData> RouteModule::fetch_route(const std::string& requested_route_id,
                                                  const std::string& requested_route_version) {
    // Drawn before the try block, so that the handler can log under the same id as the request.
    const auto id = new_request_id_();
    try {
        return fetch_route_checked_(requested_route_id, requested_route_version, id);
    } catch (const std::exception& e) {
        logger_.error(id, "Route `{}:{}` rejected: {}", requested_route_id, requested_route_version,
                      log_excerpt(e.what()));
        // Rethrows the original exception with its own type; the shortened text is for the log
        // only.
        throw;
    }
}

// Requests one version of a route and builds a RouteData from the answer. It returns nothing when
// there was no answer to read, and throws when the content is malformed or does not fit the road
// network. The route is returned only after the whole plan has passed, so a caller never gets part
// of one.
std::optional<RouteData> RouteModule::fetch_route_checked_(const std::string& requested_route_id,
                                                   const std::string& requested_route_version,
                                                   const boost::uuids::uuid& id) {
    const Exchange exchange{.target = fmt::format(GET_ROUTE_ENDPOINT, percent_encode(requested_route_id),
                                                  percent_encode(requested_route_version)),
                            .transport_failure = "Boost error: Failed to get route: {}",
                            .unexpected_status = "Unexpected status code occurred when fetching route."};
    const auto answer = exchange_(exchange, id);
    // Kept apart from the exceptions below: no answer is an empty result, while a bad answer is an
    // error.
    if (!answer) return std::nullopt;

    // A body that cannot be read throws: the route is rejected.
    const auto j = parse_foreign_json(answer->body);
    // Here and below, at() throws on a missing key and get() on a value of another type, so both
    // reject the route.
    const auto route_id = j.at("id").get<std::string>();
    const auto route_version = j.at("version").get<std::string>();
    // The answer must name the route and version that were asked for. The comparison uses the
    // plain identifiers, not their percent-encoded form.
    ENSURE(requested_route_id == route_id);
    ENSURE(requested_route_version == route_version);

    RouteData route;
    route.route_id = route_id;
    route.route_version = route_version;
    route.planning_area_id = j.at("planning_area_id").get<std::string>();
    // get_ref throws unless the value is an array. Looping over the JSON value itself would accept
    // null as an empty list and an object as a list of its values.
    for (const auto& type : j.at("allowed_drive_types").get_ref<const nlohmann::json::array_t&>()) {
        route.allowed_drive_types.insert(type.get<DriveType>());
    }

    // The boundaries are optional: a missing key and an explicit null are treated alike, and
    // route.boundaries is not assigned.
    if (j.contains("district_boundaries_wkt") && !j.at("district_boundaries_wkt").is_null()) {
        multi_polygon_t district;
        boost::geometry::read_wkt(j.at("district_boundaries_wkt").get<std::string>(), district);
        // Rings in the orientation and closure of our polygon type, whichever
        // way the backend wrote them.
        boost::geometry::correct(district);
        route.boundaries = std::make_shared<const multi_polygon_t>(std::move(district));
    }

    // Parallel lists: entry i of technical_segments belongs to entry i of street_segments, so both
    // must grow together.
    std::vector<RouteStreetSegment> street_segments;
    std::vector<std::vector<TechnicalSegment>> technical_segments;
    // A null plan skips the loop and ends at the check for an empty route; a missing key throws
    // here.
    const auto& plan = j.at("route_plan");
    if (!plan.is_null()) {
        for (const auto& element : plan.get_ref<const nlohmann::json::array_t&>()) {
            const auto segment_id = element.at("street_segment_id").get<std::string>();
            const auto entrance = element.at("entrance_node_id").get<std::string>();
            const auto exit = element.at("exit_node_id").get<std::string>();

            StreetSegment segment;
            try {
                // Only the not-found case is reworded, to name the route and the segment. Other
                // exceptions from the lookup leave unchanged.
                segment = db_.street_segment_by_id(segment_id);
            } catch (const NotFoundError&) {
                throw std::runtime_error(fmt::format("[RouteModule] Route `{}:{}` street segment `{}` not found.",
                                                     route_id, route_version, segment_id));
            }
            // For a segment from A to B, entrance A with exit B is forward and entrance B with
            // exit A is backward; A with C is neither and is rejected. If both ends are the same
            // node, both flags are true and the segment counts as forward.
            const bool forward = entrance == segment.source_node_id && exit == segment.destination_node_id;
            const bool backward = entrance == segment.destination_node_id && exit == segment.source_node_id;
            if (!forward && !backward) {
                throw std::runtime_error(fmt::format(
                    "[RouteModule] Route `{}:{}` street segment `{}` (`{}` -> `{}`) has requested incompatible nodes "
                    "(`{}` -> `{}`)",
                    route_id, route_version, segment_id, segment.source_node_id, segment.destination_node_id,
                    entrance, exit));
            }
            if (!segment.is_bidirectional && !forward) {
                throw std::runtime_error(fmt::format(
                    "[RouteModule] Route `{}:{}` street segment `{}` (`{}` -> `{}`) is one-way, but it was requested in "
                    "the opposite direction (`{}` -> `{}`)",
                    route_id, route_version, segment_id, segment.source_node_id, segment.destination_node_id,
                    entrance, exit));
            }
            // The segment is moved from here, so the code below reads its fields through
            // `current`.
            RouteStreetSegment current(std::move(segment), forward);
            // Each segment is checked against the one before it, so the plan must list them in
            // driving order. The first has no predecessor to check.
            if (!street_segments.empty() && !is_connection_valid(street_segments.back(), current)) {
                throw std::runtime_error(fmt::format(
                    "[RouteModule] Route `{}:{}`; street_segment_id=`{}`; src=`{}`; dst=`{}`; bi={}; not connected to "
                    "the previous street segment.",
                    route_id, route_version, current.street_segment_id, current.source_node_id,
                    current.destination_node_id, current.is_bidirectional));
            }
            // This lookup needs the id in `current`, so it has to come before the move on the next
            // line.
            technical_segments.push_back(db_.technical_segments_by_street_segment_id(current.street_segment_id));
            street_segments.push_back(std::move(current));
        }
    }
    ENSURE(street_segments.size() == technical_segments.size());
    // Reached for a null plan as well as for an empty array.
    if (street_segments.empty()) {
        throw std::runtime_error(
            fmt::format("[RouteModule] Route `{}:{}` has no street segments.", route_id, route_version));
    }
    route.street_segments = std::make_shared<const std::vector<RouteStreetSegment>>(std::move(street_segments));
    route.technical_segments =
        std::make_shared<const std::vector<std::vector<TechnicalSegment>>>(std::move(technical_segments));
    return route;
}

}  // namespace car
