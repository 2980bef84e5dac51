#pragma once
// The application class of `calibration`: calibrates one front side area
// camera (FL or FR) against the depth camera of the same side and writes the
// calibration file that `car` reads.
//
// It reuses the application frame: the tick source and the camera-mode switch
// (live, or the replay sources of a recording folder of `car`), the camera and
// depth-camera pipelines of the side, and the graph with its main loop. Per
// confirmed tick the calibrator matches the camera frame against the depth
// intensity image; the viewer shows the result in a window, saves the
// calibration file on "s" and ends the program on "q". At most 5 ticks are in
// flight, whatever the configuration says.
//
// Threads: run() on the main thread; request_terminate() (the frame's) on the
// signal thread; the viewer's window thread and the graph's workers beside them.

#include <memory>
#include <optional>
#include <string>

#include "calibration/calibrator.h"
#include "calibration/calibrator_gui.h"
#include "car/application.h"

namespace car {

struct CalibrationOptions {
    bool help = false;
    bool version = false;
    std::optional<std::string> replay;
    std::string system_config = "system-config.yaml";
    std::string position;
    std::string directory = "calibration";
    std::string config = "config.yaml";
    std::string pylon_root = "/opt/pylon7";
};

// Parses the command line of `calibration` (long options only). A command
// line the option library rejects, one without "position", or a positional
// argument fails with a std::runtime_error "[CalibrationApplication] ..."
// that says what is wrong; "help" and "version" need no other option.
CalibrationOptions parse_calibration_command_line(int argc, const char* const* argv);

// The option listing that "help" prints (caption "Allowed options").
std::string calibration_help_text();

class CalibrationApplication : public Application {
public:
    CalibrationApplication();
    ~CalibrationApplication() override;

    // Returns 0 after printing the help text or the version, 0 once the
    // graph has finished; 1 when the start-up fails (command line,
    // configuration, a module's construction: logged, or on standard error
    // before logging is set up); 2 when a recording being replayed turns out
    // damaged (logged; the run ends as at the end of the recording).
    int run(int argc, char** argv) override;

protected:
    // The command line, both configuration files, logging, the modules and
    // the graph; false after "help" or "version".
    bool set_up_calibration(int argc, char** argv);
    int run_calibration_graph();
    void build_graph();

    Logger logger_;
    std::optional<Calibrator> calibrator;
    std::optional<CalibratorGui> calibrator_gui;
    std::unique_ptr<CameraGrabberBase> camera_grabber;
    std::unique_ptr<CameraBase> camera;
    std::unique_ptr<CameraGrabberBase> cam3d_grabber;
    std::unique_ptr<Cam3dBase> cam3d;
};

}  // namespace car
