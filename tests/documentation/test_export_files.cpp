// The JSON side of the street-survey export on real files: the golden
// metadata and acceleration entries, the split into numbered chunks, and a
// chunk that meets a full disk.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "car/tessaro_acceleration_recorder.h"
#include "car/tessaro_json_recorder.h"
#include "documentation_test_support.h"
#include "recorder_graph.h"
#include "../http/log_capture.h"
#include "support/test_env.h"

// A namespace of its own: the test program is a unity build.
namespace car::test::export_files {
namespace {

using MetadataGraph = RecorderGraph<TessaroData, TessaroJsonRecorder>;
using AccelerationGraph = RecorderGraph<TessaroAccelerationData, TessaroAccelerationRecorder>;

TessaroData exported(const std::filesystem::path& dir, std::uint64_t itick,
                     std::optional<GpsPosition> position = GpsPosition{14.42, 50.08}) {
    const auto tick = make_tick(itick, 1234 + static_cast<std::int64_t>(itick));
    TessaroData data;
    data.itick = itick;
    data.image = cv::Mat(2, 2, CV_8UC3);
    data.record_dir = dir;
    data.image_path = "camera_" + std::to_string(itick) + ".jpg";
    data.tick = tick;
    data.gps = make_gps(tick, position, 8.5, -1.25);
    data.gps.accuracy = 0.5;
    return data;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Entries per chunk file "<n><name>" in dir, in chunk order, until the first missing one.
std::vector<std::size_t> chunk_sizes(const std::filesystem::path& dir, const std::string& name) {
    std::vector<std::size_t> sizes;
    for (int n = 0; std::filesystem::exists(dir / (std::to_string(n) + name)); ++n) {
        sizes.push_back(nlohmann::json::parse(read_text(dir / (std::to_string(n) + name))).size());
    }
    return sizes;
}

void export_images(const std::filesystem::path& dir, std::uint64_t count) {
    TessaroJsonRecorder recorder(YAML::Node(), "metadata.jsonl");
    MetadataGraph graph(recorder);
    for (std::uint64_t i = 0; i < count; ++i) graph.put(exported(dir, i));
    graph.wait();
    // One message per record, whether or not it completed a chunk.
    EXPECT_EQ(graph.messages(), static_cast<int>(count));
}

constexpr const char* GOLDEN_METADATA = R"([
    {
        "accuracy": 0.5,
        "course": -1.25,
        "img": "camera_0.jpg",
        "latitude": 50.08,
        "longitude": 14.42,
        "speed_m_s": 8.5,
        "timestamp": "20240501T100001234000000+0200"
    },
    {
        "accuracy": 0.5,
        "course": -1.25,
        "img": "camera_1.jpg",
        "speed_m_s": 8.5,
        "timestamp": "20240501T100001235000000+0200"
    }
]
)";

TEST(TessaroExportFiles, GoldenMetadataWithAndWithoutPosition) {
    TempDir dir;
    {
        TessaroJsonRecorder recorder(YAML::Node(), "metadata.jsonl");
        MetadataGraph graph(recorder);
        graph.put(exported(dir / "run", 0));
        graph.put(exported(dir / "run", 1, std::nullopt));
        graph.wait();
        // Nothing is written before a chunk is full.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "run"));
    }
    EXPECT_EQ(read_text(dir / "run" / "0metadata.jsonl"), GOLDEN_METADATA);
    EXPECT_FALSE(std::filesystem::exists(dir / "run" / "0metadata.jsonl~"));
}

struct ChunkCase {
    std::uint64_t images;
    std::vector<std::size_t> chunks;
};

class ChunkSplit : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkSplit, ChunksOfAHundredAndTheRestAtShutdown) {
    TempDir dir;
    export_images(dir / "run", GetParam().images);
    EXPECT_EQ(chunk_sizes(dir / "run", "metadata.jsonl"), GetParam().chunks);
    // Entries keep their order across the chunks.
    if (!GetParam().chunks.empty()) {
        const auto first = nlohmann::json::parse(read_text(dir / "run" / "0metadata.jsonl"));
        EXPECT_EQ(first.front()["img"], "camera_0.jpg");
        EXPECT_EQ(first.back()["img"], "camera_" + std::to_string(GetParam().chunks[0] - 1) + ".jpg");
    }
}

INSTANTIATE_TEST_SUITE_P(TessaroExportFiles, ChunkSplit,
                         testing::Values(ChunkCase{250, {100, 100, 50}}, ChunkCase{100, {100}},
                                         ChunkCase{1, {1}}, ChunkCase{0, {}}));

