/*
 * Builds the inputs of the evidence tests and reads back what comes out of them. A test takes a
 * settings node and a finished track from here, changes the fields it cares about and hands them
 * to the code under test. The frames, crops and drive are synthetic, and their times hang on one
 * fixed instant, so expected file names can be written as literal text. For packing, a shell
 * script can take the archiver's place on PATH, while the listing runs the installed program by
 * its absolute path.
 */
#pragma once
// Helpers of the evidence tests: the "evidence" section, synthetic frames and
// finished vehicles, drives, stand-in archivers put first on PATH, and the
// real archiver's listing of a package.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/evidence_vehicle.h"
#include "misc.h"

namespace car::test::evidence {

inline const char* const TEST_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// 07:08:09.123456789 local time (summer time) on 6 May 2024.
inline std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> track_time() {
    return to_sys_time("2024-05-06T05:08:09.123456789+00:00");
}

// The "evidence" section with the folders under `root`.
inline YAML::Node evidence_config(const std::filesystem::path& root) {
    // A new node on each call: copies of a YAML::Node share their content, so a common one would
    // carry a test's changes into the next test.
    YAML::Node config;
    config["sample_interval"] = 1;
    config["crop_top"] = 0;
    config["crop_bottom"] = 0;
    config["font_path"] = TEST_FONT;
    config["font_size"] = 24;
    config["detail_font_size"] = 14;
    config["max_chars_on_line"] = 60;
    config["offset"] = 20;
    config["line_height"] = 30;
    config["detail_line_height"] = 18;
    // With -1 the caption box follows the image: 1900 wide for an image of 1920, the width less
    // the offset of 20. A positive value is taken as the width itself.
    config["rect_length"] = -1;
    config["alpha"] = 0.5;
    config["grayscale_detail"] = false;
    config["tmp_path"] = (root / "tmp").string();
    config["null_value"] = "null";
    config["max_distance_street_segment_m"] = 20.0;
    config["max_distance_technical_segment_m"] = 15.0;
    config["max_angle_deg"] = 45.0;
    config["patrol_car_id"] = "CAR7";
    config["vehicle_jpeg_quality"] = 90;
    config["vehicle_min_width"] = 300;
    config["plate_min_width"] = 200;
    return config;
}

// A database section that is never reached (for tests without lookups).
inline YAML::Node unreachable_database() {
    YAML::Node config;
    config["connection_string"] = "host=127.0.0.1 port=1 connect_timeout=2";
    config["schema"] = "Road Net";
    return config;
}

// One frame whose enhanced image is `enhanced` (or the error `failure`).
inline CameraEnhancerData frame(const cv::Mat& enhanced, std::chrono::nanoseconds after_track,
                                RoofPosition position = RoofPosition::FRONT_LEFT, CameraMode mode = CameraMode::DAY,
                                const std::string& failure = "") {
    CameraEnhancerData data;
    data.image = enhanced;
    data.tick.sys_time = track_time() + after_track;
    data.meta = {mode, position, 0.9};
    // The promise is settled before the frame is returned, so reading the enhanced image never
    // blocks: it gives the image at once or rethrows the runtime_error with the text `failure`.
    std::promise<cv::Mat> promise;
    if (failure.empty()) {
        promise.set_value(enhanced);
    } else {
        promise.set_exception(std::make_exception_ptr(std::runtime_error(failure)));
    }
    // A shared future can be copied with the frame and read more than once; its state outlives the
    // local promise.
    data.beautified_image = promise.get_future().share();
    return data;
}

inline cv::Mat solid(int rows, int cols, const cv::Scalar& colour = {90, 140, 200}) {
    return cv::Mat(rows, cols, CV_8UC3, colour);
}

inline boost::uuids::uuid fresh_id() {
    // One generator serves the whole process and is guarded by the mutex, as it must not be called
    // from two threads at once. Working folders are named by these ids, so two vehicles do not
    // meet in one folder.
    static boost::uuids::random_generator generator;
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    return generator();
}

inline std::shared_ptr<const ScheduledDriveData> drive(BillingType billing, std::unordered_set<DriveType> types) {
    auto data = std::make_shared<ScheduledDriveData>();
    data->drive_id = 42;
    data->billing_type = billing;
    data->drive_types = std::move(types);
    return data;
}

// A finished vehicle on the left, parked in the fixture's technical segment
// "ts_a1_n" beside the car, with `images` overview frames 400 ms apart
// (the last at the track's time).
inline TrackerData vehicle(int images = 3, int rows = 360, int cols = 640) {
    TrackerData data;
    data.id = fresh_id();
    data.vehicle_detection.bbox = box(100, 100, 300, 400);
    data.vehicle_detection.confidence = 0.9f;
    data.vehicle_detection.vehicle_type_confidence = 0.8f;
    data.vehicle_detection.type = DetectionType::car_rear;
    data.plate_detection.bbox = box(200, 200, 230, 260);
    data.plate_detection.value = "1AB2345";
    data.plate_detection.confidence = 0.7f;
    data.camera_vehicle_angle_diff = 10.0;
    data.patrol_position.position = GpsPosition{14.421, 50.08};
    data.patrol_position.heading = std::numbers::pi / 2;
    data.patrol_position.confidence = 0.9;
    data.drive_data.state = DriveDataState::Driving;
    data.drive_data.reported_drive = drive(BillingType::Billable, {DriveType::Evidence});
    data.parked_position.front = {14.4211, 50.08006};
    data.parked_position.back = {14.4209, 50.08005};
    // The midpoint of front and back, longitude first: (14.4211 + 14.4209) / 2 = 14.421 and
    // (50.08006 + 50.08005) / 2 = 50.080055.
    data.parked_position.center = {14.421, 50.080055};
    data.parked_position.confidences = {0.5, 0.5, 0.8};
    data.tick.sys_time = track_time();
    // 150 wide, half of "vehicle_min_width", so the detail image has to be enlarged to 300 × 400.
    data.vehicle_image = solid(200, 150, {30, 60, 90});
    data.plate_image = cv::Mat(30, 80, CV_8UC1, cv::Scalar(128));
    for (int i = 0; i < images; ++i) {
        // For three images the shifts are -800, -400 and 0 ms. The qualities below rise with them:
        // 0.5, 0.6, 0.7.
        const auto shift = std::chrono::milliseconds(400) * (i - images + 1);
        data.evidence_images.push_back({frame(solid(rows, cols), shift), 0.5 + 0.1 * i, box(100, 100, 300, 400)});
    }
    return data;
}

// Files of a folder by name.
inline std::set<std::string> file_names(const std::filesystem::path& dir) {
    // A set, because the directory iterator gives no fixed order. Subfolders are listed by name
    // but not entered; a folder that does not exist throws.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Puts a stand-in archiver (a shell script) first on PATH; restores PATH.
class ArchiverOnPath {
public:
    ArchiverOnPath(const std::filesystem::path& bin, const std::string& script) : path_(std::getenv("PATH")) {
        std::filesystem::create_directories(bin);
        const auto file = bin / "7z";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before it can be run.
        std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        // Changes the environment of the whole process, so the object must live as long as the
        // code that starts the archiver.
        setenv("PATH", (bin.string() + ":" + path_).c_str(), 1);
    }
    // Writes back the saved value rather than cutting out its own folder, so nested objects must
    // end in reverse order of creation.
    ~ArchiverOnPath() { setenv("PATH", path_.c_str(), 1); }
    ArchiverOnPath(const ArchiverOnPath&) = delete;
    ArchiverOnPath& operator=(const ArchiverOnPath&) = delete;

private:
    std::string path_;
};

// Entry path → method of an archive, as the real archiver lists it.
inline std::map<std::string, std::string> archive_methods(const std::filesystem::path& archive) {
    const std::string command = "/usr/bin/7z l -slt '" + archive.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("7z not started");
    std::string output;
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    // pclose waits for the program and returns its status. A failure is recorded with the output,
    // and the parsing still goes on.
    EXPECT_EQ(pclose(pipe), 0) << output;
    std::map<std::string, std::string> entries;
    // The line of dashes ends the description of the archive itself, which has its own "Path = "
    // line and would otherwise be taken for an entry. Without dashes the text to parse is empty
    // and so is the map.
    const auto body = output.find("----------");
    std::istringstream lines(output.substr(body == std::string::npos ? output.size() : body));
    std::string line;
    std::string path;
    while (std::getline(lines, line)) {
        if (line.rfind("Path = ", 0) == 0) {
            path = line.substr(7);
            // Creates the entry with an empty method, so a path without a "Method = " line is
            // still in the result.
            entries[path];
        } else if (line.rfind("Method = ", 0) == 0 && !path.empty()) {
            entries[path] = line.substr(9);
        }
    }
    return entries;
}

}  // namespace car::test::evidence
