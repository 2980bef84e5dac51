#pragma once
// Common base of the evidence builders (vehicles and sign posts).
//
// EvidenceBase holds what both builders need to turn camera frames into an
// evidence package: the settings of the "evidence" section, a road-network
// database pool of its own, the FreeType font of the captions with its lock,
// the caption colours, two drawing primitives (a text line and a translucent
// background box), the texts of the parking side and the parking type, the
// keeping of sample copies of finished archives and the hook called once for
// every package a builder starts. Each builder contains one base: its own
// pool, font and sample counter.
//
// Captions are clipped to the image: a background box is cut to the image's
// area and a text origin is moved inside the image, so a short image or a
// long caption never fails a package.
//
// Threads: draw_text holds the font lock for the whole drawing and may be
// called from several threads; draw_bg_rect touches only the given image;
// maybe_keep_sample may run on several package workers at once (the counter
// is atomic). After construction the settings never change.
//
// The life of a package's files is the same in both builders: the builder
// writes the working folder tmp_path / <id> on the graph worker, then a
// package worker of its own (start_package_worker) archives it
// (archive_package) and puts the record; whatever a failed package leaves is
// removed again, never a folder that was there before.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/uuid/uuid.hpp>

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "car/frame_size.h"
#include "car/swappable_callback.h"
#include "data_types.h"
#include "database.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace cv::freetype {
class FreeType2;
}

namespace car {

// The manifests of evidence packages are written with this indentation and a
// final line break.
inline constexpr int EVIDENCE_MANIFEST_INDENT = 4;

class EvidenceBase {
public:
    // `config` is the "evidence" section, `database_config` the "database"
    // section, `resource_dir` the folder that "font_path" is relative to.
    // Reads every key (all mandatory) in the order of the members below,
    // then loads the font. A missing or mistyped key fails with the YAML
    // library's exception; a "sample_interval" below 1 fails with
    // std::runtime_error naming the key; a font that cannot be loaded fails
    // with "[EvidenceBase] Unable to load the font `{}`.".
    EvidenceBase(const YAML::Node& config, const YAML::Node& database_config, const std::filesystem::path& resource_dir);
    ~EvidenceBase();
    EvidenceBase(const EvidenceBase&) = delete;
    EvidenceBase& operator=(const EvidenceBase&) = delete;

    // Copies the finished archive `package_path` into the sample folder when
    // this is the 1st, (n+1)-th, (2n+1)-th ... call (n = "sample_interval").
    // File-system errors (folder not creatable, target already present)
    // propagate.
    void maybe_keep_sample(const std::filesystem::path& package_path);

    // Draws one text line into `img` (8-bit BGR): origin `coords` (bottom
    // left of the text), height `font_size`, filled, anti-aliased. An origin
    // outside the image is moved to the nearest point inside it.
    void draw_text(cv::Mat& img, const std::string& text, cv::Point coords, int font_size,
                   const cv::Scalar& font_color) const;
    // Darkens `rect` of `img` in place: alpha × black + (1 − alpha) × pixel.
    // The rectangle is clipped to the image; nothing is drawn when nothing of
    // it lies inside.
    void draw_bg_rect(cv::Mat& img, const cv::Rect& rect) const;

    // FRONT_LEFT → "Left", FRONT_RIGHT → "Right"; any other position throws
    // std::runtime_error "Incorrect camera position. Must be front_left or
    // front_right.".
    std::string camera_position_to_str(RoofPosition camera_position) const;
    // 1 "Longitudinal", 2 "Perpendicular", 3 "Diagonal"; anything else is
    // logged at error level and gives "Longitudinal".
    std::string parking_type_to_str(int parking_type) const;

    // The image cut by "crop_top" and then "crop_bottom" (views of the same
    // pixels); ensure_error "image.rows > crop_top_" / "image.rows >
    // crop_bottom_" when the image is too short for a cut.
    cv::Mat crop_for_caption(const cv::Mat& image) const;
    // Refuses a "crop_top" or "crop_bottom" that leaves crop_for_caption no
    // row of the frames it cuts (the side cameras' `frames`): ConfigValueError
    // "[EvidenceBase] The key `crop_top` must lie in 0..<rows - 1> (...), got
    // <value>." (for "crop_bottom" the rows left after the top cut). A cut of
    // 0 is no cut and always passes.
    void check_frames(const FrameSize& frames) const;
    // Width of the caption background box on an image `image_width` wide.
    int caption_box_width(int image_width) const;
    // The first caption line: "GPS {:.6f}N {:.6f}E, {}".
    std::string gps_caption(const GpsPosition& position) const;

