#pragma once
// The truck-image collector: saves the raw frames of the two front side
// cameras in which the detector found the front or the rear of a truck, as a
// sample collection. Between two images of one side at least "min_time_s"
// must have passed and the car must have moved more than "min_distance_m"
// from that side's last image; after "max_images" images (both sides
// together) it stops for the run.
//
// Files: "<id>_<FL|FR>_<camera mode>_<truck_rear|truck_front>_<local time
// with milliseconds>.jpg" in the output folder. An image that cannot be
// written is logged and neither counted nor remembered.
//
// Threads: one graph node of concurrency 1; no lock.

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

struct CameraEnhancerData;
struct DetectorData;
struct GpsData;

class DataCollector {
public:
    // Front left frame and detections, front right frame and detections, the
    // reading, all of one tick.
    using InputTuple = std::tuple<CameraEnhancerData, DetectorData, CameraEnhancerData, DetectorData, GpsData>;

    // config: the "data_collector" section ("use", "max_images",
    // "min_time_s", "min_distance_m"); the YAML library's error for a missing
    // or mistyped key. Creates output_dir with its parents, also when "use" is
    // false.
    DataCollector(const YAML::Node& config, std::filesystem::path output_dir, std::string id);

    // One tick; returns 0.
    int operator()(const InputTuple& in);

    // Images written so far.
    int collected() const { return collected_; }

private:
    // One side: writes the raw frame when a truck rear (else a truck front)
    // is among the detections; whether an image was written.
    bool impl_(const CameraEnhancerData& frame, const DetectorData& detections, RoofPosition position);

    Logger logger_{"DataCollector"};
    bool use_;
    std::filesystem::path output_dir_;
    std::string id_;
    int max_images_;
    int collected_ = 0;
    std::chrono::seconds min_gap_ms_;
    std::chrono::steady_clock::time_point last_left_timestamp_{};
    std::chrono::steady_clock::time_point last_right_timestamp_{};
    double min_distance_m_;
    GpsPosition last_left_position_{0.0, 0.0};
    GpsPosition last_right_position_{0.0, 0.0};
};

}  // namespace car
