/*
 * Draws vehicle, sign and GPS information onto camera frames and writes the result as video. Both
 * side frames are annotated first. In normal mode they are joined around the middle of the centre
 * frame and go to one recorder; in devel mode each goes beside its depth image to a recorder of
 * its own. The position modules supply distances and map boxes into the depth image.
 * written_frames computes the resulting video sizes without any image, so its arithmetic must stay
 * in step with operator().
 */
#include "car/debug_video.h"
#include "car/config_value.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <opencv2/freetype.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "car/parking_sign_module.h"
#include "cv_utils.h"
#include "misc.h"

namespace car {

namespace debug_video_detail {

const cv::Scalar kVehicleColour(126, 227, 178);
const cv::Scalar kSignColour(113, 222, 249);
const cv::Scalar kLegendFrameColour(100, 100, 100);
const cv::Scalar kTextColour(0, 0, 0);
const cv::Scalar kDepthBoxColour(255, 255, 255);
const cv::Scalar kDepthCropColour(0, 255, 255);
constexpr double kVehicleLengthM = 4.5;
constexpr int kGpsLegendWidth = 400;
constexpr int kGpsLegendY = 1750;
// Thickest line the drawing functions accept.
constexpr int MAX_LINE_THICKNESS = 32767;

cv::Rect to_rect(const box& b) { return {b.left(), b.top(), b.width(), b.height()}; }

// The part of rect inside the image.
cv::Rect inside(const cv::Mat& image, const cv::Rect& rect) { return rect & cv::Rect(0, 0, image.cols, image.rows); }

// Blends the part of rect inside the image: colour × alpha + pixel × (1 − alpha).
void blend(cv::Mat& image, const cv::Rect& rect, const cv::Scalar& colour, double alpha) {
    // Clipping comes first because OpenCV throws when a region reaches outside its image.
    const cv::Rect clipped = inside(image, rect);
    if (clipped.area() <= 0) return;
    // roi shares its pixels with image, so the final copyTo changes image itself. With alpha 0.25,
    // white over a pixel of 100 gives 0.25 × 255 + 0.75 × 100 = 138.75, stored as 139.
    cv::Mat roi = image(clipped);
    const cv::Mat solid(roi.size(), roi.type(), colour);
    cv_add_weighted(roi, 1.0 - alpha, solid, alpha, 0.0).copyTo(roi);
}

}  // namespace debug_video_detail

using namespace debug_video_detail;

DebugVideo::DebugVideo(const YAML::Node& config, const YAML::Node& position_config,
                       const std::filesystem::path& resources, const std::filesystem::path& dir)
    : devel_(config["devel"].as<bool>()),
      font_height_(px_setting("DebugVideo", config, "font_height", 1)),
      left_padding_(px_setting("DebugVideo", config, "left_padding", 0)),
      top_padding_(px_setting("DebugVideo", config, "top_padding", 0)),
      vehicle_legend_width_(px_setting("DebugVideo", config, "vehicle_legend_width", 0)),
      sign_legend_width_(px_setting("DebugVideo", config, "sign_legend_width", 0)),
      line_thickness_(int_setting_in_range("DebugVideo", config, "line_thickness", 1, MAX_LINE_THICKNESS)),
      legend_thickness_(int_setting_in_range("DebugVideo", config, "legend_thickness", 1, MAX_LINE_THICKNESS)),
      box_opacity_(setting_in_range("DebugVideo", config, "box_opacity", 0.0, 1.0)),
      image_height_(px_setting("DebugVideo", config, "height", 1)),
      left_position_module_(position_config, RoofPosition::FRONT_LEFT),
      right_position_module_(position_config, RoofPosition::FRONT_RIGHT),
      font_(cv::freetype::createFreeType2()) {
    const auto font_path = (resources / config["font_path"].as<std::string>()).string();
    try {
        font_->loadFontData(font_path, 0);
    } catch (const cv::Exception&) {
        throw ConfigValueError(fmt::format("[DebugVideo] The key `font_path`: Unable to load the font `{}`.", font_path));
    }
    // Either the two side recorders or the single one exist, never both kinds. operator()
    // dereferences them on the strength of the same devel_ flag, so that flag must not change
    // after construction.
    if (devel_) {
        recorder_left_.emplace(config, dir, "debug_video_left.mkv");
        recorder_right_.emplace(config, dir, "debug_video_right.mkv");
    } else {
        recorder_.emplace(config, dir, "debug_video.mkv");
    }
}

DebugVideo::~DebugVideo() = default;

int DebugVideo::operator()(const InputTuple& in) {
    const auto& [front_left, front_center, front_right, cam3d_left, cam3d_right, gps, left_tracks, right_tracks,
                 signs] = in;
    // Copying a cv::Mat shares its pixels. The clone keeps the drawing out of the input frame,
    // which arrives as const.
    const cv::Mat left = draw_rgb_(front_left.image.clone(), left_tracks.second, std::get<1>(signs),
                                   left_position_module_);
    const cv::Mat right = draw_rgb_(front_right.image.clone(), right_tracks.second, std::get<2>(signs),
                                    right_position_module_);
    // The factor depends on the height alone, so the width follows in proportion: 4800 x 1080 with
    // a target height of 540 becomes 2400 x 540.
    const auto scaled = [this](const cv::Mat& image) {
        return cv_resize(image, static_cast<double>(image_height_) / image.rows, cv::INTER_AREA);
    };
    if (!devel_) {
        const cv::Mat& center_image = front_center.image;
        // Keeps the middle half of the centre frame: for a width of 1920, the columns from 480 up
        // to 1439. written_frames counts the same width / 2.
        const cv::Mat strip =
            cv_crop(center_image, cv::Rect(center_image.cols / 4, 0, center_image.cols / 2, center_image.rows));
        cv::Mat frame = cv_hconcat({left, strip, right});
        // Drawn before scaling, so the legend's constants and the font height are in pixels of the
        // unscaled frame and shrink with it.
        draw_gps_(frame, gps);
        recorder_->write(scaled(frame));
        return 0;
    }
    const auto side = [&](const cv::Mat& annotated, const Cam3dData& cam3d, const std::vector<Track>& tracks,
                          const PositionModule& module) {
        const cv::Mat depth = draw_3d_(cam3d.range, tracks, module);
        // Joining side by side needs equal heights, so the depth image is brought to the height of
        // the annotated frame first.
        const cv::Mat depth_scaled =
            cv_resize(depth, static_cast<double>(annotated.rows) / depth.rows, cv::INTER_AREA);
        return scaled(cv_hconcat({depth_scaled, annotated}));
    };
    recorder_left_->write(side(left, cam3d_left, left_tracks.second, left_position_module_));
    recorder_right_->write(side(right, cam3d_right, right_tracks.second, right_position_module_));
    return 0;
}

std::vector<FrameSize> DebugVideo::written_frames(const CameraFrames& frames) const {
    // The sizes that operator() gives its images: cv_resize by a factor
    // rounds each side of the result (OpenCV's rule), a factor of 1 keeps the
    // image.
    const auto scaled_by = [](int width, int height, double factor) {
        if (factor == 1.0) return std::pair{width, height};
        return std::pair{cv::saturate_cast<int>(width * factor), cv::saturate_cast<int>(height * factor)};
    };
    const auto written = [&](int width, int height, const std::string& what, const std::string& made_of) {
        const auto [w, h] = scaled_by(width, height, static_cast<double>(image_height_) / height);
        return FrameSize{w, h, what, made_of};
    };
    const FrameSize& left = frames.front_left;
    const FrameSize& center = frames.front_center;
    const FrameSize& right = frames.front_right;
    if (!devel_) {
        if (!left.known() || !center.known() || !right.known()) return {};
        // Three 1920 x 1080 frames give 1920 + 960 + 1920 = 4800 columns, and a target height of
        // 540 makes that 2400 x 540.
        return {written(left.width + center.width / 2 + right.width, left.height, "debug video",
                        fmt::format("made of the {}, {} and {} frames", left.camera, center.camera, right.camera))};
    }
    std::vector<FrameSize> videos;
    // A side whose camera or depth size is unknown is left out, while the other side is still
    // reported.
    for (const auto& [side, depth] : {std::pair{&left, &frames.depth_left}, std::pair{&right, &frames.depth_right}}) {
        if (!side->known() || !depth->known()) continue;
        // The depth image is scaled to the side frame's height and put beside it.
        const int depth_width =
            scaled_by(depth->width, depth->height, static_cast<double>(side->height) / depth->height).first;
        videos.push_back(written(depth_width + side->width, side->height, "debug video " + side->camera,
                                 fmt::format("made of the {} and {} frames", depth->camera, side->camera)));
    }
    return videos;
}

cv::Mat DebugVideo::draw_rgb_(cv::Mat image, const std::vector<Track>& tracks,
                              const std::vector<SignPostDetection>& signs,
                              const PositionModule& position_module) const {
    for (const auto& track : tracks) {
        // Tracks whose plate was not updated in the current step are passed over. draw_3d_ applies
        // the same test, so both halves of a devel picture show the same vehicles.
        if (track.plate_not_updated_for() != 0) continue;
        draw_track_(track, image, position_module, track_colour(track));
    }
    for (const auto& sign : signs) draw_sign_(sign, image);
    return image;
}

cv::Scalar DebugVideo::track_colour(const Track& track) const {
    if (!devel_) return kVehicleColour;
    // Derives the colour from the track id, so a track keeps its colour from frame to frame. The
    // low byte of the hash gives v in 0 .. 255; v = 16 yields (16, 256 % 255, 4096 % 255) = (16,
    // 1, 16). Even 255 cubed fits an int.
    const int v = static_cast<int>(std::hash<std::string>{}(boost::uuids::to_string(track.id())) & 0xFFu);
    return cv::Scalar(v, (v * v) % 255, (v * v * v) % 255);
}

std::string DebugVideo::shown_plate(const std::string& plate) const {
    if (devel_) return plate;
    std::string shown = plate;
    // Masks up to three leading characters: "AB123" becomes "***23" and "AB" becomes "**". The
    // minimum keeps the fill within shorter or empty strings.
    std::fill_n(shown.begin(), std::min<std::size_t>(3, shown.size()), '*');
    return shown;
}

void DebugVideo::draw_track_(const Track& track, cv::Mat& image, const PositionModule& position_module,
                             const cv::Scalar& colour) const {
    const VehicleFrameData detection = track.get_last_detection();
    std::string plate;
    if (detection.plate_detection) {
        const cv::Rect plate_rect = to_rect(detection.plate_detection->bbox);
        cv::rectangle(image, plate_rect, colour, 2);
        // The plate box may reach past the image edge, so only its visible part is blurred, and
        // none if nothing is visible. The blur runs after the plate outline is drawn and before
        // the vehicle box is blended on top.
        const cv::Rect blurred = inside(image, plate_rect);
        if (!devel_ && blurred.area() > 0) {
            cv::Mat roi = image(blurred);
            cv_gaussian_blur(roi, cv::Size(51, 51), 0.0).copyTo(roi);
        }
        plate = shown_plate(detection.plate_detection->value);
    }
    const std::string type = DetectionType_str_bimap.left.at(detection.vehicle_detection.type);
    double distance = 0.0;
    double confidence = 0.0;
    try {
        std::tie(distance, confidence) =
            position_module.car_to_car_distance(detection.position_input_data, kVehicleLengthM);
    } catch (const std::exception&) {
        // No plate box or no usable depth image: the distance is unknown.
        confidence = 0.0;
    }
    // A confidence of 0.01 or less shows "-" in place of a number, which also covers the exception
    // above. A distance of 12.3 with a higher confidence reads "12.30".
    const std::string distance_text = confidence <= 0.01 ? "-" : fmt::format("{:.2f}", distance);

    const box& b = detection.position_input_data.detection_bbox;
    box_fill_(image, b, colour);
    // Four lines need four font heights and five gaps, one above each line and one below the last.
    // A line added here must be added to the height too; draw_sign_ and draw_gps_ follow the same
    // pattern.
    legend_(image, b.left(), b.top(), vehicle_legend_width_, 4 * font_height_ + 5 * top_padding_,
            {{"RZ", fmt::format(": {}", plate)},
             {"Type", fmt::format(": {}", type)},
             {"Distance", fmt::format(": {}", distance_text)},
             {"Confidence", fmt::format(": {:.2f}", confidence)}},
            170);
}

void DebugVideo::draw_sign_(const SignPostDetection& sign, cv::Mat& image) const {
    box_fill_(image, sign.bbox, kSignColour);
    legend_(image, sign.bbox.left(), sign.bbox.top(), sign_legend_width_, 2 * font_height_ + 3 * top_padding_,
            {{"Type", fmt::format(": {}", SignType_str_bimap.left.at(sign.type))},
             {"Confidence", fmt::format(": {:.2f}", sign.score)}},
            200);
}

cv::Mat DebugVideo::draw_3d_(const cv::Mat& range, const std::vector<Track>& tracks,
                             const PositionModule& position_module) const {
    cv::Mat image = visualize_range(cv_16uc1_to_8uc3(range));
    for (const auto& track : tracks) {
        if (track.plate_not_updated_for() != 0) continue;
        // If the call returns by value, binding a reference to this member keeps the whole
        // temporary alive until the end of the loop body.
        const box& b = track.get_last_detection().position_input_data.detection_bbox;
        cv::rectangle(image, to_rect(position_module.cam_box_to_cam3d_box(b)), kDepthBoxColour, 1);
        // Drawn after the full box, so the crop's outline stays visible where the two coincide.
        cv::rectangle(image, to_rect(position_module.cam3d_distance_crop(b)), kDepthCropColour, 1);
    }
    return image;
}

void DebugVideo::draw_gps_(cv::Mat& image, const GpsData& gps) const {
    // Centred across the joined frame: with 4800 columns the legend starts at (4800 - 400) / 2 =
    // 2200.
    const cv::Rect rect((image.cols - kGpsLegendWidth) / 2, kGpsLegendY, kGpsLegendWidth,
                        5 * font_height_ + 6 * top_padding_);
    const std::string longitude = gps.position ? fmt::format(": {:.5f}", gps.position->longitude) : ": -";
    const std::string latitude = gps.position ? fmt::format(": {:.5f}", gps.position->latitude) : ": -";
    // A replayed reading may carry no heading (NaN): shown as missing, never
    // converted to a whole number.
    const double degrees = radians_to_degrees(gps.heading);
    // The bound keeps the value within the range of int, since converting a larger double is
    // undefined. The cast cuts off the fraction, so 359.9 shows as 359.
    const std::string heading = std::isfinite(degrees) && std::abs(degrees) < 1e6
                                    ? fmt::format(": {} deg", static_cast<int>(degrees))
                                    : std::string(": -");
    legend_at_(image, rect,
               {{"Lon", longitude},
                {"Lat", latitude},
                {"Confidence", fmt::format(": {:.2f}", gps.confidence)},
                {"Speed", fmt::format(": {:.2f} km/h", gps.velocity * 3.6)},
                {"Heading", heading}},
               200);
}

void DebugVideo::text_(cv::Mat& image, const std::string& text, cv::Point origin) const {
    // Origins outside the image draw nothing, whatever the text.
    if (origin.x < 0 || origin.y < 0 || origin.x >= image.cols || origin.y >= image.rows) return;
    // The thickness of -1 fills the glyphs, and the last argument makes origin the bottom left
    // corner of the text, which legend_at_ relies on for its line positions.
    font_->putText(image, text, origin, font_height_, kTextColour, -1, cv::LINE_AA, true);
}

void DebugVideo::box_fill_(cv::Mat& image, const box& b, const cv::Scalar& colour) const {
    const cv::Rect rect = to_rect(b);
    cv::rectangle(image, rect, colour, line_thickness_, cv::LINE_8);
    // The outline is centred on the box edge, so its inner half is blended with its own colour and
    // stays as it is. An opacity of 0 leaves just the outline, 1 hides the vehicle or sign.
    blend(image, rect, colour, box_opacity_);
}

void DebugVideo::legend_(cv::Mat& image, int x, int y, int width, int height,
                         const std::vector<std::pair<std::string, std::string>>& lines, int value_offset) const {
    // Places the legend above the box, aligned with the outer edge of its outline and clear of
    // both line widths. With x = 100, y = 200, a height of 145 and thicknesses 4 and 2, it starts
    // at x = 98 and y = 200 - 145 - 3 = 52.
    const int legend_x = x - line_thickness_ / 2;
    const int legend_y =
        y - height - static_cast<int>(std::lround((line_thickness_ + legend_thickness_) / 2.0));
    // A legend that would cross the left, top or right edge is left out entirely, not moved or
    // cut.
    if (legend_x < 0 || legend_y < 0 || legend_x + width >= image.cols) return;
    legend_at_(image, cv::Rect(legend_x, legend_y, width, height), lines, value_offset);
}

void DebugVideo::legend_at_(cv::Mat& image, const cv::Rect& rect,
                            const std::vector<std::pair<std::string, std::string>>& lines,
                            int value_offset) const {
    cv::rectangle(image, rect, kLegendFrameColour, legend_thickness_);
    // The white veil must come before the text, or it would fade the letters.
    blend(image, rect, cv::Scalar(255, 255, 255), 0.5);
    const int x_start = rect.x + left_padding_;
    const int v = font_height_ + top_padding_;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each step is one font height plus one gap. With 30 and 5, four lines end at 35, 70, 105
        // and 140 below the top, which leaves the last gap of 5 in a legend 145 high.
        const int line_y = rect.y + static_cast<int>(i + 1) * v;
        text_(image, lines[i].first, {x_start, line_y});
        text_(image, lines[i].second, {x_start + value_offset, line_y});
    }
}

}  // namespace car
