/*
 * Shows each calibration result beside its feature matches, waits for a key, and saves the two
 * homographies or reports a wish to quit. The calling thread composes the picture, hands it over
 * under a mutex and blocks on a future; a worker thread makes the window calls and answers with
 * the key through the matching promise. The worker keeps the mutex while it waits for a key, so
 * stopping relies on flags polled between short waits. Calls must come one at a time, because a
 * single picture and promise are shared.
 */
#include "calibration/calibrator_gui.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core/persistence.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/input_error.h"
#include "misc.h"

namespace car {

namespace {

const char* const WINDOW_NAME = "calibration";
constexpr int KEY_SAVE = 115;  // 's'
constexpr int KEY_QUIT = 113;  // 'q'
// Equals what cv::waitKey returns when its time runs out.
constexpr int NO_KEY = -1;
// Longest single wait for a key; the stop conditions are checked between slices.
constexpr int KEY_WAIT_SLICE_MS = 20;

constexpr int FONT = cv::FONT_HERSHEY_COMPLEX;
// Text origins are the lower left corner of the text, in pixels of the picture before scaling.
const cv::Point HEADLINE_ORIGIN{20, 150};
const cv::Point KEYS_ORIGIN{20, 250};
// Colours are in BGR order, like the camera picture.
const cv::Scalar GREEN{0, 255, 0};
const cv::Scalar RED{0, 0, 255};
const cv::Scalar WHITE{255, 255, 255};

float overlay_weight(const YAML::Node& config) {
    return setting_in_range<float>("CalibratorGui", config, "cam3d_overlay_weight", 0.f, 1.f);
}

int positive(const YAML::Node& config, const char* key) {
    const auto value = config[key].as<int>();
    if (value <= 0) {
        throw ConfigValueError(
            fmt::format("[CalibratorGui] The key `{}` must be greater than 0 (got {}).", key, value));
    }
    return value;
}

// Zero is accepted because wait_key() takes it as "no deadline".
int gui_non_negative(const YAML::Node& config, const char* key) {
    const auto value = config[key].as<int>();
    if (value < 0) {
        throw ConfigValueError(
            fmt::format("[CalibratorGui] The key `{}` must not be negative (got {}).", key, value));
    }
    return value;
}

// Scales 16-bit intensity to 8 bits (25500 becomes 100, values above 65025 saturate at 255). The
// three equal channels are needed for blending with the BGR camera picture.
cv::Mat depth_picture(const Cam3dData& cam3d) {
    cv::Mat grey;
    cam3d.intensity.convertTo(grey, CV_8U, 1.0 / 255.0);
    cv::Mat bgr;
    cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

// Pads img at the bottom with black to the given height.
cv::Mat padded_to(const cv::Mat& img, int rows) {
    // The result shares its pixels with img here; no copy is made.
    if (img.rows >= rows) return img;
    cv::Mat out;
    cv::copyMakeBorder(img, out, 0, rows - img.rows, 0, 0, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return out;
}

}  // namespace

CalibratorGui::CalibratorGui(const YAML::Node& config, const std::filesystem::path& directory,
                             const std::filesystem::path& file_name, StopRequested stop_requested)
    : logger_("CalibratorGui"),
      cam3d_overlay_weight_(overlay_weight(config)),
      image_height_(check_setting_in_range("CalibratorGui", "image_height", positive(config, "image_height"), 1,
                                           MAX_SETTING_PX)),
      wait_key_delay_(gui_non_negative(config, "wait_key_delay")),
      // An empty folder is the current one.
      directory_(directory.empty() ? std::filesystem::path(".") : directory),
      file_name_(file_name),
      stop_requested_(std::move(stop_requested)) {
    // Must come before the thread starts: if this throws, the destructor does not run, and
    // destroying a joinable std::thread would end the process.
    as_input_error(directory_, [&] { std::filesystem::create_directories(directory_); });
    imshow_worker_ = std::thread([this] { imshow_routine(); });
}

CalibratorGui::~CalibratorGui() {
    // Set before taking the mutex: the worker may hold it inside wait_key() and lets go only once
    // stopping() sees this flag. Locking first could block for as long as no key comes.
    terminate_.store(true);
    {
        std::lock_guard lock(imshow_mutex_);
        imshow_notifier_.notify_all();
    }
    if (imshow_worker_.joinable()) imshow_worker_.join();
}

// The callback may be empty, hence the test before the call.
bool CalibratorGui::stopping() const { return terminate_.load() || (stop_requested_ && stop_requested_()); }

int CalibratorGui::wait_key() {
    // waitKey(0) would block until a key comes, whatever happens meanwhile:
    // wait in slices and look at the stop conditions between them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_key_delay_);
    for (;;) {
        int slice = KEY_WAIT_SLICE_MS;
        if (wait_key_delay_ > 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // With 50 ms left the slice is 20, with 7 left it is 7. The lower bound of 1 matters,
            // as a slice of 0 would make waitKey block without limit.
            slice = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, KEY_WAIT_SLICE_MS));
        }
        const int key = cv::waitKey(slice);
        // A key wins over a stop request or deadline that falls in the same slice.
        if (key != NO_KEY) return key;
        if (stopping()) return NO_KEY;
        if (wait_key_delay_ > 0 && std::chrono::steady_clock::now() >= deadline) return NO_KEY;
    }
}

void CalibratorGui::imshow_routine() {
    bool window_open = false;
    for (;;) {
        std::unique_lock lock(imshow_mutex_);
        // Waiting releases the mutex, which lets operator() hand over a picture; the predicate
        // also catches one handed over before the wait began.
        imshow_notifier_.wait(lock, [this] { return terminate_.load() || !imshow_image_.empty(); });
        if (terminate_.load()) {
            // A caller still waiting for its key gets none.
            if (imshow_key_pending_) imshow_key_promise_.set_value(NO_KEY);
            imshow_key_pending_ = false;
            if (window_open) cv::destroyWindow(WINDOW_NAME);
            return;
        }
        int key = NO_KEY;
        try {
            cv::imshow(WINDOW_NAME, imshow_image_);
            window_open = true;
            // Emptying the picture marks it as taken. Otherwise the next round would show it again
            // and set the same promise twice, which throws.
            imshow_image_.release();
            key = wait_key();
        } catch (const std::exception& e) {
            imshow_image_.release();
            logger_.error("Unable to show the picture: {}", e.what());
        }
        // Reached after a display error too, with NO_KEY, so the caller never stays blocked on its
        // future.
        imshow_key_promise_.set_value(key);
        imshow_key_pending_ = false;
    }
}

cv::Mat CalibratorGui::compose(const std::tuple<CameraData, Cam3dData, CalibratorData>& in, bool scaled) const {
    const auto& [camera, cam3d, result] = in;
    const cv::Mat depth = depth_picture(cam3d);

    cv::Mat view;
    if (result.cam3d_to_camera) {
        const cv::Mat& to_camera = *result.cam3d_to_camera;
        // Corners run round the border so that the closed polyline forms a quadrilateral. For a
        // 640x480 picture the far corner is (639, 479), the last pixel.
        const std::vector<cv::Point2d> corners{
            {0.0, 0.0}, {0.0, depth.rows - 1.0}, {depth.cols - 1.0, depth.rows - 1.0}, {depth.cols - 1.0, 0.0}};
        std::vector<cv::Point2d> mapped;
        cv::perspectiveTransform(corners, mapped, to_camera);
        cv::Mat warped;
        cv::warpPerspective(depth, warped, to_camera, camera.image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            cv::Scalar::all(0));
        // The camera keeps full weight, so areas outside the warped depth picture stay unchanged.
        // With weight 0.5, depth 100 over camera 200 gives 250; sums above 255 saturate.
        cv::addWeighted(warped, cam3d_overlay_weight_, camera.image, 1.0, 0.0, view);
        std::vector<cv::Point> outline;
        for (const auto& p : mapped) outline.emplace_back(cvRound(p.x), cvRound(p.y));
        cv::polylines(view, outline, true, WHITE, 2, cv::LINE_AA);
        cv::putText(view, "successful", HEADLINE_ORIGIN, FONT, 5.0, GREEN, 5, cv::LINE_8);
        cv::putText(view, "press 's' to save, 'q' to quit", KEYS_ORIGIN, FONT, 2.0, WHITE, 2, cv::LINE_8);
    } else {
        view = camera.image.clone();
        cv::putText(view, "unsuccessful", HEADLINE_ORIGIN, FONT, 5.0, RED, 5, cv::LINE_8);
        cv::putText(view, "press 'q' to quit", KEYS_ORIGIN, FONT, 2.0, WHITE, 2, cv::LINE_8);
    }

    cv::Mat matches;
    // Depth comes first because the calibrator matched with depth descriptors as query and camera
    // ones as train. An empty mask, left when there were too few matches, draws them all.
    cv::drawMatches(depth, result.cam3d_kp, camera.image, result.camera_kp, result.matches, matches, GREEN,
                    cv::Scalar::all(-1), result.matches_mask, cv::DrawMatchesFlags::DEFAULT);

    // Side by side; the shorter of the two is padded with black below.
    const int rows = std::max(view.rows, matches.rows);
    cv::Mat picture;
    cv::hconcat(padded_to(view, rows), padded_to(matches, rows), picture);
    if (!scaled) return picture;
    // A picture 2000 rows high with image_height 1000 gives 0.5; one factor for both axes keeps
    // the proportions.
    const double factor = static_cast<double>(image_height_) / picture.rows;
    cv::Mat shown;
    cv::resize(picture, shown, cv::Size(), factor, factor, cv::INTER_AREA);
    return shown;
}

bool CalibratorGui::operator()(const std::tuple<CameraData, Cam3dData, CalibratorData>& in) {
    const auto& [camera, cam3d, result] = in;
    if (camera.image.empty() || camera.image.type() != CV_8UC3 || cam3d.intensity.empty() ||
        cam3d.intensity.type() != CV_16UC1) {
        logger_.error("Tick `{}`: unusable frames, nothing shown.", result.tick.itick);
        return false;
    }
    const cv::Mat picture = compose(in);

    std::future<int> key_future;
    {
        std::lock_guard lock(imshow_mutex_);
        // Checked under the mutex: while the flag is unset here the worker has not left its loop,
        // so it will answer this promise, if only with NO_KEY.
        if (terminate_.load()) return false;
        imshow_image_ = picture;
        // A promise can be fulfilled only once, so each picture gets a new one.
        imshow_key_promise_ = std::promise<int>();
        imshow_key_pending_ = true;
        key_future = imshow_key_promise_.get_future();
        imshow_notifier_.notify_all();
    }
    const int key = key_future.get();

    // Without a fit, 's' does nothing. Saving does not quit either: only 'q' returns true, on
    // which the graph requests termination.
    if (key == KEY_SAVE && result.camera_to_cam3d && result.cam3d_to_camera) {
        logger_.info("Saving calibration.");
        try {
            save(*result.camera_to_cam3d, *result.cam3d_to_camera);
        } catch (const std::exception& e) {
            // The earlier file, if any, is still in place; the technician may try again.
            logger_.error("Unable to save the calibration of tick `{}`: {}", result.tick.itick, e.what());
        }
    }
    return key == KEY_QUIT;
}

void CalibratorGui::save(const cv::Mat& camera_to_cam3d, const cv::Mat& cam3d_to_camera) const {
    const auto path = directory_ / file_name_;
    std::string text;
    {
        // Serialises in memory first, so an OpenCV error here leaves the target file untouched.
        cv::FileStorage fs(".json", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_JSON);
        fs << "camera_to_cam3d" << camera_to_cam3d;
        fs << "cam3d_to_camera" << cam3d_to_camera;
        text = fs.releaseAndGetString();
    }
    try {
        replace_file(path, text);
    } catch (const std::exception& e) {
        throw std::runtime_error(
            fmt::format("[CalibratorGui] Unable to write the calibration file `{}`: {}", path.string(), e.what()));
    }
}

}  // namespace car
