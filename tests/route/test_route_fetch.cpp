// Route module: the route fetch against the fixture road network, alone and
// through the life cycle.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/route_module.h"
#include "geo_types.h"
#include "http/log_capture.h"
#include "route_test_support.h"
#include "support/test_env.h"

namespace car {
namespace {

using nlohmann::json;
using test::json_answer;
using test::PeerAnswer;
namespace fs = std::filesystem;

// Feeds route documents to RouteModule::fetch_route and checks what becomes of them, with plans
// that name segments of a small fixture road network. A plan element gives a segment and the nodes
// where the drive enters and leaves it; from these the module derives the direction of travel and
// checks that consecutive segments meet. Three outcomes are told apart: a filled RouteData, an
// empty result for an unexpected HTTP status, and an exception for a document that does not fit.
// The last test runs the same refusals through the module's own thread, where they must leave the
// state and the state file without a drive.
json plan_element(const std::string& id, const std::string& entrance, const std::string& exit) {
    return {{"street_segment_id", id}, {"entrance_node_id", entrance}, {"exit_node_id", exit}};
}

// Swaps only the plan, so whatever the module then objects to lies in the plan and not in the rest
// of the document. A null plan is accepted too, for the row that tests it.
json route_with_plan(json plan) {
    auto route = test::route_document("r-1", "v1");
    route["route_plan"] = std::move(plan);
    return route;
}

// Belongs to the identifiers r-1 and v1 used by fetch(); a test with other identifiers has to
// script its own target.
constexpr const char* kRouteTarget = "GET /api/maps/routes/r-1/v1";

// Holds a module that is never started, so the only route requests the backend sees are those a
// test makes itself.
class RouteFetch : public ::testing::Test {
protected:
    void SetUp() override {
        test::trust_test_authority();
        const auto c = test::route_module_config(backend.port());
        module = std::make_unique<RouteModule>(c.route, c.communication, c.database, dir / "state", std::nullopt, nullptr);
    }

    // Scripts one answer for one request, so every call has to bring its own.
    std::optional<RouteData> fetch(PeerAnswer answer) {
        backend.once(kRouteTarget, std::move(answer));
        return module->fetch_route("r-1", "v1");
    }

