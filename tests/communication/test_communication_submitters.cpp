// The skipped-segment and unexpected-event submitters: their records on the
// wire (target, identifier, payload) and their refusal once they stop.

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "car/communication_navigation.h"
#include "car/communication_segment_skip.h"
#include "ensure.h"
#include "communication_test_support.h"
#include "misc.h"
#include "support/backend_peer.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using car::test::BackendPeer;
using car::test::count_with;
using car::test::eventually;
using car::test::new_id;
using car::test::text;

// 2024-03-05T14:07:09.123456789 UTC
const auto SKIPPED_AT = car::to_sys_time("2024-03-05T14:07:09.123456789+00:00");

// The submitters with their stop reachable, as the application's shutdown reaches it.
struct StoppableSegmentSkip : car::CommunicationSegmentSkip {
    using CommunicationSegmentSkip::CommunicationSegmentSkip;
    using CommunicationBase::stop;
};
// The using-declaration makes the inherited stop callable from a test; the inherited constructors
// keep the configuration argument the same as for the plain submitter.
struct StoppableNavigation : car::CommunicationNavigation {
    using CommunicationNavigation::CommunicationNavigation;
    using CommunicationBase::stop;
};

// The log capture and the peer are new for each test. Submitters are locals of the test bodies, so
// they are destroyed while both still exist and can use them up to their last line.
class CommunicationSubmitters : public ::testing::Test {
protected:
    // Polls until the peer holds at least one request with this identifier, then judges a single
    // snapshot of them. A duplicate arriving after the snapshot goes unnoticed here.
    car::test::ReceivedRequest only_request_with(const boost::uuids::uuid& id) {
        EXPECT_TRUE(eventually([&] { return !peer_.requests_with_id(text(id)).empty(); }));
        const auto requests = peer_.requests_with_id(text(id));
        // An ASSERT macro cannot be used in a function that returns a value, so a throw ends the
        // test instead. It covers both no request after the wait and more than one.
        if (requests.size() != 1) throw std::runtime_error("expected one request");
        return requests.front();
    }

    // Declared before the peer, so it is constructed first and destroyed last.
    car::test::LogCapture logs_;
    BackendPeer peer_;
};

// Runs once for each value of the flag, with a new identifier each time, so the second pass cannot
// pick up the request of the first.
TEST_F(CommunicationSubmitters, SkippedSegmentRecordIsPostedToItsDrivesEndpointFieldByField) {
    car::CommunicationSegmentSkip submitter(car::test::communication_config(peer_));
    for (const bool manually : {false, true}) {
        const auto id = new_id();
        // The cast cuts the time to the system clock's own tick. The body expected below keeps all
        // nine fraction digits, which holds only where that tick is a nanosecond; with
        // microseconds the text would lose its final 789.
        submitter.enqueue({.scheduled_drive_id = 42,
                           .route_position_index = 7,
                           .driver_id = 1234567890123,
                           .skipped_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(SKIPPED_AT),
                           .skipped_manually = manually,
                           .uuid = id});
        const auto request = only_request_with(id);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/patrol/drives/42/skipped-route-segment-record");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // Compared as text, not as parsed JSON, so this also fixes the alphabetical key order, the
        // absence of spaces and the numbers being unquoted. The driver number does not fit in 32
        // bits, so a narrowing on the way would show.
        EXPECT_EQ(request.body, std::string("{\"driver_id\":1234567890123,\"route_position_index\":7,"
                                            "\"scheduled_drive_id\":42,\"skipped_at\":"
                                            "\"2024-03-05T14:07:09.123456789+00:00\",\"skipped_manually\":") +
                                    (manually ? "true" : "false") + "}");
        const auto sending = car::test::lines_with(logs_, "Sending skipped segment.", id);
        // Must be fatal, because the lines below index the first element.
        ASSERT_EQ(sending.size(), 1U);
        EXPECT_EQ(sending.at(0)["module"], "CommunicationSegmentSkip");
        EXPECT_EQ(sending.at(0)["level"], "debug");
    }
    EXPECT_EQ(submitter.name(), "segment-skip");
}

