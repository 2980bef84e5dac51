// The photo recorder in a graph: files appear only under their final names
// and whole, each record gives one message after its rename, and waiting for
// the graph waits for every pending file.

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "car/config_value.h"
#include "car/photo_recorder.h"
#include "flow_graph.h"
#include "support/bounded_wait.h"
#include "support/test_env.h"

namespace car {
namespace {

using test::TempDir;

// The fields the recorder reads, as the documentation and export records have them.
struct PhotoData {
    cv::Mat image;
    std::filesystem::path record_dir;
    std::filesystem::path image_path;
};

YAML::Node photo_section(int width, int height) {
    YAML::Node node;
    node["width"] = width;
    node["height"] = height;
    node["jpeg_quality"] = 90;
    return node;
}

cv::Mat test_image(int width, int height) {
    cv::Mat img(height, width, CV_8UC3);
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(255));
    return img;
}

// Runs the recorder as the body of an asynchronous node, counting its messages.
class PhotoGraph {
public:
    explicit PhotoGraph(const YAML::Node& config) : recorder_(config) {
        using Node = tbb::flow::async_node<PhotoData, int>;
        node_ = graph_.node<Node>(tbb::flow::unlimited, std::ref(recorder_));
        sink_ = graph_.node<tbb::flow::function_node<int, int>>(tbb::flow::serial, [this](int v) {
            if (v == 0) ++messages_;
            if (v == PhotoRecorder<PhotoData>::WRITE_FAILED) ++failed_;
            return 0;
        });
        tbb::flow::make_edge(*node_, *sink_);
    }

    void put(const PhotoData& data) { node_->try_put(data); }
    void wait() {
        car::test::run_bounded([this] { graph_.wait_for_all(); }, "the recorder graph to finish its work");
    }
    int messages() const { return messages_; }
    int failed() const { return failed_; }

private:
    PhotoRecorder<PhotoData> recorder_;
    std::atomic<int> messages_{0};
    std::atomic<int> failed_{0};
    FlowGraph graph_;
    std::shared_ptr<tbb::flow::async_node<PhotoData, int>> node_;
    std::shared_ptr<tbb::flow::function_node<int, int>> sink_;
};

bool is_whole_jpeg(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.size() > 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8 &&
           static_cast<unsigned char>(bytes[bytes.size() - 2]) == 0xFF &&
           static_cast<unsigned char>(bytes[bytes.size() - 1]) == 0xD9;
}

TEST(PhotoRecorder, FilesAppearOnlyUnderTheirFinalNamesAndWhole) {
    TempDir dir;
    constexpr int n_photos = 24;
    std::atomic<bool> done{false};
    std::atomic<int> partial_seen{0};
    // Watches the folder while the photos are written: every file under a
    // final name must already be a whole JPEG.
    std::thread watcher([&] {
        while (!done) {
            std::error_code ec;
            for (auto it = std::filesystem::recursive_directory_iterator(dir.path(), ec);
                 !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                const auto p = it->path();
                if (it->is_regular_file(ec) && p.extension() == ".jpg" && !is_whole_jpeg(p)) ++partial_seen;
            }
        }
    });
    PhotoGraph graph(photo_section(-1, -1));
    for (int i = 0; i < n_photos; ++i) {
        graph.put({test_image(320, 240), dir.path(), std::filesystem::path("a") / "b" / ("c" + std::to_string(i) + ".jpg")});
    }
    graph.wait();
    // Waiting for the graph has waited for every rename and message.
    EXPECT_EQ(graph.messages(), n_photos);
    done = true;
    watcher.join();
    EXPECT_EQ(partial_seen, 0);
    for (int i = 0; i < n_photos; ++i) {
        const auto path = dir / "a" / "b" / ("c" + std::to_string(i) + ".jpg");
        ASSERT_TRUE(is_whole_jpeg(path)) << path;
        EXPECT_FALSE(std::filesystem::exists(path.string() + "~"));
        // Width and height -1: stored at the image's own size.
        EXPECT_EQ(cv::imread(path.string()).size(), cv::Size(320, 240));
    }
}

TEST(PhotoRecorder, ScalesToTheConfiguredSizeAndReplacesAnExistingFile) {
    TempDir dir;
    std::filesystem::create_directories(dir / "x");
    {
        std::ofstream old(dir / "x" / "p.jpg");
        old << "old content";
    }
    PhotoGraph graph(photo_section(64, 48));
    graph.put({test_image(320, 240), dir.path(), "x/p.jpg"});
    graph.wait();
    EXPECT_EQ(graph.messages(), 1);
    EXPECT_TRUE(is_whole_jpeg(dir / "x" / "p.jpg"));
    EXPECT_EQ(cv::imread((dir / "x" / "p.jpg").string()).size(), cv::Size(64, 48));
}

TEST(PhotoRecorder, PhotoThatCannotBeStoredIsReportedAsFailedAndLeavesNoFile) {
    TempDir dir;
    PhotoGraph graph(photo_section(-1, -1));
    // A full disk under the temporary name, an image that is missing, and a
    // final name taken by a folder (the rename on the file's thread fails).
    std::filesystem::create_symlink("/dev/full", dir / "full.jpg~");
    std::filesystem::create_directories(dir / "taken.jpg" / "in-the-way");
    graph.put({test_image(64, 48), dir.path(), "full.jpg"});
    graph.put({cv::Mat(), dir.path(), "empty.jpg"});
    graph.put({test_image(64, 48), dir.path(), "taken.jpg"});
    graph.put({test_image(64, 48), dir.path(), "fine.jpg"});
    graph.wait();
    EXPECT_EQ(graph.failed(), 3);
    EXPECT_EQ(graph.messages(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "full.jpg"));
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.jpg"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.jpg"));
    EXPECT_TRUE(is_whole_jpeg(dir / "fine.jpg"));
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().string().back(), '~') << entry.path();
    }
}

TEST(PhotoRecorder, AWriteFailureNamesTheFileAndTheSystemsReason) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string image_path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"full disk", [&] { std::filesystem::create_symlink("/dev/full", dir / "full.jpg~"); }, "full.jpg",
         "No space left on device"},
        {"folder under a regular file",
         [&] {
             std::ofstream(dir / "plain") << "x";
             std::filesystem::create_symlink(dir / "plain" / "sub.jpg~", dir / "sub.jpg~");
         },
         "sub.jpg", "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const std::string tmp = (dir / (c.image_path + "~")).string();
        try {
            detail::write_photo(test_image(64, 48), 90, dir.path(), c.image_path);
            ADD_FAILURE() << "no failure was raised";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write `" + tmp + "`: " + c.reason);
        }
    }
}

TEST(PhotoRecorder, InvalidSizeIsRefusedWhenTheRecorderIsBuilt) {
    try {
        PhotoRecorder<PhotoData> recorder(photo_section(-2, 48));
        FAIL() << "an invalid size was accepted";
    } catch (const ConfigValueError& e) {
        EXPECT_STREQ(e.what(), "[PhotoRecorder] The key `width` must be -1 or lie in 1..100000, got -2.");
    }
}

}  // namespace
}  // namespace car
