// The working folder of a vehicle evidence package: captioned overview
// images, the detail image, the plate cut-out and the manifest.

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "car/evidence_vehicle.h"
#include "cv_utils.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace evidence_vehicle_package_detail {

// Writes img as JPEG; ensure_error "saved" when the codec reports failure, a
// std::system_error naming the file and the reason when it cannot be written.
void write_evidence_jpeg(const std::filesystem::path& path, const cv::Mat& img, const std::vector<int>& params) {
    // A codec exception is turned into a plain failure, so both ways of failing end in the same
    // check below. Other exceptions, such as the std::system_error, pass through with their own
    // message.
    bool saved = false;
    try {
        saved = cv_imwrite(path, img, params);
    } catch (const cv::Exception&) {
        saved = false;
    }
    ENSURE(saved);
}

}  // namespace evidence_vehicle_package_detail

// Joins the car id, the first letter of the camera position and the time: "Left" gives a name like
// <car>_FL-P_<time>.jpg. The position text must not be empty, because front() reads its first
// character.
std::filesystem::path EvidenceVehicle::get_image_name(RoofPosition camera_position,
                                                      std::chrono::system_clock::time_point tp) const {
    return fmt::format("{}_F{}-P_{}.jpg", patrol_car_id_, camera_position_to_str(camera_position).front(),
                       to_iso_filename(tp));
}

