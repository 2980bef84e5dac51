#pragma once
// Stores the image of each record as a JPEG file at the place the record
// names (`record_dir` / `image_path`), so that a file under its final name is
// always whole: the image is written under the temporary name "<path>~",
// flushed to disk on a thread of its own and only then renamed. The record's
// one message (int 0) goes through the node's gateway after the rename; until
// then the graph counts the file as pending work.
//
// Keys: "width", "height" (int; -1 keeps the image's own size), "jpeg_quality"
// (int). The body of an asynchronous node (input T, output int); it may run
// for several records at once and reads only its settings. A failing flush or
// rename on the file's thread ends the process through the terminate handler.

#include <filesystem>
#include <thread>

#include <opencv2/core/mat.hpp>
#include <yaml-cpp/node/node.h>

#include "logger.h"

namespace car {

namespace detail {
// Steps of one photo in the node body: scales img to image_size (unless a
// side is -1), creates the parent folders of record_dir / image_path and
// writes the JPEG to the temporary name, which it returns with the final one.
std::pair<std::filesystem::path, std::filesystem::path> write_photo(const cv::Mat& img, const cv::Size& image_size,
                                                                    int jpeg_quality,
                                                                    const std::filesystem::path& record_dir,
                                                                    const std::filesystem::path& image_path);
// Flushes tmp_path to disk and renames it to image_path, replacing a file of
// that name; throws on failure.
void commit_photo(const std::filesystem::path& tmp_path, const std::filesystem::path& image_path);
cv::Size read_image_size(const YAML::Node& config);
int read_jpeg_quality(const YAML::Node& config);
}  // namespace detail

template <typename T>
class PhotoRecorder {
public:
    explicit PhotoRecorder(const YAML::Node& config)
        : logger_("PhotoRecorder"),
          image_size_(detail::read_image_size(config)),
          jpeg_quality_(detail::read_jpeg_quality(config)) {}

    bool unknown_image_size() const { return image_size_.width == -1 || image_size_.height == -1; }

    template <typename GatewayType>
    void operator()(const T& in, GatewayType& gateway) const {
        auto [tmp_path, image_path] =
            detail::write_photo(in.image, image_size_, jpeg_quality_, in.record_dir, in.image_path);
        gateway.reserve_wait();
        try {
            std::thread([tmp_path = std::move(tmp_path), image_path = std::move(image_path), &gateway] {
                detail::commit_photo(tmp_path, image_path);
                gateway.try_put(0);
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
