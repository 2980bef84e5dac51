/*
 * Turns a tracked parked vehicle into an evidence record and passes it to a gateway, with or
 * without an archived image package. The call operator is the entry: it checks the drive, looks up
 * the street context, builds the record through make_parked_vehicle and make_record, and then
 * either sends it at once or writes the working folder and starts a package worker. That worker
 * runs finish_package, which archives the folder, adds the package to the record and sends it. A
 * failed lookup or folder write ends in no record, whereas a failed archiving still sends one.
 */
#include "car/evidence_vehicle.h"
#include "car/config_value.h"

#include <cmath>
#include <stdexcept>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "ensure.h"
#include "misc.h"

namespace car {

// Keeps a confidence above the threshold and pushes a lower one steeply towards zero. The two
// branches meet at the threshold, since t^10 / t^9 is t, so the score has no jump there. With
// threshold 0.5, x = 0.6 stays 0.6, but x = 0.4 becomes 0.4^10 / 0.5^9, about 0.054.
double conf_scaling(double x, double threshold) {
    if (x > threshold) return x;
    return std::pow(x, 10.0) / std::pow(threshold, 10.0 - 1);
}

// Multiplies the scaled confidences, so one weak value pulls down the whole score: factors 0.9,
// 0.9, 0.9 and 0.054 give about 0.039. The camera mode of the first evidence image picks the
// threshold set, which is why the image list must not be empty.
AggregatedScore aggregated_score(const TrackerData& tracker_data, const VehicleDetectionData& parked_vehicle) {
    ENSURE(!tracker_data.evidence_images.empty());
    const ScoreThresholds& thresholds =
        tracker_data.evidence_images.front().camera_data.meta.camera_mode == CameraMode::NIGHT
            ? SCORE_THRESHOLDS_NIGHT
            : SCORE_THRESHOLDS_DAY;
    // A zero plate ratio against the threshold 0 is 0 / 0: such a plate counts as unusable.
    double ratio_factor = conf_scaling(parked_vehicle.plate_ratio_confidence, thresholds.CAR_LP_CUT_ANGLE);
    // Without this, a NaN factor would turn the whole product into NaN.
    if (std::isnan(ratio_factor)) ratio_factor = 0.0;
    double score = 1.0;
    score *= conf_scaling(parked_vehicle.detection_confidence, thresholds.CAR);
    score *= conf_scaling(parked_vehicle.position_confidences.final, thresholds.CAR_AXIS);
    score *= conf_scaling(parked_vehicle.plate_confidence, thresholds.CAR_LP);
    score *= ratio_factor;
    return {score, 1};
}

// Reads and checks the settings before it creates the output folder, so a width rejected here does
// not leave that folder behind. A width key that is missing or not an integer makes as<int>()
// throw a yaml-cpp exception instead of a ConfigValueError.
EvidenceVehicle::EvidenceVehicle(const YAML::Node& config, const YAML::Node& database_config,
                                 const std::filesystem::path& evidence_dir, const std::filesystem::path& sample_dir,
                                 const std::filesystem::path& resource_dir)
    : EvidenceBase(config, database_config, resource_dir) {
    logger_ = Logger("Evidence Vehicle");
    output_dir_ = evidence_dir;
    sample_dir_ = sample_dir;
    // 0 to 100 is the range OpenCV accepts for IMWRITE_JPEG_QUALITY, where create_evidence_dir
    // passes this value.
    jpeg_quality_ = int_setting_in_range("EvidenceVehicle", config, "vehicle_jpeg_quality", 0, 100);
    vehicle_min_width_ = config["vehicle_min_width"].as<int>();
    plate_min_width_ = config["plate_min_width"].as<int>();
    // Both are scale targets: a width below 1 would produce no image.
    if (vehicle_min_width_ < 1) {
        throw ConfigValueError(fmt::format("[EvidenceVehicle] The key `vehicle_min_width` must be at least 1 (got {}).",
                                             vehicle_min_width_));
    }
    if (plate_min_width_ < 1) {
        throw ConfigValueError(
            fmt::format("[EvidenceVehicle] The key `plate_min_width` must be at least 1 (got {}).", plate_min_width_));
    }
    // The lower bound was already checked above with its own message; what these two calls add is
    // the upper bound MAX_SETTING_PX.
    check_setting_in_range("EvidenceVehicle", "vehicle_min_width", vehicle_min_width_, 1, MAX_SETTING_PX);
    check_setting_in_range("EvidenceVehicle", "plate_min_width", plate_min_width_, 1, MAX_SETTING_PX);
    std::filesystem::create_directories(output_dir_);
}

// Reduces the detection type to its vehicle category first, so different detection types can give
// the same text. An unmapped type is logged with its number and reported as "Unknown", and the
// record is still built.
std::string EvidenceVehicle::detection_type_to_str(DetectionType detection_type) const {
    switch (detection_vehicle(detection_type)) {
        case DetectionVehicleType::car:
            return "Car";
        case DetectionVehicleType::truck:
            return "Truck";
        case DetectionVehicleType::motorbike:
            return "Motorbike";
        default:
            logger_.error("Unknown vehicle detection type: {}", static_cast<int>(detection_type));
            return "Unknown";
    }
}

// Copies the tracker's results into the form the record carries and derives the plate ratio
// confidence. The evidence images must not be empty, because the first one supplies the camera
// position for the image name.
VehicleDetectionData EvidenceVehicle::make_parked_vehicle(const TrackerData& tracker_data) const {
    ENSURE(!tracker_data.evidence_images.empty());
    VehicleDetectionData vehicle;
    vehicle.id = tracker_data.id;
    vehicle.vehicle_bbox = tracker_data.vehicle_detection.bbox;
    vehicle.detection_confidence = static_cast<double>(tracker_data.vehicle_detection.confidence);
    vehicle.vehicle_type = detection_type_to_str(tracker_data.vehicle_detection.type);
    vehicle.vehicle_type_confidence = static_cast<double>(tracker_data.vehicle_detection.vehicle_type_confidence);
    // The name has the form of the overview file names in create_evidence_dir. Those use the tick
    // of their own frame and this one uses the tracker's tick, so it matches the overview whose
    // frame has that same time.
    vehicle.best_detection_image_name =
        get_image_name(tracker_data.evidence_images.front().camera_data.meta.position, tracker_data.tick.sys_time);
    vehicle.front_center = tracker_data.parked_position.front;
    vehicle.rear_center = tracker_data.parked_position.back;
    vehicle.position_confidences = tracker_data.parked_position.confidences;
    vehicle.plate_bbox = tracker_data.plate_detection.bbox;
    vehicle.plate = tracker_data.plate_detection.value;
    vehicle.plate_confidence = static_cast<double>(tracker_data.plate_detection.confidence);
    const double plate_width = vehicle.plate_bbox.width();
    const double plate_height = vehicle.plate_bbox.height();
    // A box without width (or without both sides) has no usable ratio; one
    // without height only is as wide as can be.
    double ratio = 0.0;
    // The factor 0.33 gives a plate about three times as wide as high a ratio near 1, and a plate
    // seen at an angle less. A box of 100 x 50 gives 0.66; one of 120 x 30 gives 1.32, which the
    // clamp below cuts to 1. Testing the height first avoids a division by zero.
    if (plate_width > 0.0) ratio = plate_height > 0.0 ? 0.33 * plate_width / plate_height : 1.0;
    vehicle.plate_ratio_confidence = clamp_0_1(ratio);
    vehicle.camera_vehicle_angle_diff = tracker_data.camera_vehicle_angle_diff;
    return vehicle;
}

// Builds the record without a package. It reads the first evidence image, so the caller must have
// checked that there is one. The drive id comes from the reported drive, but the route state and
// the patrol flag come from the tracker's own drive data.
VehicleEvidenceData EvidenceVehicle::make_record(const TrackerData& tracker_data,
                                                 const VehicleDetectionData& parked_vehicle,
                                                 const std::optional<std::string>& street_segment_id,
                                                 const std::optional<std::string>& technical_segment_id,
                                                 const std::optional<boost::uuids::uuid>& street_in_id,
                                                 const ScheduledDriveData& reported_drive) const {
    VehicleEvidenceData record;
    record.timestamp = tracker_data.tick.sys_time;
    record.street_segment_id = street_segment_id;
    record.technical_segment_id = technical_segment_id;
    record.street_in_id = street_in_id;
    record.patrol_vehicle_gps_data = tracker_data.patrol_position;
    record.patrol_segment_data = tracker_data.patrol_segment_data;
    record.drive_id = reported_drive.drive_id;
    record.route_state = tracker_data.drive_data.state;
    record.is_on_patrol = tracker_data.drive_data.state == DriveDataState::Driving;
    record.fps_data = tracker_data.fps_data;
    // Stays empty unless finish_package succeeds in archiving and fills it together with the
    // package.
    record.manifest = "";
    record.parked_vehicle = parked_vehicle;
    record.camera_mode = tracker_data.evidence_images.front().camera_data.meta.camera_mode;
    record.aggregated_score = aggregated_score(tracker_data, parked_vehicle);
    return record;
}

// Handles one tracked vehicle. The early returns send nothing; once the lookups are done, the
// record is sent either directly or by the package worker.
void EvidenceVehicle::operator()(const TrackerData& tracker_data, receiver_gateway<VehicleEvidenceData>& gateway) {
    namespace fs = std::filesystem;
    const boost::uuids::uuid& id = tracker_data.id;
    // The local shared_ptr keeps the drive alive for the whole call, even if the tracker data's
    // owner switches to another drive.
    const std::shared_ptr<const ScheduledDriveData> reported_drive = tracker_data.drive_data.reported_drive;
    if (!reported_drive) {
        logger_.debug(id, "No drive to report, skipping vehicle evidence.");
        return;
    }
    if (reported_drive->billing_type == BillingType::Nonbillable) {
        logger_.debug(id, "Nonbillable mode, skipping evidence package.");
        return;
    }
    // The position is dereferenced below for the street lookup and again for the captions and the
    // manifest.
    ENSURE(tracker_data.patrol_position.position);
    const GpsData& car = tracker_data.patrol_position;

    // Road-network context; a failing lookup fails this vehicle only.
    std::optional<TechnicalSegment> technical_segment;
    std::optional<std::string> street_segment_id;
    try {
        // The technical segment is searched around the parked vehicle's centre, not around the
        // patrol car.
        technical_segment =
            db_.closest_technical_segment(tracker_data.parked_position.center, max_distance_technical_segment_m_);
        if (technical_segment) {
            const auto street_segments =
                db_.street_segments_by_technical_segment_id(technical_segment->technical_segment_id);
            if (!street_segments.empty()) {
                // When several street segments belong to the technical segment, the first one
                // returned is used.
                street_segment_id = street_segments.front().street_segment_id;
            } else {
                logger_.error(id, "There was no street segment found for technical segment `{}`",
                              technical_segment->technical_segment_id);
            }
        }
        // Fallback for both cases: no technical segment in range, or one without a street segment.
        // It searches from the patrol car's position and also takes the car's heading and a
        // maximum angle.
        if (!street_segment_id) {
            if (const auto street_segment = db_.closest_street_segment(*car.position, max_distance_street_segment_m_,
                                                                        car.heading, max_angle_deg_)) {
                street_segment_id = street_segment->street_segment_id;
            }
        }
    } catch (const std::exception& e) {
        logger_.error(id, "Road-network lookup failed; no record for this vehicle. Error: {}", e.what());
        return;
    }
    const std::optional<std::string> technical_segment_id =
        technical_segment ? std::optional<std::string>(technical_segment->technical_segment_id) : std::nullopt;
    std::optional<boost::uuids::uuid> street_in_id;
    if (tracker_data.patrol_segment_data.street_segment) {
        street_in_id = tracker_data.patrol_segment_data.street_segment->in_event_id;
    }

    ENSURE(!tracker_data.evidence_images.empty());
    const VehicleDetectionData parked_vehicle = make_parked_vehicle(tracker_data);
    VehicleEvidenceData record = make_record(tracker_data, parked_vehicle, street_segment_id, technical_segment_id,
                                             street_in_id, *reported_drive);

    // Without an evidence request the record goes out at once, with no package and an empty
    // manifest.
    if (!reported_drive->drive_types.contains(DriveType::Evidence)) {
        logger_.debug(id, "Evidence not requested, skipping evidence package creation.");
        gateway.try_put(record);
        return;
    }

    logger_.debug(id, "Creating evidence package.");
    // Must be the same path that create_evidence_dir builds, or the cleanup below would miss the
    // folder.
    const fs::path working_dir = tmp_path_ / boost::uuids::to_string(id);
    // A folder that is already there belongs to someone else: never remove it.
    const bool working_dir_existed = fs::exists(working_dir);
    EvidenceDirData dir_data;
    try {
        dir_data = create_evidence_dir(tracker_data, technical_segment, street_in_id);
    } catch (const std::exception& e) {
        logger_.error(id, "Evidence package could not be written; no record for this vehicle. Error: {}", e.what());
        if (!working_dir_existed) remove_working_dir(id, working_dir);
        return;
    }
    on_new_evidence_package();
    // The job owns the folder data and the record, but holds this object and the gateway by
    // pointer and reference, so both must still exist when it runs. It moves its captures out and
    // can therefore run only once.
    start_package_worker(id, gateway, working_dir, "Evidence package", "vehicle",
                         [this, &gateway, dir = std::move(dir_data), rec = std::move(record)]() mutable {
                             finish_package(std::move(dir), gateway, std::move(rec));
                         });
}

// Archives the folder and sends the record in either case. Package and manifest are set together,
// so a record has a manifest only if its archive was made.
void EvidenceVehicle::finish_package(EvidenceDirData dir_data, receiver_gateway<VehicleEvidenceData>& gateway,
                                     VehicleEvidenceData record) {
    const boost::uuids::uuid id = record.parked_vehicle.id;
    const std::filesystem::path archive = output_dir_ / (boost::uuids::to_string(id) + ".7z");
    // An empty result means that no archive was made; the callback logs the reason and the record
    // then goes out as make_record left it.
    std::optional<std::string> hash =
        archive_package(id, dir_data.evidence_files_dir, archive, [&](const std::exception& e) {
            logger_.error(id, "Evidence package `{}` could not be archived; record sent without it. Error: {}",
                          archive.string(), e.what());
        });
    if (hash) {
        EvidencePackage package;
        package.path = archive;
        package.hash = std::move(*hash);
        package.algorithm = std::string(EVIDENCE_DIGEST_ALGORITHM);
        package.image_metadata = std::move(dir_data.image_metadata);
        package.detection_image_confidences = std::move(dir_data.detection_image_confidences);
        record.evidence_package = std::move(package);
        record.manifest = std::move(dir_data.detection_json);
    }
    gateway.try_put(record);
}

}  // namespace car