// One identifier may stand for several records: equal identifiers must not make the submitter
// merge or drop any. The positions 3, 4 and 5 tell the records apart.
TEST_F(CommunicationSubmitters, SegmentsSkippedInOneJumpAreSeparateRecordsSharingTheirId) {
    car::CommunicationSegmentSkip submitter(car::test::communication_config(peer_));
    const auto id = new_id();
    for (std::int64_t index = 3; index < 6; ++index) {
        submitter.enqueue({.scheduled_drive_id = 9, .route_position_index = index, .driver_id = 5, .uuid = id});
    }
    // Waits for three success lines and not for a request with the identifier, since the first of
    // the three would already satisfy that.
    ASSERT_TRUE(eventually([&] { return count_with(logs_, "Record sent successfully", id) == 3; }));
    std::set<std::int64_t> indexes;
    for (const auto& request : peer_.requests_with_id(text(id))) {
        indexes.insert(nlohmann::json::parse(request.body).at("route_position_index").get<std::int64_t>());
    }
    // A set, so the order of arrival does not matter, while a lost position or a repeat in place
    // of another would leave fewer than three elements.
    EXPECT_EQ(indexes, (std::set<std::int64_t>{3, 4, 5}));
}

// A refusal has to show in three ways: an exception naming the class and method, one log line
// carrying the record's identifier, and nothing queued or sent.
TEST_F(CommunicationSubmitters, SkippedSegmentGivenAfterStopIsRefusedAndLoggedAsDropped) {
    StoppableSegmentSkip submitter(car::test::communication_config(peer_));
    submitter.stop();
    const auto id = new_id();
    EXPECT_EQ(car::test::error_of([&] { submitter.enqueue({.scheduled_drive_id = 1, .uuid = id}); }),
              "[CommunicationSegmentSkip] Cannot call enqueue during termination");
    EXPECT_EQ(count_with(logs_, "Skipped segment dropped: communication is stopping.", id), 1U);
    EXPECT_EQ(submitter.queue_size(), 0U);
    // The absence of a request cannot be awaited, so a wrongly sent record is given a short time
    // to arrive before the peer is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(CommunicationSubmitters, SkippedSegmentWithANilIdIsRefused) {
    car::CommunicationSegmentSkip submitter(car::test::communication_config(peer_));
    // The initializer leaves out the uuid, which gives the nil identifier. The refusal must come
    // before the record is queued, as the next check shows.
    EXPECT_THROW(submitter.enqueue({.scheduled_drive_id = 1}), ensure_error);
    EXPECT_EQ(submitter.queue_size(), 0U);
}

// Without navigation the key is left out altogether, not sent as null; the comparison of the whole
// body would fail on an extra member.
TEST_F(CommunicationSubmitters, UnexpectedEventWithoutNavigationHasExactlyTimestampAndType) {
    car::CommunicationNavigation submitter(car::test::communication_config(peer_));
    // A fixed identifier lets the request header be compared with literal text.
    const auto id = boost::uuids::string_generator()("6a1f3c2e-9b7d-4e58-a0c4-17d2e5f8b390");
    submitter.unexpected_event(std::chrono::time_point_cast<std::chrono::system_clock::duration>(SKIPPED_AT), id,
                               std::nullopt, 7, "road_works");
    const auto request = only_request_with(id);
    EXPECT_EQ(request.target, "/api/patrol/drives/7/unexpected-event");
    EXPECT_EQ(request.header("x-request-id"), "6a1f3c2e-9b7d-4e58-a0c4-17d2e5f8b390");
    EXPECT_EQ(request.body, "{\"timestamp\":\"2024-03-05T14:07:09.123456789+00:00\",\"type\":\"road_works\"}");
    EXPECT_EQ(submitter.name(), "navigation");
}

