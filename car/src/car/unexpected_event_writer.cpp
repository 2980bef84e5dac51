/*
 * Keeps a queue of registered events and, once the ticker reaches an event's tick, writes the
 * camera panoramas, range images and JSON around it into a folder that is packed into one archive.
 * register_event() fills the queue, operator() takes due events off its front and hands each to a
 * detached thread, and write_event() does the slow work there. The queue is shared under
 * registry_mutex_, while a writing thread works on its own event and its own copy of the input
 * tuple. The gateway is reserved before a thread starts and released when it ends, so the flow
 * graph counts a running write as unfinished work.
 */
#include "car/unexpected_event_writer.h"
#include "car/config_value.h"

#include <thread>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <yaml-cpp/yaml.h>

#include "car/cam3d_base.h"
#include "car/camera_time_window.h"
#include "car/gps_base.h"
#include "car/ticker_base.h"
#include "cv_utils.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace unexpected_event_writer_detail {

// One panorama: left, stripe, centre, stripe, right of the enhanced images.
cv::Mat event_panorama(const CameraEnhancerData& left, const CameraEnhancerData& center,
                       const CameraEnhancerData& right, int division_thickness) {
    // Joining side by side needs equal heights and types, so the stripe takes its rows from the
    // left image and the three images must be CV_8UC3 of that height. Three images 640 wide with
    // stripes of 10 give 3 * 640 + 2 * 10 = 1940 columns.
    const cv::Mat left_image = left.beautified_image.get();
    // Filled by the constructor, not through cv::Mat::zeros: that expression
    // goes through an operation object which OpenCV creates on first use and
    // publishes without ordering, and events are written on threads of their
    // own, two of them possibly at once.
    const cv::Mat stripe(left_image.rows, division_thickness, CV_8UC3, cv::Scalar::all(0));
    return cv_hconcat({left_image, stripe, center.beautified_image.get(), stripe, right.beautified_image.get()});
}

void write_event_json(const std::filesystem::path& path, const nlohmann::json& document) {
    std::ofstream out = make_exc_ofstream(path);
    out << document.dump();
    // The destructor of a std::ofstream swallows an error of the last flush; an explicit close
    // lets a stream with exceptions enabled report it.
    out.close();
}

}  // namespace unexpected_event_writer_detail

UnexpectedEventWriter::UnexpectedEventWriter(const YAML::Node& config, std::filesystem::path unexpected_event_dir)
    : unexpected_event_dir_(std::move(unexpected_event_dir)),
      jpeg_quality_(int_setting_in_range("UnexpectedEventWriter", config, "jpeg_quality", 0, 100)),
      division_thickness_(px_setting("UnexpectedEventWriter", config, "division_thickness", 0)),
      tmp_path_(config["tmp_path"].as<std::string>()) {
    // Runs after the settings were read, so a bad setting throws before anything is created on
    // disk.
    std::filesystem::create_directories(unexpected_event_dir_);
}

// The queue is not sorted, and operator() looks at its front alone: events registered for tick 100
// and then 90 are both written at 100. Registering in ascending order gets each one written on
// time.
void UnexpectedEventWriter::register_event(std::uint64_t itick, boost::uuids::uuid x_request_id,
                                           std::optional<nlohmann::json> navigation_json,
                                           std::optional<DriveData> drive_data, nlohmann::json event_type) {
    std::lock_guard lock(registry_mutex_);
    registry_.push_back(NavigationData{itick, x_request_id, std::move(navigation_json), std::move(drive_data),
                                       std::move(event_type)});
}

// Events already handed to a writing thread no longer count.
std::size_t UnexpectedEventWriter::pending() const {
    std::lock_guard lock(registry_mutex_);
    return registry_.size();
}

