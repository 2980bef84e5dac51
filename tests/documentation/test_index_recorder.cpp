// The documentation index on real files: the golden GeoJSON text, periodic
// writes and the ticks they signal, the switch between record folders, and
// failed writes that keep the previous complete file and the car running.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/documentation_json_recorder.h"
#include "documentation_test_support.h"
#include "recorder_graph.h"
#include "../http/log_capture.h"
#include "support/test_env.h"

// A namespace of its own: the test program is a unity build.
namespace car::test::index_recorder {
namespace {

using IndexGraph = RecorderGraph<DocumentationData, DocumentationJsonRecorder>;

YAML::Node index_section(std::int64_t interval_ms) {
    YAML::Node node;
    node["interval_ms"] = interval_ms;
    node["null_value"] = "none";
    return node;
}

// A panorama record of tick itick at steady_ms in folder dir.
DocumentationData panorama(const std::filesystem::path& dir, std::uint64_t itick, std::int64_t steady_ms,
                           std::optional<GpsPosition> position = GpsPosition{14.42, 50.08}, bool with_street = true) {
    const auto tick = make_tick(itick, steady_ms);
    DocumentationData data;
    data.itick = itick;
    data.image = cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
    data.streetname = with_street ? "Vodickova" : "null";
    data.record_dir = dir;
    data.image_path = "20240501/10/00/test-car_" + std::to_string(itick) + ".jpg";
    data.image_quality = 0.4;
    data.tick = tick;
    data.gps = make_gps(tick, position, 8.0, 0.0);
    data.segment = make_segment(tick, with_street ? std::optional(make_street(true)) : std::nullopt, std::nullopt,
                                std::nullopt);
    data.drive_data = make_drive(tick, 7, {DriveType::Documentation});
    return data;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t features_in(const std::filesystem::path& path) {
    return nlohmann::json::parse(read_text(path)).at("features").size();
}

constexpr const char* GOLDEN_INDEX = R"({
    "features": [
        {
            "geometry": {
                "coordinates": [
                    14.42,
                    50.08
                ],
                "type": "Point"
            },
            "properties": {
                "gpstime": "2024-05-01T10:00:01.234000000+02:00",
                "idtrack": 7,
                "image_path": "20240501/10/00/test-car_0.jpg",
                "image_quality": 0.4,
                "rawcourse": 0.0,
                "section": "none",
                "street": "Vodickova",
                "street_segment_id": "ss_a1"
            },
            "type": "Feature"
        },
        {
            "geometry": {
                "coordinates": [
                    null,
                    null
                ],
                "type": "Point"
            },
            "properties": {
                "gpstime": "2024-05-01T10:00:02.000000000+02:00",
                "idtrack": 7,
                "image_path": "20240501/10/00/test-car_1.jpg",
                "image_quality": 0.4,
                "rawcourse": 0.0,
                "section": "none",
                "street": "null",
                "street_segment_id": "none"
            },
            "type": "Feature"
        }
    ],
    "type": "FeatureCollection"
}
)";

TEST(DocumentationIndex, GoldenFileWithAndWithoutPositionAndStreet) {
    TempDir dir;
    const auto folder = dir / "drive";
    {
        DocumentationJsonRecorder recorder(index_section(0), "documentation.geojson");
        IndexGraph graph(recorder);
        graph.put(panorama(folder, 0, 1234));
        graph.put(panorama(folder, 1, 2000, std::nullopt, false));
        graph.wait();
        EXPECT_EQ(graph.messages(), 2);
        // Interval 0: each record wrote the file, and its tick came after.
        EXPECT_EQ(read_text(folder / "documentation.geojson"), GOLDEN_INDEX);
    }
    EXPECT_EQ(read_text(folder / "documentation.geojson"), GOLDEN_INDEX);
    EXPECT_FALSE(std::filesystem::exists(folder / "documentation.geojson~"));
}

TEST(DocumentationIndex, HeadingIsWrittenInDegreesFromNorth) {
    DocumentationJsonRecorder recorder(index_section(0), "documentation.geojson");
    auto in = panorama("/unused", 0, 0);
    in.gps.heading = -1.5708;
    EXPECT_NEAR(recorder.feature(in)["properties"]["rawcourse"].get<double>(), 270.0, 1e-3);
    in.gps.heading = 3.0 * M_PI;
    EXPECT_NEAR(recorder.feature(in)["properties"]["rawcourse"].get<double>(), 180.0, 1e-9);
}

TEST(DocumentationIndex, WritesAtMostOncePerIntervalAndEverythingAtTheEnd) {
    TempDir dir;
    const auto folder = dir / "drive";
    const auto index = folder / "documentation.geojson";
    {
        DocumentationJsonRecorder recorder(index_section(5000), "documentation.geojson");
        IndexGraph graph(recorder);
        // The first record after start writes at once.
        graph.put(panorama(folder, 0, 1000));
        graph.wait();
        EXPECT_EQ(features_in(index), 1U);
        // Within the interval: in memory only, and the ticks still signalled.
        graph.put(panorama(folder, 1, 2000));
        graph.put(panorama(folder, 2, 5999));
        graph.wait();
        EXPECT_EQ(graph.messages(), 3);
        EXPECT_EQ(features_in(index), 1U);
        // 5000 ms after the last write: written with all three.
        graph.put(panorama(folder, 3, 6000));
        graph.wait();
        EXPECT_EQ(features_in(index), 4U);
        graph.put(panorama(folder, 4, 7000));
        graph.wait();
        EXPECT_EQ(features_in(index), 4U);
        EXPECT_EQ(graph.messages(), 5);
    }
    // The destructor's write holds the feature that came after the last periodic one.
    EXPECT_EQ(features_in(index), 5U);
}

TEST(DocumentationIndex, NewFolderGetsItsOwnIndexAfterTheOldOneIsFinal) {
    TempDir dir;
    {
        DocumentationJsonRecorder recorder(index_section(60'000), "documentation.geojson");
        IndexGraph graph(recorder);
        graph.put(panorama(dir / "a", 0, 1000));
        graph.put(panorama(dir / "a", 1, 2000));
        graph.wait();
        EXPECT_EQ(features_in(dir / "a" / "documentation.geojson"), 1U);
        graph.put(panorama(dir / "b", 2, 3000));
        graph.wait();
        // A's index got its final state; B's exists empty (the interval is not over).
        EXPECT_EQ(features_in(dir / "a" / "documentation.geojson"), 2U);
        EXPECT_EQ(features_in(dir / "b" / "documentation.geojson"), 0U);
        EXPECT_EQ(graph.messages(), 3);
    }
    EXPECT_EQ(features_in(dir / "a" / "documentation.geojson"), 2U);
    const auto b = nlohmann::json::parse(read_text(dir / "b" / "documentation.geojson"));
    ASSERT_EQ(b["features"].size(), 1U);
    EXPECT_EQ(b["features"][0]["properties"]["image_path"], "20240501/10/00/test-car_2.jpg");
}

TEST(DocumentationIndex, NoRecordWritesNoFile) {
    TempDir dir;
    { DocumentationJsonRecorder recorder(index_section(0), "documentation.geojson"); }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DocumentationIndex, FullDiskKeepsThePreviousCompleteFileAndTheCarRunning) {
    TempDir dir;
    const auto folder = dir / "drive";
    const auto index = folder / "documentation.geojson";
    LogCapture log;
    {
        DocumentationJsonRecorder recorder(index_section(0), "documentation.geojson");
        IndexGraph graph(recorder);
        graph.put(panorama(folder, 0, 1000));
        graph.wait();
        const auto complete = read_text(index);
        // The next write goes to a full disk.
        std::filesystem::create_symlink("/dev/full", folder / "documentation.geojson~");
        graph.put(panorama(folder, 1, 2000));
        graph.wait();
        EXPECT_EQ(graph.messages(), 2);
        EXPECT_EQ(read_text(index), complete);
        ASSERT_FALSE(log.at_level("error").empty());
        EXPECT_NE(log.at_level("error").back()["message"].get<std::string>().find(index.string()), std::string::npos);
        // Space again: the next write holds every feature, the failed one's included.
        graph.put(panorama(folder, 2, 3000));
        graph.wait();
        EXPECT_EQ(features_in(index), 3U);
        EXPECT_EQ(graph.messages(), 3);
    }
    EXPECT_EQ(features_in(index), 3U);
}

TEST(DocumentationIndex, FailedFlushOnItsThreadIsLoggedAndTheTickStillFinishes) {
    TempDir dir;
    const auto folder = dir / "drive";
    // The final name is taken by a folder: every rename fails, on the flush
    // thread as in the body and the destructor.
    std::filesystem::create_directories(folder / "documentation.geojson" / "in-the-way");
    LogCapture log;
    {
        DocumentationJsonRecorder recorder(index_section(0), "documentation.geojson");
        IndexGraph graph(recorder);
        graph.put(panorama(folder, 0, 1000));
        graph.put(panorama(folder, 1, 2000));
        graph.wait();
        EXPECT_EQ(graph.messages(), 2);
    }
    // The first empty index, two periodic flushes and the final write: each logged.
    EXPECT_GE(log.at_level("error").size(), 4U);
    EXPECT_FALSE(std::filesystem::exists(folder / "documentation.geojson~"));
}

TEST(DocumentationIndex, RecordWithoutPanoramaIsNotListed) {
    TempDir dir;
    const auto folder = dir / "drive";
    {
        DocumentationJsonRecorder recorder(index_section(0), "documentation.geojson");
        IndexGraph graph(recorder);
        auto failed = panorama(folder, 0, 1000);
        failed.image = cv::Mat();
        graph.put(failed);
        graph.put(panorama(folder, 1, 2000));
        graph.wait();
        EXPECT_EQ(graph.messages(), 2);
    }
    const auto index = nlohmann::json::parse(read_text(folder / "documentation.geojson"));
    ASSERT_EQ(index["features"].size(), 1U);
    EXPECT_EQ(index["features"][0]["properties"]["image_path"], "20240501/10/00/test-car_1.jpg");
}

}  // namespace
}  // namespace car::test::index_recorder
