#include "application_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include <future>
#include <numbers>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "car/cam3d_recorder.h"
#include "car/camera_base.h"
#include "car/cam3d_base.h"
#include "car/gps_base.h"
#include "car/jsonl_recorder.h"
#include "car/multi_video_recorder.h"
#include "car/project_version.h"
#include "car/switches_base.h"
#include "car/ticker_base.h"
#include "data_types.h"
#include "support/loopback.h"

namespace car::test {

ExampleConfiguration::ExampleConfiguration(bool known_metrics_port)
    : config(YAML::LoadFile(std::string(CAR_TEST_SOURCE_DIR) + "/config/config.yaml")),
      system_config(YAML::LoadFile(std::string(CAR_TEST_SOURCE_DIR) + "/config/system-config.yaml")),
      metrics_port(known_metrics_port ? free_loopback_port() : 0) {
    config["database"]["connection_string"] = database_url();
    config["prometheus"]["exposer_host_port"] = "127.0.0.1:" + std::to_string(metrics_port);
    // The backend on a loopback port where nothing listens: unreachable.
    config["communication"]["port"] = free_loopback_port();
    // So is the roof control unit.
    config["control_unit"]["port"] = free_loopback_port();
    // The driver-display server on a port of the system's choice, so that
    // runs side by side never compete for one.
    config["navigation_api"]["port"] = 0;
    // The example calibration and offset files, wherever the test runs.
    const std::string examples = std::string(CAR_TEST_SOURCE_DIR) + "/config/";
    system_config["position"]["calibration_file"] = examples + "calibration-@SIDE@.json";
    system_config["position"]["offset_file"] = examples + "offsets-@SIDE@.yaml";
    // Directories inside the scratch folder.
    for (const auto& entry : system_config["paths"]) {
        const auto key = entry.first.as<std::string>();
        system_config["paths"][key] = (dir_.path() / entry.second.as<std::string>()).string();
    }
    // Unexpected-event and evidence packages are assembled there too.
    config["unexpected_event_writer"]["tmp_path"] = (dir_.path() / "tmp" / "unexpected-events").string();
    config["evidence"]["tmp_path"] = (dir_.path() / "tmp" / "evidence").string();
    // The example resources (the sunrise and sunset table, the car icon of the
    // documentation panoramas), read in place.
    system_config["paths"]["resources"] = examples + "resources";
}

void ExampleConfiguration::write() const {
    std::ofstream(config_path()) << config << "\n";
    std::ofstream(system_config_path()) << system_config << "\n";
}

void ExampleConfiguration::fit_frames(const cv::Size& area, const cv::Size& depth) {
    config["camera"]["width"] = area.width;
    config["camera"]["height"] = area.height;
    config["cam3d"]["width"] = depth.width;
    config["cam3d"]["height"] = depth.height;
    // Cuts and model sizes in the example's proportion to its frames.
    const auto example_width = config["documentation"]["img_width"].as<int>();
    const auto example_height = config["documentation"]["img_height"].as<int>();
    const auto scaled = [](YAML::Node node, int size, int example_size) {
        node = std::max(1, node.as<int>() * size / example_size);
    };
    config["detector"]["camera_width"] = area.width;
    config["detector"]["camera_height"] = area.height;
    scaled(config["detector"]["y_offset"], area.height, example_height);
    config["tracker"]["track"]["width"] = area.width;
    config["tracker"]["track"]["height"] = area.height;
    scaled(config["tracker"]["track"]["crop_top"], area.height, example_height);
    config["position"]["camera_width"] = area.width;
    config["parking_sign_module"]["camera_width"] = area.width;
    scaled(config["parking_sign_module"]["model_width"], area.width, example_width);
    scaled(config["parking_sign_module"]["model_height"], area.height, example_height);
    config["camera_enhancer"]["camera_width"] = area.width;
    config["camera_enhancer"]["camera_height"] = area.height;
    config["documentation"]["crop_thickness"] =
        config["documentation"]["crop_thickness"].as<int>() * area.width / example_width;
    config["documentation"]["img_width"] = area.width;
    config["documentation"]["img_height"] = area.height;
    config["position"]["cam3d_width"] = depth.width;
    config["position"]["cam3d_height"] = depth.height;
    for (const auto& [key, size] :
         {std::pair{"placeholder_image", area}, std::pair{"placeholder_image_3d", depth}}) {
        const auto placeholder = dir_.path() / (std::string(key) + ".png");
        cv::imwrite(placeholder.string(), cv::Mat(size, CV_8UC3, cv::Scalar::all(128)));
        config["navigation_api"][key] = placeholder.string();
    }
}

void ExampleConfiguration::give_every_model() {
    namespace fs = std::filesystem;
    const fs::path resources = dir_.path() / "resources";
    fs::copy(system_config["paths"]["resources"].as<std::string>(), resources, fs::copy_options::recursive);
    system_config["paths"]["resources"] = resources.string();
    for (const auto& [section, key] : std::vector<std::pair<const char*, const char*>>{
             {"detector", "model_path"},
             {"ocr_preprocessor", "model_path"},
             {"ocr", "left_model_path"},
             {"ocr", "right_model_path"},
             {"tracker", "model_path"},
             {"parking_sign_module", "model_path"},
             {"camera_enhancer", "model_path"}}) {
        const auto model = resources / config[section][key].as<std::string>();
        fs::create_directories(model.parent_path());
        if (!fs::exists(model)) std::ofstream(model) << "model";
    }
}

bool has_form(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        switch (shape[i]) {
            case '#':
                if (!digit) return false;
                break;
            case '%':
                if (!digit && !(c >= 'a' && c <= 'f')) return false;
                break;
            case '~':
                if (c != '+' && c != '-') return false;
                break;
            default:
                if (c != shape[i]) return false;
        }
    }
    return true;
}

int exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

std::string scrape_metrics(int port) {
    const auto response = http_get(port, "/metrics");
    EXPECT_EQ(response.status, 200) << response.headers;
    return response.body;
}

PromtoolResult promtool_check_metrics(const std::string& exposition, const std::filesystem::path& scratch) {
    const auto input = scratch / "scrape.txt";
    const auto output = scratch / "promtool.txt";
    std::ofstream(input) << exposition;
    const auto command = "promtool check metrics < '" + input.string() + "' > '" + output.string() + "' 2>&1";
    const int rc = std::system(command.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(output)};
}

std::string promtool_format_errors(const PromtoolResult& result) {
    // Lint findings name a metric followed by the finding; anything else
    // (a parse error) is a format error.
    std::istringstream lines(result.output);
    std::string errors;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line.rfind("quarvel_", 0) == 0) continue;
        errors += line + "\n";
    }
    return errors;
}

namespace {

// The frame size of a camera section of the example configuration.
cv::Size example_frame_size(const char* section) {
    const YAML::Node config = YAML::LoadFile(std::string(CAR_TEST_SOURCE_DIR) + "/config/config.yaml");
    return {config[section]["width"].as<int>(), config[section]["height"].as<int>()};
}

}  // namespace

// A recording folder of n confirmed ticks and their camera modes (night on
// every third tick), finished in order by this version unless told otherwise.
// With the "record" section, the sensor streams too: a frame per camera of
// the example's camera size, a depth frame per depth camera of its depth
// size and a reading per tick.
void write_recording(const std::filesystem::path& dir, std::uint64_t n, bool finished,
                     const YAML::Node& record) {
    std::filesystem::create_directories(dir);
    if (record.IsMap()) {
        // The frames of the example's cameras, as a car with it records them.
        const cv::Size camera_size = example_frame_size("camera");
        const cv::Size cam3d_size = example_frame_size("cam3d");
        std::vector<std::unique_ptr<MultiVideoRecorder<CameraData>>> cameras;
        for (const auto* name : {"camera_FL.mkv", "camera_FC.mkv", "camera_FR.mkv"}) {
            cameras.push_back(std::make_unique<MultiVideoRecorder<CameraData>>(record["camera"], dir, name));
        }
        Cam3dRecorder left(record["cam3d"], dir, "cam3d_FL");
        Cam3dRecorder right(record["cam3d"], dir, "cam3d_FR");
        JsonlRecorder<GpsData> gps(record["gps"], dir, "gps.jsonl");
        for (std::uint64_t i = 0; i < n; ++i) {
            TickerData tick;
            tick.itick = i;
            for (auto& camera : cameras)
                (*camera)(CameraData{RoofPosition::FRONT_LEFT, cv::Mat(camera_size, CV_8UC3, cv::Scalar(90)), tick});
            const cv::Mat plane(cam3d_size, CV_16UC1, cv::Scalar(2048));
            left(Cam3dData{RoofPosition::FRONT_LEFT, plane, plane, plane, tick});
            right(Cam3dData{RoofPosition::FRONT_RIGHT, plane, plane, plane, tick});
            GpsData reading;
            reading.position = GpsPosition{14.42, 50.08};
            reading.heading = -std::numbers::pi / 2;  // west
            reading.accuracy = 0.25;
            reading.gps_fix = true;
            reading.sats_used = 14;
            reading.rtk_differential_age = 1.0;
            reading.velocity = 5.5;
            reading.confidence = 0.75;
            // Each reading arrives a little after its tick starts (the ticks below).
            reading.steady_time += std::chrono::seconds(5000) + std::chrono::milliseconds(100 * i + 5);
            reading.tick = tick;
            gps(reading);
        }
        // The copies of the calibration and offset files a recording holds.
        for (const auto* copy : {"calibration-FL.json", "calibration-FR.json", "offsets-FL.yaml", "offsets-FR.yaml"}) {
            std::filesystem::copy_file(std::filesystem::path(CAR_TEST_SOURCE_DIR) / "config" / copy, dir / copy,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
    nlohmann::json meta{{"started_at", "2024-05-02T08:15:30.250000000+00:00"}, {"version", PROJECT_VERSION}};
    if (finished) meta["terminated_at"] = "2024-05-02T08:25:30.250000000+00:00";
    std::ofstream(dir / "meta.json") << meta.dump(2) << "\n";
    std::ofstream ticks(dir / "ticker.jsonl");
    std::ofstream modes(dir / "switches.jsonl");
    for (std::uint64_t i = 0; i < n; ++i) {
        TickerData tick;
        tick.sys_time += std::chrono::seconds(1'714'637'730) + std::chrono::milliseconds(100 * i);
        tick.steady_time += std::chrono::seconds(5000) + std::chrono::milliseconds(100 * i);
        tick.itick = i;
        std::promise<bool> decision;
        decision.set_value(true);
        tick.confirmed = decision.get_future().share();
        ticks << nlohmann::json(tick).dump() << "\n";
        modes << nlohmann::json(SwitchesData{tick, i % 3 == 0 ? CameraMode::NIGHT : CameraMode::DAY}).dump() << "\n";
    }
}

}  // namespace car::test
