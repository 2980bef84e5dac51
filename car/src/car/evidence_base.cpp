/*
 * Reads the settings for evidence pictures and offers the steps to build a package from them:
 * cropping, dark boxes, caption text, a JSON manifest and an archive with its SHA-256 hash. A
 * derived class fills a working folder with pictures and a manifest, then calls archive_package,
 * which turns the folder into one archive, keeps a sample copy at a fixed interval and returns the
 * hash. The constructor here leaves sample_dir_ alone, so a derived class must set it before
 * archiving. Drawing threads share one font object behind font_mutex_, and the sample counter is
 * advanced with fetch_add.
 */
#include "car/evidence_base.h"
#include "car/config_value.h"

#include <algorithm>
#include <system_error>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/task_arena.h>
#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "archive_package.h"
#include "cv_utils.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace evidence_base_detail {
constexpr int EVIDENCE_TEXT_LINE_TYPE = cv::LINE_AA;
}  // namespace evidence_base_detail

// An absolute `font_path` replaces resource_dir, as path's `/` does; a relative one is looked up
// below it. The colours are in OpenCV's BGR order, so (0, 255, 255) is yellow.
EvidenceBase::EvidenceBase(const YAML::Node& config, const YAML::Node& database_config,
                           const std::filesystem::path& resource_dir)
    : logger_("EvidenceBase"),
      db_(database_config, "EvidenceBaseDatabase"),
      sample_interval_(config["sample_interval"].as<std::int64_t>()),
      crop_top_(px_setting("EvidenceBase", config, "crop_top", 0)),
      crop_bottom_(px_setting("EvidenceBase", config, "crop_bottom", 0)),
      font_path_((resource_dir / config["font_path"].as<std::string>()).string()),
      font_size_(px_setting("EvidenceBase", config, "font_size", 1)),
      detail_font_size_(px_setting("EvidenceBase", config, "detail_font_size", 1)),
      max_chars_on_line_(int_setting_in_range("EvidenceBase", config, "max_chars_on_line", 1)),
      offset_(px_setting("EvidenceBase", config, "offset", 0)),
      line_height_(px_setting("EvidenceBase", config, "line_height", 1)),
      detail_line_height_(px_setting("EvidenceBase", config, "detail_line_height", 1)),
      rect_length_(px_setting("EvidenceBase", config, "rect_length", -1)),
      alpha_(setting_in_range("EvidenceBase", config, "alpha", 0.0, 1.0)),
      grayscale_detail_(config["grayscale_detail"].as<bool>()),
      tmp_path_(config["tmp_path"].as<std::string>()),
      null_value_(config["null_value"].as<std::string>()),
      max_distance_street_segment_m_(m_setting("EvidenceBase", config, "max_distance_street_segment_m")),
      max_distance_technical_segment_m_(m_setting("EvidenceBase", config, "max_distance_technical_segment_m")),
      max_angle_deg_(setting_in_range("EvidenceBase", config, "max_angle_deg", 0.0, 180.0)),
      patrol_car_id_(config["patrol_car_id"].as<std::string>()),
      black_color_(0, 0, 0, 0),
      white_color_(255, 255, 255, 0),
      yellow_color_(0, 255, 255, 0) {
    // One archive out of sample_interval is kept: 0 would divide by zero.
    if (sample_interval_ < 1) {
        throw ConfigValueError(fmt::format(
            "[EvidenceBase] The key `sample_interval` must be at least 1 (got {}).", sample_interval_));
    }
    // The font is loaded once, here, so a bad path stops construction instead of failing at the
    // first caption. The OpenCV error becomes a ConfigValueError that names the key to correct.
    font_ptr_ = cv::freetype::createFreeType2();
    try {
        font_ptr_->loadFontData(font_path_, 0);
    } catch (const cv::Exception&) {
        throw ConfigValueError(fmt::format("[EvidenceBase] The key `font_path`: Unable to load the font `{}`.", font_path_));
    }
}

EvidenceBase::~EvidenceBase() = default;

