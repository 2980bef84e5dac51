#pragma once
// Documentation panoramas: the three front cameras' enhanced frames of a tick
// side by side, with the time, the position, the street and the parking
// zones written on them and car icons that show how cars park on each side.
//
// The panorama is left | stripe | centre | stripe | right: the side images
// lose "crop_thickness" columns next to the centre image, the stripes are
// "division_thickness" columns of black. Texts are yellow with a black
// outline (FreeType, the font of "font_path"); the icon ("car_icon_path", an
// image with an alpha channel, drawn where its alpha is not 0) is turned by
// compute_angle() per side. Each record gets the relative JPEG path
// "%Y%m%d/%H/%M/<vehicle>_<file-name stamp>.jpg" of its tick (local time of
// "Europe/Prague") and the lowest of the three cameras' quality scores.
//
// Section "documentation": "division_thickness", "crop_thickness",
// "car_icon_size", "car_icon_path", "img_width", "img_height", "font_path",
// "font_size", "font_outline_weight", "patrol_car_id", "null_value"; all
// required. Paths are relative to the resources folder (an absolute path is
// taken as it is).
//
// The body of a function node with unlimited concurrency: the operations are
// const, the text renderer (the only shared mutable object) is used under a
// mutex. A panorama that cannot be made (frames of another size than the
// configured one, say) is logged with its tick and handed on without an
// image, so that its tick is still finished by the recorders behind it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "car/documentation_preprocessor.h"
#include "car/drive_data.h"
#include "car/frame_size.h"
#include "car/gps_base.h"
#include "car/segment_data.h"
#include "car/swappable_callback.h"
#include "car/ticker_base.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace cv::freetype {
class FreeType2;
}

namespace car {

struct DocumentationData {
    // Copied from the preprocessor's record: the running number of documented ticks.
    std::uint64_t itick = 0;
    // The annotated panorama (8-bit BGR); empty when it could not be made.
    cv::Mat image;
    // The street segment's street name, or the section's "null_value".
    std::string streetname;
    std::filesystem::path record_dir;
    // Relative path of the JPEG inside record_dir.
    std::filesystem::path image_path;
    // The lowest of the three cameras' quality scores.
    double image_quality = 0.0;
    TickerData tick;
    GpsData gps;
    SegmentData segment;
    DriveData drive_data;
};

class Documentation {
public:
    // config: the "documentation" section. Throws the YAML library's error for
    // a missing or mistyped key, ConfigValueError "[Documentation] The key
    // `car_icon_path`: ..." for an unreadable icon or one without an alpha
    // channel, "[Documentation] The key `font_path`: ..." for a font that
    // cannot be loaded and "[Documentation] The key `crop_thickness` must
    // lie in 0..<img_width - 1> ..." for side images left without a column.
    Documentation(const YAML::Node& config, const std::filesystem::path& resource_dir);
    Documentation(const Documentation&) = delete;
    Documentation& operator=(const Documentation&) = delete;
    virtual ~Documentation();

    // Node body: the panorama of one documented tick.
    DocumentationData operator()(const DocumentationPreprocessorData& in) const;

    // Draws text at coords (its bottom-left corner) into img, which shares
    // the panorama's pixels.
    void draw_text(cv::Mat img, const std::string& text, cv::Point coords) const;
    // Draws the icon, turned counter-clockwise by angle degrees, with its
    // top-left corner at coords; the part outside img is left out.
    void draw_car(cv::Mat img, int angle, cv::Point coords) const;
    // The icon's angle in degrees for a side, a parking type (1 parallel,
    // 2 perpendicular, 3 angled) and the street's direction; any other
    // parking type logs an error and gives 0.
    int compute_angle(bool is_right_side, int parking_type, bool is_bidirectional) const;

    // Refuses a panorama size that the frames it is made of cannot give:
    // ConfigValueError naming "img_width" (above the side frames' width) or
    // "img_height" (above the side frames' height, or other than the centre
    // frames' height, which the panorama takes whole).
    void check_frames(const FrameSize& left, const FrameSize& center, const FrameSize& right) const;
    // The size of the panoramas made of centre frames of `center`'s width.
    FrameSize panorama_frames(const FrameSize& center) const;

    // Called once per panorama made.
    SwappableCallback<void()> on_frame_produced;

protected:
    // The panorama of the three frames with its texts and icons (throws on
    // frames that do not fit the configured size).
    cv::Mat make_panorama(const DocumentationPreprocessorData& in) const;

    Logger logger_;
    int division_thickness_;
    int crop_thickness_;
    cv::Size car_icon_size_;
    std::filesystem::path car_icon_path_;
    int img_width_;
    int img_height_;
    std::filesystem::path font_path_;
    int font_size_;
    int font_outline_weight_;
    std::string patrol_car_id_;
    std::string null_value_;
    cv::Scalar base_color_;
    cv::Scalar font_color_;
    std::shared_ptr<cv::freetype::FreeType2> font_ptr_;
    cv::Mat car_img_;
    mutable std::mutex font_mutex_;
};

}  // namespace car
