/*
 * Scales images and stores them in two steps: write_photo puts the encoded bytes under a temporary
 * name, and commit_photo then hands that file over to its final name.
 */
#include "car/photo_recorder.h"
#include "car/config_value.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "cv_utils.h"
#include "misc.h"

namespace car::detail {

// A value of -1 in either dimension keeps the image's own size. The returned cv::Mat then shares
// its pixels with the input.
cv::Mat scale_photo(const cv::Mat& img, const cv::Size& image_size) {
    const bool unknown_size = image_size.width == -1 || image_size.height == -1;
    return unknown_size ? img : cv_resize(img, image_size, cv::INTER_AREA);
}

std::pair<std::filesystem::path, std::filesystem::path> write_photo(const cv::Mat& image, int jpeg_quality,
                                                                    const std::filesystem::path& record_dir,
                                                                    const std::filesystem::path& image_path) {
    // Refused before a directory is created or a file written.
    if (image.empty()) throw std::runtime_error("[PhotoRecorder] Empty image.");
    auto path = record_dir / image_path;
    auto tmp_path = temporary_name(path);
    std::filesystem::create_directories(path.parent_path());
    // The encoder follows the final name's extension, not the "~".
    const auto bytes = cv_imencode(path.extension().string(), image, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality});
    write_temporary_file(tmp_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The temporary path comes first and the final one second, the order in which commit_photo
    // takes them.
    return {std::move(tmp_path), std::move(path)};
}

void commit_photo(const std::filesystem::path& tmp_path, const std::filesystem::path& image_path) {
    commit_file(tmp_path, image_path);
}

void log_photo_failure(const Logger& logger, const std::filesystem::path& path, const std::exception& e) {
    logger.error("Storing the photo `{}` failed: {}", path.string(), std::string(e.what()));
}

cv::Size read_image_size(const YAML::Node& config) {
    return {px_or_own_setting("PhotoRecorder", config, "width"), px_or_own_setting("PhotoRecorder", config, "height")};
}

int read_jpeg_quality(const YAML::Node& config) {
    return int_setting_in_range("PhotoRecorder", config, "jpeg_quality", 0, 100);
}

}  // namespace car::detail
