// The calibration viewer: the picture it composes, the calibration file it
// writes, and its window on a virtual display driven with key presses.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>
#include <yaml-cpp/yaml.h>

#include "calibration/calibrator_gui.h"
#include "misc.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/xvfb_display.h"
#include "textured_pair.h"

// A namespace of its own: the test program is a unity build.
namespace car::test::calibrator_gui {
namespace {

using namespace std::chrono_literals;

const cv::Size CAMERA_SIZE{960, 600};
const cv::Size CAM3D_SIZE{480, 360};
const std::filesystem::path SOURCE_DIR = CAR_TEST_SOURCE_DIR;

YAML::Node section(int wait_key_delay, int image_height = 400, double weight = 0.5) {
    YAML::Node node;
    node["cam3d_overlay_weight"] = weight;
    node["image_height"] = image_height;
    node["wait_key_delay"] = wait_key_delay;
    return node;
}

TickerData tick(std::uint64_t itick) {
    TickerData t;
    t.itick = itick;
    return t;
}

// One tick's viewer input; with a transform pair when given.
std::tuple<CameraData, Cam3dData, CalibratorData> shown(const TexturedPair& pair, std::uint64_t itick,
                                                        const cv::Mat& camera_to_cam3d = {}) {
    const cv::Mat zeros = cv::Mat::zeros(CAM3D_SIZE, CV_16UC1);
    CalibratorData result;
    result.tick = tick(itick);
    result.camera_kp = {cv::KeyPoint(100, 100, 8), cv::KeyPoint(300, 200, 8)};
    result.cam3d_kp = {cv::KeyPoint(40, 30, 4), cv::KeyPoint(150, 90, 4)};
    result.matches = {cv::DMatch(0, 0, 1.0F), cv::DMatch(1, 1, 2.0F)};
    if (!camera_to_cam3d.empty()) {
        result.matches_mask = {1, 0};
        result.camera_to_cam3d = camera_to_cam3d.clone();
        result.cam3d_to_camera = camera_to_cam3d.inv();
    }
    return {CameraData{RoofPosition::FRONT_LEFT, pair.camera, tick(itick)},
            Cam3dData{RoofPosition::FRONT_LEFT, zeros, pair.intensity, zeros, tick(itick)}, result};
}

int count_colour(const cv::Mat& img, const cv::Vec3b& colour) {
    int n = 0;
    for (int r = 0; r < img.rows; ++r) {
        for (int c = 0; c < img.cols; ++c) n += img.at<cv::Vec3b>(r, c) == colour ? 1 : 0;
    }
    return n;
}

struct Transforms {
    cv::Mat camera_to_cam3d;
    cv::Mat cam3d_to_camera;
};

Transforms read_calibration(const std::filesystem::path& path) {
    cv::FileStorage fs(path.string(), cv::FileStorage::READ);
    EXPECT_TRUE(fs.isOpened()) << path;
    Transforms t;
    fs["camera_to_cam3d"] >> t.camera_to_cam3d;
    fs["cam3d_to_camera"] >> t.cam3d_to_camera;
    return t;
}

// A plain scale-and-shift homography, different per n.
cv::Mat homography(double n) { return (cv::Mat_<double>(3, 3) << 0.5, 0.01 * n, -100 - n, 0, 0.6, -90, 0, 0, 1); }

TEST(CalibratorGuiPicture, ShowsTheOverlayAndHeadlineOfASuccessfulTick) {
    TempDir dir;
    const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE);
    const CalibratorGui gui(section(1), dir.path(), "calibration-FL.json");
    const auto in = shown(pair, 1, pair.camera_to_cam3d);

