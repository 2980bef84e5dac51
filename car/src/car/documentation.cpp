/*
 * Joins the left, center and right camera images of one tick into a panorama, draws street, zones,
 * time and position on it, and fills the record that goes with it. The constructor checks the
 * settings and loads icon and font once, while check_frames and panorama_frames need frame sizes
 * alone. operator() fills the record first and then calls make_panorama, which cuts, joins and
 * finally draws through draw_text and draw_car. Calls share the font object, guarded by a mutex,
 * and the icon, which is only read.
 */
#include "car/documentation.h"
#include "car/config_value.h"

#include <algorithm>
#include <chrono>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <yaml-cpp/yaml.h>

#include "cv_utils.h"
#include "misc.h"

namespace car {

namespace {

constexpr int ANTI_ALIASED = 16;  // cv::LINE_AA

// "%Y%m%d/%H/%M" of tp in the local time of "Europe/Prague".
std::string local_minute_folders(std::chrono::system_clock::time_point tp) {
    // The folders follow local time, not UTC: in summer 22:30 UTC is already 00:30 of the next day
    // in Prague, so the path carries the next day's date, then 00 and 30.
    const auto local = date::make_zoned(date::locate_zone("Europe/Prague"), date::floor<std::chrono::seconds>(tp));
    return date::format("%Y%m%d/%H/%M", local);
}

}  // namespace

Documentation::Documentation(const YAML::Node& config, const std::filesystem::path& resource_dir)
    : logger_("Documentation"),
      division_thickness_(px_setting("Documentation", config, "division_thickness", 0)),
      crop_thickness_(px_setting("Documentation", config, "crop_thickness", 0)),
      car_icon_size_(config["car_icon_size"].as<int>(), config["car_icon_size"].as<int>()),
      car_icon_path_(resource_dir / config["car_icon_path"].as<std::string>()),
      img_width_(px_setting("Documentation", config, "img_width", 1)),
      img_height_(px_setting("Documentation", config, "img_height", 1)),
      font_path_(resource_dir / config["font_path"].as<std::string>()),
      font_size_(px_setting("Documentation", config, "font_size", 0)),
      font_outline_weight_(px_setting("Documentation", config, "font_outline_weight", 0)),
      patrol_car_id_(config["patrol_car_id"].as<std::string>()),
      null_value_(config["null_value"].as<std::string>()),
      base_color_(0, 0, 0, 0),
      font_color_(0, 255, 255, 0) {
    if (car_icon_size_.width <= 0) {
        throw ConfigValueError(
            fmt::format("[Documentation] The key `car_icon_size` must be greater than 0 (got {}).", car_icon_size_.width));
    }
    check_setting_in_range("Documentation", "car_icon_size", car_icon_size_.width, 1, MAX_SETTING_PX);
    // A side image of no column cannot be joined to the others.
    check_setting_in_range("Documentation", "crop_thickness", crop_thickness_, 0, img_width_ - 1,
                           fmt::format("the side images keep `img_width` ({}) columns less it, at least one",
                                       img_width_));
    font_ptr_ = cv::freetype::createFreeType2();
    const cv::Mat icon =
        with_setting("Documentation", "car_icon_path", [&] { return cv_imread(car_icon_path_, cv::IMREAD_UNCHANGED); });
    // draw_car reads the icon as four bytes per pixel and uses the fourth as a mask, so an image
    // of another type would be misread there.
    if (icon.type() != CV_8UC4) {
        throw ConfigValueError(fmt::format("[Documentation] The key `car_icon_path`: The car icon `{}` has no alpha channel.",
                                           car_icon_path_.string()));
    }
    // Scaled once here, so that draw_car starts from an icon that already has car_icon_size_.
    car_img_ = cv_resize(icon, car_icon_size_, cv::INTER_AREA).clone();
    try {
        font_ptr_->loadFontData(font_path_.string(), 0);
    } catch (const cv::Exception&) {
        // The OpenCV error is replaced by one that names the key and the path, like the other
        // setting errors.
        throw ConfigValueError(
            fmt::format("[Documentation] The key `font_path`: Unable to load the font `{}`.", font_path_.string()));
    }
}

Documentation::~Documentation() = default;

void Documentation::check_frames(const FrameSize& left, const FrameSize& center, const FrameSize& right) const {
    // The cuts of make_panorama and its join of equally high images.
    for (const FrameSize* side : {&left, &right}) {
        // A side whose frame size is not known yet cannot be judged here; a cut that does not fit
        // then shows up when the panorama is made.
        if (!side->known()) continue;
        const auto cut = fmt::format("the side images are cut from {}", side->text());
        check_setting_in_range("Documentation", "img_width", img_width_, 1, side->width, cut);
        check_setting_in_range("Documentation", "img_height", img_height_, 1, side->height, cut);
    }
    // The center image is joined uncut, and a horizontal join needs equal heights, so img_height_
    // has to match it exactly.
    if (center.known())
        check_setting_is("Documentation", "img_height", img_height_, center.height,
                         fmt::format("the panorama takes whole {}", center.text()));
}

FrameSize Documentation::panorama_frames(const FrameSize& center) const {
    // Must agree with the join in make_panorama. With an image width of 1000, a crop of 100,
    // stripes of 10 and a center of 1920 columns this gives 2 * 900 + 2 * 10 + 1920 = 3740.
    return FrameSize{2 * (img_width_ - crop_thickness_) + 2 * division_thickness_ + center.width, img_height_,
                     "documentation panorama", "made of the side images and the " + center.camera + " frames"};
}

DocumentationData Documentation::operator()(const DocumentationPreprocessorData& in) const {
    logger_.debug("Creating documentation panorama image.");
    DocumentationData out;
    out.itick = in.itick;
    // The panorama is rated by the lowest quality value of its three images.
    out.image_quality =
        std::min({in.camera_left.meta.quality, in.camera_center.meta.quality, in.camera_right.meta.quality});
    out.streetname = in.segment.street_segment ? in.segment.street_segment->segment.street_name : null_value_;
    out.record_dir = in.record_dir;
    out.image_path =
        fmt::format("{}/{}_{}.jpg", local_minute_folders(in.tick.sys_time), patrol_car_id_, to_iso_filename(in.tick.sys_time));
    out.tick = in.tick;
    out.gps = in.gps;
    out.segment = in.segment;
    out.drive_data = in.drive_data;
    // The fields above are set before this point, so a failed panorama still yields a full record
    // whose empty image marks the failure for the later steps.
    try {
        out.image = make_panorama(in);
    } catch (const std::exception& e) {
        // The record goes on without its image: the recorders behind still
        // finish its tick, and nothing is stored for it.
        logger_.error("Documentation panorama of tick `{}` failed: {}", in.tick.itick, std::string(e.what()));
        return out;
    }
    // Reached only after make_panorama succeeded; a failed one returns above and is not reported
    // as produced.
    on_frame_produced();
    return out;
}

cv::Mat Documentation::make_panorama(const DocumentationPreprocessorData& in) const {
    const cv::Mat left = in.camera_left.beautified_image.get();
    const cv::Mat center = in.camera_center.beautified_image.get();
    const cv::Mat right = in.camera_right.beautified_image.get();

    const int side_width = img_width_ - crop_thickness_;
    // Both sides lose the columns next to the center image. With a width of 1000 and a crop of
    // 100, the left image keeps columns 0 to 899 and the right one columns 100 to 999.
    const cv::Mat left_crop = cv_crop(left, cv::Rect(0, 0, side_width, img_height_));
    const cv::Mat right_crop = cv_crop(right, cv::Rect(crop_thickness_, 0, side_width, img_height_));
    const cv::Mat stripe(img_height_, division_thickness_, CV_8UC3, base_color_);
    // A new image: drawing on it leaves the camera frames untouched.
    cv::Mat panorama = cv_hconcat({left_crop, stripe, center, stripe, right_crop});
    const int w = panorama.cols;
    const int h = img_height_;

    // Texts are placed from the nearest edges with fixed pixel distances, so they keep their place
    // when the panorama width changes but not when the font size does.
    draw_text(panorama, to_iso_local_tz<std::chrono::nanoseconds>(in.tick.sys_time), {w - 1050, h - 50});
    const auto gps_text = in.gps.position
                              ? fmt::format("GPS {:.12f}N {:.12f}E", in.gps.position->latitude, in.gps.position->longitude)
                              : std::string("GPS unavailable");
    draw_text(panorama, gps_text, {w - 1050, h - 100});

    const auto& street = in.segment.street_segment;
    // The zones are drawn only along with a matched street, because the angle of their car icons
    // depends on whether that street is bidirectional.
    if (street) {
        draw_text(panorama, street->segment.street_name, {50, h - 50});
        const bool bidirectional = street->segment.is_bidirectional;
        if (const auto& left_zone = in.segment.technical_segment_left) {
            draw_text(panorama, left_zone->segment.tariff_zone, {50, 80});
            draw_text(panorama, fmt::format("{}", left_zone->segment.code), {50, 130});
            draw_car(panorama, compute_angle(false, left_zone->segment.parking_type, bidirectional), {255, 50});
        }
        if (const auto& right_zone = in.segment.technical_segment_right) {
            draw_text(panorama, right_zone->segment.tariff_zone, {w - 240, 80});
            draw_text(panorama, fmt::format("{}", right_zone->segment.code), {w - 240, 130});
            draw_car(panorama, compute_angle(true, right_zone->segment.parking_type, bidirectional), {w - 335, 50});
        }
    }
    return panorama;
}

// The cv::Mat is passed by value, but the copy shares its pixels, so the text lands in the
// caller's image.
void Documentation::draw_text(cv::Mat img, const std::string& text, cv::Point coords) const {
    std::lock_guard lock(font_mutex_);
    // A thread that waits for parallel work inside the drawing may otherwise pick up an unrelated
    // TBB task. If that task drew text as well, it would lock the mutex its own thread already
    // holds.
    tbb::this_task_arena::isolate([&] {
        // The negative thickness fills the letters; the second pass then draws their outline in
        // base_color_ on top, so the order matters.
        font_ptr_->putText(img, text, coords, font_size_, font_color_, -1, ANTI_ALIASED, true);
        font_ptr_->putText(img, text, coords, font_size_, base_color_, font_outline_weight_, ANTI_ALIASED, true);
    });
}

void Documentation::draw_car(cv::Mat img, int angle, cv::Point coords) const {
    // This shares the pixels of car_img_, which is fine as long as the icon is only read below; a
    // rotation puts its result in a new image.
    cv::Mat icon = car_img_;
    if (angle != 0) {
        const cv::Point2f center(static_cast<float>(car_img_.cols / 2), static_cast<float>(car_img_.rows / 2));
        const cv::Mat rotation = cv::getRotationMatrix2D(center, angle, 1.0);
        // Areas that the rotated icon does not cover get alpha 0, so the copy below skips them.
        icon = cv_warp_affine(car_img_, rotation, car_icon_size_, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                              cv::Scalar(0, 0, 0, 0));
    }
    // Only the part of the icon that lies inside the panorama is drawn.
    const cv::Rect target = cv::Rect(coords, icon.size()) & cv::Rect(0, 0, img.cols, img.rows);
    if (target.empty()) return;
    // With a 100x100 icon at x = -20, the target starts at column 0 and is 80 wide, and the source
    // starts at icon column 0 - (-20) = 20.
    const cv::Rect source(target.tl() - coords, target.size());
    const cv::Mat from = icon(source);
    cv::Mat to = img(target);
    tbb::this_task_arena::isolate([&] {
        // Each row is written by one task, so the rows need no lock.
        tbb::parallel_for(0, from.rows, [&](int row) {
            const auto* src = from.ptr<cv::Vec4b>(row);
            auto* dst = to.ptr<cv::Vec3b>(row);
            for (int col = 0; col < from.cols; ++col) {
                // Alpha works as an on/off mask without blending: a pixel with any alpha above 0
                // replaces the one below it completely.
                if (src[col][3] != 0) dst[col] = cv::Vec3b(src[col][0], src[col][1], src[col][2]);
            }
        });
    });
}

// Gives the icon's rotation in degrees, counterclockwise as cv::getRotationMatrix2D counts. The
// street's direction matters on the left side only, where cars on a bidirectional street face the
// other way: type 3 gives 45 on a one-way street and 135 on a bidirectional one.
int Documentation::compute_angle(bool is_right_side, int parking_type, bool is_bidirectional) const {
    switch (parking_type) {
        case 1:
            return !is_right_side && is_bidirectional ? 180 : 0;
        case 2:
            return is_right_side ? 270 : 90;
        case 3:
            if (is_right_side) return 315;
            return is_bidirectional ? 135 : 45;
        default:
            // An unknown type is logged and drawn unrotated instead of costing the whole panorama.
            logger_.error("Incorrect parking type: {}. Must be from [1, 2, 3]", parking_type);
            return 0;
    }
}

}  // namespace car
