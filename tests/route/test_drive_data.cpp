// Drive records: their JSON forms, the drive validation and the on-route test.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/drive_data.h"
#include "car/segment_data.h"
#include "ensure.h"
#include "http/log_capture.h"
#include "misc.h"
#include "route_test_support.h"
#include "support/test_env.h"

namespace car {
namespace {

using nlohmann::json;
using test::error_of;
using test::fixed_time;
using test::route_segment;
using test::sample_drive;
using test::sample_route;

// Starts from a default DriveData and has from_json fill it. Exceptions pass through untouched, so
// the failure tests can inspect their type and text.
DriveData read_drive_data(const json& j) {
    DriveData d;
    from_json(j, d);
    return d;
}

// Pins the smallest file: a default record writes four keys and leaves out members that hold no
// value, and reading it back must leave those members unset.
TEST(DriveDataJson, DefaultWritesExactlyTheFourAlwaysPresentKeys) {
    const DriveData d;
    // The text comparison is stable because nlohmann::json keeps object keys sorted by byte value,
    // which puts the uppercase STATE_VERSION ahead of the lowercase keys. The float zero is dumped
    // as 0.0, not 0.
    EXPECT_EQ(json(d).dump(),
              R"({"STATE_VERSION":14,"current_segment_direction_forward":true,"route_progress":0.0,"state":"FetchingDrivers"})");
    // The round trip is judged by writing the result again, which sees only members that reach the
    // JSON. The lines below therefore look at the members directly.
    const auto back = read_drive_data(json(d));
    EXPECT_EQ(json(back), json(d));
    EXPECT_EQ(back.state, DriveDataState::FetchingDrivers);
    EXPECT_FALSE(back.scheduled_drive);
    EXPECT_FALSE(back.current_idx);
    EXPECT_FALSE(back.all_drivers);
}

// Every member that the state file holds, set.
DriveData full_drive_data() {
    DriveData d;
    d.state = DriveDataState::Maintenance;
    d.state_before_maintenance = DriveDataState::Paused;
    // The two segments differ in both flags: ss_a1 is one-way and driven forward, ss_a2 is
    // bidirectional and driven backward. Swapping the flags on writing or reading would then
    // change the JSON.
    auto route = sample_route({route_segment("ss_a1", "n1", "n2", false, true), route_segment("ss_a2", "n2", "n3", true, false)});
    d.scheduled_drive = std::make_shared<const ScheduledDriveData>(sample_drive(42, 0, 2, route));
    // The finished drive has no route and another billing type than the scheduled one, so the two
    // records cannot be mistaken for each other and the variant without a route key is covered as
    // well.
    auto finished = sample_drive(41, 0, 1, std::nullopt);
    finished.billing_type = BillingType::Replay;
    d.finished_drive = std::make_shared<const ScheduledDriveData>(finished);
    d.current_idx = 1;
    // One half is exact in binary, so widening the float to the double held by the JSON still
    // equals the parsed 0.5. A value such as 0.1f would widen to about 0.100000001 and fail the
    // comparison.
    d.route_progress = 0.5f;
    d.current_segment_direction_forward = false;
    d.driver = Driver{7, "Jana Nováková", true};
    d.all_drivers = std::make_shared<const std::map<std::string, Driver>>(
        std::map<std::string, Driver>{{"7", Driver{7, "Jana Nováková", true}}});
    // Pairs that each begin with a string make nlohmann::json build an object here, so the list
    // holds one object with the keys id and from.
    d.all_shifts = std::make_shared<const std::vector<json>>(std::vector<json>{json{{"id", 3}, {"from", "06:00"}}});
    d.drive_started_at = fixed_time();
    // Ten minutes before fixed_time(), so 06:30 becomes 06:20. The two times must differ, or an
    // exchange of their keys would go unnoticed.
    d.drive_finished_at = fixed_time(std::chrono::seconds(-600));
    // Never written:
    d.scheduled_shift = json{{"id", 3}};
    return d;
}

// The expected file for full_drive_data(). It is parsed before the comparison, so its layout and
// key order do not matter, but key names, values and array order do. Times carry nine fractional
// digits and a +00:00 offset. The finished drive has no route key, and technical_segments holds
// one inner list for each street segment, in the same order.
constexpr const char* kFullDriveDataJson = R"({
  "STATE_VERSION": 14,
  "state": "Maintenance",
  "state_before_maintenance": "Paused",
  "current_idx": 1,
  "route_progress": 0.5,
  "current_segment_direction_forward": false,
  "driver": {"id": 7, "name": "Jana Nováková", "active": true},
  "all_drivers": {"7": {"id": 7, "name": "Jana Nováková", "active": true}},
  "all_shifts": [{"id": 3, "from": "06:00"}],
  "drive_started_at": "2025-03-01T06:30:00.000000000+00:00",
  "drive_finished_at": "2025-03-01T06:20:00.000000000+00:00",
  "finished_drive": {
    "requested_route_id": "r-1", "requested_route_version": "v1",
    "x_request_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "drive_id": 41, "drive_type": ["evidence"], "billing_type": "replay",
    "start_after": "2025-03-01T05:30:00.000000000+00:00",
    "finish_before": "2025-03-01T14:30:00.000000000+00:00",
    "start_idx": 0, "end_idx": 1
  },
  "scheduled_drive": {
    "requested_route_id": "r-1", "requested_route_version": "v1",
    "x_request_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
    "drive_id": 42, "drive_type": ["evidence"], "billing_type": "non_billable",
    "start_after": "2025-03-01T05:30:00.000000000+00:00",
    "finish_before": "2025-03-01T14:30:00.000000000+00:00",
    "start_idx": 0, "end_idx": 2,
    "route": {
      "route_id": "r-1", "route_version": "v1", "planning_area_id": "pa-7",
      "allowed_drive_types": ["evidence"],
      "boundaries": [[{"longitude": 14.41, "latitude": 50.07}, {"longitude": 14.41, "latitude": 50.09},
                      {"longitude": 14.43, "latitude": 50.09}, {"longitude": 14.43, "latitude": 50.07},
                      {"longitude": 14.41, "latitude": 50.07}]],
      "street_segments": [
        {"street_segment_id": "ss_a1", "source_node_id": "n1", "destination_node_id": "n2",
         "geom": {"points": [{"longitude": 14.42, "latitude": 50.08}, {"longitude": 14.422, "latitude": 50.08}]},
         "is_bidirectional": false, "street_name": "Vodickova", "length_m": 143.0, "is_blocked": false,
         "direction_forward": true},
        {"street_segment_id": "ss_a2", "source_node_id": "n2", "destination_node_id": "n3",
         "geom": {"points": [{"longitude": 14.42, "latitude": 50.08}, {"longitude": 14.422, "latitude": 50.08}]},
         "is_bidirectional": true, "street_name": "Vodickova", "length_m": 143.0, "is_blocked": false,
         "direction_forward": false}
      ],
      "technical_segments": [
        [{"technical_segment_id": "ts_ss_a1", "street_name": "Vodickova", "code": 101, "parking_type": 1,
          "street_segment_id": "ss_a1",
          "geom": {"points": [[{"longitude": 14.4202, "latitude": 50.08003}, {"longitude": 14.4202, "latitude": 50.08008},
                               {"longitude": 14.4218, "latitude": 50.08008}, {"longitude": 14.4202, "latitude": 50.08003}]]}}],
        [{"technical_segment_id": "ts_ss_a2", "street_name": "Vodickova", "code": 101, "parking_type": 1,
          "street_segment_id": "ss_a2",
          "geom": {"points": [[{"longitude": 14.4202, "latitude": 50.08003}, {"longitude": 14.4202, "latitude": 50.08008},
                               {"longitude": 14.4218, "latitude": 50.08008}, {"longitude": 14.4202, "latitude": 50.08003}]]}}]
      ]
    }
  }
})";

