#pragma once
// Decides, for every confirmed tick, whether a documentation panorama is due
// and which record directory it belongs to.
//
// A tick passes when the drive record is `Driving` with a reported drive of
// the type `Documentation`, at least "interval_ms" have passed since the last
// passed tick and the distance filter finds the car far enough. Every
// reported drive (by id, compared with the previous passed one only) gets
// its own record directory, made from the pattern with "@ID@" (the vehicle)
// and "@TIME@" (the wall-clock time when its first panorama passed).
//
// Section "documentation_preprocessor": "distance_filter" (section),
// "interval_ms" (integer), "patrol_car_id" (string), all required. The body
// of a serial multifunction node; every input yields exactly one message: the
// record on port 0 or the value 0 on port 1 (a tick not documented).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "car/camera_enhancer.h"
#include "car/distance_filter.h"
#include "car/drive_data.h"
#include "car/gps_base.h"
#include "car/segment_data.h"
#include "car/ticker_base.h"

namespace YAML {
class Node;
}

namespace car {

struct DocumentationPreprocessorData {
    // Running number of the passed records, from 0.
    std::uint64_t itick = 0;
    TickerData tick;
    CameraEnhancerData camera_left;
    CameraEnhancerData camera_center;
    CameraEnhancerData camera_right;
    GpsData gps;
    SegmentData segment;
    DriveData drive_data;
    std::filesystem::path record_dir;
};

class DocumentationPreprocessor : public DistanceFilter {
public:
    using Input = std::tuple<TickerData, CameraEnhancerData, CameraEnhancerData, CameraEnhancerData, GpsData,
                             SegmentData, DriveData>;

    // config: the "documentation_preprocessor" section; record_dir_pattern the
    // documentation folder followed by "/@ID@/@TIME@/". Throws the YAML
    // library's error for a missing or mistyped key.
    DocumentationPreprocessor(const YAML::Node& config, std::string record_dir_pattern);

    // The decision for one tick: the record when a panorama is due (the
    // filter's state and the directory updated), nothing otherwise.
    std::optional<DocumentationPreprocessorData> process(const Input& in);

    // Node body: the record on port 0, or 0 on port 1.
    template <typename Ports>
    void operator()(const Input& in, Ports& ports) {
        if (auto record = process(in)) {
            std::get<0>(ports).try_put(*record);
        } else {
            std::get<1>(ports).try_put(0);
        }
    }

    // The pattern expanded with the vehicle identifier and the current time.
    std::filesystem::path generate_record_dir() const;

private:
    std::uint64_t itick_ = 0;
    std::chrono::milliseconds interval_;
    std::string patrol_car_id_;
    std::string record_dir_pattern_;
    std::filesystem::path record_dir_;
    std::optional<std::int64_t> last_drive_id_;
};

}  // namespace car
