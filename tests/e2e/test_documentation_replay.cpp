// `car --replay --documentation-debug` during a documentation drive
// (restored from the route module's state file: the backend is unreachable,
// so the held drive stays): the panoramas are stored as whole JPEGs and
// listed in a GeoJSON index whose points lie along the fixture streets, the
// debug video is written, and the street-survey export writes its images and
// metadata.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "car/drive_data.h"
#include "e2e_support.h"
#include "support/test_env.h"

namespace car::test {
namespace {

// A documentation drive being driven on the fixture's "Vodickova".
DriveData documentation_drive() {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    StreetSegment street;
    street.street_segment_id = "ss_a1";
    street.source_node_id = "n1";
    street.destination_node_id = "n2";
    street.geom = linestring_t{{14.4200, 50.0800}, {14.4220, 50.0800}};
    street.is_bidirectional = true;
    street.street_name = "Vodickova";
    street.length_m = 143.0;
    RouteData route;
    route.route_id = "r-doc";
    route.route_version = "v1";
    route.planning_area_id = "pa-1";
    route.street_segments = std::make_shared<const std::vector<RouteStreetSegment>>(
        std::vector<RouteStreetSegment>{RouteStreetSegment(std::move(street), true)});
    route.technical_segments = std::make_shared<const std::vector<std::vector<TechnicalSegment>>>(1);
    route.allowed_drive_types = {DriveType::Documentation};
    ScheduledDriveData drive;
    drive.requested_route_id = "r-doc";
    drive.requested_route_version = "v1";
    drive.route_data = std::move(route);
    drive.drive_id = 77;
    drive.drive_types = {DriveType::Documentation};
    drive.billing_type = BillingType::Development;
    drive.start_after = now - std::chrono::hours(1);
    drive.finish_before = now + std::chrono::hours(8);
    drive.start_idx = 0;
    drive.end_idx = 1;
    DriveData d;
    d.state = DriveDataState::Driving;
    d.scheduled_drive = std::make_shared<const ScheduledDriveData>(std::move(drive));
    d.driver = Driver{7, "Jana", true};
    d.drive_started_at = now;
    return d;
}

// The only folder directly under root.
std::filesystem::path only_folder(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> found;
    if (std::filesystem::exists(root)) {
        for (const auto& entry : std::filesystem::directory_iterator(root)) found.push_back(entry.path());
    }
    EXPECT_EQ(found.size(), 1U) << root;
    return found.empty() ? root : found.front();
}

std::vector<std::filesystem::path> files_named(const std::filesystem::path& root, const std::string& extension) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().extension() == extension) found.push_back(entry.path());
    }
    return found;
}

TEST(DocumentationEndToEnd, ReplayWritesPanoramasAndAnIndexAlongTheFixtureStreets) {
    TempDir source;
    generate_recording(source.path(), 30);
    ReplayConfiguration config;
    // A panorama and an export image every few metres at the fixture's 8 m/s.
    config.config["documentation_preprocessor"]["interval_ms"] = 300;
    config.config["documentation_preprocessor"]["distance_filter"]["distance_target_m"] = 3.0;
    config.config["tessaro_preprocessor"]["interval_ms"] = 300;
    config.config["tessaro_preprocessor"]["distance_filter"]["distance_target_m"] = 3.0;
    config.write();
    const std::filesystem::path state_dir =
        config.system_config["paths"]["state"].as<std::string>().replace(
            config.system_config["paths"]["state"].as<std::string>().find("@ID@"), 4, "example-car");
    std::filesystem::create_directories(state_dir);
    std::ofstream(state_dir / "route_module_state.json") << nlohmann::json(documentation_drive()).dump() << "\n";

    const auto result = replay_and_record(config, source.path(), {"--documentation-debug"});
    ASSERT_EQ(exit_code(result.status), 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"message\":\"Terminating.\""), std::string::npos) << result.out;

    // One folder for the drive, named after its first panorama.
    const auto run = only_folder(only_folder(config.system_config["paths"]["documentation"].as<std::string>()));
    const auto index_path = run / "documentation.geojson";
    ASSERT_TRUE(std::filesystem::exists(index_path)) << result.out;
    EXPECT_EQ(std::system(("python3 -m json.tool " + index_path.string() + " > /dev/null").c_str()), 0);
    std::ifstream in(index_path);
    const auto index = nlohmann::json::parse(in);
    const auto& features = index.at("features");
    ASSERT_GE(features.size(), 3U) << index.dump(2);
    const auto jpegs = files_named(run, ".jpg");
    EXPECT_EQ(jpegs.size(), features.size());
    for (const auto& feature : features) {
        const auto& properties = feature.at("properties");
        EXPECT_EQ(properties.at("idtrack"), 77);
        // Along the fixture streets (the loop east of the start of Vodickova).
        const auto& coordinates = feature.at("geometry").at("coordinates");
        EXPECT_GE(coordinates.at(0).get<double>(), 14.4200 - 1e-6);
        EXPECT_LE(coordinates.at(0).get<double>(), 14.4240 + 1e-6);
        EXPECT_GE(coordinates.at(1).get<double>(), 50.0800 - 1e-6);
        EXPECT_LE(coordinates.at(1).get<double>(), 50.0820 + 1e-6);
        const auto image = run / properties.at("image_path").get<std::string>();
        const auto panorama = cv::imread(image.string());
        ASSERT_FALSE(panorama.empty()) << image;
        EXPECT_EQ(panorama.rows, 1200);
        EXPECT_EQ(panorama.cols, 3 * 1920 - 2 * 100 + 2 * 10);
    }

    // The debug video of the panoramas.
    const auto debug_video =
        only_folder(only_folder(config.system_config["paths"]["documentation_debug_dir"].as<std::string>())) /
        "documentation.mkv";
    ASSERT_TRUE(std::filesystem::exists(debug_video)) << result.out;
    EXPECT_GT(std::filesystem::file_size(debug_video), 0U);

    // The export of the same run: its images and their metadata.
    const auto export_dir = only_folder(only_folder(config.system_config["paths"]["tessaro"].as<std::string>()));
    const auto exported = files_named(export_dir, ".jpg");
    EXPECT_GE(exported.size(), 3U);
    std::ifstream metadata_in(export_dir / "0metadata.jsonl");
    const auto metadata = nlohmann::json::parse(metadata_in);
    EXPECT_EQ(metadata.size(), exported.size());
}

}  // namespace
}  // namespace car::test
