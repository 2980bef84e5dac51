/*
 * Writes raw receiver data as JSON lines, each completed with the car, the time, the street
 * segment and the drive. Readings that follow too closely are skipped. The first write error ends
 * the recording for good, while the calls themselves go on returning normally.
 */
#include "car/gps_raw_recorder.h"
#include "car/config_value.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "car/drive_data.h"
#include "car/segment_data.h"
#include "misc.h"

namespace car {

nlohmann::json gps_raw_line(const GpsData& reading, const std::string& car_id, const std::string& street_segment_id,
                            const GpsRawDriveFields& drive) {
    // Throws if the reading carries no raw data sets.
    nlohmann::json line = reading.raw.value();
    line["car_id"] = car_id;
    line["timestamp"] = to_iso(reading.tick.sys_time);
    line["street_segment_id"] = street_segment_id;
    line["drive_state"] = drive.drive_state;
    // Without a requested route both keys are left out, not written as null.
    if (drive.requested_route) {
        line["requested_route_id"] = drive.requested_route->first;
        line["requested_route_version"] = drive.requested_route->second;
    }
    return line;
}

GpsRawRecorder::GpsRawRecorder(const YAML::Node& config, const std::filesystem::path& data_dir, const std::string& id)
    : logger_("GpsRawRecorder"),
      id_(id),
      min_gap_ms_(ms_setting("GpsRawRecorder", config, "min_gap_ms", 0)),
      recorder_(YAML::Node(), data_dir, config["filename"].as<std::string>()) {
    logger_.info("Using gps-raw-recorder");
    std::filesystem::create_directories(data_dir);
}

// After a failure stop_() has closed the recorder already, so there is nothing left to do.
GpsRawRecorder::~GpsRawRecorder() {
    if (stopped_) return;
    try {
        recorder_.close();
    } catch (const std::exception& e) {
        stop_(e);
    }
}

void GpsRawRecorder::stop_(const std::exception& error) noexcept {
    // Set first, so that record() and the destructor leave the recorder alone from here on.
    stopped_ = true;
    logger_.error("The raw receiver log stops here: {}", std::string(error.what()));
    // The stream failed already: closing it only releases the file.
    try {
        recorder_.close();
    } catch (const std::exception&) {
    }
}

int GpsRawRecorder::record(const GpsData& reading, const std::string& street_segment_id,
                           const GpsRawDriveFields& drive) {
    if (stopped_) return 0;
    // The gap is measured from the last accepted reading: with 1000 ms, readings at 0, 400 and
    // 1000 ms lead to lines for 0 and 1000.
    if (last_dump_timestamp_ && reading.steady_time - *last_dump_timestamp_ < min_gap_ms_) return 0;
    last_dump_timestamp_ = reading.steady_time;
    // The line is built here: a reading without its raw data sets is the
    // caller's fault and leaves the body.
    auto line = gps_raw_line(reading, id_, street_segment_id, drive);
    // Only the write is guarded: its failure stops the log but does not reach the caller.
    try {
        recorder_(std::move(line));
    } catch (const std::exception& e) {
        stop_(e);
    }
    return 0;
}

int GpsRawRecorder::operator()(const std::tuple<GpsData, SegmentData, DriveData>& in) {
    const auto& [reading, segments, drive] = in;
    // Off any known street segment the id is an empty string, so the key is still present in the
    // line.
    const std::string street_segment_id =
        segments.street_segment ? segments.street_segment->segment.street_segment_id : std::string();
    GpsRawDriveFields fields;
    fields.drive_state = to_string(drive.state);
    if (drive.reported_drive) {
        fields.requested_route =
            std::make_pair(drive.reported_drive->requested_route_id, drive.reported_drive->requested_route_version);
    }
    return record(reading, street_segment_id, fields);
}

}  // namespace car