// fetch_add returns the count before the increment, so concurrent calls get different numbers.
// With an interval of 3, the calls numbered 0, 3 and 6 are kept and the others return without
// touching the disk.
void EvidenceBase::maybe_keep_sample(const std::filesystem::path& package_path) {
    const std::int64_t k = n_sample_calls_.fetch_add(1);
    if (k % sample_interval_ != 0) return;
    std::filesystem::create_directories(sample_dir_);
    // With copy_options::none an existing target makes copy_file throw, so an earlier sample is
    // not overwritten. archive_package catches and logs this.
    std::filesystem::copy_file(package_path, sample_dir_ / package_path.filename(),
                               std::filesystem::copy_options::none);
}

// The anchor is pulled into the picture, so a caption placed outside starts at the edge. An empty
// picture must return first: its upper bound would be -1, and std::clamp is undefined when the
// upper bound is below the lower one. The final `true` makes the anchor the lower left of the
// text, which the line positions of callers rely on.
void EvidenceBase::draw_text(cv::Mat& img, const std::string& text, cv::Point coords, int font_size,
                             const cv::Scalar& font_color) const {
    if (img.empty()) return;
    coords.x = std::clamp(coords.x, 0, img.cols - 1);
    coords.y = std::clamp(coords.y, 0, img.rows - 1);
    std::lock_guard lock(font_mutex_);
    // The renderer may split its work over the worker pool; the lock must not
    // be held while this thread takes other graph work.
    tbb::this_task_arena::isolate([&] {
        font_ptr_->putText(img, text, coords, font_size, font_color, -1, evidence_base_detail::EVIDENCE_TEXT_LINE_TYPE,
                           true);
    });
}

// Blends black over the area: alpha_ 1 gives solid black and 0 changes nothing. With alpha_ 0.6 a
// channel value of 200 becomes 0.4 * 200 = 80. The picture must be 8-bit with three channels, like
// `black`, as addWeighted needs equal types.
void EvidenceBase::draw_bg_rect(cv::Mat& img, const cv::Rect& rect) const {
    // Taking a region that reaches outside the picture throws, so the part outside is cut off
    // first.
    const cv::Rect clipped = rect & cv::Rect(0, 0, img.cols, img.rows);
    if (clipped.empty()) return;
    // `roi` shares its pixels with `img`, so the blend below changes the caller's picture in
    // place.
    cv::Mat roi = img(clipped);
    const cv::Mat black(roi.size(), CV_8UC3, black_color_);
    cv::addWeighted(black, alpha_, roi, 1.0 - alpha_, 0.0, roi);
}

std::string EvidenceBase::camera_position_to_str(RoofPosition camera_position) const {
    switch (camera_position) {
        case RoofPosition::FRONT_LEFT:
            return "Left";
        case RoofPosition::FRONT_RIGHT:
            return "Right";
        default:
            throw std::runtime_error("Incorrect camera position. Must be front_left or front_right.");
    }
}

// An unknown type is logged and falls back to "Longitudinal", whereas camera_position_to_str
// throws on an unknown position.
std::string EvidenceBase::parking_type_to_str(int parking_type) const {
    switch (parking_type) {
        case 1:
            return "Longitudinal";
        case 2:
            return "Perpendicular";
        case 3:
            return "Diagonal";
        default:
            logger_.error("Incorrect parking type: {}. Must be from [1, 2, 3]", parking_type);
            return "Longitudinal";
    }
}

// The bottom cut works on what the top cut left: 1080 rows with cuts of 100 and 80 give 980, then
// 900. The strict comparisons keep at least one row. With both cuts at 0 the result shares its
// pixels with `frame`, so a caller that draws on it should pass a clone.
cv::Mat EvidenceBase::crop_for_caption(const cv::Mat& frame) const {
    cv::Mat image = frame;
    if (crop_top_ > 0) {
        ENSURE(image.rows > crop_top_);
        image = cv_crop(image, cv::Rect(0, crop_top_, image.cols, image.rows - crop_top_));
    }
    if (crop_bottom_ > 0) {
        ENSURE(image.rows > crop_bottom_);
        image = cv_crop(image, cv::Rect(0, 0, image.cols, image.rows - crop_bottom_));
    }
    return image;
}

