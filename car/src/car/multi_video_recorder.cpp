/*
 * Settles how many files a video is split into and how they are named.
 */
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/video_recorder.h"
#include "ensure.h"

namespace car {

// Part 1 of 3 of `cam.mp4` is `cam.1.mp4`; a single file keeps its name unnumbered.
std::filesystem::path split_number_file_name(int n_files, const std::filesystem::path& file_name, int i) {
    if (n_files == 1) {
        ENSURE(i == 0);
        return file_name;
    }
    return fmt::format("{}.{}{}", file_name.stem().string(), i, file_name.extension().string());
}

int read_n_files(const YAML::Node& config) {
    const int n_files = config["n_files"] ? config["n_files"].as<int>() : 1;
    if (n_files < 1) throw std::runtime_error(fmt::format("[MultiVideoRecorder] Invalid n_files {}.", n_files));
    return n_files;
}

}  // namespace car