TEST(TessaroExportFiles, NoRecordWritesNothing) {
    TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    { TessaroJsonRecorder recorder(YAML::Node(), "metadata.jsonl"); }
    { TessaroAccelerationRecorder recorder(YAML::Node(), "acceleration.jsonl"); }
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(TessaroExportFiles, FullDiskKeepsTheWrittenChunksAndTheFailedEntriesForTheNextWrite) {
    TempDir dir;
    const auto run = dir / "run";
    LogCapture log;
    {
        TessaroJsonRecorder recorder(YAML::Node(), "metadata.jsonl");
        MetadataGraph graph(recorder);
        for (std::uint64_t i = 0; i < 100; ++i) graph.put(exported(run, i));
        graph.wait();
        const auto chunk0 = read_text(run / "0metadata.jsonl");
        // Chunk 1 meets a full disk.
        std::filesystem::create_symlink("/dev/full", run / "1metadata.jsonl~");
        for (std::uint64_t i = 100; i < 200; ++i) graph.put(exported(run, i));
        graph.wait();
        EXPECT_EQ(graph.messages(), 200);
        EXPECT_EQ(read_text(run / "0metadata.jsonl"), chunk0);
        EXPECT_FALSE(std::filesystem::exists(run / "1metadata.jsonl"));
        EXPECT_EQ(recorder.next_chunk(), 1U);
        ASSERT_EQ(log.at_level("error").size(), 1U);
        EXPECT_NE(log.at_level("error")[0]["message"].get<std::string>().find("1metadata.jsonl"), std::string::npos);
        graph.put(exported(run, 200));
        graph.wait();
    }
    // At shutdown the kept entries and the later one form chunk 1.
    EXPECT_EQ(chunk_sizes(run, "metadata.jsonl"), (std::vector<std::size_t>{100, 101}));
}

// A disk that stays full: what is kept for the failed chunk stays bounded
// (four chunks' worth); the oldest entries go, each time with their count.
TEST(TessaroExportFiles, ADiskThatStaysFullKeepsOnlyTheNewestFourChunksOfEntries) {
    TempDir dir;
    const auto run = dir / "run";
    LogCapture log;
    {
        TessaroJsonRecorder recorder(YAML::Node(), "metadata.jsonl");
        MetadataGraph graph(recorder);
        for (std::uint64_t i = 0; i < 100; ++i) graph.put(exported(run, i));
        graph.wait();
        // Every later attempt at chunk 1 meets a full disk.
        for (std::uint64_t batch = 1; batch <= 10; ++batch) {
            std::filesystem::create_symlink("/dev/full", run / "1metadata.jsonl~");
            for (std::uint64_t i = 0; i < 100; ++i) graph.put(exported(run, batch * 100 + i));
            graph.wait();
            ASSERT_FALSE(std::filesystem::exists(run / "1metadata.jsonl")) << batch;
        }
        EXPECT_EQ(recorder.next_chunk(), 1U);
        graph.put(exported(run, 1100));
        graph.wait();
    }
    // Entries 100..699 were dropped, 100 at each of the last six failures.
    EXPECT_EQ(chunk_sizes(run, "metadata.jsonl"), (std::vector<std::size_t>{100, 401}));
    const auto chunk1 = nlohmann::json::parse(read_text(run / "1metadata.jsonl"));
    EXPECT_EQ(chunk1.front()["img"], "camera_700.jpg");
    EXPECT_EQ(chunk1.back()["img"], "camera_1100.jpg");
    std::size_t drops = 0;
    for (const auto& line : log.at_level("error")) {
        const auto message = line["message"].get<std::string>();
        if (message.find("the 100 oldest entries kept for it are dropped (at most 400 are kept)") != std::string::npos) {
            ++drops;
        }
    }
    EXPECT_EQ(drops, 6U);
}

TEST(TessaroExportFiles, AccelerationEntriesInChunksOfAThousand) {
    TempDir dir;
    {
        TessaroAccelerationRecorder recorder(YAML::Node(), "acceleration.jsonl");
        AccelerationGraph graph(recorder);
        for (int i = 0; i < 1001; ++i) {
            graph.put({dir / "run", AccelerationData{1.5F, -2.25F, static_cast<float>(i)}, "20240501T100001234000000+0200"});
        }
        graph.wait();
        // The acceleration recorder puts nothing on its output.
        EXPECT_EQ(graph.messages(), 0);
        EXPECT_EQ(chunk_sizes(dir / "run", "acceleration.jsonl"), (std::vector<std::size_t>{1000}));
    }
    EXPECT_EQ(chunk_sizes(dir / "run", "acceleration.jsonl"), (std::vector<std::size_t>{1000, 1}));
    EXPECT_EQ(read_text(dir / "run" / "1acceleration.jsonl"), R"([
    {
        "timestamp": "20240501T100001234000000+0200",
        "x": 1.5,
        "y": -2.25,
        "z": 1000.0
    }
]
)");
}

}  // namespace
}  // namespace car::test::export_files
