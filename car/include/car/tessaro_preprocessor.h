#pragma once
// Selects the ticks of the street-survey export ("tessaro"): a tick passes
// when at least "interval_ms" have passed since the last passed tick and the
// distance filter finds the car far enough, whatever the drive state. All of
// one run goes into one export directory, made at construction from the
// pattern with "@ID@" (the vehicle) and "@TIME@" (the wall-clock time then).
//
// Section "tessaro_preprocessor": "distance_filter" (section), "interval_ms"
// (integer), "patrol_car_id" (string), all required.
//
// Two node bodies: the tick body (a serial multifunction node: the record on
// port 0 or 0 on port 1 for every tick) and the acceleration body (a serial
// function node fed by the receiver's acceleration callback), which only
// reads the export directory, fixed since construction.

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
#include "car/ticker_base.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

struct TessaroPreprocessorData {
    std::uint64_t itick = 0;
    TickerData tick;
    CameraEnhancerData camera_left;
    CameraEnhancerData camera_center;
    CameraEnhancerData camera_right;
    GpsData gps;
    std::filesystem::path record_dir;
};

struct TessaroPreprocessorAccelerationData {
    AccelerationData acc_data;
    std::filesystem::path record_dir;
};

class TessaroPreprocessor : public DistanceFilter {
public:
    // The drive record is part of the join but not consulted.
    using Input = std::tuple<TickerData, CameraEnhancerData, CameraEnhancerData, CameraEnhancerData, GpsData, DriveData>;

    // config: the "tessaro_preprocessor" section; record_dir_pattern the export
    // folder followed by "/@ID@/@TIME@/". Throws the YAML library's error for
    // a missing or mistyped key.
    TessaroPreprocessor(const YAML::Node& config, std::string record_dir_pattern);

    // The decision for one tick: the record when it is exported (the filter's
    // state updated), nothing otherwise.
    std::optional<TessaroPreprocessorData> process(const Input& in);

    template <typename Ports>
    void operator()(const Input& in, Ports& ports) {
        if (auto record = process(in)) {
            std::get<0>(ports).try_put(*record);
        } else {
            std::get<1>(ports).try_put(0);
        }
    }

    TessaroPreprocessorAccelerationData operator()(const AccelerationData& in) const;

    std::filesystem::path generate_record_dir() const;
    const std::filesystem::path& record_dir() const { return record_dir_; }

private:
    Logger logger_;
    std::uint64_t itick_ = 0;
    std::chrono::milliseconds interval_;
    std::string patrol_car_id_;
    std::string record_dir_pattern_;
    std::filesystem::path record_dir_;
};

}  // namespace car
