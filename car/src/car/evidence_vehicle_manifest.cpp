// The manifest "manifest.json" of a vehicle evidence package.

#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "car/evidence_vehicle.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace evidence_vehicle_manifest_detail {

// Gives a JSON object and not an array: a braced list of pairs that start with a string becomes an
// object in nlohmann::json.
nlohmann::json manifest_point(const GpsPosition& position) {
    return {{"Latitude", position.latitude}, {"Longitude", position.longitude}};
}

}  // namespace evidence_vehicle_manifest_detail

// Builds the manifest in memory; create_evidence_dir writes it to the folder, and finish_package
// later copies it into the record. The image names are bare file names, relative to the folder
// that holds the manifest.
nlohmann::json EvidenceVehicle::create_detection_json(
    const TrackerData& tracker_data, const std::optional<TechnicalSegment>& technical_segment,
    const std::optional<boost::uuids::uuid>& street_in_id, const std::string& parking_side,
    const std::map<std::filesystem::path, double>& detection_image_confidences, const std::string& detail_image_path,
    const std::string& lp_image_path) const {
    using evidence_vehicle_manifest_detail::manifest_point;
    ENSURE(tracker_data.patrol_position.position);

    // These fields keep the placeholder when no technical segment was found, so their keys are
    // present in the manifest either way.
    std::string parking_type = null_value_;
    std::string technical_segment_id = null_value_;
    std::string tariff_zone = null_value_;
    std::string street_name = null_value_;
    std::string section_start_time = null_value_;
    if (technical_segment) {
        parking_type = parking_type_to_str(technical_segment->parking_type);
        technical_segment_id = technical_segment->technical_segment_id;
        tariff_zone = technical_segment->tariff_zone;
        street_name = technical_segment->street_name;
        // The entry into the segment the car itself was in on that side.
        const auto& segments = tracker_data.patrol_segment_data;
        // Any side other than "Left" or "Right" yields no segment. Mixing the members with nullopt
        // makes the expression a temporary copy, whose life the const reference extends to the end
        // of this block.
        const auto& own_segment =
            parking_side == "Left" ? segments.technical_segment_left
                                   : (parking_side == "Right" ? segments.technical_segment_right : std::nullopt);
        // Without an entry on that side the start time keeps its placeholder, even though the
        // other segment fields are filled.
        if (own_segment) {
            section_start_time = to_iso_local_tz<std::chrono::nanoseconds>(own_segment->entry_tick.sys_time);
        }
    }

    // The missing values differ by field: no driver gives an empty string, no street entry id
    // gives "None", and the segment fields use null_value_.
    const std::string field_person_id = tracker_data.drive_data.driver ? tracker_data.drive_data.driver->name : "";
    const std::string street_in = street_in_id ? boost::uuids::to_string(*street_in_id) : "None";

    nlohmann::json overview_files = nlohmann::json::array();
    nlohmann::json overview_confidences = nlohmann::json::array();
    // Both arrays are filled in the same pass, so index i in one belongs to index i in the other.
    // The map sorts by file name: a.jpg with 0.8 and b.jpg with 0.6 give the files [a.jpg, b.jpg]
    // and the confidences [0.8, 0.6].
    for (const auto& [name, quality] : detection_image_confidences) {
        overview_files.push_back(name.string());
        overview_confidences.push_back(quality);
    }
    nlohmann::json images = nlohmann::json::array();
    images.push_back({
        {"Type", "OverviewOffence"},
        {"ViewDirFR", "Front"},
        {"Files", std::move(overview_files)},
        {"FilesConfidences",
         nlohmann::json::array({{{"ConfidenceType", "PhotoQuality"}, {"Files", std::move(overview_confidences)}}})},
    });
    // The explicit array keeps "Files" a list even for a single name, the same shape as in the
    // overview entry.
    images.push_back({
        {"Type", "DetailOffence"},
        {"ViewDirFR", "Front"},
        {"Files", nlohmann::json::array({detail_image_path})},
    });
    images.push_back({
        {"Type", "LPCutDetailOffence"},
        {"ViewDirFR", "Front"},
        {"Files", nlohmann::json::array({lp_image_path})},
    });

    const auto& parked = tracker_data.parked_position;
    // nlohmann::json sorts object keys by default, so the order of these assignments has no effect
    // on the written manifest.
    nlohmann::json manifest = nlohmann::json::object();
    manifest["CarID"] = patrol_car_id_;
    manifest["ConfidDetection"] = static_cast<double>(tracker_data.vehicle_detection.confidence);
    manifest["ConfidOCR"] = static_cast<double>(tracker_data.plate_detection.confidence);
    manifest["ConfidPosition"] = parked.confidences.final;
    manifest["ConfidVehicleType"] = static_cast<double>(tracker_data.vehicle_detection.vehicle_type_confidence);
    // A is the front and B the rear of the parked vehicle, the same points as front_center and
    // rear_center in the record.
    manifest["DetectedCarAxis"] = {{"A", manifest_point(parked.front)}, {"B", manifest_point(parked.back)}};
    manifest["FieldPersonID"] = field_person_id;
    manifest["Heading"] = radians_to_degrees(tracker_data.patrol_position.heading);
    // Takes the technical segment's id, while "SectionID" below takes its tariff zone.
    manifest["IdSectionItem"] = technical_segment_id;
    manifest["Images"] = std::move(images);
    manifest["LP"] = tracker_data.plate_detection.value;
    manifest["Locality"] = street_name;
    manifest["ParkingType"] = parking_type;
    // This is the patrol car's position, not the parked vehicle's; the check at the top makes the
    // dereference valid.
    manifest["Position"] = manifest_point(*tracker_data.patrol_position.position);
    manifest["SectionID"] = tariff_zone;
    manifest["SectionStartTime"] = section_start_time;
    manifest["Side"] = parking_side;
    manifest["StreetInID"] = street_in;
    manifest["Time"] = to_iso_local_tz<std::chrono::nanoseconds>(tracker_data.tick.sys_time);
    manifest["Type"] = "DataBlock";
    return manifest;
}

}  // namespace car