// With events queued for ticks 10, 12 and 15, an input at tick 13 starts the first two and leaves
// the third. The lock is held while threads are started, not while they write.
void UnexpectedEventWriter::operator()(const InputTuple& in, receiver_gateway<int>& gateway) {
    const std::uint64_t itick = std::get<TickerData>(in).itick;
    std::lock_guard lock(registry_mutex_);
    while (!registry_.empty() && itick >= registry_.front().itick) {
        // Must come before the thread exists; otherwise a wait on the graph could return while the
        // event is still being written.
        gateway.reserve_wait();
        try {
            // The event is moved out while the lambda is built, so the front entry is hollow from
            // here on, even if the thread cannot be started. `this` and the gateway are captured
            // by reference and must outlive the thread.
            std::thread([this, event = std::move(registry_.front()), data = in, &gateway]() {
                try {
                    write_event(event, data);
                } catch (const std::exception& e) {
                    // An exception that left a detached thread would end the process through
                    // std::terminate, so it stops here and the gateway is still released below.
                    logger_.error("Writing unexpected event `{}` failed: {}", boost::uuids::to_string(event.x_request_id),
                                  std::string(e.what()));
                } catch (...) {
                    logger_.error("Writing unexpected event `{}` failed.", boost::uuids::to_string(event.x_request_id));
                }
                // A message is offered after a failed write too. The release comes last, since the
                // reservation is what keeps a wait on the graph from returning while the gateway
                // is in use.
                gateway.try_put(0);
                gateway.release_wait();
            }).detach();
        } catch (...) {
            // Without this pop the hollow event would be started again at the next tick. The
            // reservation is given back here because no thread is left to do it.
            registry_.pop_front();
            gateway.release_wait();
            throw;
        }
        registry_.pop_front();
    }
}

// Reads members without changing them, because several writing threads may run it at once. A step
// that throws ends the write before the packing, so an archive is made from a complete folder.
std::filesystem::path UnexpectedEventWriter::write_event(const NavigationData& navigation_data,
                                                         const InputTuple& in) const {
    using namespace unexpected_event_writer_detail;
    const auto& [tick, gps, left, center, right, cam3d_left, cam3d_right] = in;
    logger_.info("Writing unexpected event (event itick={}, write itick={}).", navigation_data.itick, tick.itick);

    const std::string request_id = boost::uuids::to_string(navigation_data.x_request_id);
    // Two events due at the same tick share the stamp; the request id keeps
    // their folders and archives apart.
    const std::string name = fmt::format("{}_{}", to_iso_filename(tick.sys_time), request_id);
    const std::filesystem::path dir = tmp_path_ / name;
    std::filesystem::create_directories(dir);

    const std::vector<int> jpeg_params{cv::IMWRITE_JPEG_QUALITY, jpeg_quality_};
    const auto save_panorama = [&](const CameraEnhancerData& l, const CameraEnhancerData& c,
                                   const CameraEnhancerData& r) {
        const bool saved = cv_imwrite(dir / fmt::format("camera-{}.jpg", to_iso(l.tick.sys_time)),
                                      event_panorama(l, c, r, division_thickness_), jpeg_params);
        ENSURE(saved);
    };
    const auto save_triples = [&](const std::vector<CameraEnhancerData>& l, const std::vector<CameraEnhancerData>& c,
                                  const std::vector<CameraEnhancerData>& r) {
        // The cameras may hold different numbers of frames: with 5, 4 and 5 the first four are
        // paired by index and the rest is left out.
        const std::size_t count = std::min({l.size(), c.size(), r.size()});
        for (std::size_t i = 0; i < count; ++i) save_panorama(l[i], c[i], r[i]);
    };
    save_triples(left.before, center.before, right.before);
    save_panorama(left.current, center.current, right.current);
    save_triples(left.after, center.after, right.after);

    const bool saved_cam3d_left =
        cv_imwrite(dir / "cam3d-left.jpg", visualize_range(cv_16uc1_to_8uc3(cam3d_left.range)), jpeg_params);
    ENSURE(saved_cam3d_left);
    const bool saved_cam3d_right =
        cv_imwrite(dir / "cam3d-right.jpg", visualize_range(cv_16uc1_to_8uc3(cam3d_right.range)), jpeg_params);
    ENSURE(saved_cam3d_right);

    nlohmann::json meta;
    meta["timestamp"] = to_iso(tick.sys_time);
    meta["x_request_id"] = request_id;
    meta["event_type"] = navigation_data.event_type;
    // Assigned as a whole before the azimuth is added; the other way round this assignment would
    // replace the object and drop it.
    meta["patrol_vehicle"] = gps;
    meta["patrol_vehicle"]["azimuth_deg"] = radians_to_degrees(gps.heading);
    if (gps.position) {
        meta["_google-maps-url"] = fmt::format("https://www.google.com/maps/search/{}+{}", gps.position->latitude,
                                               gps.position->longitude);
    } else {
        logger_.warning("Cannot dump _google-maps-url because of unknown position");
    }
    if (navigation_data.drive_data) meta["drive_data"] = *navigation_data.drive_data;
    write_event_json(dir / "meta.json", meta);
    if (navigation_data.navigation_json) write_event_json(dir / "navigation.json", *navigation_data.navigation_json);

    const std::filesystem::path archive = unexpected_event_dir_ / (name + ".7z");
    dir_to_zip(dir, archive, archiver_timeout);
    return archive;
}

}  // namespace car
