#pragma once
// Vehicle evidence builder: turns every parked vehicle that the tracker
// merger releases (a TrackerData) into the parking record of the backend (a
// VehicleEvidenceData), with or without an evidence package.
//
// For each vehicle the builder decides whether anything is produced (no
// reported drive, or a Nonbillable one: nothing), finds the technical and
// street segment of the place, condenses the track into a
// VehicleDetectionData and scores it. A drive without the Evidence type gets
// its record at once, without package. Otherwise the node body writes the
// package folder (overview images, detail image, plate cut-out and
// "manifest.json"), and a detached worker archives it (store-only 7z),
// keeps a sample copy, digests the archive and puts the record. Records leave
// in completion order.
//
// Package layout: "{car}_F{L|R}-P_{stamp}.jpg" per overview frame,
// "{car}_F{L|R}-D_{stamp}.jpg" (detail) and "{car}_F{L|R}-D_{stamp}_LPCUT.jpg"
// (plate), "manifest.json"; archive "<evidence folder>/<track id>.7z".
//
// Failures of one vehicle never cost the others: a database error, a frame
// whose enhancement failed or timed out, or a package folder that cannot be
// written fails that vehicle (logged at error with its id, its working
// folder removed, nothing put); an archiver that fails or runs past its
// limit, or an archive that cannot be read, puts the record without its
// package; a sample copy that fails is logged and the package kept. The
// gateway's reservation is released in every case. The invariant checks on
// the car's own records (a car position, evidence images) still leave the
// body.
//
// Threads: the node body runs with unlimited concurrency on graph workers;
// each package has its own detached worker, which the graph's reservation
// keeps the builder alive for.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "car/camera_enhancer.h"
#include "car/evidence_base.h"
#include "car/receiver_gateway.h"
#include "car/track.h"
#include "road_network.h"

namespace YAML {
class Node;
}

namespace car {

// The parked vehicle condensed from its track.
struct VehicleDetectionData {
    boost::uuids::uuid id{};
    box vehicle_bbox;
    double detection_confidence = 0.0;
    std::string vehicle_type;
    double vehicle_type_confidence = 0.0;
    std::filesystem::path best_detection_image_name;
    GpsPosition front_center;
    GpsPosition rear_center;
    PositionConfidence position_confidences;
    box plate_bbox;
    std::string plate;
    double plate_confidence = 0.0;
    double plate_ratio_confidence = 0.0;
    double camera_vehicle_angle_diff = 0.0;
};

struct AggregatedScore {
    double score = 0.0;
    std::int32_t version = 1;
};

struct ScoreThresholds {
    double CAR = 0.0;               // detection
    double CAR_AXIS = 0.0;          // position
    double CAR_LP = 0.0;            // plate reading
    double CAR_LP_CUT_ANGLE = 0.0;  // plate ratio
};

inline constexpr ScoreThresholds SCORE_THRESHOLDS_DAY{0.5, 0.05, 0.65, 0.0};
inline constexpr ScoreThresholds SCORE_THRESHOLDS_NIGHT{0.5, 0.05, 0.65, 0.0};

// The archive that backs a record.
struct EvidencePackage {
    std::filesystem::path path;  // <evidence folder>/<track id>.7z
    std::string hash;            // SHA-256 of the archive, 64 lower-case hexadecimal digits
    std::string algorithm;       // "SHA256"
    std::unordered_map<std::filesystem::path, ImageMetadata> image_metadata;  // overview image name → metadata
    std::map<std::filesystem::path, double> detection_image_confidences;      // overview image name → quality
};

// The record handed to the parking submitter.
struct VehicleEvidenceData {
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> timestamp{};  // the track's tick
    std::optional<std::string> street_segment_id;
    std::optional<std::string> technical_segment_id;
    std::optional<boost::uuids::uuid> street_in_id;  // the car's street segment visit
    GpsData patrol_vehicle_gps_data;
    SegmentData patrol_segment_data;
    std::optional<EvidencePackage> evidence_package;  // only when a package was built
    std::int64_t drive_id = 0;
    DriveDataState route_state{DriveDataState::FetchingDrivers};
    bool is_on_patrol = false;
    FpsMonitorData fps_data;
    nlohmann::json manifest;  // the manifest object; the JSON string "" without a package
    VehicleDetectionData parked_vehicle;
    CameraMode camera_mode = CameraMode::DAY;
    AggregatedScore aggregated_score;
};

// The written working folder of one package.
struct EvidenceDirData {
    std::filesystem::path evidence_files_dir;
    std::unordered_map<std::filesystem::path, ImageMetadata> image_metadata;
    nlohmann::json detection_json;
    std::map<std::filesystem::path, double> detection_image_confidences;
};

inline constexpr std::string_view EVIDENCE_DIGEST_ALGORITHM = "SHA256";

// x above the threshold; otherwise x^10 / threshold^9.
double conf_scaling(double x, double threshold);
// The product of the four scaled confidences (thresholds of the first
// evidence image's camera mode), version 1. ensure_error without evidence
// images. A plate-ratio factor that is not a number (a zero ratio against the
// threshold 0) counts as 0.
AggregatedScore aggregated_score(const TrackerData& tracker_data, const VehicleDetectionData& parked_vehicle);

class EvidenceVehicle : public EvidenceBase {
public:
    // The "evidence" and "database" sections, the expanded evidence and
    // sample folders and the resource folder. Reads "vehicle_jpeg_quality",
    // "vehicle_min_width" and "plate_min_width" after the base's keys
    // (a "plate_min_width" or "vehicle_min_width" below 1 is refused, naming
    // the key) and creates the evidence folder.
    EvidenceVehicle(const YAML::Node& config, const YAML::Node& database_config,
                    const std::filesystem::path& evidence_dir, const std::filesystem::path& sample_dir,
                    const std::filesystem::path& resource_dir);

