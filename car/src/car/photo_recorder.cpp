#include "car/photo_recorder.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "cv_utils.h"
#include "misc.h"

namespace car::detail {

std::pair<std::filesystem::path, std::filesystem::path> write_photo(const cv::Mat& img, const cv::Size& image_size,
                                                                    int jpeg_quality,
                                                                    const std::filesystem::path& record_dir,
                                                                    const std::filesystem::path& image_path) {
    const bool unknown_size = image_size.width == -1 || image_size.height == -1;
    const cv::Mat image = unknown_size ? img : cv_resize(img, image_size, cv::INTER_AREA);
    auto path = record_dir / image_path;
    auto tmp_path = std::filesystem::path(path.string() + "~");
    std::filesystem::create_directories(path.parent_path());
    // The encoder follows the final name's extension, not the "~". A failed
    // write leaves no temporary file, which the flush then reports.
    const auto bytes = cv_imencode(path.extension().string(), image, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality});
    auto out = make_exc_ofstream(tmp_path);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return {std::move(tmp_path), std::move(path)};
}

void commit_photo(const std::filesystem::path& tmp_path, const std::filesystem::path& image_path) {
    fsync(tmp_path);
    std::filesystem::rename(tmp_path, image_path);
    fsync_directory(image_path.parent_path());
}

cv::Size read_image_size(const YAML::Node& config) {
    return {config["width"].as<int>(), config["height"].as<int>()};
}

int read_jpeg_quality(const YAML::Node& config) {
    return config["jpeg_quality"].as<int>();
}

}  // namespace car::detail