TEST(DriveDataJson, FullWritesEveryKeyExactlyAndReadsBackEqual) {
    const auto d = full_drive_data();
    // The conversion is written once and kept, so the same value serves the comparison with the
    // expected text and the read-back below.
    const json written = d;
    EXPECT_EQ(written, json::parse(kFullDriveDataJson));
    // One compact line, keys in lexicographic order.
    const auto text = written.dump();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Searching backward from position 0 can match only at index 0, which makes this a prefix
    // test. The second key is all_drivers because it sorts first among the lowercase keys.
    EXPECT_EQ(text.rfind(R"({"STATE_VERSION":14,"all_drivers":)", 0), 0u) << text;

    auto target = read_drive_data(written);
    EXPECT_EQ(json(target), written);
    ASSERT_TRUE(target.scheduled_drive);
    // This equality ignores the request identifier and the route, as the equality test further
    // down shows, so both are checked separately in the next lines.
    EXPECT_EQ(*target.scheduled_drive, *d.scheduled_drive);
    EXPECT_EQ(target.scheduled_drive->x_request_id, d.scheduled_drive->x_request_id);
    ASSERT_TRUE(target.scheduled_drive->route_data);
    EXPECT_EQ(target.scheduled_drive->route_data->street_segments->size(), 2u);
    // A drive written without a route key must come back with no route, not with an empty one.
    EXPECT_FALSE(target.finished_drive->route_data);
    EXPECT_EQ(target.driver, d.driver);
    EXPECT_EQ(target.drive_started_at, d.drive_started_at);
    // The shift, the tick and the reported drive are not part of the file.
    EXPECT_FALSE(target.scheduled_shift);
    EXPECT_FALSE(target.reported_drive);
    EXPECT_EQ(target.tick, TickerData{});
}

