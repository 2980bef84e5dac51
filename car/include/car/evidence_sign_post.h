#pragma once
// Signpost evidence builder: turns every sign post that the parking-sign
// module reports (a SignPostData) into a signpost evidence package and the
// record that the signpost submitter sends (a SignPostEvidenceData).
//
// For a record whose reported drive is billable and asks for evidence, the
// node body writes the captioned overview images (one per kept or context
// frame, all of one camera) and "manifest.json" into the working folder
// tmp_path / <id>; a detached worker archives it into a store-only 7z file
// "<evidence folder>/<id>.7z" (the folder removed), keeps a sample copy,
// digests the archive and puts the record. The archive stays on disk.
//
// Package layout: "{car}_F{L|R}-P_{stamp}.jpg" per image, "manifest.json"
// (twelve keys, see create_roadsign_json). The caption at the bottom of each
// image holds the GPS line, the capture time and the sign post's tariff zone
// followed by its streets, wrapped at "max_chars_on_line" (counted in UTF-16
// code units, so a non-ASCII name counts by its characters, not its bytes).
//
// Failures of one record never cost the others: a sign post without a
// technical segment, a technical segment the road network does not hold, a
// database error, or a package folder that cannot be written fails that
// record (logged at error with its id, its working folder removed, nothing
// put); an archiver that fails or runs past its limit, or an archive that
// cannot be read, drops the record (a signpost record needs its digest) with
// the working folder removed; a failed sample copy is logged and the package
// kept. The gateway's reservation is released in every case. The invariant
// checks on the module's own records (a car position, images) still leave
// the body.
//
// Threads: the node body runs with unlimited concurrency on graph workers;
// each package has its own detached worker, which the graph's reservation
// keeps the builder alive for.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "car/evidence_base.h"
#include "car/parking_sign_module.h"
#include "car/receiver_gateway.h"
#include "road_network.h"

namespace YAML {
class Node;
}

namespace car {

struct SignPostDetectionData {
    boost::uuids::uuid id{};  // the SignPostData id
    std::string hash;         // SHA-256 of the archive, lower-case hexadecimal
    std::string algorithm;    // "SHA256"
};

// The record handed to the signpost submitter.
struct SignPostEvidenceData {
    // Capture time of the record's first image in key order (the lowest confidence).
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> timestamp{};
    std::vector<std::string> street_segment_ids;
    std::vector<std::string> technical_segment_ids;
    GpsData patrol_vehicle_gps_data;
    SegmentData patrol_segment_data;
    std::filesystem::path evidence_package_path;
    std::int64_t drive_id = 0;
    DriveDataState route_state{DriveDataState::FetchingDrivers};
    bool is_on_patrol = false;
    nlohmann::json manifest;
    FpsMonitorData fps_data;
    std::string signpost_id;
    std::optional<boost::uuids::uuid> street_in_id;
    SignPostDetectionData signpost;
    std::unordered_map<std::filesystem::path, ImageMetadata> image_metadata;
    std::unordered_map<std::filesystem::path, SignPostConfidenceData> confidence_data;
};

// Number of UTF-16 code units of UTF-8 text (invalid bytes count one each).
std::size_t utf16_length(const std::string& text);

class EvidenceSignPost : public EvidenceBase {
public:
    // The "evidence" and "database" sections, the expanded signpost evidence
    // and sample folders and the resource folder. Reads
    // "signpost_jpeg_quality" after the base's keys and creates the evidence
    // folder.
    EvidenceSignPost(const YAML::Node& config, const YAML::Node& database_config,
                     const std::filesystem::path& evidence_dir, const std::filesystem::path& sample_dir,
                     const std::filesystem::path& resource_dir);

    // The node body: see the top of this header.
    void operator()(const SignPostData& signpost_data, receiver_gateway<SignPostEvidenceData>& gateway);

    // The captioned overview image of one frame (its enhanced image, cut).
    // Throws the database's errors.
    cv::Mat draw_technical_data(const CameraEnhancerData& camera_data, const SignPostData& signpost_data);
    // The caption's street lines: the tariff zone, then the sorted distinct
    // street names, a name going on the last line while that line plus ", "
    // and the name stays below "max_chars_on_line" UTF-16 code units.
    std::vector<std::string> street_lines(const std::string& tariff_zone, std::vector<std::string> streets) const;
    // "{car}_F{L|R}-P_{to_iso_filename(tp)}.jpg".
    std::filesystem::path get_image_name(const std::string& parking_side,
                                         std::chrono::system_clock::time_point tp) const;
    // The manifest object: twelve keys in lexicographic order. ensure_error
    // without images.
    nlohmann::json create_roadsign_json(const SignPostData& signpost_data, const TechnicalSegment& technical_segment,
                                        const std::optional<boost::uuids::uuid>& street_in_id,
                                        const std::string& parking_side,
                                        const std::vector<std::string>& roadsign_image_paths,
                                        const std::vector<double>& roadsign_image_confidences) const;

private:
    struct WrittenPackage {
        std::filesystem::path evidence_files_dir;
        std::unordered_map<std::filesystem::path, ImageMetadata> image_metadata;
        std::unordered_map<std::filesystem::path, SignPostConfidenceData> confidence_data;
        nlohmann::json roadsign_json;
        std::vector<std::string> street_segment_ids;
    };

    // Writes the working folder's images and manifest; throws on any failure.
    WrittenPackage write_package_(const SignPostData& signpost_data, const std::filesystem::path& evidence_files_dir);
    void finish_package_(WrittenPackage package, SignPostData signpost_data, std::int64_t drive_id,
                         receiver_gateway<SignPostEvidenceData>& gateway);
};

}  // namespace car