    // The node body: see the top of this header.
    void operator()(const TrackerData& tracker_data, receiver_gateway<VehicleEvidenceData>& gateway);

    // "Car", "Truck", "Motorbike"; "Unknown" (logged) for a plate.
    std::string detection_type_to_str(DetectionType detection_type) const;

    // "{car}_F{L|R}-P_{to_iso_filename(tp)}.jpg".
    std::filesystem::path get_image_name(RoofPosition camera_position,
                                         std::chrono::system_clock::time_point tp) const;

    // Writes the working folder tmp_path / <track id>: the captioned
    // overview images, the detail image, the plate cut-out and
    // "manifest.json". Throws on any failure; the caller removes the folder.
    EvidenceDirData create_evidence_dir(const TrackerData& tracker_data,
                                        const std::optional<TechnicalSegment>& technical_segment,
                                        const std::optional<boost::uuids::uuid>& street_in_id) const;

    // The manifest object of one vehicle.
    nlohmann::json create_detection_json(const TrackerData& tracker_data,
                                         const std::optional<TechnicalSegment>& technical_segment,
                                         const std::optional<boost::uuids::uuid>& street_in_id,
                                         const std::string& parking_side,
                                         const std::map<std::filesystem::path, double>& detection_image_confidences,
                                         const std::string& detail_image_path,
                                         const std::string& lp_image_path) const;

    // The record of a vehicle from its parts (package and manifest left as given).
    VehicleEvidenceData make_record(const TrackerData& tracker_data, const VehicleDetectionData& parked_vehicle,
                                    const std::optional<std::string>& street_segment_id,
                                    const std::optional<std::string>& technical_segment_id,
                                    const std::optional<boost::uuids::uuid>& street_in_id,
                                    const ScheduledDriveData& reported_drive) const;
    // The vehicle condensed from its track.
    VehicleDetectionData make_parked_vehicle(const TrackerData& tracker_data) const;

private:
    // The package worker's steps: archive, sample, digest, put.
    void finish_package(EvidenceDirData dir_data, receiver_gateway<VehicleEvidenceData>& gateway,
                        VehicleEvidenceData record);
};

}  // namespace car
