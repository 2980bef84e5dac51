#pragma once
// The calibration viewer: shows the technician, tick by tick, what the
// calibrator found, and saves the calibration file on the key "s".
//
// Per tick it composes one picture: on success the depth intensity image
// warped into the camera frame (with the outline of the depth camera's view)
// and the headline "successful", on failure the plain camera frame and
// "unsuccessful"; beside it the feature matches. The picture is shown in the
// window "calibration" by a window thread of the viewer's own (the only
// thread that touches the GUI toolkit), which waits up to "wait_key_delay"
// milliseconds for a key (0: until a key comes) and hands the key back. "s"
// on a successful tick writes the calibration file, "q" makes the call
// operator return true, which ends the program.
//
// The calibration file "<directory>/<file name>" is OpenCV file storage in its
// JSON form with the 3 × 3 matrices "camera_to_cam3d" and "cam3d_to_camera",
// the form the car's vehicle position reads. It is written under the
// temporary name "<file name>~", synchronised and renamed, so a crash or a
// full disk never leaves a half-written calibration file; a save that fails is
// logged and the earlier file stays.
//
// The key wait is cut into short slices: between them it checks the viewer's
// own end and the stop request given to the constructor, so a stop of the
// program never waits for a key press.
//
// Threads: the graph calls the call operator from one worker at a time; the
// window thread starts in the constructor and ends in the destructor.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include <opencv2/core/mat.hpp>

#include "calibration/calibrator.h"
#include "car/cam3d_base.h"
#include "car/camera_base.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class CalibratorGui {
public:
    using StopRequested = std::function<bool()>;

    // Section "calibrator_gui": "cam3d_overlay_weight" (float), "image_height"
    // (int, greater than 0) and "wait_key_delay" (int, milliseconds, 0 or
    // more), all required; a value out of range is refused with
    // "[CalibratorGui] ..." naming the key. Creates directory with any missing
    // parents, then starts the window thread. stop_requested (any thread may
    // make it true) ends every key wait at once; empty: never.
    CalibratorGui(const YAML::Node& config, const std::filesystem::path& directory,
                  const std::filesystem::path& file_name, StopRequested stop_requested = {});
    ~CalibratorGui();

    CalibratorGui(const CalibratorGui&) = delete;
    CalibratorGui& operator=(const CalibratorGui&) = delete;

    // Shows one tick and waits for its key; true when the key was "q".
    bool operator()(const std::tuple<CameraData, Cam3dData, CalibratorData>& in);

    // The picture that the call operator shows for in (before scaling to
    // "image_height" when scaled is false).
    cv::Mat compose(const std::tuple<CameraData, Cam3dData, CalibratorData>& in, bool scaled = true) const;

    // Writes the calibration file from both transforms (temporary name,
    // synchronised, renamed). Throws std::runtime_error when it cannot.
    void save(const cv::Mat& camera_to_cam3d, const cv::Mat& cam3d_to_camera) const;

private:
    void imshow_routine();
    int wait_key();
    bool stopping() const;

    Logger logger_;
    float cam3d_overlay_weight_;
    int image_height_;
    int wait_key_delay_;
    std::filesystem::path directory_;
    std::filesystem::path file_name_;
    StopRequested stop_requested_;
    std::thread imshow_worker_;
    std::condition_variable imshow_notifier_;
    cv::Mat imshow_image_;
    std::promise<int> imshow_key_promise_;
    bool imshow_key_pending_ = false;
    std::mutex imshow_mutex_;
    std::atomic<bool> terminate_{false};
};

}  // namespace car
