/*
 * Checks how road network records are built from database rows, compared, and written to and read
 * from JSON. Rows come from a real server through a helper that selects literal values, so types,
 * NULLs and array text arrive in the server's own form without any table being filled. The records
 * look columns up by name, which is why each literal carries an alias. Several tests then pass
 * such a record through JSON and back to see which fields survive.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/geometry/io/wkt/read.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include "database.h"
#include "support/test_env.h"

namespace car {
namespace {

// One row of literal values, as the server returns it.
pqxx::result select(const std::string& columns) {
    // The returned result shares ownership of its data, so rows stay readable after the
    // transaction and connection here are destroyed. The transaction is not committed, which loses
    // nothing because it only reads.
    pqxx::connection connection(test::database_url());
    pqxx::work tx(connection);
    return tx.exec("SELECT " + columns);
}

// Holds the columns a StreetSegment needs. Tests append further columns to it or replace a part of
// the text, so its exact spelling matters to them.
const std::string kStreetSegmentRow =
    "'ss_1' AS street_segment_id, 'n1' AS source_node_id, 'n2' AS destination_node_id, "
    "'LINESTRING(14.42 50.08,14.422 50.081)' AS geom, true AS is_bidirectional, 'Vodickova' AS street_name, "
    "143.5::float8 AS length_m, false AS is_blocked";

TEST(StreetSegment, IsBuiltFromARow) {
    const StreetSegment segment(select(kStreetSegmentRow)[0]);
    EXPECT_EQ(segment.street_segment_id, "ss_1");
    EXPECT_EQ(segment.source_node_id, "n1");
    EXPECT_EQ(segment.destination_node_id, "n2");
    ASSERT_EQ(segment.geom.size(), 2U);
    // WKT puts x first, so index 0 is the longitude and index 1 the latitude.
    EXPECT_DOUBLE_EQ(boost::geometry::get<0>(segment.geom[1]), 14.422);
    EXPECT_DOUBLE_EQ(boost::geometry::get<1>(segment.geom[1]), 50.081);
    EXPECT_TRUE(segment.is_bidirectional);
    EXPECT_EQ(segment.street_name, "Vodickova");
    EXPECT_DOUBLE_EQ(segment.length_m, 143.5);
    EXPECT_FALSE(segment.is_blocked);
}

TEST(StreetSegment, RowWithoutAColumnOrWithBadValuesFailsToBuild) {
    EXPECT_THROW(StreetSegment(select("'ss_1' AS street_segment_id")[0]), pqxx::argument_error);
    // This row ends at the geometry, whose closing bracket is missing. Getting the WKT error and
    // not a missing-column error shows that the geometry is parsed before the later columns are
    // looked up.
    EXPECT_THROW(StreetSegment(select("'ss_1' AS street_segment_id, 'n1' AS source_node_id, "
                                      "'n2' AS destination_node_id, 'LINESTRING(14.42 50.08' AS geom")[0]),
                 boost::geometry::read_wkt_exception);
    auto with_null_name = kStreetSegmentRow;
    // 11 is the length of the name with its two quotes, so the bare keyword NULL takes the place
    // of the whole literal.
    with_null_name.replace(with_null_name.find("'Vodickova'"), 11, "NULL");
    EXPECT_THROW(StreetSegment(select(with_null_name)[0]), pqxx::conversion_error);
}

TEST(DirectedStreetSegment, IsBuiltFromARowAndANullCameraFlagFails) {
    const DirectedStreetSegment segment(
        select(kStreetSegmentRow + ", false AS direction_forward, false AS use_left_camera, true AS use_right_camera")[0]);
    EXPECT_EQ(segment.street_segment_id, "ss_1");
    EXPECT_FALSE(segment.direction_forward);
    EXPECT_FALSE(segment.left_camera_enabled);
    EXPECT_TRUE(segment.right_camera_enabled);

    // Both camera flags are plain values with no state for unknown, so a NULL must fail the
    // conversion and not turn silently into false.
    EXPECT_THROW(DirectedStreetSegment(select(kStreetSegmentRow + ", true AS direction_forward, "
                                                                  "NULL::bool AS use_left_camera, "
                                                                  "true AS use_right_camera")[0]),
                 pqxx::conversion_error);
}

TEST(RoadNetworkRecords, CompareByIdentifier) {
    StreetSegment a;
    a.street_segment_id = "ss_1";
    a.street_name = "Vodickova";
    StreetSegment b = a;
    b.street_name = "Jungmannova";
    b.length_m = 1.0;
    // Equality looks at the identifier alone: name and length differ here, yet the records are
    // equal.
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a == std::string("ss_1"));
    EXPECT_FALSE(a == std::string("ss_2"));
    b.street_segment_id = "ss_2";
    EXPECT_FALSE(a == b);

    DirectedStreetSegment forward;
    forward.street_segment_id = "ss_1";
    forward.direction_forward = true;
    forward.left_camera_enabled = true;
    DirectedStreetSegment same = forward;
    same.left_camera_enabled = false;
    DirectedStreetSegment backward = forward;
    backward.direction_forward = false;
    // A directed segment is identified by its street segment and its direction together. A
    // different camera flag keeps two of them equal, a different direction does not.
    EXPECT_TRUE(forward == same);
    EXPECT_FALSE(forward == backward);

    TechnicalSegment t1;
    t1.technical_segment_id = "ts_1";
    t1.code = 1;
    TechnicalSegment t2 = t1;
    t2.code = 2;
    EXPECT_TRUE(t1 == t2);
    EXPECT_TRUE(t1 == std::string("ts_1"));
    t2.technical_segment_id = "ts_2";
    EXPECT_FALSE(t1 == t2);
}

TEST(StreetSegment, JsonFormRoundTrips) {
    const StreetSegment segment(select(kStreetSegmentRow)[0]);
    const nlohmann::json j = segment;
    // The comparison is between parsed values, so key order and spacing in the expected text do
    // not matter.
    EXPECT_EQ(j, nlohmann::json::parse(R"({
        "street_segment_id": "ss_1", "source_node_id": "n1", "destination_node_id": "n2",
        "geom": {"points": [{"longitude": 14.42, "latitude": 50.08}, {"longitude": 14.422, "latitude": 50.081}]},
        "is_bidirectional": true, "street_name": "Vodickova", "length_m": 143.5, "is_blocked": false})"));
    const auto back = j.get<StreetSegment>();
    // Compared through JSON because the record's own equality looks at the identifier and would
    // miss a lost field.
    EXPECT_EQ(nlohmann::json(back), j);

    auto missing = j;
    missing.erase("is_blocked");
    // A missing key is an error and gets no default, and a value of the wrong type is told apart
    // from it by the exception's type.
    EXPECT_THROW(missing.get<StreetSegment>(), nlohmann::json::out_of_range);
    auto mistyped = j;
    mistyped["length_m"] = "long";
    EXPECT_THROW(mistyped.get<StreetSegment>(), nlohmann::json::type_error);
}

TEST(TechnicalSegment, JsonFormLeavesOutTheTariffZone) {
    const TechnicalSegment segment(
        select("'ts_1' AS technical_segment_id, "
               "'MULTIPOLYGON(((14.42 50.08,14.42 50.09,14.43 50.09,14.42 50.08)),((1 2,1 3,2 3,1 2)))' AS geom, "
               "'Vodickova' AS street_name, 7 AS code, 2 AS parking_type, 'P1' AS tariff_zone, "
               "'ss_1' AS street_segment_id")[0]);
    EXPECT_EQ(segment.tariff_zone, "P1");
    ASSERT_EQ(segment.geom.size(), 2U);

    const nlohmann::json j = segment;
    // The zone is read from the row but not written out, so it cannot survive the round trip
    // below. The remaining fields must.
    EXPECT_FALSE(j.contains("tariff_zone"));
    // There is one list per polygon, holding the points directly. The closing point that repeats
    // the first is kept, so the first ring gives 4 entries and not 3.
    EXPECT_EQ(j.at("geom").at("points").size(), 2U);
    EXPECT_EQ(j.at("geom").at("points")[0].size(), 4U);
    EXPECT_EQ(j.at("geom").at("points")[1][0], nlohmann::json::parse(R"({"longitude": 1.0, "latitude": 2.0})"));

    const auto back = j.get<TechnicalSegment>();
    EXPECT_EQ(back.technical_segment_id, "ts_1");
    EXPECT_EQ(back.street_name, "Vodickova");
    EXPECT_EQ(back.code, 7);
    EXPECT_EQ(back.parking_type, 2);
    EXPECT_EQ(back.street_segment_id, "ss_1");
    EXPECT_EQ(back.tariff_zone, "");
    EXPECT_EQ(nlohmann::json(back), j);
}

TEST(SignPost, ArraysSkipNullsAndFlattenNesting) {
    struct Case {
        std::string ids;
        std::string azimuths;
        std::vector<std::string> expected_ids;
        std::vector<double> expected_azimuths;
    };
    // NULL elements are dropped and nested arrays are read row by row, so {{1,2},{3,NULL}} gives
    // 1, 2, 3. Quoted elements keep their spaces and commas: "x,y" stays one identifier. Empty
    // arrays give empty vectors.
    const std::vector<Case> cases = {
        {"'{a,b}'::text[]", "'{10.5,NULL,200}'::float8[]", {"a", "b"}, {10.5, 200.0}},
        {"'{}'::text[]", "'{}'::float8[]", {}, {}},
        {"'{\"with space\",NULL,\"x,y\"}'::text[]", "'{{1,2},{3,NULL}}'::float8[]", {"with space", "x,y"},
         {1.0, 2.0, 3.0}},
    };
    for (const auto& c : cases) {
        const SignPost post(select("'sp_1' AS sign_post_id, 'POINT(14.421 50.08009)' AS position, " + c.ids +
                                   " AS technical_segment_ids, " + c.azimuths + " AS observation_azimuths")[0]);
        EXPECT_EQ(post.technical_segment_ids, c.expected_ids) << c.ids;
        EXPECT_EQ(post.azimuths, c.expected_azimuths) << c.azimuths;
    }
}

TEST(SignPost, JsonFormRoundTrips) {
    const SignPost post(select("'sp_1' AS sign_post_id, 'POINT(14.421 50.08009)' AS position, "
                               "'{ts_a,ts_b}'::text[] AS technical_segment_ids, "
                               "'{90,270.5}'::float8[] AS observation_azimuths")[0]);
    // The JSON key for the azimuths follows the column name, not the name of the field.
    const nlohmann::json j = post;
    EXPECT_EQ(j, nlohmann::json::parse(R"({"sign_post_id": "sp_1",
        "geom": {"position": {"longitude": 14.421, "latitude": 50.08009}},
        "technical_segment_ids": ["ts_a", "ts_b"], "observation_azimuths": [90.0, 270.5]})"));
    const auto back = j.get<SignPost>();
    EXPECT_EQ(nlohmann::json(back), j);
}

TEST(NotFoundError, IsARuntimeErrorWithItsMessage) {
    try {
        throw NotFoundError("No street segment with id `x`");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No street segment with id `x`");
    }
}

TEST(RoadNetworkUnits, MetresAndDegreesConvertByTheFixedFactor) {
    // Neither function takes a latitude, so one degree counts as about 93527 metres everywhere and
    // in both directions.
    EXPECT_DOUBLE_EQ(meters_to_degrees(1.0), 1.069204635602398e-05);
    EXPECT_DOUBLE_EQ(degrees_to_meters(1.069204635602398e-05), 1.0);
}

}  // namespace
}  // namespace car