    test::TempDir dir;
    test::RouteBackend backend;
    // Declared last and so destroyed first, while the backend and the directory it was given still
    // exist.
    std::unique_ptr<RouteModule> module;
};

// Reduces a route to segment and direction pairs in plan order, so one comparison covers the
// number, the order and the directions of the segments.
std::vector<std::pair<std::string, bool>> directions(const RouteData& route) {
    std::vector<std::pair<std::string, bool>> result;
    for (const auto& s : *route.street_segments) result.emplace_back(s.street_segment_id, s.direction_forward);
    return result;
}

TEST_F(RouteFetch, ForwardPlanWithTechnicalSegmentsAndDistrict) {
    const auto route = fetch(json_answer(test::route_document("r-1", "v1")));
    ASSERT_TRUE(route);
    EXPECT_EQ(route->route_id, "r-1");
    EXPECT_EQ(route->route_version, "v1");
    EXPECT_EQ(route->planning_area_id, "pa-7");
    EXPECT_EQ(route->allowed_drive_types, (std::unordered_set<DriveType>{DriveType::Evidence, DriveType::Documentation}));
    EXPECT_EQ(directions(*route), (std::vector<std::pair<std::string, bool>>{{"ss_a1", true}, {"ss_a2", true}}));
    EXPECT_EQ(route->street_segments->at(0).street_name, "Vodickova");
    EXPECT_DOUBLE_EQ(route->street_segments->at(0).length_m, 143.0);
    // The outer list runs parallel to street_segments: index 0 holds the technical segments of
    // ss_a1.
    ASSERT_EQ(route->technical_segments->size(), 2u);
    std::vector<std::string> a1_ids;
    for (const auto& ts : route->technical_segments->at(0)) a1_ids.push_back(ts.technical_segment_id);
    EXPECT_EQ(a1_ids, (std::vector<std::string>{"ts_a1_n", "ts_a1_s"}));
    ASSERT_TRUE(route->boundaries);
    // A margin of 0 makes this a plain test of inside and outside.
    EXPECT_TRUE(in_polygon({14.42, 50.08}, *route->boundaries, 0.0));
    EXPECT_FALSE(in_polygon({14.45, 50.08}, *route->boundaries, 0.0));
}

// ss_a2 is stored as n2 to n3, so entering at n3 and leaving at n2 gives direction_forward false.
// The next segment has to begin where the drive leaves, at n2, and not at the stored end n3; ss_b1
// does.
TEST_F(RouteFetch, ReversedTwoWaySegmentThenOneStartingWhereItEnds) {
    const auto route = fetch(json_answer(route_with_plan({plan_element("ss_a2", "n3", "n2"),
                                                          plan_element("ss_b1", "n2", "n4")})));
    ASSERT_TRUE(route);
    EXPECT_EQ(directions(*route), (std::vector<std::pair<std::string, bool>>{{"ss_a2", false}, {"ss_b1", true}}));
}

// The nodes run n2, n3, n2, n4. Each visit to ss_a2 gets an entry of its own with its own
// direction; merging them by identifier would lose the way back.
TEST_F(RouteFetch, SameSegmentTwiceInBothDirections) {
    const auto route = fetch(json_answer(route_with_plan({plan_element("ss_a2", "n2", "n3"),
                                                          plan_element("ss_a2", "n3", "n2"),
                                                          plan_element("ss_b1", "n2", "n4")})));
    ASSERT_TRUE(route);
    EXPECT_EQ(directions(*route),
              (std::vector<std::pair<std::string, bool>>{{"ss_a2", true}, {"ss_a2", false}, {"ss_b1", true}}));
}

// A missing key and an explicit null both lead to a null boundaries pointer, which callers must
// test before use.
TEST_F(RouteFetch, DistrictAbsentOrNullGivesNoDistrict) {
    auto absent = test::route_document("r-1", "v1");
    absent.erase("district_boundaries_wkt");
    auto null = test::route_document("r-1", "v1");
    null["district_boundaries_wkt"] = nullptr;
    for (const auto& document : {absent, null}) {
        const auto route = fetch(json_answer(document));
        ASSERT_TRUE(route);
        EXPECT_FALSE(route->boundaries);
    }
}

// The ring runs east, north, west and south, which is counter-clockwise. Boost.Geometry polygons
// expect one fixed orientation, clockwise by default, and a ring the wrong way round can give
// wrong results for inside and outside. The route must therefore come out with the right inside
// whichever way the backend wrote it.
TEST_F(RouteFetch, DistrictRingsWrittenCounterClockwiseStillContainTheirInside) {
    auto document = test::route_document("r-1", "v1");
    document["district_boundaries_wkt"] = "MULTIPOLYGON(((14.41 50.07,14.43 50.07,14.43 50.09,14.41 50.09,14.41 50.07)))";
    const auto route = fetch(json_answer(document));
    ASSERT_TRUE(route && route->boundaries);
    EXPECT_TRUE(in_polygon({14.42, 50.08}, *route->boundaries, 0.0));
    EXPECT_FALSE(in_polygon({14.45, 50.08}, *route->boundaries, 0.0));
}

// An unexpected status is not an exception: fetch_route returns an empty result and logs one error
// with the status and the body. Even 204, a success in HTTP, counts as unexpected here.
TEST_F(RouteFetch, StatusOtherThan200GivesNothing) {
    for (const unsigned status : {204u, 404u, 500u}) {
        SCOPED_TRACE(status);
        // A new capture for each status, so that the count of exactly one error does not include
        // lines from earlier rounds.
        const test::LogCapture logs;
        PeerAnswer answer;
        answer.status = status;
        // A 204 response carries no body, so the logged response is empty in that round.
        answer.body = status == 204 ? "" : "gone";
        EXPECT_FALSE(fetch(answer));
        const auto errors = logs.at_level("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["message"],
                  fmt::format("Unexpected status code occurred when fetching route. Status code `{}`. Response: `{}`.",
                              status, answer.body));
    }
}

// Documents that arrive but do not fit make fetch_route throw. Before that it logs the same reason
// once, prefixed with the route and its version.
TEST_F(RouteFetch, RefusedRoutesFailWithTheirReason) {
    auto other_id = test::route_document("r-2", "v1");
    auto other_version = test::route_document("r-1", "v2");
    auto bad_wkt = test::route_document("r-1", "v1");
    bad_wkt["district_boundaries_wkt"] = "MULTIPOLYGON(((14.41 50.07, oops";
    auto null_plan = route_with_plan(nullptr);
    auto no_plan = test::route_document("r-1", "v1");
    no_plan.erase("route_plan");
    auto bad_element = route_with_plan({{{"street_segment_id", "ss_a1"}, {"entrance_node_id", "n1"}}});
    struct Case {
        const char* what;
        std::string body;
        std::string message;  // empty: only that it fails
    };
    // The plan rows rest on the stored segments. ss_a1 is one-way from n1 to n2, so n2 to n1 is
    // refused. ss_a2 from n2 to n3 leaves the drive at n3 while ss_b1 is entered at n2, so the two
    // do not connect. Entering ss_a2 at n1 and leaving at n3 matches neither of its directions.
    // The unknown segment comes second, after a valid one, so the check must reach past the first
    // element.
    const std::vector<Case> cases = {
        {"reversed one-way", route_with_plan({plan_element("ss_a1", "n2", "n1")}).dump(),
         "[RouteModule] Route `r-1:v1` street segment `ss_a1` (`n1` -> `n2`) is one-way, but it was requested in the "
         "opposite direction (`n2` -> `n1`)"},
        {"not connected", route_with_plan({plan_element("ss_a2", "n2", "n3"), plan_element("ss_b1", "n2", "n4")}).dump(),
         "[RouteModule] Route `r-1:v1`; street_segment_id=`ss_b1`; src=`n2`; dst=`n4`; bi=true; not connected to the "
         "previous street segment."},
        {"incompatible nodes", route_with_plan({plan_element("ss_a2", "n1", "n3")}).dump(),
         "[RouteModule] Route `r-1:v1` street segment `ss_a2` (`n2` -> `n3`) has requested incompatible nodes (`n1` -> "
         "`n3`)"},
        {"unknown segment", route_with_plan({plan_element("ss_a1", "n1", "n2"), plan_element("ss_zz", "n2", "n9")}).dump(),
         "[RouteModule] Route `r-1:v1` street segment `ss_zz` not found."},
        {"empty plan", route_with_plan(json::array()).dump(), "[RouteModule] Route `r-1:v1` has no street segments."},
        {"null plan", null_plan.dump(), "[RouteModule] Route `r-1:v1` has no street segments."},
        {"no plan", no_plan.dump(), ""},
        {"element without its exit", bad_element.dump(), ""},
        {"another route", other_id.dump(), ""},
        {"another version", other_version.dump(), ""},
        {"unreadable district", bad_wkt.dump(), ""},
        {"not JSON", "<html>busy</html>", ""},
        {"JSON with a comment", "/* route */ " + test::route_document("r-1", "v1").dump(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeerAnswer answer;
        // Set as raw text, because the HTML row and the row with a comment are not valid JSON and
        // could not be built as a json value.
        answer.body = c.body;
        const test::LogCapture logs;
        // Gives the text of the exception, or "no error" if nothing was thrown, which is why the
        // check below compares with that string.
        const auto error = test::error_of([&] { fetch(answer); });
        if (c.message.empty()) {
            EXPECT_NE(error, "no error");
        } else {
            EXPECT_EQ(error, c.message);
        }
        // The reason is logged under the request identifier that the backend saw.
        const auto errors = logs.at_level("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["message"], "Route `r-1:v1` rejected: " + error);
        EXPECT_EQ(errors[0]["request_id"], backend.peer().requests().back().header("x-request-id"));
    }
    // The table asked only for some failure in these two rows. Here the text must name the broken
    // condition, which shows that the mismatch of identifier or version caused it and not
    // something else in the document.
    EXPECT_NE(test::error_of([&] { fetch(json_answer(other_id)); }).find("`requested_route_id == route_id`"),
              std::string::npos);
    EXPECT_NE(test::error_of([&] { fetch(json_answer(other_version)); }).find("`requested_route_version == route_version`"),
              std::string::npos);
}

// Both identifiers contain characters with a meaning in a URL. Unencoded, the slash would add a
// path segment, the question mark would begin a query and the hash a fragment. So / becomes %2F, ?
// becomes %3F, = becomes %3D, # becomes %23 and the space becomes %20. The document still carries
// the plain identifiers, and these must equal the requested ones.
TEST_F(RouteFetch, IdentifiersArePercentEncodedInThePath) {
    auto document = test::route_document("r/1?x=#", "v 2");
    backend.once("GET /api/maps/routes/r%2F1%3Fx%3D%23/v%202", json_answer(document));
    const auto route = module->fetch_route("r/1?x=#", "v 2");
    ASSERT_TRUE(route);
    EXPECT_EQ(route->route_id, "r/1?x=#");
    EXPECT_EQ(backend.requests().back(), "GET /api/maps/routes/r%2F1%3Fx%3D%23/v%202");
}

// Through the life cycle: a refused route leaves the state as it was, nothing
// is stored, and the thread asks again after its pause.
TEST(RouteRefusalInTheLifeCycle, StateUnchangedAndThreadAliveAfterEachRefusal) {
    test::trust_test_authority();
    PeerAnswer no_content;
    no_content.status = 204;
    PeerAnswer not_found;
    not_found.status = 404;
    struct Case {
        const char* what;
        PeerAnswer answer;
    };
    // Mixes both kinds of failure, documents that make the fetch throw and statuses that give an
    // empty result, since the life cycle has to treat them alike.
    const std::vector<Case> cases = {
        {"reversed one-way", json_answer(route_with_plan({plan_element("ss_a1", "n2", "n1")}))},
        {"not connected", json_answer(route_with_plan({plan_element("ss_a2", "n2", "n3"), plan_element("ss_b1", "n2", "n4")}))},
        {"unknown segment", json_answer(route_with_plan({plan_element("ss_zz", "n1", "n2")}))},
        {"empty plan", json_answer(route_with_plan(json::array()))},
        {"another route", json_answer(test::route_document("r-2", "v1"))},
        {"malformed", json_answer(json{{"id", "r-1"}})},
        {"204", no_content},
        {"404", not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Directory and backend are new for each row, so the request counts start at zero and no
        // state file is carried over.
        test::TempDir dir;
        test::RouteBackend backend;
        backend.always("GET /api/patrol/scheduled-drive", json_answer(test::scheduled_drive_document(42, "r-1", "v1")));
        backend.always(kRouteTarget, c.answer);
        const auto config = test::route_module_config(backend.port());
        const test::LogCapture logs;
        auto module =
            std::make_unique<RouteModule>(config.route, config.communication, config.database, dir / "state", std::nullopt, nullptr);
        module->start();
        // Asked again after the refusal, and the pass after that begins.
        ASSERT_TRUE(backend.wait_for(kRouteTarget, 2));
        ASSERT_TRUE(backend.wait_for("GET /api/patrol/active-work-period", 4));
        EXPECT_EQ(module->state(), DriveDataState::Fetching);
        {
            // Held only for this one look at the drive data, so the life cycle can go on
            // afterwards.
            const auto l = module->lock();
            EXPECT_FALSE(module->drive_data().scheduled_drive);
        }
        const auto file = json::parse(test::read_file(dir / "state" / "route_module_state.json"));
        EXPECT_EQ(file["state"], "Fetching");
        EXPECT_FALSE(file.contains("scheduled_drive"));
        bool failed_line = false;
        // Collected with |= because the line is one of several errors: the reason for the refusal
        // is logged as well, and the failure repeats with each new attempt.
        for (const auto& line : logs.at_level("error")) failed_line |= line["message"] == "Failed to fetch route data: r-1:v1";
        EXPECT_TRUE(failed_line);

        // The same drive with a route that fits is taken.
        backend.always(kRouteTarget, json_answer(test::route_document("r-1", "v1")));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Polls with a deadline, so a module that never takes the route fails the expectation
        // below after 20 s instead of hanging the test.
        while (module->state() != DriveDataState::Fetched && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(module->state(), DriveDataState::Fetched);
        // Destroyed before the log is checked, so that critical lines written during shutdown
        // count too.
        module.reset();
        EXPECT_TRUE(logs.at_level("critical").empty());
    }
}

}  // namespace
}  // namespace car
