#pragma once
// Tracker of one front side camera (FRONT_LEFT or FRONT_RIGHT).
//
// Per confirmed tick the tracker receives the side's camera time window, depth
// frame, plate readings and detections, the GNSS/INS reading and the drive,
// segment and tick-rate data, joined by tick. It continues its active tracks
// with the vehicle detections they overlap best, starts tracks for the rest,
// gives plate readings to the tracks whose vehicle boxes hold them, finishes
// tracks not seen for "max_noupdate_gap_ms", turns every finished valid track
// into a parked vehicle, drops those that moved faster than
// "moving_speed_m_s" and emits the rest. Every tick also ends with one
// end-of-tick message (the graph's ticket limiter) and the tick with copies of
// the active tracks (the debug video), and reports how far back the tick of a
// vehicle still to be emitted can lie (on_vehicles_to_come).
//
// A finished track whose aggregation fails on outside data (the depth frame,
// the plate-corner model's output or its inference) is logged at error with
// the track's identifier and dropped; the tick goes on. A broken invariant of
// the tracker or its tracks (ensure_error) passes through.
//
// The tracker is the body of a multifunction graph node of concurrency 1; it
// holds no lock. The hooks are set before the graph is built and called on
// the graph worker. The node refers to the application's object.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "car/cam3d_base.h"
#include "car/camera_time_window.h"
#include "car/detector.h"
#include "car/drive_data.h"
#include "car/fps_monitor.h"
#include "car/gps_base.h"
#include "car/ocr.h"
#include "car/position_module.h"
#include "car/segment_data.h"
#include "car/track.h"
#include "car/tpu_registry.h"
#include "data_types.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class Tracker {
public:
    using InputTuple = std::tuple<CameraTimeWindowData, Cam3dData, OcrData, DetectorData, GpsData, DriveData,
                                  SegmentData, FpsMonitorData>;
    // Port 2: the tick with copies of the active tracks.
    using TracksOfTick = std::pair<TickerData, std::vector<Track>>;

    // config: the "tracker" section ("max_noupdate_gap_ms", "moving_speed_m_s",
    // "track", "min_iou" with "car", "truck", "motorbike", "model_path");
    // position_config: the "position" section for the side's position module.
    // Takes the plate-corner model (PLATE_CORNERS) from the registry, none in
    // mock mode. Throws the YAML library's exception for a missing or mistyped
    // key and the errors of TrackConfig, PositionModule and the registry.
    Tracker(const YAML::Node& config, const YAML::Node& position_config, const std::filesystem::path& resource_dir,
            RoofPosition roof_position, const TpuRegistry& tpu_registry);

    // Node body. Ports is the node's output-port tuple: port 0 takes each
    // emitted TrackerData, port 1 one end-of-tick message, port 2 one
    // TracksOfTick, in this order.
    template <typename Ports>
    void operator()(const InputTuple& in, Ports& ports) {
        using EndOfTick = typename std::remove_reference_t<decltype(std::get<1>(ports))>::output_type;
        auto tracks = process(in, [&](const TrackerData& vehicle) { std::get<0>(ports).try_put(vehicle); });
        std::get<1>(ports).try_put(EndOfTick{});
        std::get<2>(ports).try_put(std::move(tracks));
    }

    // The same step without a graph: emit receives each vehicle that passed
    // the speed test, before its "produced" count; returns the tick and the
    // active tracks. Throws ensure_error when the records of the tick do not
    // belong together (camera positions, ticks, one reading per plate) or the
    // tick is not later than the previous one.
    TracksOfTick process(const InputTuple& in, const std::function<void(const TrackerData&)>& emit);

    const std::vector<Track>& active_tracks() const { return active_tracks_; }
    RoofPosition roof_position() const { return roof_position_; }
    const PositionModule& position_module() const { return position_module_; }
    // Refuses track settings that do not fit the side camera's `frames`
    // (TrackConfig::check_frames).
    void check_frames(const FrameSize& frames) const { track_config_->check_frames(frames); }

    // Number of active tracks after each tick.
    gauge_fn_t on_active_tracks_changed = [](double) {};
    // Number of tracks finished in each tick.
    gauge_fn_t on_finished_tracks_changed = [](double) {};
    // "produced" or "moving", once per aggregated vehicle.
    counter_param_fn_t on_track_produced = [](const std::string&) {};
    // At the end of every tick: the earliest tick that a vehicle still to be
    // emitted can carry (the oldest best frame among the active tracks, or
    // the tick itself; it never goes back) and the number of vehicles emitted
    // so far. The tracker merger keeps released plates by it.
    std::function<void(steady_time_ns, std::uint64_t)> on_vehicles_to_come = [](steady_time_ns, std::uint64_t) {};

private:
    std::pair<std::vector<VehicleFrameData>, std::vector<PlateDetection>> preprocess_tracker_update_(
        const InputTuple& in);
    void update_with_vehicles_(std::vector<VehicleFrameData> new_vehicles, steady_time_ns now);
    void update_with_plates_(std::vector<PlateDetection> plates);
    int pixels_inside_cam3d_(const box& detection) const;

    Logger logger_;
    RoofPosition roof_position_;
    PositionModule position_module_;
    box cam3d_fov_;
    std::vector<Track> active_tracks_;
    std::queue<Track> finished_tracks_;
    std::chrono::milliseconds max_noupdate_gap_ms_;
    double moving_speed_m_s_;
    std::shared_ptr<const TrackConfig> track_config_;
    boost::uuids::random_generator uuid_generator_;
    steady_time_ns last_timestamp_{};
    std::uint64_t emitted_ = 0;
    std::map<DetectionVehicleType, double> min_iou_;
    infer_fn_t infer_fn_;
};

}  // namespace car
