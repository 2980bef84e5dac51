/*
 * Repackages preprocessed camera and acceleration data into output records, adding the file names
 * derived from time stamps.
 */
#include "car/tessaro.h"

#include <chrono>

#include <fmt/format.h>

#include "misc.h"

namespace car {

Tessaro::Tessaro(const YAML::Node& /*config*/) : logger_("Tessaro") {}

TessaroData Tessaro::operator()(const TessaroPreprocessorData& in) const {
    // The image is named after the tick's system time, not the time of this call.
    return TessaroData{in.itick,
                       in.camera_center.image,
                       in.record_dir,
                       fmt::format("camera_{}.jpg", to_iso_filename(in.tick.sys_time)),
                       in.tick,
                       in.gps};
}

TessaroAccelerationData Tessaro::operator()(const TessaroPreprocessorAccelerationData& in) const {
    // Here the name comes from the clock at the call, so repeated calls can give different names.
    return TessaroAccelerationData{in.record_dir, in.acc_data, to_iso_filename(std::chrono::system_clock::now())};
}

}  // namespace car
