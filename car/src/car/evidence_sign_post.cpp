/*
 * Builds an evidence package for a sign post: captioned JPEG pictures and a manifest in a working
 * folder, then an archive, then a record for the gateway. The call operator filters out drives
 * that need no evidence and writes the folder through write_package_. It then passes the result to
 * start_package_worker with a callback that runs finish_package_. The record is sent only after
 * archiving and hashing have succeeded, so it does not refer to a package that failed. The sign
 * post data's id names both the working folder and the archive.
 */
#include "car/evidence_sign_post.h"
#include "car/config_value.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <tuple>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <opencv2/imgcodecs.hpp>
#include <yaml-cpp/yaml.h>

#include "cv_utils.h"
#include "ensure.h"
#include "misc.h"

namespace car {

// Counts UTF-16 units straight from UTF-8 bytes. A four-byte sequence needs a surrogate pair and
// counts 2; shorter sequences count 1. The letter a, an accented e (two bytes) and an emoji (four
// bytes) take 7 bytes and give 1 + 1 + 2 = 4. Malformed input does not throw: a byte that starts
// no valid sequence counts as one unit.
std::size_t utf16_length(const std::string& text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (byte >= 0xF0 && byte < 0xF8) {
            length = 4;
        } else if (byte >= 0xE0) {
            // Bytes from 0xF8 upwards also land here, as the first test excludes them; they start
            // no sequence and get length 1.
            length = byte < 0xF0 ? 3 : 1;
        } else if (byte >= 0xC0) {
            length = 2;
        }
        // The size test comes first, so a sequence cut off at the end of the text is rejected
        // before the loop could read past it.
        bool valid = length > 1 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // Stepping one byte, not the announced length, lets the following bytes be judged afresh,
        // so a broken lead byte does not swallow a good character.
        if (!valid) length = 1;
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

// The base is built first under its own logger name, which is replaced here. sample_dir_ is set
// here because archive_package reads it. Creating the output folder now makes an unusable path
// fail at start-up.
EvidenceSignPost::EvidenceSignPost(const YAML::Node& config, const YAML::Node& database_config,
                                   const std::filesystem::path& evidence_dir, const std::filesystem::path& sample_dir,
                                   const std::filesystem::path& resource_dir)
    : EvidenceBase(config, database_config, resource_dir) {
    logger_ = Logger("EvidenceSignPost");
    output_dir_ = evidence_dir;
    sample_dir_ = sample_dir;
    jpeg_quality_ = int_setting_in_range("EvidenceSignPost", config, "signpost_jpeg_quality", 0, 100);
    std::filesystem::create_directories(output_dir_);
}

// Uses just the first letter of the side, so "Left" gives `_FL-P_` and "Right" gives `_FR-P_`. An
// empty side leaves the letter out, since substr(0, 1) accepts an empty string.
std::filesystem::path EvidenceSignPost::get_image_name(const std::string& parking_side,
                                                       std::chrono::system_clock::time_point tp) const {
    return fmt::format("{}_F{}-P_{}.jpg", patrol_car_id_, parking_side.substr(0, 1), to_iso_filename(tp));
}

// Drives that are missing, nonbillable or without the evidence type end here with a debug message
// and no record. A failure while writing the folder is logged and also ends without a record; it
// is not passed to the caller.
void EvidenceSignPost::operator()(const SignPostData& signpost_data, receiver_gateway<SignPostEvidenceData>& gateway) {
    namespace fs = std::filesystem;
    const boost::uuids::uuid& id = signpost_data.id;
    const std::shared_ptr<const ScheduledDriveData> reported_drive = signpost_data.drive_data.reported_drive;
    if (!reported_drive) {
        logger_.debug(id, "No drive to report, skipping evidence package.");
        return;
    }
    if (reported_drive->billing_type == BillingType::Nonbillable) {
        logger_.debug(id, "Nonbillable mode, skipping evidence package.");
        return;
    }
    if (!reported_drive->drive_types.contains(DriveType::Evidence)) {
        logger_.debug(id, "Nonevidence mode, skipping evidence package.");
        return;
    }
    // Both are needed further on without another look: draw_technical_data dereferences the
    // position, and the later steps read the first picture through begin().
    ENSURE(signpost_data.patrol_position.position);
    ENSURE(!signpost_data.evidence_images.empty());
    logger_.debug(id, "Creating evidence package.");

    const fs::path evidence_files_dir = tmp_path_ / boost::uuids::to_string(id);
    // A folder that is already there belongs to someone else: never remove it.
    const bool existed = fs::exists(evidence_files_dir);
    WrittenPackage package;
    try {
        // Thrown inside the try so that this case is logged like other write failures, while
        // `existed` keeps the handler from deleting the folder.
        if (existed)
            throw std::runtime_error(fmt::format("The working folder `{}` exists already.", evidence_files_dir.string()));
        package = write_package_(signpost_data, evidence_files_dir);
    } catch (const std::exception& e) {
        logger_.error(id, "Signpost evidence package of sign post `{}` could not be written; no record for it. Error: {}",
                      signpost_data.sign_post.sign_post_id, e.what());
        if (!existed) remove_working_dir(id, evidence_files_dir);
        return;
    }

    // The callback owns the package and a copy of the sign post data, so it does not depend on the
    // caller's reference. `this` and the gateway are not copied and must outlive it. `mutable`
    // matters: without it the captures would be const and the moves would turn into copies.
    start_package_worker(id, gateway, evidence_files_dir, "Signpost evidence package", "sign post",
                         [this, &gateway, pkg = std::move(package), record = signpost_data,
                          drive_id = reported_drive->drive_id]() mutable {
                             finish_package_(std::move(pkg), std::move(record), drive_id, gateway);
                         });
}

// Fails on a sign post without segments before creating a folder. The returned package carries the
// manifest, metadata and street ids, so finish_package_ needs no database lookup.
EvidenceSignPost::WrittenPackage EvidenceSignPost::write_package_(const SignPostData& signpost_data,
                                                                  const std::filesystem::path& evidence_files_dir) {
    namespace fs = std::filesystem;
    const SignPost& sign_post = signpost_data.sign_post;
    if (sign_post.technical_segment_ids.empty())
        throw std::runtime_error(fmt::format("Sign post `{}` has no technical segment.", sign_post.sign_post_id));
    const TechnicalSegment technical_segment = db_.technical_segment_by_id(sign_post.technical_segment_ids.front());

    fs::create_directories(output_dir_);
    // Makes sure that the folder starts out as this call's own, since everything in it ends up in
    // the archive.
    ENSURE(!fs::exists(evidence_files_dir));
    fs::create_directories(evidence_files_dir);

    WrittenPackage package;
    package.evidence_files_dir = evidence_files_dir;
    // The side of the first picture stands for the whole package; it goes into the file names and
    // the manifest.
    const std::string parking_side =
        camera_position_to_str(signpost_data.evidence_images.begin()->second.camera_data.meta.position);

    std::vector<std::pair<std::string, double>> images;
    const std::vector<int> jpeg_params{cv::IMWRITE_JPEG_QUALITY, jpeg_quality_};
    for (const auto& [confidence, image] : signpost_data.evidence_images) {
        const fs::path name = get_image_name(parking_side, image.camera_data.tick.sys_time);
        const cv::Mat drawn = draw_technical_data(image.camera_data, signpost_data);
        const bool saved = cv_imwrite(evidence_files_dir / name, drawn, jpeg_params);
        ENSURE(saved);
        package.image_metadata[name] = image.camera_data.meta;
        package.confidence_data[name] = image.confidence_data;
        images.emplace_back(name.string(), confidence);
    }
    // Sorts by file name, then confidence. The pairs are split only after sorting, so the same
    // index in both lists means the same picture: (b.jpg, 0.9) and (a.jpg, 0.7) become a.jpg,
    // b.jpg and 0.7, 0.9.
    std::sort(images.begin(), images.end());
    std::vector<std::string> roadsign_image_paths;
    std::vector<double> roadsign_image_confidences;
    for (const auto& [name, confidence] : images) {
        roadsign_image_paths.push_back(name);
        roadsign_image_confidences.push_back(confidence);
    }

    package.roadsign_json = create_roadsign_json(signpost_data, technical_segment, signpost_data.street_in_id,
                                                 parking_side, roadsign_image_paths, roadsign_image_confidences);
    // Must be in the folder before finish_package_ archives it. The same JSON also travels in the
    // package and ends up in the record.
    write_manifest(package.roadsign_json, evidence_files_dir / "manifest.json");
    on_new_evidence_package();

    // Street segments are collected for all technical segments of the sign post, while the
    // manifest describes just the first one.
    for (const auto& street : db_.street_segments_by_technical_segment_ids(sign_post.technical_segment_ids))
        package.street_segment_ids.push_back(street.street_segment_id);
    return package;
}

// Takes its arguments by value so that the large parts can be moved into the record. `id` is a
// copy and stays usable throughout.
void EvidenceSignPost::finish_package_(WrittenPackage package, SignPostData signpost_data, std::int64_t drive_id,
                                       receiver_gateway<SignPostEvidenceData>& gateway) {
    const boost::uuids::uuid id = signpost_data.id;
    const std::filesystem::path zip_path = output_dir_ / (boost::uuids::to_string(id) + ".7z");
    // Capturing by reference is fine here because archive_package calls the function before it
    // returns. The callback just logs; archive_package does the cleanup itself.
    std::optional<std::string> hash =
        archive_package(id, package.evidence_files_dir, zip_path, [&](const std::exception& e) {
            logger_.error(id,
                          "Signpost evidence package `{}` could not be archived; no record for sign post `{}`. "
                          "Error: {}",
                          zip_path.string(), signpost_data.sign_post.sign_post_id, e.what());
        });
    // Without a hash the function ends quietly, as the failure has been logged and the files have
    // been handled by then.
    if (hash) {
        SignPostEvidenceData record;
        // Taken from the first picture, the same one that supplies "Time" in the manifest, so
        // record and manifest agree.
        record.timestamp = signpost_data.evidence_images.begin()->second.camera_data.tick.sys_time;
        record.street_segment_ids = std::move(package.street_segment_ids);
        record.technical_segment_ids = signpost_data.sign_post.technical_segment_ids;
        record.patrol_vehicle_gps_data = signpost_data.patrol_position;
        record.patrol_segment_data = signpost_data.patrol_segment_data;
        record.evidence_package_path = zip_path;
        record.drive_id = drive_id;
        record.route_state = signpost_data.drive_data.state;
        record.is_on_patrol = signpost_data.drive_data.state == DriveDataState::Driving;
        record.manifest = std::move(package.roadsign_json);
        record.fps_data = signpost_data.fps_data;
        record.signpost_id = signpost_data.sign_post.sign_post_id;
        record.street_in_id = signpost_data.street_in_id;
        record.signpost = SignPostDetectionData{id, std::move(*hash), "SHA256"};
        record.image_metadata = std::move(package.image_metadata);
        record.confidence_data = std::move(package.confidence_data);
        gateway.try_put(record);
    }
}

// Puts the zone first and adds streets while the line, the street and the two characters of ", "
// stay below the limit. With a limit of 20, zone "12" and "Elm St" give 2 + 6 + 2 = 10 and share a
// line; "Oak Road" would give 10 + 8 + 2 = 20 and starts a new one. A street longer than the limit
// gets its own line, unbroken.
std::vector<std::string> EvidenceSignPost::street_lines(const std::string& tariff_zone,
                                                        std::vector<std::string> streets) const {
    // std::unique removes only neighbouring duplicates, so the sort has to come first. `streets`
    // is a copy, so the caller's order stays as it was.
    std::sort(streets.begin(), streets.end());
    streets.erase(std::unique(streets.begin(), streets.end()), streets.end());
    std::vector<std::string> lines{tariff_zone};
    for (const auto& street : streets) {
        // A negative limit is raised to 0 before the cast, as it would otherwise become a huge
        // unsigned number and put everything on one line.
        if (utf16_length(lines.back() + street) + 2 < static_cast<std::size_t>(std::max(max_chars_on_line_, 0))) {
            lines.back() += ", " + street;
        } else {
            lines.push_back(street);
        }
    }
    return lines;
}

// Draws GPS, time and the street lines from top to bottom, with positions counted up from the
// lower edge. For 1000 rows, a line height of 40, an offset of 20 and two street lines, `lines` is
// 4: the box spans rows 830 to 990 and the texts sit at 860, 900, 940 and 980.
cv::Mat EvidenceSignPost::draw_technical_data(const CameraEnhancerData& camera_data,
                                              const SignPostData& signpost_data) {
    const SignPost& sign_post = signpost_data.sign_post;
    ENSURE(!sign_post.technical_segment_ids.empty());
    std::vector<std::string> streets;
    for (const auto& technical_segment_id : sign_post.technical_segment_ids)
        streets.push_back(db_.technical_segment_by_id(technical_segment_id).street_name);
    const std::string gps_text = gps_caption(*signpost_data.patrol_position.position);
    const auto lines_text =
        street_lines(db_.technical_segment_by_id(sign_post.technical_segment_ids.front()).tariff_zone, streets);

    // Cloned before cropping because the crop may hand back the same pixels, and the captions must
    // not appear in the camera data's own picture.
    cv::Mat image = crop_for_caption(camera_data.beautified_image.get().clone());
    const int rect_length = caption_box_width(image.cols);
    // The two extra lines are the GPS and time captions; the box height and all text positions
    // depend on this count.
    const int lines = static_cast<int>(lines_text.size()) + 2;
    const int h = image.rows;
    draw_bg_rect(image, cv::Rect(offset_ / 2, h - (offset_ / 2 + line_height_ * lines), rect_length,
                                 line_height_ * lines));
    draw_text(image, gps_text, {offset_, h - ((lines - 1) * line_height_ + offset_)}, font_size_, yellow_color_);
    draw_text(image, to_iso_local_tz<std::chrono::milliseconds>(camera_data.tick.sys_time),
              {offset_, h - ((lines - 2) * line_height_ + offset_)}, font_size_, yellow_color_);
    for (int i = 0; i < static_cast<int>(lines_text.size()); ++i) {
        draw_text(image, lines_text[static_cast<std::size_t>(i)],
                  {offset_, h - ((lines - 3 - i) * line_height_ + offset_)}, font_size_, yellow_color_);
    }
    return image;
}

// Expects names and confidences in the same order, as they are matched by index alone. Missing
// values keep their keys: no driver gives an empty name, and no street id gives the text "None".
nlohmann::json EvidenceSignPost::create_roadsign_json(const SignPostData& signpost_data,
                                                      const TechnicalSegment& technical_segment,
                                                      const std::optional<boost::uuids::uuid>& street_in_id,
                                                      const std::string& parking_side,
                                                      const std::vector<std::string>& roadsign_image_paths,
                                                      const std::vector<double>& roadsign_image_confidences) const {
    ENSURE(!signpost_data.evidence_images.empty());
    const GpsData& car = signpost_data.patrol_position;
    const auto& driver = signpost_data.drive_data.driver;
    // Starts as an empty object because a default json value is null; without a position the
    // manifest then holds {} instead of null.
    nlohmann::json position = nlohmann::json::object();
    if (car.position) position = {{"Latitude", car.position->latitude}, {"Longitude", car.position->longitude}};
    return nlohmann::json{
        {"CarID", patrol_car_id_},
        {"FieldPersonID", driver ? driver->name : std::string()},
        {"Heading", radians_to_degrees(car.heading)},
        {"IdVertRoadSign", signpost_data.sign_post.sign_post_id},
        {"Images", nlohmann::json::array({nlohmann::json{
                       {"Type", "OverviewRoadSign"},
                       {"ViewDirFR", "Front"},
                       {"Files", roadsign_image_paths},
                       {"FilesConfidences", nlohmann::json::array({nlohmann::json{
                                                {"ConfidenceType", "PhotoQuality"},
                                                {"Files", roadsign_image_confidences},
                                            }})},
                   }})},
        {"Locality", technical_segment.street_name},
        {"Position", std::move(position)},
        {"SectionID", technical_segment.tariff_zone},
        {"Side", parking_side},
        {"StreetInID", street_in_id ? boost::uuids::to_string(*street_in_id) : std::string("None")},
        {"Time", to_iso_local_tz<std::chrono::nanoseconds>(
                     signpost_data.evidence_images.begin()->second.camera_data.tick.sys_time)},
        {"Type", "DataBlockRoadSignVert"},
    };
}

}  // namespace car