// The navigation travels as a string holding JSON, not as a nested object, so a reader has to
// parse twice: first the body, then the member's text.
TEST_F(CommunicationSubmitters, UnexpectedEventCarriesTheNavigationDocumentAsText) {
    car::CommunicationNavigation submitter(car::test::communication_config(peer_));
    // The keys are deliberately out of order and the values mix null, nesting, an array and a
    // non-ASCII letter. Serialising sorts them to a_first, route, street and keeps the letter as
    // UTF-8 instead of escaping it.
    const nlohmann::json navigation = {{"street", "Vodičkova"}, {"route", {{"index", 3}, {"segments", {11, 12}}}},
                                       {"a_first", nullptr}};
    const auto id = new_id();
    // A negative drive number must reach the target with its sign, which an unsigned conversion
    // would lose.
    submitter.unexpected_event(std::chrono::system_clock::now(), id, navigation, -3, "accident");
    const auto request = only_request_with(id);
    EXPECT_EQ(request.target, "/api/patrol/drives/-3/unexpected-event");
    const auto body = nlohmann::json::parse(request.body);
    ASSERT_TRUE(body.at("navigation_data").is_string());
    EXPECT_EQ(body.at("navigation_data").get<std::string>(),
              "{\"a_first\":null,\"route\":{\"index\":3,\"segments\":[11,12]},\"street\":\"Vodičkova\"}");
    EXPECT_EQ(nlohmann::json::parse(body.at("navigation_data").get<std::string>()), navigation);
    // Three members: the timestamp, the type and the navigation text.
    EXPECT_EQ(body.size(), 3U);
    EXPECT_EQ(body.at("type"), "accident");
}

TEST_F(CommunicationSubmitters, UnexpectedEventWithInvalidTextInItsDocumentFailsAndQueuesNothing) {
    car::CommunicationNavigation submitter(car::test::communication_config(peer_));
    // The byte C4 opens a two-byte UTF-8 sequence (C4 8D would be the letter č), but the string
    // ends there. The JSON library throws a type_error when it serialises such text.
    const nlohmann::json navigation = {{"street", std::string("Vodi\xc4")}};
    // The exception reaches the caller, so the document is turned into text during the call and
    // before anything is queued, not later when sending.
    EXPECT_THROW(submitter.unexpected_event(std::chrono::system_clock::now(), new_id(), navigation, 1, "accident"),
                 nlohmann::json::type_error);
    EXPECT_EQ(submitter.queue_size(), 0U);
}

TEST_F(CommunicationSubmitters, UnexpectedEventGivenAfterStopIsRefusedAndLoggedAsDropped) {
    StoppableNavigation submitter(car::test::communication_config(peer_));
    submitter.stop();
    const auto id = new_id();
    // The message names unexpected_event, the method called here, where the other submitter's
    // message names enqueue.
    EXPECT_EQ(car::test::error_of([&] {
                  submitter.unexpected_event(std::chrono::system_clock::now(), id, std::nullopt, 1, "accident");
              }),
              "[CommunicationNavigation] Cannot call unexpected_event during termination");
    EXPECT_EQ(count_with(logs_, "Unexpected event dropped: communication is stopping.", id), 1U);
    EXPECT_TRUE(peer_.requests().empty());
}

// The inner block destroys both submitters before the log is read, because the line looked for is
// written when they stop.
TEST_F(CommunicationSubmitters, SubmittersLogUnderTheirOwnNames) {
    {
        car::CommunicationNavigation navigation(car::test::communication_config(peer_));
        car::CommunicationSegmentSkip segment_skip(car::test::communication_config(peer_));
    }
    std::set<std::string> stopped;
    for (const auto& line : car::test::lines_with(logs_, "Communication stopped")) stopped.insert(line["module"]);
    EXPECT_EQ(stopped, (std::set<std::string>{"CommunicationNavigation", "CommunicationSegmentSkip"}));
}

}  // namespace