TEST(DriveDataJson, VersionAndRequiredKeysAreChecked) {
    // The base is a valid default file, so the changed version is the only thing that can make the
    // read fail.
    auto j = json(DriveData{});
    j["STATE_VERSION"] = 13;
    // The read is repeated because error_of yields the message while EXPECT_THROW checks the
    // exception type. Both belong to what a caller of from_json sees.
    EXPECT_EQ(error_of([&] { read_drive_data(j); }), "State file STATE_VERSION 13 != 14 required STATE_VERSION.");
    EXPECT_THROW(read_drive_data(j), std::invalid_argument);

    // An absent version is reported with other wording than a wrong one, but with the same
    // exception type.
    j.erase("STATE_VERSION");
    EXPECT_EQ(error_of([&] { read_drive_data(j); }),
              "State file doesn't contain STATE_VERSION. It is either too old or corrupted.");
    EXPECT_THROW(read_drive_data(j), std::invalid_argument);

    // Each pass removes one key from a fresh valid file, so the remaining keys cannot hide which
    // one was needed. The error expected is the library's own json::out_of_range, which does not
    // derive from std::out_of_range.
    for (const char* key : {"state", "route_progress", "current_segment_direction_forward"}) {
        SCOPED_TRACE(key);
        auto missing = json(DriveData{});
        missing.erase(key);
        EXPECT_THROW(read_drive_data(missing), json::out_of_range);
    }
    auto wrong_type = json(DriveData{});
    wrong_type["route_progress"] = "half";
    EXPECT_THROW(read_drive_data(wrong_type), json::type_error);
}

