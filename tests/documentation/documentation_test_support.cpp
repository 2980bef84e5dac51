/*
 * Builds the input records, configuration sections and checks that the documentation tests work
 * on. A tick comes first, and the frame, GPS, drive and segment builders copy it into their
 * record, so readings of one moment agree in number and times. Futures are already fulfilled when
 * a record is returned, so no camera or ticker has to run. The section builders return YAML nodes
 * with fixed keys, and the predicates at the end judge paths and images by value.
 */
#include "documentation_test_support.h"

#include <future>
#include <memory>

#include <fmt/format.h>

namespace car::test {

std::chrono::system_clock::time_point base_time(std::int64_t offset_ms) {
    // 2024-05-01T08:00:00Z.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1714550400)) +
           std::chrono::milliseconds(offset_ms);
}

TickerData make_tick(std::uint64_t itick, std::int64_t steady_ms) {
    TickerData tick;
    tick.itick = itick;
    // BOOT shifts only the steady clock: steady_ms 1234 gives one hour plus 1.234 s here, but
    // 08:00:01.234Z as system time.
    tick.steady_time = std::chrono::steady_clock::time_point(BOOT + std::chrono::milliseconds(steady_ms));
    tick.sys_time = base_time(steady_ms);
    std::promise<bool> confirmed;
    // The shared state outlives the local promise, so every copy of the tick can read the result
    // without waiting.
    confirmed.set_value(true);
    tick.confirmed = confirmed.get_future().share();
    return tick;
}

CameraEnhancerData make_frame(const TickerData& tick, const cv::Mat& raw, const cv::Mat& enhanced, double quality) {
    CameraEnhancerData frame;
    frame.image = raw;
    frame.tick = tick;
    std::promise<cv::Mat> promise;
    // Copying a cv::Mat copies its header, not its pixels: writing to the Mat taken from the
    // future changes this frame's enhanced image, and the caller's too.
    promise.set_value(enhanced);
    frame.beautified_image = promise.get_future().share();
    frame.meta.quality = quality;
    return frame;
}

CameraEnhancerData make_frame(const TickerData& tick, cv::Size size, cv::Scalar raw, cv::Scalar enhanced,
                              double quality) {
    return make_frame(tick, cv::Mat(size, CV_8UC3, raw), cv::Mat(size, CV_8UC3, enhanced), quality);
}

GpsData make_gps(const TickerData& tick, std::optional<GpsPosition> position, double velocity, double heading) {
    GpsData gps;
    gps.tick = tick;
    gps.position = position;
    gps.velocity = velocity;
    gps.heading = heading;
    gps.accuracy = 0.5;
    return gps;
}

DriveData make_drive(const TickerData& tick, std::int64_t drive_id, std::set<DriveType> types, DriveDataState state) {
    auto drive = std::make_shared<ScheduledDriveData>();
    drive->drive_id = drive_id;
    drive->drive_types.insert(types.begin(), types.end());
    DriveData data;
    data.tick = tick;
    data.state = state;
    // Both fields get the same pointer, so the scheduled and the reported drive agree in id and
    // types.
    data.scheduled_drive = drive;
    data.reported_drive = drive;
    return data;
}

DriveData make_no_drive(const TickerData& tick, DriveDataState state) {
    DriveData data;
    data.tick = tick;
    data.state = state;
    return data;
}

StreetSegmentMeta make_street(bool bidirectional, bool forward) {
    StreetSegmentMeta meta;
    meta.segment.street_segment_id = "ss_a1";
    meta.segment.street_name = "Vodickova";
    meta.segment.is_bidirectional = bidirectional;
    meta.segment.direction_forward = forward;
    meta.segment.length_m = 142.0;
    return meta;
}

TechnicalSegmentMeta make_zone(const std::string& id, int code, int parking_type, const std::string& tariff_zone) {
    TechnicalSegmentMeta meta;
    meta.segment.technical_segment_id = id;
    meta.segment.code = code;
    meta.segment.parking_type = parking_type;
    meta.segment.tariff_zone = tariff_zone;
    // Matches the id set in make_street, so a zone and a street built here belong together.
    meta.segment.street_segment_id = "ss_a1";
    return meta;
}

SegmentData make_segment(const TickerData& tick, std::optional<StreetSegmentMeta> street,
                         std::optional<TechnicalSegmentMeta> left, std::optional<TechnicalSegmentMeta> right) {
    SegmentData segment;
    segment.tick = tick;
    segment.street_segment = std::move(street);
    segment.technical_segment_left = std::move(left);
    segment.technical_segment_right = std::move(right);
    return segment;
}

YAML::Node distance_filter_section(double target_m, double lower_m, double upper_m) {
    // A YAML::Node is a handle to shared data; a fresh one per call lets a test remove or replace
    // keys without affecting other tests.
    YAML::Node node;
    node["distance_target_m"] = target_m;
    node["distance_lower_bound_m"] = lower_m;
    node["distance_upper_bound_m"] = upper_m;
    return node;
}

YAML::Node preprocessor_section(std::int64_t interval_ms, double target_m, double lower_m, double upper_m) {
    YAML::Node node;
    node["distance_filter"] = distance_filter_section(target_m, lower_m, upper_m);
    node["interval_ms"] = interval_ms;
    node["patrol_car_id"] = "test-car";
    return node;
}

YAML::Node documentation_section(cv::Size frame_size) {
    YAML::Node node;
    node["division_thickness"] = 10;
    // With frames 640 wide, each side image keeps 600 columns, and the panorama is 600 + 10 + 640
    // + 10 + 600 = 1860 wide.
    node["crop_thickness"] = 40;
    node["car_icon_size"] = 40;
    node["car_icon_path"] = "car_icon.png";
    node["img_width"] = frame_size.width;
    node["img_height"] = frame_size.height;
    node["font_path"] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    node["font_size"] = 30;
    node["font_outline_weight"] = 2;
    node["patrol_car_id"] = "test-car";
    node["null_value"] = "null";
    return node;
}

std::filesystem::path resources() { return std::filesystem::path(CAR_TEST_SOURCE_DIR) / "config" / "resources"; }

bool is_file_name_stamp(const std::string& text) {
    // The length is tested first, which makes the fixed indices valid: 8 date digits, T, 15 time
    // digits, a sign at 24 and 4 zone digits. Only the shape counts, so a month of 99 passes.
    if (text.size() != 29 || text[8] != 'T' || (text[24] != '+' && text[24] != '-')) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 24) continue;
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

bool is_record_dir(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    const auto text = path.string();
    const auto head = (prefix / "test-car").string() + "/";
    // The 30 characters are the 29 of the stamp and the closing slash; a path without that slash
    // is refused.
    if (text.size() != head.size() + 30 || text.compare(0, head.size(), head) != 0 || text.back() != '/') return false;
    return is_file_name_stamp(text.substr(head.size(), 29));
}

std::string image_difference(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return fmt::format("{}x{} type {} vs {}x{} type {}", a.cols, a.rows, a.type(), b.cols, b.rows, b.type());
    }
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    // Counting and locating need a single channel, so a row of n pixels becomes n times the
    // channel count in values. With three channels, flat column 7 is divided back to image column
    // 2.
    const cv::Mat flat = diff.reshape(1);
    if (cv::countNonZero(flat) == 0) return "";
    cv::Point at;
    cv::minMaxLoc(flat, nullptr, nullptr, nullptr, &at);
    return fmt::format("first largest difference at column {} row {}", at.x / a.channels(), at.y);
}

}  // namespace car::test
