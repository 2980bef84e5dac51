/*
 * Runs the road-network queries of Database against the fixture schema and compares the results
 * with known segments and sign posts. Most tests share a fixture whose SetUp creates the SQL
 * function before the test body queries through a pool that starts empty. Because queries run one
 * after another, they reuse one pooled connection, which lets some tests end by inspecting the
 * statements prepared on it. Two tests build their own Database instead, one for a schema with
 * duplicated ids and one for a server that cannot be reached.
 */
#include <algorithm>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/geometry/io/wkt/read.hpp>
#include <gtest/gtest.h>

#include "database.h"
#include "inspectable_database.h"

namespace car {
namespace {

using test::database_config;
using test::InspectableDatabase;

// Headings are written in degrees in the tables below, but the queries take them in radians; angle
// tolerances are passed on in degrees.
double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// Keeps the order of the query result, so comparing the returned list also checks how the query
// sorts its rows.
std::vector<std::string> street_ids(const std::vector<StreetSegment>& segments) {
    std::vector<std::string> ids;
    for (const auto& segment : segments) ids.push_back(segment.street_segment_id);
    return ids;
}

// GoogleTest builds a new fixture object per test, so neither pooled connections nor prepared
// statements carry over from one test to the next.
class RoadNetworkQueries : public ::testing::Test {
protected:
    // Goes through the turn lock because other test processes may be replacing the same function
    // at the same moment.
    void SetUp() override { test::create_functions_in_turn(db_); }

