#pragma once
// The road network's records as plain values: a street segment, a street
// segment as the car drives it, a technical segment (an area along one side of
// a street segment with its parking attributes), a sign post and the
// snapshot's version, with their equality and JSON forms.
//
// Kept apart from database.h so that modules which only pass the records
// around (the segment records, the route, the trackers) need neither the
// database library nor the pool. Rows of the database build them through the
// constructors declared here and defined with the queries (database.cpp).
// Plain values: any thread.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "geo_types.h"

namespace pqxx {
class row;
}

namespace car {

struct StreetSegment {
    StreetSegment() = default;
    explicit StreetSegment(const pqxx::row& row);

    std::string street_segment_id;
    std::string source_node_id;
    std::string destination_node_id;
    linestring_t geom;
    bool is_bidirectional{};
    std::string street_name;
    double length_m{};
    bool is_blocked{};
};

// A street segment as the car drives it: along (direction_forward) or against
// its line, with the camera sides to use in that direction.
struct DirectedStreetSegment : StreetSegment {
    DirectedStreetSegment() = default;
    explicit DirectedStreetSegment(const pqxx::row& row);

    bool direction_forward{};
    bool left_camera_enabled{};
    bool right_camera_enabled{};
};

// An area along one side of a street segment with its parking attributes.
struct TechnicalSegment {
    TechnicalSegment() = default;
    explicit TechnicalSegment(const pqxx::row& row);

    std::string technical_segment_id;
    multi_polygon_t geom;
    std::string street_name;
    int code{};
    int parking_type{};
    std::string tariff_zone;
    std::string street_segment_id;
};

struct SignPost {
    SignPost() = default;
    explicit SignPost(const pqxx::row& row);

    std::string sign_post_id;
    point_t position;
    std::vector<std::string> technical_segment_ids;
    std::vector<double> azimuths;
};

struct DatabaseVersion {
    std::string version;
    std::string overrides_hash;  // empty when the snapshot table has no such column
};

// Identity comparisons: records are equal when their identifiers are.
bool operator==(const StreetSegment& lhs, const StreetSegment& rhs);
bool operator==(const StreetSegment& lhs, const std::string& street_segment_id);
bool operator==(const DirectedStreetSegment& lhs, const DirectedStreetSegment& rhs);
bool operator==(const TechnicalSegment& lhs, const TechnicalSegment& rhs);
bool operator==(const TechnicalSegment& lhs, const std::string& technical_segment_id);

// JSON forms; tariff_zone is not part of a technical segment's form.
void to_json(nlohmann::json& j, const StreetSegment& segment);
void from_json(const nlohmann::json& j, StreetSegment& segment);
void to_json(nlohmann::json& j, const TechnicalSegment& segment);
void from_json(const nlohmann::json& j, TechnicalSegment& segment);
void to_json(nlohmann::json& j, const SignPost& sign_post);
void from_json(const nlohmann::json& j, SignPost& sign_post);

// Metres to degrees and back by the one fixed factor the queries use.
double meters_to_degrees(double meters);
double degrees_to_meters(double degrees);

}  // namespace car
