#pragma once
// Writes the receiver's raw data sets, with the tick's time, street segment
// and drive state, as JSON lines for offline analysis; at most one line per
// "min_gap_ms" of the readings' arrival times (the first reading of a run is
// always written). Exists only with raw GNSS/INS logging on, when every
// reading carries its raw data sets.
//
// Line: the JSON form of GpsRawData plus "car_id", "timestamp" (the tick's
// system time), "street_segment_id" (empty without a decided segment),
// "drive_state" and, with a reported drive only, "requested_route_id" and
// "requested_route_version". Keys in lexicographic order, one compact line
// per reading, written asynchronously in order.
//
// Section "gps_raw_recorder": "min_gap_ms" (int), "filename" (string). The
// body of a serial node.
//
// A write that fails (a full disk) surfaces at the next line, or when the
// file is closed: it is logged once at error ("The raw receiver log stops
// here: <the error, which names the file and the system's reason>") and the
// log stops, closed as far as it goes; later readings are not written. The
// raw log is a diagnostic file of its own, not part of a recording: its end
// leaves any recording and the run's exit status as they are, and nothing
// leaves the node body.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json_fwd.hpp>
#include <yaml-cpp/node/node.h>

#include "car/gps_base.h"
#include "car/jsonl_recorder.h"
#include "logger.h"

namespace car {

struct SegmentData;
struct DriveData;

// The drive fields of a raw line: the drive state's text and, when a drive
// is reported, its requested route identifier and version.
struct GpsRawDriveFields {
    std::string drive_state;
    std::optional<std::pair<std::string, std::string>> requested_route;
};

// One raw line of reading (its `raw` must be present: std::bad_optional_access
// otherwise).
nlohmann::json gps_raw_line(const GpsData& reading, const std::string& car_id, const std::string& street_segment_id,
                            const GpsRawDriveFields& drive);

class GpsRawRecorder {
public:
    GpsRawRecorder(const YAML::Node& config, const std::filesystem::path& data_dir, const std::string& id);
    // Closes the file; a failure there is logged as a failed write.
    ~GpsRawRecorder();
    GpsRawRecorder(const GpsRawRecorder&) = delete;
    GpsRawRecorder& operator=(const GpsRawRecorder&) = delete;

    // Writes the line of reading unless it arrived less than "min_gap_ms"
    // after the last written one; returns 0.
    int record(const GpsData& reading, const std::string& street_segment_id, const GpsRawDriveFields& drive);
    // The node body over the tick's reading, segment decision and drive
    // state (joined by tick): record() with the decided street segment's
    // identifier and the drive state's fields. Returns 0.
    int operator()(const std::tuple<GpsData, SegmentData, DriveData>& in);

private:
    // Logs the failure of the file once and stops the log.
    void stop_(const std::exception& error) noexcept;

    Logger logger_;
    std::string id_;
    std::chrono::milliseconds min_gap_ms_;
    // steady_time of the last written reading; none before the first.
    std::optional<std::chrono::steady_clock::time_point> last_dump_timestamp_;
    JsonlRecorder<nlohmann::json> recorder_;
    // A write failed: nothing more is written.
    bool stopped_ = false;
};

}  // namespace car
