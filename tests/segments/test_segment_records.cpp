// Equality of segment visits: by segment only (street segments with their
// direction), never by visit identifier or counters.
#include <optional>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include "car/segment_data.h"
#include "segment_test_support.h"

namespace car {
namespace {

using test::street;
using test::technical;

// Each call draws a new random identifier, and the duration follows covered_m in whole seconds: 1
// gives 1 s, 50 gives 50 s. Two visits built with different distances thus differ in everything
// except the segment.
StreetSegmentMeta street_visit(const DirectedStreetSegment& segment, double covered_m) {
    StreetSegmentMeta meta;
    meta.segment = segment;
    meta.in_event_id = boost::uuids::random_generator()();
    meta.covered_m = covered_m;
    meta.duration = std::chrono::seconds(static_cast<int>(covered_m));
    return meta;
}

// Here only the identifier differs between two calls with the same segment; the counters keep
// their defaults.
TechnicalSegmentMeta technical_visit(const TechnicalSegment& segment) {
    TechnicalSegmentMeta meta;
    meta.segment = segment;
    meta.in_event_id = boost::uuids::random_generator()();
    return meta;
}

TEST(SegmentRecords, StreetVisitsCompareBySegmentAndDirection) {
    // Keeps the identifier and the direction of street A but changes the name and a camera flag,
    // so equality fails if any of those other fields is ever compared.
    auto renamed = street("A");
    renamed.street_name = "Other name";
    renamed.left_camera_enabled = false;
    struct Case {
        const char* what;
        std::optional<StreetSegmentMeta> lhs;
        std::optional<StreetSegmentMeta> rhs;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"both absent", std::nullopt, std::nullopt, true},
        {"left absent", std::nullopt, street_visit(street("A"), 1), false},
        {"right absent", street_visit(street("A"), 1), std::nullopt, false},
        {"two visits of one segment", street_visit(street("A"), 1), street_visit(street("A"), 50), true},
        {"same id, other fields and camera flags", street_visit(street("A"), 1), street_visit(renamed, 1), true},
        {"the two directions", street_visit(street("A", true), 1), street_visit(street("A", false), 1), false},
        {"other segment", street_visit(street("A"), 1), street_visit(street("B"), 1), false},
    };
    for (const auto& c : cases) {
        // Two absent visits count as equal and an absent one differs from any present one, so a
        // tick without a segment can be compared like every other.
        EXPECT_EQ(equal_segments(c.lhs, c.rhs), c.equal) << c.what;
        // The same with a bare segment on either side.
        std::optional<DirectedStreetSegment> lhs_segment;
        // An absent visit becomes an absent segment, so the rows with missing sides are also run
        // through the mixed comparisons, with the same expected result.
        if (c.lhs) lhs_segment = c.lhs->segment;
        std::optional<DirectedStreetSegment> rhs_segment;
        if (c.rhs) rhs_segment = c.rhs->segment;
        // Mixed forms are what comparing a tick's candidate with a decided visit needs: the
        // candidate has no identifier or counters yet.
        EXPECT_EQ(equal_segments(lhs_segment, c.rhs), c.equal) << c.what << " (segment, visit)";
        EXPECT_EQ(equal_segments(c.lhs, rhs_segment), c.equal) << c.what << " (visit, segment)";
    }
}

TEST(SegmentRecords, TechnicalVisitsCompareByIdentifier) {
    // Same identifier with another code and tariff zone. Technical segments have no direction in
    // this comparison, so the identifier alone decides.
    auto other_fields = technical("T1");
    other_fields.code = 7;
    other_fields.tariff_zone = "Z";
    struct Case {
        const char* what;
        std::optional<TechnicalSegmentMeta> lhs;
        std::optional<TechnicalSegmentMeta> rhs;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"both absent", std::nullopt, std::nullopt, true},
        {"one absent", technical_visit(technical("T1")), std::nullopt, false},
        {"two visits of one segment", technical_visit(technical("T1")), technical_visit(other_fields), true},
        {"other segment", technical_visit(technical("T1")), technical_visit(technical("T2")), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equal_segments(c.lhs, c.rhs), c.equal) << c.what;
        // The table lists the absent visit only on the right-hand side; swapping the arguments
        // covers the other order without a further row.
        EXPECT_EQ(equal_segments(c.rhs, c.lhs), c.equal) << c.what << " (swapped)";
        std::optional<TechnicalSegment> rhs_segment;
        // Built from the right-hand visit alone; the comparisons below then use it on either side
        // of the left-hand visit.
        if (c.rhs) rhs_segment = c.rhs->segment;
        EXPECT_EQ(equal_segments(c.lhs, rhs_segment), c.equal) << c.what << " (visit, segment)";
        EXPECT_EQ(equal_segments(rhs_segment, c.lhs), c.equal) << c.what << " (segment, visit)";
    }
}

}  // namespace
}  // namespace car
