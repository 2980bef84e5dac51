#pragma once
// The shipped example configuration, adapted for a test run: the test
// database, a loopback port for the metrics endpoint (any free one chosen by
// the system, or with `known_metrics_port` one chosen here, to be scraped)
// and every directory inside a scratch folder. Keys can be removed or changed
// before writing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "support/test_env.h"

namespace car::test {

class ExampleConfiguration {
public:
    explicit ExampleConfiguration(bool known_metrics_port = false);

    YAML::Node config;         // config/config.yaml
    YAML::Node system_config;  // config/system-config.yaml
    int metrics_port = 0;  // 0 unless known_metrics_port

    // Writes both files into the scratch folder (config.yaml, system-config.yaml).
    void write() const;

    // Cameras of frames of `area` and `depth` pixels instead of the example's
    // 1920x1200 and 640x480: their sizes ("camera", "cam3d") and what must
    // fit their frames — the detector's, the tracks', the position module's,
    // the enhancer's and the documentation's image sizes (the detector's and
    // the tracks' top cuts and the documentation's overlap scaled alike), the
    // sign model's input scaled to the frames, the distance crop, and
    // placeholder images of the frames' sizes written into the scratch
    // folder.
    void fit_frames(const cv::Size& area, const cv::Size& depth);

    // A readable file at every model path of the configuration, in a copy of
    // the example resources in the scratch folder, for the scripted
    // accelerators (support/scripted_nuvex.h).
    void give_every_model();

    const std::filesystem::path& dir() const { return dir_.path(); }
    std::string config_path() const { return (dir_.path() / "config.yaml").string(); }
    std::string system_config_path() const { return (dir_.path() / "system-config.yaml").string(); }

private:
    TempDir dir_;
};

// Whether `text` has the form `shape`: '#' stands for a digit, '%' for a
// lower-case hexadecimal digit, '~' for '+' or '-'; every other character
// stands for itself.
bool has_form(const std::string& text, const std::string& shape);

// The exit status of a wait status, or 128 + the signal that ended the child.
int exit_code(int wait_status);

// Text of the metrics endpoint "/metrics" on the loopback port.
std::string scrape_metrics(int port);

// Result of `promtool check metrics` on an exposition text.
struct PromtoolResult {
    int status = -1;
    std::string output;
};
PromtoolResult promtool_check_metrics(const std::string& exposition, const std::filesystem::path& scratch);

// Lines of the output of `promtool check metrics` that report a format error
// rather than a naming lint.
std::string promtool_format_errors(const PromtoolResult& result);

// A recording folder of n confirmed ticks and their camera modes (night on
// every third tick), finished in order by this version unless told otherwise.
// With the "record" section, the sensor streams too: a frame per camera of
// the example's camera size ("camera" → "width", "height"), a depth frame
// per depth camera of its "cam3d" size and a reading per tick, and the
// example calibration and offset files of both sides.
void write_recording(const std::filesystem::path& dir, std::uint64_t n, bool finished,
                     const YAML::Node& record = YAML::Node());

}  // namespace car::test