    // Writes a package's manifest to `path`: pretty-printed with
    // EVIDENCE_MANIFEST_INDENT spaces, non-ASCII text unescaped (invalid
    // UTF-8 bytes replaced), one final line break, through a stream that
    // throws ("Unable to open `{}`." and the stream's errors). Then the file
    // must exist (ensure_error on "fs::exists(manifest_path)").
    void write_manifest(const nlohmann::json& manifest, const std::filesystem::path& manifest_path) const;

    // Called once for each package whose files a builder has written; does
    // nothing until the application installs its counter. May be called from
    // several threads at once.
    SwappableCallback<void()> on_new_evidence_package;

protected:
    // Removes a package's working folder with all it holds; a failure is
    // logged with the package's id, never thrown.
    void remove_working_dir(const boost::uuids::uuid& id, const std::filesystem::path& dir) const;

    // Archives the working folder `working_dir` as `archive` (the folder goes
    // with it; a folder the archiver could not remove is only logged), keeps
    // a sample copy when one is due (a failed copy is logged) and returns the
    // archive's SHA-256 digest. On any other failure it calls `on_failure`
    // with the error, then removes what the package left (the archive and
    // its new sample copy once the archive was complete, else the working
    // folder) and returns nothing.
    std::optional<std::string> archive_package(const boost::uuids::uuid& id,
                                               const std::filesystem::path& working_dir,
                                               const std::filesystem::path& archive,
                                               const std::function<void(const std::exception&)>& on_failure);

    // Runs `finish` on a detached package worker of its own, which holds a
    // reservation of the node's `gateway` until `finish` has returned or
    // failed, so that an idle graph means no package is in flight. A failure
    // of `finish` is logged ("<package_kind> worker failed. ..."), never
    // thrown. A worker that cannot be started releases the reservation, is
    // logged ("... no record for this <subject>.") and the working folder
    // `working_dir` is removed.
    template <typename Gateway, typename Finish>
    void start_package_worker(const boost::uuids::uuid& id, Gateway& gateway,
                              const std::filesystem::path& working_dir, std::string_view package_kind,
                              std::string_view subject, Finish finish) {
        gateway.reserve_wait();
        try {
            std::thread worker([this, id, &gateway, package_kind, finish = std::move(finish)]() mutable {
                try {
                    finish();
                } catch (const std::exception& e) {
                    logger_.error(id, "{} worker failed. Error: {}", package_kind, e.what());
                } catch (...) {
                    logger_.error(id, "{} worker failed with an unknown error.", package_kind);
                }
                gateway.release_wait();
            });
            worker.detach();
        } catch (const std::system_error& e) {
            gateway.release_wait();
            logger_.error(id, "Evidence package worker could not be started; no record for this {}. Error: {}",
                          subject, e.what());
            remove_working_dir(id, working_dir);
        }
    }

    Logger logger_;
    std::filesystem::path output_dir_;
    std::filesystem::path sample_dir_;
    int jpeg_quality_ = 0;
    int vehicle_min_width_ = 0;
    int plate_min_width_ = 0;
    Database db_;
    std::int64_t sample_interval_ = 0;
    std::atomic<std::int64_t> n_sample_calls_{0};
    int crop_top_ = 0;
    int crop_bottom_ = 0;
    std::string font_path_;
    int font_size_ = 0;
    int detail_font_size_ = 0;
    int max_chars_on_line_ = 0;
    int offset_ = 0;
    int line_height_ = 0;
    int detail_line_height_ = 0;
    int rect_length_ = 0;
    double alpha_ = 0.0;
    bool grayscale_detail_ = false;
    std::filesystem::path tmp_path_;
    std::string null_value_;
    double max_distance_street_segment_m_ = 0.0;
    double max_distance_technical_segment_m_ = 0.0;
    double max_angle_deg_ = 0.0;
    std::string patrol_car_id_;
    cv::Scalar black_color_;
    cv::Scalar white_color_;
    cv::Scalar yellow_color_;
    cv::Ptr<cv::freetype::FreeType2> font_ptr_;
    mutable std::mutex font_mutex_;
};

}  // namespace car
