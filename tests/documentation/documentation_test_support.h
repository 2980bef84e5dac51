#pragma once
// Records and sections for the documentation and export tests: solid-colour
// frames of the three front cameras (raw and enhanced in different colours),
// ticks, readings, drives and segment decisions built by hand, and the
// example-like configuration sections with the example icon and a DejaVu font.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/camera_enhancer.h"
#include "car/drive_data.h"
#include "car/gps_base.h"
#include "car/segment_data.h"
#include "car/ticker_base.h"

namespace car::test {

// 2024-05-01T08:00:00Z plus offset_ms (10:00:00 in Prague).
std::chrono::system_clock::time_point base_time(std::int64_t offset_ms = 0);

// Tick itick at steady time steady_ms after BOOT (the steady clock of a car
// that has been running for an hour, as a real one has) and system time
// base_time(steady_ms).
inline constexpr std::chrono::hours BOOT{1};
TickerData make_tick(std::uint64_t itick, std::int64_t steady_ms);

// A frame of size whose raw image is raw and whose enhanced image is enhanced
// (both solid colours), with the given quality.
CameraEnhancerData make_frame(const TickerData& tick, cv::Size size, cv::Scalar raw, cv::Scalar enhanced,
                              double quality = 1.0);
// The same with images of the caller's.
CameraEnhancerData make_frame(const TickerData& tick, const cv::Mat& raw, const cv::Mat& enhanced,
                              double quality = 1.0);

// A reading with position (longitude, latitude) when given.
GpsData make_gps(const TickerData& tick, std::optional<GpsPosition> position, double velocity, double heading = 0.0);

// A drive state in `state` reporting drive drive_id of the given types.
DriveData make_drive(const TickerData& tick, std::int64_t drive_id, std::set<DriveType> types,
                     DriveDataState state = DriveDataState::Driving);
// A drive state without a reported drive.
DriveData make_no_drive(const TickerData& tick, DriveDataState state = DriveDataState::Driving);

// A street segment visit on "Vodickova" (ss_a1), and technical segments.
StreetSegmentMeta make_street(bool bidirectional, bool forward = true);
TechnicalSegmentMeta make_zone(const std::string& id, int code, int parking_type, const std::string& tariff_zone);
SegmentData make_segment(const TickerData& tick, std::optional<StreetSegmentMeta> street,
                         std::optional<TechnicalSegmentMeta> left, std::optional<TechnicalSegmentMeta> right);

// A "distance_filter" section.
YAML::Node distance_filter_section(double target_m, double lower_m, double upper_m);
// "documentation_preprocessor" / "tessaro_preprocessor".
YAML::Node preprocessor_section(std::int64_t interval_ms, double target_m = 10.0, double lower_m = 5.0,
                                double upper_m = 20.0);
// "documentation" for frames of size (division 10, crop 40, icon 40).
YAML::Node documentation_section(cv::Size frame_size);
// The example resources folder (car icon), in the source tree.
std::filesystem::path resources();

// Whether text is a file-name stamp: "YYYYmmddTHHMMSS" with nine digits of
// the fraction, then the zone offset ("+0200"): 29 characters.
bool is_file_name_stamp(const std::string& text);
// Whether path is prefix / "test-car" / <file-name stamp> / (a record folder).
bool is_record_dir(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The first difference between two images, or "" when they are equal.
std::string image_difference(const cv::Mat& a, const cv::Mat& b);

}  // namespace car::test