    const cv::Mat picture = gui.compose(in, false);
    // The view (camera size), then the depth image and the camera frame of the matches.
    ASSERT_EQ(picture.size(), cv::Size(CAMERA_SIZE.width + CAM3D_SIZE.width + CAMERA_SIZE.width, CAMERA_SIZE.height));
    const cv::Mat view = picture(cv::Rect({0, 0}, CAMERA_SIZE));
    EXPECT_GT(count_colour(view, {0, 255, 0}), 1000);  // "successful"
    EXPECT_EQ(count_colour(view, {0, 0, 255}), 0);
    const cv::Mat scaled = gui.compose(in);
    EXPECT_EQ(scaled.rows, 400);
    EXPECT_NEAR(scaled.cols, picture.cols * 400.0 / picture.rows, 1.0);
}

TEST(CalibratorGuiPicture, AddsTheWeightedDepthImageInsideItsViewOnly) {
    TempDir dir;
    // Flat images: grey 60 in the camera, 100 in the depth camera.
    TexturedPair flat;
    flat.camera = cv::Mat(CAMERA_SIZE, CV_8UC3, cv::Scalar::all(60));
    flat.intensity = cv::Mat(CAM3D_SIZE, CV_16UC1, cv::Scalar::all(100 * 255));
    const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE);
    const CalibratorGui gui(section(1, 400, 0.5), dir.path(), "calibration-FL.json");
    const cv::Mat picture = gui.compose(shown(flat, 1, pair.camera_to_cam3d), false);
    const cv::Mat view = picture(cv::Rect({0, 0}, CAMERA_SIZE));
    // Well inside the depth camera's view (below the texts) and outside it.
    EXPECT_EQ(view.at<cv::Vec3b>(CAMERA_SIZE.height * 3 / 4, CAMERA_SIZE.width / 2), cv::Vec3b(110, 110, 110));
    EXPECT_EQ(view.at<cv::Vec3b>(CAMERA_SIZE.height - 10, CAMERA_SIZE.width - 10), cv::Vec3b(60, 60, 60));
    // The outline of that view is drawn in white: the middle of its lower edge.
    const cv::Vec3b edge = view.at<cv::Vec3b>(513, 480);
    EXPECT_GT(edge[0], 200);
    EXPECT_EQ(edge[0], edge[2]);
}

TEST(CalibratorGuiPicture, ShowsThePlainFrameOfAFailedTick) {
    TempDir dir;
    const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE);
    const CalibratorGui gui(section(1), dir.path(), "calibration-FL.json");
    const cv::Mat picture = gui.compose(shown(pair, 1), false);
    const cv::Mat view = picture(cv::Rect({0, 0}, CAMERA_SIZE));
    EXPECT_GT(count_colour(view, {0, 0, 255}), 1000);  // "unsuccessful"
    EXPECT_EQ(count_colour(view, {0, 255, 0}), 0);
    const cv::Point below_text(CAMERA_SIZE.width / 2, CAMERA_SIZE.height * 3 / 4);
    EXPECT_EQ(view.at<cv::Vec3b>(below_text), pair.camera.at<cv::Vec3b>(below_text));
}

TEST(CalibratorGuiPicture, PadsAPictureWhoseDepthImageIsTallerThanTheFrame) {
    TempDir dir;
    const cv::Size small_camera{400, 300};
    const auto pair = textured_pair(small_camera, CAM3D_SIZE);
    const CalibratorGui gui(section(1), dir.path(), "calibration-FL.json");
    const cv::Mat zeros = cv::Mat::zeros(CAM3D_SIZE, CV_16UC1);
    CalibratorData result;
    const cv::Mat picture = gui.compose({CameraData{RoofPosition::FRONT_LEFT, pair.camera, {}},
                                         Cam3dData{RoofPosition::FRONT_LEFT, zeros, pair.intensity, zeros, {}}, result},
                                        false);
    EXPECT_EQ(picture.size(), cv::Size(400 + 480 + 400, 360));
}

