// The route record submitter: which records a sequence of ticks makes
// (entries and exits of street and technical segments, their request
// identifiers and the drive they go to), and their payload field by field.
#include <algorithm>
#include <ostream>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/communication_route.h"
#include "communication_test_support.h"
#include "misc.h"
#include "support/backend_peer.h"
#include "support/test_env.h"

namespace car::test::communication_route_test {
namespace {

// Midnight UTC of 1 March 2025 plus six hours plus s, so at_second(3) is 06:00:03. The timestamps
// expected in the payload tests are written out from this base.
sys_time_ns at_second(int s) {
    return sys_time_ns(std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(6)) +
           std::chrono::seconds(s);
}

// A visit of a street or technical segment: the same identifier on every tick.
struct Visit {
    std::string id;
    bool forward = true;
    // Drawn once for each Visit object and kept by its copies. One Visit put into several ticks is
    // therefore a single stay, while two Visits with the same id are two separate stays.
    boost::uuids::uuid in_event_id = new_id();
};

// The route holds ss_a at index 0 and ss_b at index 1, and end_idx equals the number of segments.
// Tests that set current_idx rely on this order: 0 matches a visit of ss_a, 1 does not.
std::shared_ptr<const ScheduledDriveData> held_drive(std::int64_t drive_id) {
    auto drive = std::make_shared<ScheduledDriveData>();
    drive->drive_id = drive_id;
    drive->requested_route_id = "r-1";
    drive->requested_route_version = "v1";
    RouteData route;
    RouteStreetSegment a;
    a.street_segment_id = "ss_a";
    a.direction_forward = true;
    RouteStreetSegment b;
    b.street_segment_id = "ss_b";
    b.direction_forward = true;
    route.street_segments = std::make_shared<const std::vector<RouteStreetSegment>>(std::vector{a, b});
    drive->route_data = std::move(route);
    drive->start_idx = 0;
    drive->end_idx = 2;
    return drive;
}

// One tick: its street segment and technical segments (each optional), the
// reading with or without position, the drive reported (0: none).
struct Tick {
    std::optional<Visit> street;
    std::optional<Visit> left;
    std::optional<Visit> right;
    bool position = true;
    std::int64_t reported = 42;
};

// The tick number doubles as the second of the clock, so tick 3 is stamped 06:00:03. The reading,
// the segments and the drive all carry this same tick, and the tuple has the order in which the
// submitter takes its input.
std::tuple<TickerData, GpsData, SegmentData, DriveData> tick_input(const Tick& t, std::uint64_t itick) {
    TickerData ticker;
    ticker.itick = itick;
    ticker.sys_time = at_second(static_cast<int>(itick));
    GpsData gps;
    gps.tick = ticker;
    // Longitude comes first, then latitude, as the payload test's expected position shows.
    if (t.position) gps.position = GpsPosition{14.42, 50.08};
    gps.confidence = 0.8;
    // A quarter turn below zero: -90 degrees, which the payload has to give as -90 + 360 = 270.
    gps.heading = -M_PI / 2;
    SegmentData segments;
    segments.tick = ticker;
    // Differs from the reading's 0.8, so a product of the two (0.4) cannot be mistaken for either
    // factor.
    segments.confidence = 0.5;
    if (t.street) {
        StreetSegmentMeta meta;
        meta.segment.street_segment_id = t.street->id;
        meta.segment.street_name = "Vodickova";
        meta.segment.direction_forward = t.street->forward;
        meta.in_event_id = t.street->in_event_id;
        // Set to the current tick even when the visit began earlier, so entry_tick moves along
        // during a stay. What stays the same from tick to tick is in_event_id.
        meta.entry_tick = ticker;
        meta.covered_m = 12.5;
        meta.covered_ratio = 0.25;
        segments.street_segment = meta;
    }
    // Serves both sides alike and turns an absent visit into an absent segment. The visit's
    // direction is not used for technical segments.
    const auto technical = [&](const std::optional<Visit>& v) -> std::optional<TechnicalSegmentMeta> {
        if (!v) return std::nullopt;
        TechnicalSegmentMeta meta;
        meta.segment.technical_segment_id = v->id;
        meta.segment.street_name = "Vodickova";
        meta.in_event_id = v->in_event_id;
        meta.entry_tick = ticker;
        return meta;
    };
    segments.technical_segment_left = technical(t.left);
    segments.technical_segment_right = technical(t.right);
    DriveData drive;
    drive.tick = ticker;
    drive.state = DriveDataState::Driving;
    // With 0 both pointers stay unset. Otherwise they share one object, so the reported drive is
    // the held one. Each tick builds a new object, so across ticks only the drive_id is equal, not
    // the pointer.
    if (t.reported != 0) {
        drive.scheduled_drive = held_drive(t.reported);
        drive.reported_drive = drive.scheduled_drive;
    }
    return {ticker, gps, segments, drive};
}

// A record as the test compares it: target, type, segment and whether its
// request identifier is the visit's (IN) or its payload names the visit (OUT).
struct Expected {
    std::string target;
    std::string type;
    std::string segment;
    boost::uuids::uuid visit;
    friend bool operator==(const Expected&, const Expected&) = default;
};

// Unlike PrintTo it includes the visit identifier, which is the sole difference between two
// entries into the same segment.
std::string show(const std::vector<Expected>& records) {
    std::string text;
    for (const auto& r : records) text += r.target + " " + r.type + " " + r.segment + " " + to_string(r.visit) + "\n";
    return text;
}

YAML::Node database_section() {
    YAML::Node db;
    db["connection_string"] = database_url();
    db["schema"] = "Road Net";
    return db;
}

// Applied to both the received and the expected records, so the comparison ignores the order of
// arrival. The visit has to be part of the key: in the case with the other direction two STREET_IN
// records for ss_a agree in everything else, and their order would otherwise be left open.
std::vector<Expected> sorted(std::vector<Expected> records) {
    std::sort(records.begin(), records.end(), [](const Expected& a, const Expected& b) {
        return std::tie(a.target, a.type, a.segment, a.visit) < std::tie(b.target, b.type, b.segment, b.visit);
    });
    return records;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Expected.
void PrintTo(const Expected& r, std::ostream* os) { *os << r.target << " " << r.type << " " << r.segment; }

class RouteRecords : public ::testing::Test {
protected:
    // Runs the ticks through a submitter aimed at a peer of their own and
    // returns the records received, once a marker queued after them has
    // arrived (nothing further comes).
    std::vector<Expected> run(const std::vector<Tick>& ticks) {
        // Declared before the submitter and so destroyed after it: the peer is still there while
        // the submitter shuts down.
        BackendPeer peer;
        CommunicationRoute submitter(communication_config(peer), database_section());
        // The index becomes the tick number, which puts the ticks one second apart from 06:00:00.
        // The call has to return 0 also for ticks that lead to no record, such as those without
        // position.
        for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(submitter(tick_input(ticks[i], i)), 0);
        const auto marker = new_id();
        // Some cases expect no records at all, so there is no count to wait for. The marker gives
        // every case something that must arrive; its target is filtered out below.
        submitter.enqueue("/marker", marker, nlohmann::json::object(), std::nullopt);
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value
        // and do not compile in a function that returns one.
        EXPECT_TRUE(eventually([&] { return !peer.requests_with_id(text(marker)).empty(); }));
        peer.wait_idle();
        std::vector<Expected> records;
        for (const auto& request : peer.requests()) {
            if (request.target == "/marker") continue;
            const auto body = nlohmann::json::parse(request.body);
            const auto type = body.at("route_record_type").get<std::string>();
            // Matches both STREET_OUT and SECTIONITEM_OUT.
            const bool out = type.find("_OUT") != std::string::npos;
            // A record with neither key makes at() throw, which fails the test.
            const auto segment = body.contains("street_segment_id") ? body.at("street_segment_id")
                                                                    : body.at("technical_segment_id");
            const auto request_id = request.header("x-request-id").value_or("");
            // IN: the visit's identifier is the request's; OUT: the payload names it.
            const auto visit = out ? body.at("in_event_id").get<std::string>() : request_id;
            if (out) {
                EXPECT_NE(request_id, visit) << "an OUT record draws its own identifier";
            }
            // Checks both directions: an OUT record without in_event_id fails, and so does an IN
            // record that has one.
            EXPECT_EQ(out, body.contains("in_event_id")) << type;
            records.push_back({request.target, type, segment.get<std::string>(),
                               boost::uuids::string_generator()(visit)});
        }
        return sorted(std::move(records));
    }

    // Belongs to the fixture, so it exists before run() builds a submitter and gathers the lines
    // of every run within one test.
    LogCapture logs;
};

constexpr const char* D42 = "/api/patrol/drives/42/route-record";
constexpr const char* D43 = "/api/patrol/drives/43/route-record";

TEST_F(RouteRecords, RecordsOfTickSequences) {
    // Created once outside the table, so that ticks and expected records share the same
    // identifiers. a and a_back name the same street but differ in direction and in identifier.
    const Visit a{"ss_a"};
    const Visit a_back{"ss_a", false};
    const Visit b{"ss_b"};
    const Visit l1{"ts_l1"};
    const Visit l2{"ts_l2"};
    const Visit r1{"ts_r1"};
    struct Case {
        const char* name;
        std::vector<Tick> ticks;
        std::vector<Expected> expected;
    };
    // Ticks are given as street, left, right, position, reported, and omitted parts keep their
    // defaults. An empty tick thus still has a position and drive 42, which is why leaving ss_a
    // sends an OUT record. In the last case the entry into ss_a finds no drive and is not sent,
    // yet its exit on the next tick goes to drive 43 together with the entry into ss_b.
    const std::vector<Case> cases = {
        {"first tick: an IN record only", {{a}}, {{D42, "STREET_IN", "ss_a", a.in_event_id}}},
        {"same segment on later ticks: nothing more", {{a}, {a}, {a}}, {{D42, "STREET_IN", "ss_a", a.in_event_id}}},
        {"the other direction: OUT and IN",
         {{a}, {a_back}},
         {{D42, "STREET_IN", "ss_a", a.in_event_id},
          {D42, "STREET_IN", "ss_a", a_back.in_event_id},
          {D42, "STREET_OUT", "ss_a", a.in_event_id}}},
        {"a street that ends with no new one: OUT only",
         {{a}, {}},
         {{D42, "STREET_IN", "ss_a", a.in_event_id}, {D42, "STREET_OUT", "ss_a", a.in_event_id}}},
        {"left technical segment changes: its OUT and IN only",
         {{a, l1, r1}, {a, l2, r1}},
         {{D42, "SECTIONITEM_IN", "ts_l1", l1.in_event_id},
          {D42, "SECTIONITEM_IN", "ts_l2", l2.in_event_id},
          {D42, "SECTIONITEM_IN", "ts_r1", r1.in_event_id},
          {D42, "SECTIONITEM_OUT", "ts_l1", l1.in_event_id},
          {D42, "STREET_IN", "ss_a", a.in_event_id}}},
        {"no reported drive: logged, never sent later",
         {{a, std::nullopt, std::nullopt, true, 0}, {a}},
         {}},
        {"ticks without position are skipped: the change is seen at the next fix",
         {{a}, {b, std::nullopt, std::nullopt, false}, {b}},
         {{D42, "STREET_IN", "ss_a", a.in_event_id},
          {D42, "STREET_IN", "ss_b", b.in_event_id},
          {D42, "STREET_OUT", "ss_a", a.in_event_id}}},
        {"the OUT record goes to the drive reported now",
         {{a, std::nullopt, std::nullopt, true, 0}, {b, std::nullopt, std::nullopt, true, 43}},
         {{D43, "STREET_IN", "ss_b", b.in_event_id}, {D43, "STREET_OUT", "ss_a", a.in_event_id}}},
    };
    // Each case gets a peer and a submitter of its own from run(), so the last segment seen in one
    // case cannot affect the next.
    for (const auto& c : cases) {
        const auto records = run(c.ticks);
        EXPECT_EQ(records, sorted(c.expected)) << c.name << "\ngot:\n" << show(records);
    }
}

TEST_F(RouteRecords, NoReportedDriveStillLogsTheChanges) {
    const Visit a{"ss_a"};
    // The first tick enters ss_a and the second leaves it, both without a drive, so the log is the
    // one place where the changes show.
    run({{a, std::nullopt, std::nullopt, true, 0}, {std::nullopt, std::nullopt, std::nullopt, true, 0}});
    EXPECT_EQ(count_with(logs, "Entering a new street segment Vodickova (`ss_a`) forward=true", a.in_event_id), 1U);
    std::size_t exits = 0;
    for (const auto& line : logs.lines()) {
        // Compares the whole message. The exit text has a comma before forward that the entry text
        // lacks, so the two strings are not interchangeable.
        exits += line.value("message", "") == "Exiting street segment Vodickova (`ss_a`), forward=true";
    }
    EXPECT_EQ(exits, 1U);
}

class RoutePayload : public ::testing::Test {
protected:
    RoutePayload() : submitter(communication_config(peer), database_section()) {}
    // Has to stay above submitter: members are built in the order of declaration, and the
    // submitter's configuration is made from the peer.
    BackendPeer peer;
    CommunicationRoute submitter;
};

TEST_F(RoutePayload, StreetEntryOnTheRouteFieldByField) {
    const Visit a{"ss_a"};
    auto [ticker, gps, segments, drive] = tick_input({a}, 3);
    // Index 0 is ss_a on the held route, the same segment as the visit, which is what makes
    // is_on_route true and route_position_index 0.
    drive.current_idx = 0;
    drive.current_segment_direction_forward = true;
    segments.street_segment->distance_from_segment_m = 1.5;
    // Two seconds before the tick itself, so that a mix-up of entrance and detection time would
    // show.
    segments.street_segment->entry_tick.sys_time = at_second(1);
    // The caller combines the confidences: create_payload writes gps.confidence as it finds it,
    // into both the azimuth and the position. Here that is 0.8 * 0.5.
    gps.confidence *= segments.confidence;
    const auto payload =
        submitter.create_payload(ticker, gps, "STREET_IN", segments.street_segment, std::nullopt, drive);
    // The whole object is compared, so an additional key fails as well. The confidences repeat the
    // product from above instead of 0.4, since the doubles must be exactly equal.
    const nlohmann::json expected = {
        {"covered_m", 12.5},
        {"covered_ratio", 0.25},
        {"detection_timestamp", "2025-03-01T06:00:03.000000000+00:00"},
        {"entrance_timestamp", "2025-03-01T06:00:01.000000000+00:00"},
        {"is_on_route", true},
        {"is_reverse_drive", false},
        {"patrol_vehicle",
         {{"azimuth", 270.0},
          {"azimuth_confidence", 0.8 * 0.5},
          {"is_on_patrol", true},
          {"position",
           {{"confidence", 0.8 * 0.5}, {"latitude", 50.08}, {"longitude", 14.42}, {"street_segment_distance_m", 1.5}}},
          {"position_timestamp", "2025-03-01T06:00:03.000000000+00:00"}}},
        {"route_position_index", 0},
        {"route_record_type", "STREET_IN"},
        {"street_segment_id", "ss_a"},
    };
    EXPECT_EQ(payload, expected) << payload.dump(2);
    EXPECT_NEAR(payload["patrol_vehicle"]["position"]["confidence"].get<double>(), 0.4, 1e-12);
}

TEST_F(RoutePayload, OnRouteOnlyWhileDrivingTheHeldDriveOnItsCurrentSegment) {
    const Visit a{"ss_a"};
    struct Case {
        const char* name;
        DriveDataState state;
        bool reported_is_held;
        std::optional<std::int32_t> current_idx;
        bool expected;
    };
    // The first row meets all conditions and every other row breaks just one of them. In the
    // fourth, index 1 points to ss_b while the vehicle is on ss_a.
    for (const auto& c : std::vector<Case>{
             {"driving the held drive", DriveDataState::Driving, true, 0, true},
             {"paused", DriveDataState::Paused, true, 0, false},
             {"no position yet", DriveDataState::Driving, true, std::nullopt, false},
             {"another segment of the route", DriveDataState::Driving, true, 1, false},
             // The tick reports a finished drive: its positions are not the held drive's.
             {"reported drive is not the held one", DriveDataState::Driving, false, 0, false},
         }) {
        auto [ticker, gps, segments, drive] = tick_input({a}, 0);
        drive.state = c.state;
        drive.current_idx = c.current_idx;
        // Replaces only the reported drive; the held one remains 42.
        if (!c.reported_is_held) drive.reported_drive = held_drive(41);
        const auto payload =
            submitter.create_payload(ticker, gps, "STREET_OUT", segments.street_segment, std::nullopt, drive);
        EXPECT_EQ(payload.at("is_on_route"), c.expected) << c.name;
        // The index is left out, not sent as null, whenever the record is off the route.
        EXPECT_EQ(payload.contains("route_position_index"), c.expected) << c.name;
        // Depends on the state alone: with no position on the route yet, or with another drive
        // reported, the vehicle still counts as on patrol.
        EXPECT_EQ(payload.at("patrol_vehicle").at("is_on_patrol"), c.state == DriveDataState::Driving) << c.name;
        EXPECT_EQ(payload.at("in_event_id"), to_string(a.in_event_id)) << c.name;
        // tick_input sets no distance, and an unset distance leaves the key out.
        EXPECT_FALSE(payload.at("patrol_vehicle").at("position").contains("street_segment_distance_m")) << c.name;
    }
}

TEST_F(RoutePayload, TechnicalRecordsCarryNoStreetKeysAndHeadingsWrapIntoOneTurn) {
    const Visit a{"ss_a"};
    const Visit l{"ts_l"};
    auto [ticker, gps, segments, drive] = tick_input({a, l}, 0);
    gps.heading = -M_PI;
    // Set although the record is about the technical segment: the distance must not reach the
    // payload when no street segment is passed.
    segments.street_segment->distance_from_segment_m = 2.0;
    const auto payload =
        submitter.create_payload(ticker, gps, "SECTIONITEM_OUT", std::nullopt, segments.technical_segment_left, drive);
    EXPECT_EQ(payload.at("technical_segment_id"), "ts_l");
    EXPECT_EQ(payload.at("in_event_id"), to_string(l.in_event_id));
    for (const char* key : {"street_segment_id", "is_reverse_drive", "covered_m", "covered_ratio",
                            "entrance_timestamp", "is_on_route", "route_position_index"}) {
        EXPECT_FALSE(payload.contains(key)) << key;
    }
    EXPECT_FALSE(payload.at("patrol_vehicle").at("position").contains("street_segment_distance_m"));
    // The heading of -180 degrees becomes -180 + 360 = 180.
    EXPECT_DOUBLE_EQ(payload.at("patrol_vehicle").at("azimuth").get<double>(), 180.0);
    // A record describes either a street or a technical segment; passing both is refused with an
    // exception.
    EXPECT_THROW(submitter.create_payload(ticker, gps, "STREET_IN", segments.street_segment,
                                          segments.technical_segment_left, drive),
                 std::runtime_error);
}

}  // namespace
}  // namespace car::test::communication_route_test
