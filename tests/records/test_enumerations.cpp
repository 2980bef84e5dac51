// Text and JSON forms of the shared enumerations and of GpsPosition.
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data_types.h"
#include "ensure.h"

namespace car {
namespace {

// One expected row of a table. Tests name the enumeration explicitly when they pass rows, because
// a braced list gives the compiler nothing to deduce it from.
template <typename Enum>
struct TextCase {
    Enum value;
    std::string text;
};

// Checks a two-way table against the complete list of expected rows. Equal sizes together with a
// successful lookup of each distinct row mean that the table has no further entries, so adding a
// value to a table requires adding a row in its test.
template <typename Enum>
void expect_text_forms_both_ways(const enum_str_bimap_t<Enum>& bimap, const std::vector<TextCase<Enum>>& cases) {
    // A fatal assertion leaves only this helper, so the size check that follows the call in each
    // test still runs.
    ASSERT_EQ(bimap.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The lookup throws for a missing key instead of inserting one, so a lost entry cannot
        // pass unnoticed.
        EXPECT_EQ(bimap.left.at(c.value), c.text);
        EXPECT_EQ(bimap.right.at(c.text), c.value);
    }
}

TEST(Enumerations, RoofPositionTextFormsBothWays) {
    expect_text_forms_both_ways<RoofPosition>(RoofPosition_str_bimap, {{RoofPosition::FRONT_LEFT, "FL"},
                                                                       {RoofPosition::FRONT_CENTER, "FC"},
                                                                       {RoofPosition::FRONT_RIGHT, "FR"},
                                                                       {RoofPosition::REAR_LEFT, "RL"},
                                                                       {RoofPosition::REAR_RIGHT, "RR"}});
    // The one-way map is a separate object from the two-way table checked above, so its size is
    // compared on its own.
    EXPECT_EQ(RoofPosition_str_map.size(), 5u);
}

TEST(Enumerations, DetectionTypeTextFormsBothWays) {
    expect_text_forms_both_ways<DetectionType>(DetectionType_str_bimap, {{DetectionType::plate, "plate"},
                                                                         {DetectionType::motorbike, "motorbike"},
                                                                         {DetectionType::car_front, "car_front"},
                                                                         {DetectionType::car_rear, "car_rear"},
                                                                         {DetectionType::truck_front, "truck_front"},
                                                                         {DetectionType::truck_rear, "truck_rear"}});
    // Six is the number of real classes. The count member num_classes has no text and must stay
    // out of the table.
    EXPECT_EQ(DetectionType_str_map.size(), 6u);
}

TEST(Enumerations, SignTypeTextFormsBothWays) {
    // These texts are written with a capital first letter and spaces, unlike the enumerator names,
    // so they cannot be derived from the names.
    expect_text_forms_both_ways<SignType>(SignType_str_bimap, {{SignType::PARKING, "Parking"},
                                                               {SignType::PRIORITY_ROAD, "Priority road"},
                                                               {SignType::SIDE_ROAD, "Side road"},
                                                               {SignType::STOP, "Stop"},
                                                               {SignType::NO_ENTRY, "No entry"}});
    EXPECT_EQ(SignType_str_map.size(), 5u);
}

TEST(Enumerations, CameraModeTextFormsBothWays) {
    expect_text_forms_both_ways<CameraMode>(CameraMode_str_bimap, {{CameraMode::DAY, "day"}, {CameraMode::NIGHT, "night"}});
    EXPECT_EQ(CameraMode_str_map.size(), 2u);
}

TEST(Enumerations, TextOutsideTheTablesIsRefused) {
    // Matching is exact: letter case and surrounding spaces count, and nothing is trimmed or
    // folded before the lookup.
    for (const std::string text : {"fl", "Fl", " FL", "FL ", "XX", ""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(RoofPosition_str_bimap.right.at(text), std::out_of_range);
        // Reading from JSON raises the standard exception of the table lookup. The library's own
        // json::out_of_range is not derived from it, so a handler for JSON exceptions does not
        // catch an unknown text.
        EXPECT_THROW(nlohmann::json(text).get<RoofPosition>(), std::out_of_range);
    }
    for (const std::string text : {"Day", "NIGHT", "night ", "dusk"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(CameraMode_str_bimap.right.at(text), std::out_of_range);
        EXPECT_THROW(nlohmann::json(text).get<CameraMode>(), std::out_of_range);
    }
    // The name of the count member is refused like any other unknown text, so input cannot produce
    // num_classes through this conversion.
    for (const std::string text : {"Car_front", "car front", "num_classes"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(nlohmann::json(text).get<DetectionType>(), std::out_of_range);
    }
    for (const std::string text : {"parking", "No Entry", "Stop "}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(SignType_str_bimap.right.at(text), std::out_of_range);
    }
}

TEST(Enumerations, CountMembersAndOutOfRangeValuesHaveNoText) {
    EXPECT_THROW(RoofPosition_str_bimap.left.at(RoofPosition::NUM_CLASSES), std::out_of_range);
    EXPECT_THROW(CameraMode_str_bimap.left.at(CameraMode::NUM_CLASSES), std::out_of_range);
    EXPECT_THROW(DetectionType_str_bimap.left.at(DetectionType::num_classes), std::out_of_range);
    // Here the value outside the table is made with a cast, and the lookup must refuse it just as
    // it refuses the count members.
    EXPECT_THROW(SignType_str_bimap.left.at(static_cast<SignType>(5)), std::out_of_range);
    // Writing fails as well: a value without a text throws while the JSON value is being built, so
    // it is not stored as a number or null.
    EXPECT_THROW(nlohmann::json(RoofPosition::NUM_CLASSES), std::out_of_range);
    EXPECT_THROW(nlohmann::json(static_cast<CameraMode>(-1)), std::out_of_range);
    std::ostringstream out;
    // The exception passes out of the stream operator, which matters when such a value is put into
    // a log or trace message.
    EXPECT_THROW(out << DetectionType::num_classes, std::out_of_range);
}

TEST(Enumerations, ATableWithoutATextForEveryValueIsRefusedByName) {
    // The check takes the table, the count member and a name for the message. This call shows that
    // a complete table passes, so the failure below is due to the missing entry.
    EXPECT_NO_THROW(ensure_complete_enum_table(CameraMode_str_map, CameraMode::NUM_CLASSES, "CameraMode"));
    const enum_str_map_t<CameraMode> day_only{{CameraMode::DAY, "day"}};
    try {
        // The table has one text where CameraMode needs two, day and night.
        ensure_complete_enum_table(day_only, CameraMode::NUM_CLASSES, "CameraMode");
        ADD_FAILURE() << "an incomplete table passed";
    } catch (const ensure_error& e) {
        // The message is searched rather than compared whole, so any other text around this part
        // does not matter.
        EXPECT_NE(std::string(e.what()).find("[CameraMode] The string to enum mapping is incomplete."),
                  std::string::npos)
            << e.what();
    }
    // Building the two-way table does not check completeness: a single entry is accepted and
    // usable in both directions. Code that needs a text for each value has to call the check
    // separately.
    const auto bimap = make_enum_str_bimap(day_only);
    EXPECT_EQ(bimap.size(), 1u);
    EXPECT_EQ(bimap.right.at("day"), CameraMode::DAY);
}

TEST(Enumerations, StreamOutputWritesTheText) {
    std::ostringstream out;
    out << RoofPosition::FRONT_RIGHT << ' ' << DetectionType::truck_rear;
    EXPECT_EQ(out.str(), "FR truck_rear");
}

TEST(Enumerations, JsonFormIsTheTextAndReadsBack) {
    EXPECT_EQ(nlohmann::json(CameraMode::NIGHT), nlohmann::json("night"));
    EXPECT_EQ(nlohmann::json("night").get<CameraMode>(), CameraMode::NIGHT);
    // The dump contains the quotation marks, which shows that the value is stored as a JSON
    // string.
    EXPECT_EQ(nlohmann::json(RoofPosition::REAR_LEFT).dump(), "\"RL\"");
    EXPECT_EQ(nlohmann::json("FC").get<RoofPosition>(), RoofPosition::FRONT_CENTER);
    EXPECT_EQ(nlohmann::json(DetectionType::car_rear), nlohmann::json("car_rear"));
    EXPECT_EQ(nlohmann::json("motorbike").get<DetectionType>(), DetectionType::motorbike);
}

TEST(Enumerations, JsonOfAnotherTypeRaisesTheTypeError) {
    // A value that is not a string fails on its type before any table lookup, so the exception
    // differs from that of an unknown text. An array holding the valid text FL is not unwrapped,
    // and null does not turn into a default value.
    EXPECT_THROW(nlohmann::json(1).get<CameraMode>(), nlohmann::json::type_error);
    EXPECT_THROW(nlohmann::json::array({"FL"}).get<RoofPosition>(), nlohmann::json::type_error);
    EXPECT_THROW(nlohmann::json(nullptr).get<DetectionType>(), nlohmann::json::type_error);
}

TEST(RoofPositionPatterns, FormatAndPattern) {
    struct Case {
        std::string text;
        RoofPosition position;
        std::string formatted;
    };
    // A text without a placeholder comes back unchanged, because the fmt library ignores an
    // argument that is not used.
    for (const auto& c : std::vector<Case>{{"camera_{}.mkv", RoofPosition::FRONT_LEFT, "camera_FL.mkv"},
                                           {"camera_{}.mkv", RoofPosition::FRONT_CENTER, "camera_FC.mkv"},
                                           {"Camera_{}", RoofPosition::REAR_RIGHT, "Camera_RR"},
                                           {"no placeholder", RoofPosition::FRONT_RIGHT, "no placeholder"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format(c.text, c.position), c.formatted);
    }
    // Only one argument is supplied, so a second placeholder has nothing to take and throws. An
    // unclosed brace is a malformed format and throws the same type.
    EXPECT_THROW(format("camera_{}_{}.mkv", RoofPosition::FRONT_LEFT), fmt::format_error);
    EXPECT_THROW(format("camera_{.mkv", RoofPosition::FRONT_LEFT), fmt::format_error);

    struct PatternCase {
        std::string text;
        RoofPosition position;
        std::string result;
    };
    // Unlike format, pattern replaces each occurrence of the marker, so two markers both become
    // FL. The marker is case sensitive, and braces are ordinary characters here, so they pass
    // through untouched.
    for (const auto& c : std::vector<PatternCase>{
             {"calibration-@SIDE@.json", RoofPosition::FRONT_RIGHT, "calibration-FR.json"},
             {"@SIDE@/offsets-@SIDE@.yaml", RoofPosition::FRONT_LEFT, "FL/offsets-FL.yaml"},
             {"plain.json", RoofPosition::FRONT_LEFT, "plain.json"},
             {"@side@ and {}", RoofPosition::REAR_LEFT, "@side@ and {}"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pattern(c.text, c.position), c.result);
    }
}

TEST(DetectionClasses, VehicleAndOrientation) {
    struct Case {
        DetectionType type;
        DetectionVehicleType vehicle;
        DetectionOrientationType orientation;
    };
    // A motorbike has a single class and counts as seen from the rear. A plate, the count member
    // and the unknown value 42 give invalid for both questions instead of throwing, unlike the
    // text tables.
    for (const auto& c : std::vector<Case>{
             {DetectionType::plate, DetectionVehicleType::invalid, DetectionOrientationType::invalid},
             {DetectionType::motorbike, DetectionVehicleType::motorbike, DetectionOrientationType::rear},
             {DetectionType::car_front, DetectionVehicleType::car, DetectionOrientationType::front},
             {DetectionType::car_rear, DetectionVehicleType::car, DetectionOrientationType::rear},
             {DetectionType::truck_front, DetectionVehicleType::truck, DetectionOrientationType::front},
             {DetectionType::truck_rear, DetectionVehicleType::truck, DetectionOrientationType::rear},
             {DetectionType::num_classes, DetectionVehicleType::invalid, DetectionOrientationType::invalid},
             {static_cast<DetectionType>(42), DetectionVehicleType::invalid, DetectionOrientationType::invalid}}) {
        // The number is traced instead of the enumerator because streaming num_classes throws and
        // would end the loop.
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(detection_vehicle(c.type), c.vehicle);
        EXPECT_EQ(detection_orientation(c.type), c.orientation);
    }
}

TEST(GpsPositionJson, WritesBothKeysAndNeedsBothToRead) {
    // Longitude comes first in the structure, but the dump starts with latitude because the JSON
    // library sorts object keys. Swapped fields would therefore show up in the text comparison.
    const nlohmann::json j = GpsPosition{14.4, 50.1};
    EXPECT_EQ(j.dump(), R"({"latitude":50.1,"longitude":14.4})");
    const auto back = j.get<GpsPosition>();
    // Exact comparison holds because the numbers stay doubles inside the JSON value and are not
    // read back from text.
    EXPECT_EQ(back.longitude, 14.4);
    EXPECT_EQ(back.latitude, 50.1);
    // A missing key raises the JSON library's own exception and no coordinate is filled with a
    // default. A number written as a string is not converted either and gives a type error.
    EXPECT_THROW(nlohmann::json({{"longitude", 14.4}}).get<GpsPosition>(), nlohmann::json::out_of_range);
    EXPECT_THROW(nlohmann::json({{"latitude", 50.1}}).get<GpsPosition>(), nlohmann::json::out_of_range);
    EXPECT_THROW(nlohmann::json({{"latitude", "50.1"}, {"longitude", 14.4}}).get<GpsPosition>(),
                 nlohmann::json::type_error);
}

}  // namespace
}  // namespace car
