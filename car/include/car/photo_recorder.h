#pragma once
// Stores the image of each record as a JPEG file at the place the record
// names (`record_dir` / `image_path`), so that a file under its final name is
// always whole: the image is written under the temporary name "<path>~",
// flushed to disk on a thread of its own and only then renamed. The record's
// one message goes through the node's gateway after the rename (int 0); until
// then the graph counts the file as pending work.
//
// A photo that cannot be stored (an empty image, a full disk, a failed flush
// or rename) is logged with its path, its temporary file is removed and it is
// not reported as stored: its message is WRITE_FAILED instead of 0, so that
// its tick still finishes (the limiters count any message) while the process
// goes on.
//
// Keys: "width", "height" (int; -1 keeps the image's own size), "jpeg_quality"
// (int). The body of an asynchronous node (input T, output int); it may run
// for several records at once and reads only its settings.

#include <exception>
#include <filesystem>
#include <thread>
#include <tuple>

#include <opencv2/core/mat.hpp>
#include <yaml-cpp/node/node.h>

#include "logger.h"

namespace car {

namespace detail {
// img scaled to image_size (unless a side is -1); an invalid size throws
// "Invalid resize dimensions {}x{}.".
cv::Mat scale_photo(const cv::Mat& img, const cv::Size& image_size);
// Creates the parent folders of record_dir / image_path and writes the JPEG
// of image to the temporary name, which it returns with the final one. Throws
// on failure (an empty image included), after removing the temporary file.
std::pair<std::filesystem::path, std::filesystem::path> write_photo(const cv::Mat& image, int jpeg_quality,
                                                                    const std::filesystem::path& record_dir,
                                                                    const std::filesystem::path& image_path);
// Flushes tmp_path to disk and renames it to image_path, replacing a file of
// that name; throws on failure, after removing tmp_path.
void commit_photo(const std::filesystem::path& tmp_path, const std::filesystem::path& image_path);
// Logs the failure of the photo at path.
void log_photo_failure(const Logger& logger, const std::filesystem::path& path, const std::exception& e);
cv::Size read_image_size(const YAML::Node& config);
int read_jpeg_quality(const YAML::Node& config);
}  // namespace detail

template <typename T>
class PhotoRecorder {
public:
    // The message of a photo that was not stored.
    static constexpr int WRITE_FAILED = -1;

    explicit PhotoRecorder(const YAML::Node& config)
        : logger_("PhotoRecorder"),
          image_size_(detail::read_image_size(config)),
          jpeg_quality_(detail::read_jpeg_quality(config)) {}

    bool unknown_image_size() const { return image_size_.width == -1 || image_size_.height == -1; }

    template <typename GatewayType>
    void operator()(const T& in, GatewayType& gateway) const {
        // A size that cannot be scaled to is a setting's fault: it leaves the body.
        const cv::Mat image = in.image.empty() ? in.image : detail::scale_photo(in.image, image_size_);
        std::filesystem::path tmp_path;
        std::filesystem::path image_path;
        try {
            std::tie(tmp_path, image_path) = detail::write_photo(image, jpeg_quality_, in.record_dir, in.image_path);
        } catch (const std::exception& e) {
            detail::log_photo_failure(logger_, in.record_dir / in.image_path, e);
            gateway.try_put(WRITE_FAILED);
            return;
        }
        gateway.reserve_wait();
        try {
            std::thread([tmp_path = std::move(tmp_path), image_path = std::move(image_path), logger = logger_,
                         &gateway] {
                int result = 0;
                try {
                    detail::commit_photo(tmp_path, image_path);
                } catch (const std::exception& e) {
                    detail::log_photo_failure(logger, image_path, e);
                    result = WRITE_FAILED;
                }
                gateway.try_put(result);
                gateway.release_wait();
            }).detach();
        } catch (...) {
            gateway.release_wait();
            throw;
        }
    }

private:
    Logger logger_;
    cv::Size image_size_;
    int jpeg_quality_;
};

}  // namespace car