// Tests the crop settings against a known frame size ahead of time, so that a bad pair is reported
// by key. For 1080 rows and a `crop_top` of 100, 980 rows remain and `crop_bottom` may be at most
// 979. With an unknown size, the checks in crop_for_caption are what remains.
void EvidenceBase::check_frames(const FrameSize& frames) const {
    if (!frames.known()) return;
    // The conditions of crop_for_caption's two cuts.
    const std::string cut = fmt::format("the cut must leave a row of {}", frames.text());
    if (crop_top_ > 0) check_setting_in_range("EvidenceBase", "crop_top", crop_top_, 0, frames.height - 1, cut);
    const int rows = crop_top_ > 0 ? frames.height - crop_top_ : frames.height;
    if (crop_bottom_ > 0)
        check_setting_in_range("EvidenceBase", "crop_bottom", crop_bottom_, 0, rows - 1,
                               crop_top_ > 0 ? fmt::format("{}, {} rows after `crop_top` ({})", cut, rows, crop_top_)
                                             : cut);
}

// A configured -1 means the width follows the picture: 1920 pixels with an offset of 20 give 1900.
// A box that starts at half the offset then leaves 10 pixels free on both sides.
int EvidenceBase::caption_box_width(int image_width) const {
    return rect_length_ == -1 ? image_width - offset_ : rect_length_;
}

std::string EvidenceBase::gps_caption(const GpsPosition& position) const {
    return fmt::format("GPS {:.6f}N {:.6f}E, {}", position.latitude, position.longitude, patrol_car_id_);
}

// Text that is not valid UTF-8 gets replacement characters; the default handler of dump would
// throw and lose the manifest.
void EvidenceBase::write_manifest(const nlohmann::json& manifest, const std::filesystem::path& manifest_path) const {
    namespace fs = std::filesystem;
    const std::string text =
        manifest.dump(EVIDENCE_MANIFEST_INDENT, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        std::ofstream out = make_exc_ofstream(manifest_path);
        out << text << '\n';
        // Closed by hand because the destructor would swallow an error from the last flush.
        out.close();
    }
    ENSURE(fs::exists(manifest_path));
}

// Uses the error_code form because it runs inside catch blocks, where a filesystem exception would
// replace the handling of the first error. A folder that does not exist counts as success.
void EvidenceBase::remove_working_dir(const boost::uuids::uuid& id, const std::filesystem::path& dir) const {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) logger_.error(id, "Cannot remove evidence working folder `{}`: {}", dir.string(), ec.message());
}

// Returns the hash, or nullopt after calling on_failure within this call. `archived` decides the
// cleanup: before it is set, the working folder is removed; afterwards, the archive and the sample
// made by this call.
std::optional<std::string> EvidenceBase::archive_package(
    const boost::uuids::uuid& id, const std::filesystem::path& working_dir, const std::filesystem::path& archive,
    const std::function<void(const std::exception&)>& on_failure) {
    namespace fs = std::filesystem;
    bool archived = false;  // complete and durable under its final name
    std::optional<fs::path> sample_copy;
    try {
        try {
            dir_to_zip(working_dir, archive);
        } catch (const ArchiveFolderNotRemoved& e) {
            logger_.warning(id, "{}", e.what());
        }
        archived = true;
        const fs::path sample_path = sample_dir_ / archive.filename();
        // Looked up before the copy, so a later failure deletes a sample made here but not one
        // that was there before.
        const bool sample_existed = fs::exists(sample_path);
        try {
            maybe_keep_sample(archive);
        } catch (const std::exception& e) {
            logger_.error(id, "Sample copy of evidence package `{}` failed. Error: {}", archive.string(), e.what());
        }
        // Checked on disk, not by whether the copy succeeded, so a partial file left by a failed
        // copy is also recorded for cleanup.
        if (!sample_existed && fs::exists(sample_path)) sample_copy = sample_path;
        return sha256sum(read_binary_file(archive));
    } catch (const std::exception& e) {
        on_failure(e);
        if (archived) {
            // Nothing would point to it: the archive and its sample go.
            const std::string failure = discard_archive(archive, sample_copy);
            if (!failure.empty()) logger_.error(id, "Cannot remove the unusable evidence archive {}", failure);
        } else {
            remove_working_dir(id, working_dir);
        }
    }
    return std::nullopt;
}

}  // namespace car