    InspectableDatabase db_{database_config()};
};

TEST_F(RoadNetworkQueries, ClosestStreetSegmentIsTheNearestWithinTheDistance) {
    const auto on_a1 = db_.closest_street_segment({14.421, 50.08002}, 10.0);
    ASSERT_TRUE(on_a1);
    EXPECT_EQ(on_a1->street_segment_id, "ss_a1");
    EXPECT_EQ(on_a1->street_name, "Vodickova");
    EXPECT_FALSE(on_a1->is_bidirectional);

    // About 22 m north of latitude 50.08 but only about 7 m east of longitude 14.422. The 30 m
    // limit leaves room for both streets at the corner, so the nearer one has to win.
    const auto near_corner = db_.closest_street_segment({14.4221, 50.0802}, 30.0);
    ASSERT_TRUE(near_corner);
    EXPECT_EQ(near_corner->street_segment_id, "ss_b1");

    // Finding nothing within the limit is an empty optional, not an exception.
    EXPECT_FALSE(db_.closest_street_segment({14.43, 50.09}, 50.0));
}

TEST_F(RoadNetworkQueries, ClosestStreetSegmentAlongTheHeading) {
    // An empty id means that no segment may be found; the three flags of such a row are then not
    // looked at.
    struct Case {
        const char* what;
        GpsPosition position;
        double heading_deg;
        double tolerance_deg;
        std::optional<std::string> id;
        bool forward;
        bool left_camera;
        bool right_camera;
    };
    // Headings run clockwise from north, so 90 is east. Turning round to 270 loses the one-way
    // ss_a1 but still finds the two-way ss_a2, with direction_forward false. For the diagonal
    // piece, 45 misses the true 32.7 by 12.3 degrees, more than the tolerance of 5.
    const std::vector<Case> cases = {
        {"one-way along its line", {14.421, 50.08002}, 90.0, 20.0, "ss_a1", true, true, true},
        {"one-way against its line", {14.421, 50.08002}, 270.0, 20.0, std::nullopt, false, false, false},
        {"two-way along its line", {14.423, 50.08002}, 90.0, 20.0, "ss_a2", true, true, true},
        {"two-way against its line, right cameras only", {14.423, 50.08002}, 270.0, 20.0, "ss_a2", false, false,
         true},
        {"perpendicular heading", {14.423, 50.08002}, 0.0, 20.0, std::nullopt, false, false, false},
        {"undecided right camera counts as used", {14.42202, 50.081}, 0.0, 20.0, "ss_b1", true, false, true},
        {"two-way against, no requirement row", {14.42202, 50.081}, 180.0, 20.0, "ss_b1", false, true, true},
        {"perpendicular nearest gives way to the matching one", {14.4221, 50.08003}, 0.0, 20.0, "ss_b1", true,
         false, true},
        {"nearest piece of a bent line", {14.42501, 50.082}, 0.0, 10.0, "ss_c1", true, true, true},
        // The first piece of ss_c1 is 45 deg in longitude/latitude space, a true
        // heading of about 32.7 deg at this latitude.
        {"geodesic heading of a diagonal piece", {14.4245, 50.0805}, 32.7, 5.0, "ss_c1", true, true, true},
        {"planar angle is not the heading", {14.4245, 50.0805}, 45.0, 5.0, std::nullopt, false, false, false},
        {"too far", {14.421, 50.0810}, 90.0, 20.0, std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        const auto found = db_.closest_street_segment(c.position, 20.0, radians(c.heading_deg), c.tolerance_deg);
        if (!c.id) {
            // The message is evaluated only when the expectation fails, which means found holds a
            // value, so the dereference is valid there.
            EXPECT_FALSE(found) << c.what << ": " << found->street_segment_id;
            continue;
        }
        // Must be an ASSERT, since the lines below dereference found; a miss therefore also ends
        // the remaining cases.
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->street_segment_id, *c.id) << c.what;
        EXPECT_EQ(found->direction_forward, c.forward) << c.what;
        EXPECT_EQ(found->left_camera_enabled, c.left_camera) << c.what;
        EXPECT_EQ(found->right_camera_enabled, c.right_camera) << c.what;
    }
}

TEST_F(RoadNetworkQueries, ClosestTechnicalSegment) {
    const auto north = db_.closest_technical_segment({14.421, 50.08005}, 10.0);
    ASSERT_TRUE(north);
    EXPECT_EQ(north->technical_segment_id, "ts_a1_n");
    EXPECT_EQ(north->code, 101);
    EXPECT_EQ(north->parking_type, 1);
    EXPECT_EQ(north->tariff_zone, "P1");
    EXPECT_EQ(north->street_segment_id, "ss_a1");
    // Guards the index in the next line: an empty geometry stops the test here instead of being
    // read out of bounds.
    ASSERT_EQ(north->geom.size(), 1U);
    EXPECT_EQ(north->geom[0].outer().size(), 5U);

    // The mirror image of the first point, about 5.6 m south of latitude 50.08 instead of north,
    // so the result has to switch sides.
    const auto south = db_.closest_technical_segment({14.421, 50.07995}, 10.0);
    ASSERT_TRUE(south);
    EXPECT_EQ(south->technical_segment_id, "ts_a1_s");

    EXPECT_FALSE(db_.closest_technical_segment({14.43, 50.09}, 50.0));
}

TEST_F(RoadNetworkQueries, TechnicalSegmentOnEitherSide) {
    struct Case {
        GpsPosition position;
        double heading_deg;
        bool left;
        std::string street_segment_id;
        double max_distance_m;
        std::optional<std::string> id;
    };
    // Left is the heading minus 90 degrees: driving at 90 it points north to ts_a1_n, at 270 it
    // points south to ts_a1_s. The last three rows each spoil one condition: a street other than
    // the one at the position, a limit of 1 m, and an unknown street id.
    const std::vector<Case> cases = {
        {{14.421, 50.08}, 90.0, true, "ss_a1", 20.0, "ts_a1_n"},
        {{14.421, 50.08}, 90.0, false, "ss_a1", 20.0, "ts_a1_s"},
        {{14.421, 50.08}, 270.0, true, "ss_a1", 20.0, "ts_a1_s"},
        {{14.421, 50.08}, 270.0, false, "ss_a1", 20.0, "ts_a1_n"},
        {{14.42202, 50.081}, 0.0, true, "ss_b1", 20.0, "ts_b1_w"},
        {{14.42202, 50.081}, 0.0, false, "ss_b1", 20.0, "ts_b1_e"},
        {{14.42202, 50.081}, 0.0, false, "ss_a1", 20.0, std::nullopt},
        {{14.421, 50.08}, 90.0, true, "ss_a1", 1.0, std::nullopt},
        {{14.421, 50.08}, 90.0, true, "no such segment", 20.0, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = db_.closest_technical_segment_on_side(c.position, radians(c.heading_deg), c.left,
                                                                 c.street_segment_id, c.max_distance_m, 5.0);
        const auto what = c.street_segment_id + (c.left ? " left " : " right ") + std::to_string(c.heading_deg);
        if (!c.id) {
            EXPECT_FALSE(found) << what;
            continue;
        }
        ASSERT_TRUE(found) << what;
        EXPECT_EQ(found->technical_segment_id, *c.id) << what;
    }
    // Left and right are prepared as separate statements. Both can be expected on this connection
    // because the pool holds just one, as the size check below confirms.
    const auto prepared = db_.next_prepared_statements();
    EXPECT_TRUE(prepared.contains("closest_technical_segment_on_side_left"));
    EXPECT_TRUE(prepared.contains("closest_technical_segment_on_side_right"));
    EXPECT_EQ(db_.pool_size(), 1U);
}

TEST_F(RoadNetworkQueries, SignPostsWithinAPolygon) {
    // Sorts the ids so that the expectations do not depend on the order in which the query returns
    // the posts.
    auto ids_within = [this](const std::string& wkt) {
        polygon_t polygon;
        boost::geometry::read_wkt(wkt, polygon);
        std::vector<std::string> ids;
        for (const auto& post : db_.signs_posts_within(polygon)) ids.push_back(post.sign_post_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(ids_within("POLYGON((14.419 50.079,14.419 50.083,14.426 50.083,14.426 50.079,14.419 50.079))"),
              (std::vector<std::string>{"sp_1", "sp_2", "sp_3", "sp_4", "sp_5"}));
    EXPECT_EQ(ids_within("POLYGON((14.4205 50.0800,14.4205 50.0802,14.4215 50.0802,14.4215 50.0800,14.4205 50.0800))"),
              (std::vector<std::string>{"sp_1"}));
    // A post on the boundary is covered.
    EXPECT_EQ(ids_within("POLYGON((14.421 50.08009,14.421 50.0802,14.4215 50.0802,14.4215 50.08009,14.421 50.08009))"),
              (std::vector<std::string>{"sp_1"}));
    EXPECT_TRUE(ids_within("POLYGON((14.43 50.09,14.43 50.091,14.431 50.091,14.431 50.09,14.43 50.09))").empty());
}

TEST_F(RoadNetworkQueries, LookupsByIdentifier) {
    const auto street = db_.street_segment_by_id("ss_c1");
    EXPECT_EQ(street.source_node_id, "n3");
    EXPECT_EQ(street.destination_node_id, "n5");
    // Three points make two pieces, the bent line that the heading cases above rely on.
    EXPECT_EQ(street.geom.size(), 3U);
    // A blocked street is still returned, here and by the heading search above, so callers have to
    // check this flag themselves.
    EXPECT_TRUE(street.is_blocked);

    const auto technical = db_.technical_segment_by_id("ts_b1_e");
    EXPECT_EQ(technical.street_segment_id, "ss_b1");
    EXPECT_EQ(technical.code, 106);

    const auto post = db_.sign_post_by_id("sp_2");
    // The southern segment comes first, so this list is not in alphabetical order and the
    // comparison pins the order as returned.
    EXPECT_EQ(post.technical_segment_ids, (std::vector<std::string>{"ts_a2_s", "ts_a2_n"}));
    EXPECT_EQ(post.azimuths, (std::vector<double>{10.5, 200.0}));
    EXPECT_DOUBLE_EQ(boost::geometry::get<0>(post.position), 14.423);
    EXPECT_DOUBLE_EQ(boost::geometry::get<1>(post.position), 50.07991);

    std::vector<std::string> technical_ids;
    for (const auto& t : db_.technical_segments_by_street_segment_id("ss_a1")) technical_ids.push_back(t.technical_segment_id);
    EXPECT_EQ(technical_ids, (std::vector<std::string>{"ts_a1_n", "ts_a1_s"}));
    // Unlike the lookups of a single object by its own id, an unknown street gives an empty list
    // and does not throw.
    EXPECT_TRUE(db_.technical_segments_by_street_segment_id("nope").empty());
}

TEST_F(RoadNetworkQueries, LookupOfAMissingIdentifierRaisesNotFound) {
    // Catches NotFoundError alone; an exception of an unrelated type leaves the lambda and fails
    // the test.
    auto message_of = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const NotFoundError& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message_of([&] { db_.street_segment_by_id("ss_x"); }), "No street segment with id `ss_x`");
    EXPECT_EQ(message_of([&] { db_.technical_segment_by_id("ts_x"); }), "No technical segment with id `ts_x`");
    EXPECT_EQ(message_of([&] { db_.sign_post_by_id("sp_x"); }), "No sign post with id `sp_x`");
    // A failed lookup still returns its connection.
    EXPECT_EQ(db_.pool_size(), 1U);
}

// Needs no fixture, as it reads another schema and the lookup by id is expected to fail on the
// data itself.
TEST(RoadNetworkQueriesDuplicates, LookupOfADuplicatedIdentifierIsALogicError) {
    Database db(database_config("duplicated ids"), "TestDatabase");
    try {
        db.street_segment_by_id("ss_a1");
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Multiple street segments with id `ss_a1`");
    }
}

TEST_F(RoadNetworkQueries, StreetSegmentsByTechnicalSegmentIds) {
    struct Case {
        std::vector<std::string> technical_ids;
        std::vector<std::string> street_ids;
    };
    // A street is listed once however many of its technical segments are named, even if one id is
    // repeated. Unknown ids are skipped, and the result is ordered by street id: asking for
    // ts_b1_e first still puts ss_b1 last.
    const std::vector<Case> cases = {
        {{"ts_a1_n"}, {"ss_a1"}},
        {{"ts_a1_n", "ts_a1_s"}, {"ss_a1"}},
        {{"ts_a1_n", "ts_a1_n"}, {"ss_a1"}},
        {{"ts_b1_e", "ts_a1_n", "ts_a2_s"}, {"ss_a1", "ss_a2", "ss_b1"}},
        {{"ts_x", "ts_c1_e"}, {"ss_c1"}},
        {{"ts_x"}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(street_ids(db_.street_segments_by_technical_segment_ids(c.technical_ids)), c.street_ids)
            << c.technical_ids.size() << " ids";
    }
    EXPECT_EQ(street_ids(db_.street_segments_by_technical_segment_id("ts_b1_w")), (std::vector<std::string>{"ss_b1"}));

    const auto prepared = db_.next_prepared_statements();
    // The number at the end of the name is the length of the id list, so lists of one, two and
    // three ids each leave a statement of their own on the connection.
    for (const auto* name : {"street_segments_by_technical_segment_ids___1",
                             "street_segments_by_technical_segment_ids___2",
                             "street_segments_by_technical_segment_ids___3"}) {
        EXPECT_TRUE(prepared.contains(name)) << name;
    }
}

TEST(RoadNetworkQueriesEmptyList, EmptyIdentifierListTouchesNoDatabase) {
    // An unreachable server shows that nothing is connected.
    InspectableDatabase db(database_config(test::kRoadNetSchema, "host=127.0.0.1 port=1 connect_timeout=1"));
    // Any attempt to connect would throw here, so an empty result shows that the call returned
    // before borrowing a connection.
    EXPECT_TRUE(db.street_segments_by_technical_segment_ids({}).empty());
    EXPECT_EQ(db.pool_size(), 0U);
}

TEST_F(RoadNetworkQueries, OutsideTextInValuesIsBoundNotSpliced) {
    // Spliced into the SQL, the first quote would close the literal, the OR would match all rows
    // and the DROP would remove the table.
    const std::string hostile = "ss_a1' OR '1'='1'; DROP TABLE street_segments; --";
    try {
        db_.street_segment_by_id(hostile);
        FAIL() << "no error";
    } catch (const NotFoundError& e) {
        // The whole text comes back in the message, which shows that it was compared as one plain
        // id.
        EXPECT_EQ(std::string(e.what()), "No street segment with id `" + hostile + "`");
    }
    EXPECT_TRUE(db_.street_segments_by_technical_segment_ids({"ts_a1_n') OR true OR ('", hostile}).empty());
    // With the plain id ss_a1 the same position, heading and limits find ts_a1_n, so an empty
    // result means the added condition had no effect.
    EXPECT_FALSE(db_.closest_technical_segment_on_side({14.421, 50.08}, radians(90.0), true, "ss_a1' OR 'x'='x",
                                                       20.0, 5.0));
    // Reads the table once more to prove that it still exists and still answers.
    EXPECT_EQ(db_.street_segment_by_id("ss_a1").street_segment_id, "ss_a1");
}

}  // namespace
}  // namespace car