TEST(DriveDataJson, ReadingFailuresOfTheNestedRecords) {
    // One full file serves as the base. Both the table cases and the two technical segment cases
    // below work on copies of it.
    const auto full = json(full_drive_data());
    struct Case {
        const char* what;
        // A JSON pointer lets one table address top-level keys and keys inside the scheduled drive
        // alike.
        json::json_pointer at;
        json value;
        std::string message;  // empty: only the type of the error is checked
    };
    // Signed 64-bit nanoseconds around 1970 reach from about 1677 to 2262, so the years 9999 and
    // 1600 fall outside at either end. They must be refused with the same message as text that is
    // no time at all, instead of wrapping to some other date. Trailing text after a complete time
    // is refused too.
    const std::vector<Case> cases = {
        {"state outside its table", json::json_pointer("/state"), "Sleeping", ""},
        {"billing type by its enumerator's name", json::json_pointer("/scheduled_drive/billing_type"), "Nonbillable",
         ""},
        {"request identifier", json::json_pointer("/scheduled_drive/x_request_id"), "not-a-uuid", ""},
        {"time text", json::json_pointer("/drive_started_at"), "yesterday", "Unreadable time `yesterday`."},
        {"time text with trailing text", json::json_pointer("/scheduled_drive/start_after"),
         "2025-03-01T05:30:00.000000000+00:00 and later", "Unreadable time `2025-03-01T05:30:00.000000000+00:00 and later`."},
        // Years that nanoseconds since 1970 cannot hold.
        {"time of a far year", json::json_pointer("/scheduled_drive/finish_before"),
         "9999-12-31T23:59:59.000000000+00:00", "Unreadable time `9999-12-31T23:59:59.000000000+00:00`."},
        {"time of an early year", json::json_pointer("/drive_finished_at"), "1600-01-01T00:00:00.000000000+00:00",
         "Unreadable time `1600-01-01T00:00:00.000000000+00:00`."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case keeps the damage of earlier cases out of later ones.
        auto j = full;
        j[c.at] = c.value;
        const auto error = error_of([&] { read_drive_data(j); });
        // This check relies on error_of giving the text "no error" when the call does not throw.
        // For cases with an empty message it is the only check made.
        EXPECT_NE(error, "no error");
        if (!c.message.empty()) {
            EXPECT_EQ(error, c.message);
        }
    }
    // Street segments without their technical segments are an error, whereas a route lacking both
    // lists is accepted, as the next test shows.
    auto no_technical = full;
    no_technical["scheduled_drive"]["route"].erase("technical_segments");
    EXPECT_EQ(error_of([&] { read_drive_data(no_technical); }), "Missing technical_segments");
    auto short_technical = full;
    // Removes the inner list at index 1, leaving one list for two street segments, hence 2 != 1 in
    // the message.
    short_technical["scheduled_drive"]["route"]["technical_segments"].erase(1);
    EXPECT_EQ(error_of([&] { read_drive_data(short_technical); }),
              "Number of loaded street segments 2 != 1 number of loaded technical segments.");
}

TEST(DriveDataJson, RouteWithoutSegmentListsWritesNeither) {
    RouteData route;
    route.route_id = "r";
    route.route_version = "1";
    route.planning_area_id = "pa";
    // The three lists were never set, and the writer must leave their keys out instead of writing
    // null or an empty array.
    const json j = route;
    EXPECT_FALSE(j.contains("street_segments"));
    EXPECT_FALSE(j.contains("technical_segments"));
    EXPECT_FALSE(j.contains("boundaries"));
    // Reading must keep "not given" distinct from "given but empty", so the members stay unset.
    const auto back = j.get<RouteData>();
    EXPECT_FALSE(back.street_segments);
    EXPECT_FALSE(back.technical_segments);
    EXPECT_FALSE(back.boundaries);
}

TEST(DriveDataJson, EnumerationTextForms) {
    // The text form is not the enumerator's name: Nonbillable is written as non_billable, and the
    // name itself is refused on reading.
    EXPECT_EQ(json(BillingType::Nonbillable), "non_billable");
    EXPECT_EQ(json("non_billable").get<BillingType>(), BillingType::Nonbillable);
    // Here the type is std::out_of_range, unlike the json::out_of_range expected for a missing
    // key. Code that catches one does not catch the other.
    EXPECT_THROW(json("Nonbillable").get<BillingType>(), std::out_of_range);
    // The size is pinned so that adding or dropping an entry makes this test fail and calls for a
    // look at the text forms.
    EXPECT_EQ(RouteType_str_map.size(), 4u);
    // These texts are spelled out by hand and checked in both directions, so a changed spelling in
    // the code is noticed. Going through the conversion's own table could not show that.
    const std::vector<std::pair<DriveType, std::string>> drive_types = {{DriveType::Statistical, "statistical"},
                                                                        {DriveType::Evidence, "evidence"},
                                                                        {DriveType::Documentation, "documentation"},
                                                                        {DriveType::Testing, "testing"},
                                                                        {DriveType::Special, "special"}};
    for (const auto& [type, text] : drive_types) {
        EXPECT_EQ(json(type), text);
        EXPECT_EQ(json(text).get<DriveType>(), type);
    }
    EXPECT_EQ(DriveDataState_str_map.size(), 8u);
    // The table maps state to text, and this loop proves that reading inverts it. Two states
    // sharing one text would fail here, since one text can yield only one state.
    for (const auto& [state, text] : DriveDataState_str_map) EXPECT_EQ(json(text).get<DriveDataState>(), state);
    // NUM_CLASSES has no text form, so converting it to JSON throws and no such state can reach
    // the file.
    EXPECT_THROW(json(DriveDataState::NUM_CLASSES), std::out_of_range);
    // A set of several drive types reads back whatever its order.
    auto drive = sample_drive(1, 0, 1, std::nullopt);
    drive.drive_types = {DriveType::Testing, DriveType::Evidence, DriveType::Special};
    EXPECT_EQ(json(drive).get<ScheduledDriveData>().drive_types, drive.drive_types);
}

TEST(ScheduledDrive, EqualityLeavesOutRequestIdentifierAndRoute) {
    // The held drive has a route and the one below has none, and their request identifiers differ
    // too. They must still compare equal, because the identity, times, types and indices agree.
    const auto held = sample_drive(42, 0, 2, sample_route({route_segment("ss_a1", "n1", "n2", false, true),
                                                          route_segment("ss_a2", "n2", "n3", true, true)}));
    auto again = sample_drive(42, 0, 2, std::nullopt);
    again.x_request_id = boost::uuids::uuid{};
    EXPECT_EQ(held, again);
    // Each unequal copy starts from the equal drive and changes one field, so the inequality can
    // come only from that field.
    auto later = again;
    later.finish_before += std::chrono::seconds(1);
    EXPECT_FALSE(held == later);
    auto other_types = again;
    other_types.drive_types.insert(DriveType::Documentation);
    EXPECT_FALSE(held == other_types);
}

TEST(ScheduledDrive, ValidationRulesInOrderWithTheirBoundaries) {
    // Three segments make the length rule visible: end_idx is exclusive, so 0 to 3 covers the
    // whole route and passes, while 4 is one too many.
    const auto route3 = sample_route({route_segment("a", "1", "2", true, true), route_segment("b", "2", "3", true, true),
                                      route_segment("c", "3", "4", true, true)});
    // This time is handed to validate_drive as the current time, so the boundary cases hold to the
    // nanosecond and do not depend on the clock.
    const auto fetch = fixed_time();
    struct Case {
        const char* what;
        sys_time_ns start_after;
        sys_time_ns finish_before;
        std::int64_t start_idx;
        std::int64_t end_idx;
        bool with_route;
        bool valid;
        std::string message;
    };
    const auto hour = std::chrono::hours(1);
    // The cases pin limits and order. A finish equal to the fetch time passes, one nanosecond
    // earlier fails. The pair -1 and 5 breaks both the sign rule and the length rule for three
    // segments, and the message shows that the sign is checked first. Without a route there is no
    // length to compare with, so an end index of 40 passes.
    const std::vector<Case> cases = {
        {"edges pass", fetch - hour, fetch, 0, 3, true, true, ""},
        {"equal start and finish", fetch, fetch, 0, 3, true, true, ""},
        {"finished before the fetch", fetch - 2 * hour, fetch - std::chrono::nanoseconds(1), 0, 3, true, false,
         "Fetched drive_id=42 with finish_before=2025-03-01T06:29:59.999999999+00:00 < "
         "now=2025-03-01T06:30:00.000000000+00:00"},
        {"finish before start", fetch + 2 * hour, fetch + hour, 0, 3, true, false,
         "Fetched drive_id=42 with finish_before=2025-03-01T07:30:00.000000000+00:00 < "
         "start_after=2025-03-01T08:30:00.000000000+00:00"},
        {"empty range", fetch - hour, fetch + hour, 2, 2, true, false, "start_idx=2 >= end_idx=2 (drive_id=42)"},
        {"negative start before the range rule", fetch - hour, fetch + hour, -1, 5, true, false,
         "start_idx=-1 < 0 (drive_id=42)"},
        {"one past the route", fetch - hour, fetch + hour, 0, 4, true, false,
         "end_idx=4 >= route_plan_length=3 (drive_id=42)"},
        {"no route, no length rule", fetch - hour, fetch + hour, 0, 40, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto drive = sample_drive(42, c.start_idx, c.end_idx, c.with_route ? std::optional(route3) : std::nullopt);
        drive.start_after = c.start_after;
        drive.finish_before = c.finish_before;
        // The capture has to exist before the validation runs, and a new one per case keeps the
        // count of errors limited to that case.
        const test::LogCapture logs;
        EXPECT_EQ(drive.validate_drive(fetch), c.valid);
        const auto errors = logs.at_level("error");
        if (c.valid) {
            EXPECT_TRUE(errors.empty());
        } else {
            // ASSERT leaves the test here when the count is wrong, so errors[0] below is not read
            // from an empty list. Exactly one entry also means that validation reports one broken
            // rule and not several.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0]["message"], c.message);
            EXPECT_EQ(errors[0]["module"], "ScheduledDriveData");
            // The log entry carries the drive's own x_request_id as text, which ties the rejection
            // to the request that brought the drive.
            EXPECT_EQ(errors[0]["request_id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
        }
    }
}

TEST(ScheduledDrive, StartableOnlyStrictlyInsideItsWindow) {
    auto drive = sample_drive(1, 0, 1, std::nullopt);
    // is_drive_startable takes no time argument, so the windows are placed around the real clock.
    // Margins of a minute or more keep the short delay between this line and the calls from
    // changing the result.
    const sys_time_ns now = std::chrono::system_clock::now();
    drive.start_after = now - std::chrono::hours(1);
    drive.finish_before = now + std::chrono::hours(1);
    EXPECT_TRUE(drive.is_drive_startable());
    drive.start_after = now + std::chrono::minutes(1);
    EXPECT_FALSE(drive.is_drive_startable());
    // Both ends move into the past, so the window stays well ordered and the drive is refused only
    // because its finish has gone by.
    drive.start_after = now - std::chrono::hours(2);
    drive.finish_before = now - std::chrono::hours(1);
    EXPECT_FALSE(drive.is_drive_startable());
}

TEST(DriveDataOnRoute, OnlyTheCurrentSegmentOfTheHeldDriveWhileDriving) {
    const auto route = sample_route({route_segment("ss_a1", "n1", "n2", false, true),
                                     route_segment("ss_a2", "n2", "n3", true, false)});
    const auto held = std::make_shared<const ScheduledDriveData>(sample_drive(42, 0, 2, route));
    // This drive has the same route and range as the held one and differs in its drive_id, 41
    // against 42. The last check needs that: the route alone would match.
    const auto finished = std::make_shared<const ScheduledDriveData>(sample_drive(41, 0, 2, route));
    // Only the identifier and the direction are filled in, and that is enough for a match, so the
    // test needs no geometry or node identifiers.
    const auto segment = [](const std::string& id, bool forward) {
        DirectedStreetSegment s;
        s.street_segment_id = id;
        s.direction_forward = forward;
        return s;
    };
    // Builds a fresh record that is on route: index 1 of the held route is ss_a2, driven backward,
    // and the held drive is also the reported one. The negative checks below either ask about
    // another segment or break one condition of this record.
    const auto driving = [&] {
        DriveData d;
        d.state = DriveDataState::Driving;
        d.scheduled_drive = held;
        d.reported_drive = held;
        d.current_idx = 1;
        d.current_segment_direction_forward = false;
        return d;
    };
    EXPECT_TRUE(driving().is_on_route(segment("ss_a2", false)));
    // The overload for StreetSegmentMeta must decide by the segment it contains, direction
    // included, and agree with the plain one.
    StreetSegmentMeta decided;
    decided.segment = segment("ss_a2", false);
    EXPECT_TRUE(driving().is_on_route(decided));
    decided.segment.direction_forward = true;
    EXPECT_FALSE(driving().is_on_route(decided));
    EXPECT_FALSE(driving().is_on_route(segment("ss_a2", true))) << "the other direction";
    EXPECT_FALSE(driving().is_on_route(segment("ss_a1", true))) << "another segment of the route";
    auto paused = driving();
    paused.state = DriveDataState::Paused;
    EXPECT_FALSE(paused.is_on_route(segment("ss_a2", false)));
    auto no_idx = driving();
    no_idx.current_idx.reset();
    EXPECT_FALSE(no_idx.is_on_route(segment("ss_a2", false)));
    auto outside = driving();
    // The route has indices 0 and 1, so 2 is one past its end. The answer must be false, without
    // an exception or a read outside the list.
    outside.current_idx = 2;
    EXPECT_FALSE(outside.is_on_route(segment("ss_a2", false)));
    auto not_reported = driving();
    // With no drive reported for the tick the answer is false, even though state, index and
    // segment all fit.
    not_reported.reported_drive.reset();
    EXPECT_FALSE(not_reported.is_on_route(segment("ss_a2", false)));
    // The position counts in the held drive's route, not in that of a
    // finished drive reported for the tick.
    auto reported_finished = driving();
    // Drive 41 has ss_a2 at index 1 as well, so comparing segments alone would say true. The
    // result must be false because the reported drive is not the held one.
    reported_finished.reported_drive = finished;
    EXPECT_FALSE(reported_finished.is_on_route(segment("ss_a2", false)));
}

TEST(RouteSegments, ConnectionByExitAndEntryNodes) {
    // Second forward, starting where the first, driven backward, ends.
    EXPECT_TRUE(is_connection_valid(route_segment("a", "n2", "n3", true, false), route_segment("b", "n2", "n4", true, true)));
    // The drawn ends meet at n3, but the first is driven backward and leaves at n2, so direction
    // has to be applied before nodes are compared.
    EXPECT_FALSE(is_connection_valid(route_segment("a", "n2", "n3", true, false), route_segment("b", "n3", "n4", true, true)));
    // The mirrored case: the first ends at n2, and the second, from n3 to n2 but driven backward,
    // is entered at its destination n2.
    EXPECT_TRUE(is_connection_valid(route_segment("a", "n1", "n2", false, true), route_segment("b", "n3", "n2", true, false)));
    EXPECT_FALSE(is_connection_valid(route_segment("a", "n1", "n2", false, true), route_segment("b", "N2", "n4", true, true)))
        << "identifiers compare exactly";
}

}  // namespace
}  // namespace car