TEST(CalibratorGuiFile, HasTheFormOfTheExampleCalibrationFiles) {
    TempDir dir;
    const CalibratorGui gui(section(1), dir / "nested" / "calibration", "calibration-FR.json");
    const cv::Mat h = homography(1);
    gui.save(h, h.inv());
    const auto path = dir / "nested" / "calibration" / "calibration-FR.json";
    const auto read = read_calibration(path);
    ASSERT_EQ(read.camera_to_cam3d.type(), CV_64FC1);
    ASSERT_EQ(read.cam3d_to_camera.size(), cv::Size(3, 3));
    EXPECT_EQ(cv::norm(read.camera_to_cam3d, h, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(read.cam3d_to_camera, h.inv(), cv::NORM_INF), 0.0);

    // Same keys, in the same order, with the same matrix form as the shipped examples.
    const auto text = read_file(path);
    EXPECT_LT(text.find("\"camera_to_cam3d\""), text.find("\"cam3d_to_camera\"")) << text;
    const auto written = nlohmann::json::parse(text);
    const auto example = json_from_file(SOURCE_DIR / "config/calibration-FL.json");
    ASSERT_EQ(written.size(), example.size());
    for (const char* key : {"camera_to_cam3d", "cam3d_to_camera"}) {
        for (const char* field : {"type_id", "rows", "cols", "dt"}) {
            EXPECT_EQ(written.at(key).at(field), example.at(key).at(field)) << key << " " << field;
        }
        EXPECT_EQ(written.at(key).at("data").size(), 9U);
    }
    EXPECT_FALSE(std::filesystem::exists(path.string() + "~"));
}

TEST(CalibratorGuiFile, AFailedSaveKeepsTheEarlierFile) {
    TempDir dir;
    const CalibratorGui gui(section(1), dir.path(), "calibration-FL.json");
    gui.save(homography(1), homography(1).inv());
    const auto before = read_file(dir / "calibration-FL.json");
    // The temporary name is taken by a folder: the write cannot start.
    std::filesystem::create_directory(dir / "calibration-FL.json~");
    const auto error = error_of([&] { gui.save(homography(2), homography(2).inv()); });
    EXPECT_NE(error.find("[CalibratorGui] Unable to write the calibration file"), std::string::npos) << error;
    EXPECT_EQ(read_file(dir / "calibration-FL.json"), before);
}

TEST(CalibratorGuiFile, RefusesSettingsOutOfRange) {
    TempDir dir;
    EXPECT_NE(error_of([&] {
                  CalibratorGui gui(section(1, 0), dir.path(), "c.json");
              }).find("[CalibratorGui] The key `image_height` must be greater than 0 (got 0)."),
              std::string::npos);
    EXPECT_NE(error_of([&] {
                  CalibratorGui gui(section(-1), dir.path(), "c.json");
              }).find("[CalibratorGui] The key `wait_key_delay` must not be negative (got -1)."),
              std::string::npos);
    struct Case {
        YAML::Node section;
        std::string message;
    };
    for (const auto& c : {Case{section(1, 400, 1.5), "[CalibratorGui] The key `cam3d_overlay_weight` must lie in 0..1, got 1.5."},
                          Case{section(1, 400, -0.25),
                               "[CalibratorGui] The key `cam3d_overlay_weight` must lie in 0..1, got -0.25."},
                          Case{section(1, 100001), "[CalibratorGui] The key `image_height` must lie in 1..100000, got 100001."}}) {
        EXPECT_EQ(error_of([&] { CalibratorGui gui(c.section, dir.path(), "c.json"); }), c.message);
    }
    YAML::Node missing = section(1);
    missing.remove("cam3d_overlay_weight");
    EXPECT_NE(error_of([&] { CalibratorGui gui(missing, dir.path(), "c.json"); }).find("cam3d_overlay_weight"),
              std::string::npos);
}

// The window on the virtual display: the test sends the keys once the window
// is there. The window toolkit binds itself to the first thread that opens a
// window in a process, so each scenario runs in a process of its own (a fresh
// run of this test program) with a display of its own.
void in_own_process(const std::function<void()>& scenario) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The display is set before any window opens; without one the
            // scenario fails here, saying why, rather than in the toolkit.
            try {
                (void)xvfb_display();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", e.what());
                std::exit(1);
            }
            ::testing::TestPartResultArray results;
            {
                const ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                scenario();
            }
            // The parent shows what this process writes to standard error.
            for (int i = 0; i < results.size(); ++i) {
                const auto& r = results.GetTestPartResult(i);
                std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
            }
            std::exit(results.size() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The display belongs to the whole test process, whichever thread asked for
// it first: windows are opened later from other threads, and a display that
// went with the thread that started it ends the process in the toolkit.
TEST(VirtualDisplay, OutlivesTheThreadThatFirstAskedForIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string name;
            std::thread([&name] { name = xvfb_display().name(); }).join();
            // A server that followed its thread is gone within moments;
            // every one of these connections must still reach it.
            for (int i = 0; i < 20; ++i) {
                const auto result = run_child({"/usr/bin/env", "DISPLAY=" + name, "xdotool", "getdisplaygeometry"});
                if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) {
                    std::fprintf(stderr, "connection %d to %s failed: %s\n", i, name.c_str(), result.err.c_str());
                    std::exit(1);
                }
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A viewer whose key waits the test can end, so that a key that never
// arrives fails the test instead of hanging it.
struct KeyedViewer {
    explicit KeyedViewer(const std::filesystem::path& dir)
        : gui(section(0), dir, "calibration-FL.json", [this] { return give_up.load(); }) {}
    std::atomic<bool> give_up{false};
    CalibratorGui gui;
};

// Shows in on the viewer, sends key (again while the viewer has not taken
// it: a key can reach the window before it is ready for keys) and returns
// what the viewer returned.
bool show_and_press(KeyedViewer& viewer, const std::tuple<CameraData, Cam3dData, CalibratorData>& in,
                    const std::string& key) {
    auto shown_tick = std::async(std::launch::async, [&] { return viewer.gui(in); });
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (xvfb_display().send_key("calibration", key) && shown_tick.wait_for(10s) == std::future_status::ready) {
            return shown_tick.get();
        }
    }
    ADD_FAILURE() << "the viewer took no key `" << key << "`";
    viewer.give_up.store(true);
    return shown_tick.get();
}

TEST(CalibratorGuiWindow, SavesTheShownTickOnSAndQuitsOnQ) {
    in_own_process([] {
        TempDir dir;
        const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE);
        const auto file = dir / "calibration-FL.json";
        KeyedViewer gui(dir.path());
        EXPECT_FALSE(show_and_press(gui, shown(pair, 1, homography(1)), "s"));
        ASSERT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(cv::norm(read_calibration(file).camera_to_cam3d, homography(1), cv::NORM_INF), 0.0);

        // A second save replaces the first: the file holds the tick shown then.
        EXPECT_FALSE(show_and_press(gui, shown(pair, 2, homography(2)), "s"));
        EXPECT_EQ(cv::norm(read_calibration(file).camera_to_cam3d, homography(2), cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(read_calibration(file).cam3d_to_camera, homography(2).inv(), cv::NORM_INF), 0.0);

        // Other keys go on; "q" right after a save leaves the complete file.
        EXPECT_FALSE(show_and_press(gui, shown(pair, 3, homography(3)), "x"));
        EXPECT_TRUE(show_and_press(gui, shown(pair, 4, homography(4)), "q"));
        EXPECT_EQ(cv::norm(read_calibration(file).camera_to_cam3d, homography(2), cv::NORM_INF), 0.0);
        EXPECT_FALSE(std::filesystem::exists(file.string() + "~"));
    });
}

TEST(CalibratorGuiWindow, SOnAFailedTickWritesNothing) {
    in_own_process([] {
        TempDir dir;
        const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE);
        KeyedViewer gui(dir.path());
        EXPECT_FALSE(show_and_press(gui, shown(pair, 1), "s"));
        EXPECT_FALSE(std::filesystem::exists(dir / "calibration-FL.json"));
        EXPECT_TRUE(show_and_press(gui, shown(pair, 2), "q"));
    });
}

TEST(CalibratorGuiWindow, AStopRequestEndsAWaitForAKey) {
    in_own_process([] {
        TempDir dir;
        const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE);
        std::atomic<bool> stop{false};
        CalibratorGui gui(section(0), dir.path(), "calibration-FL.json", [&] { return stop.load(); });
        auto shown_tick = std::async(std::launch::async, [&] { return gui(shown(pair, 1, homography(1))); });
        // The picture is up and waits for a key that never comes.
        const auto& display = xvfb_display();
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!display.has_window("calibration") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(display.has_window("calibration"));
        EXPECT_EQ(shown_tick.wait_for(200ms), std::future_status::timeout);
        stop.store(true);
        EXPECT_EQ(shown_tick.wait_for(60s), std::future_status::ready);
        EXPECT_FALSE(shown_tick.get());
        // Once stopped, a picture does not wait at all.
        EXPECT_FALSE(gui(shown(pair, 2, homography(2))));
        EXPECT_FALSE(std::filesystem::exists(dir / "calibration-FL.json"));
    });
}

TEST(CalibratorGuiWindow, WithoutAKeyTheNextTickFollowsAfterTheDelay) {
    in_own_process([] {
        TempDir dir;
        const auto pair = textured_pair(CAMERA_SIZE, CAM3D_SIZE);
        CalibratorGui gui(section(1), dir.path(), "calibration-FL.json");
        for (std::uint64_t i = 0; i < 3; ++i) EXPECT_FALSE(gui(shown(pair, i, homography(1))));
        EXPECT_FALSE(std::filesystem::exists(dir / "calibration-FL.json"));
    });
}

}  // namespace
}  // namespace car::test::calibrator_gui