// Fills a new folder named after the vehicle id and returns its path with the data that
// finish_package needs. A failure throws and can leave a partly filled folder, which the calling
// operator removes.
EvidenceDirData EvidenceVehicle::create_evidence_dir(const TrackerData& tracker_data,
                                                     const std::optional<TechnicalSegment>& technical_segment,
                                                     const std::optional<boost::uuids::uuid>& street_in_id) const {
    namespace fs = std::filesystem;
    using evidence_vehicle_package_detail::write_evidence_jpeg;

    // Repeats the constructor's step in case the folder was removed since then; the archive is
    // written there later.
    fs::create_directories(output_dir_);
    const fs::path evidence_files_dir = tmp_path_ / boost::uuids::to_string(tracker_data.id);
    // An existing folder would mix foreign files into the package, so it is refused.
    ENSURE(!fs::exists(evidence_files_dir));
    fs::create_directories(evidence_files_dir);

    ENSURE(tracker_data.patrol_position.position);
    const GpsPosition& car_position = *tracker_data.patrol_position.position;
    const std::string gps_line = gps_caption(car_position);
    // Without a segment the third caption line is blank, and the box keeps its height of three
    // lines.
    const std::string street_line =
        technical_segment ? fmt::format("{}, {}", technical_segment->tariff_zone, technical_segment->street_name) : " ";

    ENSURE(!tracker_data.evidence_images.empty());
    const RoofPosition side_position = tracker_data.evidence_images.front().camera_data.meta.position;
    const std::string parking_side = camera_position_to_str(side_position);

    EvidenceDirData out;
    out.evidence_files_dir = evidence_files_dir;

    // Overview images: the enhanced frame, cut, captioned at the top.
    for (const EvidenceImage& evidence_image : tracker_data.evidence_images) {
        const CameraEnhancerData& frame = evidence_image.camera_data;
        // Copying a cv::Mat shares its pixels. The clone keeps the caption out of the tracker's
        // own picture.
        cv::Mat enhanced = frame.beautified_image.get().clone();
        cv::Mat image = crop_for_caption(enhanced);
        const int box_width = caption_box_width(image.cols);
        // The box starts half an offset from the corner and is three lines high. With an offset of
        // 20 and a line height of 30 it spans y = 10 to 100, and the text lines are placed at y =
        // 30, 60 and 90.
        draw_bg_rect(image, cv::Rect(offset_ / 2, offset_ / 2, box_width, 3 * line_height_));
        draw_text(image, gps_line, {offset_, line_height_}, font_size_, yellow_color_);
        draw_text(image, to_iso_local_tz<std::chrono::milliseconds>(frame.tick.sys_time), {offset_, 2 * line_height_},
                  font_size_, yellow_color_);
        draw_text(image, street_line, {offset_, 3 * line_height_}, font_size_, yellow_color_);
        // The bare name without the folder is also the key of both maps below, and from there
        // reaches the manifest.
        const fs::path name = get_image_name(side_position, frame.tick.sys_time);
        write_evidence_jpeg(evidence_files_dir / name, image, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality_});
        out.image_metadata[name] = frame.meta;
        out.detection_image_confidences[name] = evidence_image.quality;
    }

    const std::string stamp = to_iso_filename(tracker_data.tick.sys_time);
    const char side_letter = parking_side.front();

    // Detail image: the vehicle, enlarged when narrow, captioned at the bottom.
    cv::Mat detail;
    const cv::Mat& vehicle_image = tracker_data.vehicle_image;
    ENSURE(!vehicle_image.empty());
    // A narrow vehicle is enlarged to the minimum width, for example by 2 from 400 to 800 pixels;
    // a wider one keeps its size. The check above rules out a division by zero columns.
    if (vehicle_image.cols < vehicle_min_width_) {
        detail = cv_resize(vehicle_image, static_cast<double>(vehicle_min_width_) / vehicle_image.cols, cv::INTER_AREA)
                     .clone();
    } else {
        detail = vehicle_image.clone();
    }
    const int h = detail.rows;
    // Measured from the bottom edge. With 600 rows, a line height of 20 and an offset of 10, the
    // box spans y = 535 to 595 and the text lines are placed at y = 550, 570 and 590.
    draw_bg_rect(detail, cv::Rect(offset_ / 2, h - 3 * detail_line_height_ - offset_ / 2, caption_box_width(detail.cols),
                                  3 * detail_line_height_));
    draw_text(detail, gps_line, {offset_, h - 2 * detail_line_height_ - offset_}, detail_font_size_, white_color_);
    draw_text(detail, to_iso_local_tz<std::chrono::milliseconds>(tracker_data.tick.sys_time),
              {offset_, h - detail_line_height_ - offset_}, detail_font_size_, white_color_);
    draw_text(detail, street_line, {offset_, h - offset_}, detail_font_size_, white_color_);
    // Done after the caption is drawn, so the caption becomes grey along with the picture.
    if (grayscale_detail_) detail = cv_cvt_color(detail, cv::COLOR_BGR2GRAY);
    const std::string detail_name = fmt::format("{}_F{}-D_{}.jpg", patrol_car_id_, side_letter, stamp);
    // With no parameters the encoder's default quality applies; the configured quality is used for
    // the overview images.
    write_evidence_jpeg(evidence_files_dir / detail_name, detail, {});

    // Plate cut-out: scaled to the configured width, no caption.
    const cv::Mat& plate_image = tracker_data.plate_image;
    ENSURE(!plate_image.empty());
    // Unlike the vehicle, the plate is scaled in both directions: for a target of 200, a width of
    // 50 is enlarged by 4 and a width of 400 is halved.
    const cv::Mat plate =
        cv_resize(plate_image, static_cast<double>(plate_min_width_) / plate_image.cols, cv::INTER_CUBIC);
    const std::string lp_name = fmt::format("{}_F{}-D_{}_LPCUT.jpg", patrol_car_id_, side_letter, stamp);
    write_evidence_jpeg(evidence_files_dir / lp_name, plate, {});

    // Must follow the image loop, which collects the names and qualities listed here. Writing the
    // manifest last means that the image files it names have been written by then.
    out.detection_json = create_detection_json(tracker_data, technical_segment, street_in_id, parking_side,
                                               out.detection_image_confidences, detail_name, lp_name);
    write_manifest(out.detection_json, evidence_files_dir / "manifest.json");
    return out;
}

}  // namespace car
