#pragma once
// The export node of the street-survey export: a selected tick becomes an
// image record (the front-centre camera's unenhanced image, sharing its
// pixels, named "camera_<file-name stamp of the tick>.jpg" inside the export
// directory), and each acceleration sample is stamped with the wall-clock
// time at which it is handled.
//
// Section "tessaro" (no key is read). Stateless: both bodies may run for
// several records at once.

#include <cstdint>
#include <filesystem>
#include <string>

#include <opencv2/core/mat.hpp>

#include "car/gps_base.h"
#include "car/tessaro_preprocessor.h"
#include "car/ticker_base.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

struct TessaroData {
    std::uint64_t itick = 0;
    cv::Mat image;
    std::filesystem::path record_dir;
    // Relative to record_dir.
    std::filesystem::path image_path;
    TickerData tick;
    GpsData gps;
};

struct TessaroAccelerationData {
    std::filesystem::path record_dir;
    AccelerationData acc_data;
    // File-name stamp of the moment the sample was handled.
    std::string timestamp;
};

class Tessaro {
public:
    explicit Tessaro(const YAML::Node& config);

    TessaroData operator()(const TessaroPreprocessorData& in) const;
    TessaroAccelerationData operator()(const TessaroPreprocessorAccelerationData& in) const;

private:
    Logger logger_;
};

}  // namespace car
