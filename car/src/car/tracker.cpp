/*
 * Turns one roof camera's detections, tick by tick, into vehicle tracks and hands on those that
 * have ended. Each call of process pairs the detector's boxes with the OCR readings, matches
 * vehicles to active tracks by box overlap, then gives plates to the tracks seen in this tick. A
 * track left without a vehicle for too long moves from active_tracks_ to finished_tracks_, where
 * it is aggregated and then emitted, or dropped if it fails or moves too fast. Ticks must arrive
 * in strictly rising time order, and the order of active_tracks_ carries over to the next tick.
 */
#include "car/tracker.h"
#include "car/config_value.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ranges>

#include <yaml-cpp/yaml.h>

#include "ensure.h"
#include "misc.h"

namespace car {

namespace rg = std::ranges;

namespace {

// Plate boxes count as wide enough for a full quality score from this width on.
constexpr double FULL_QUALITY_PLATE_WIDTH = 200.0;

// IoU of two boxes; a box pair without area counts as no overlap.
double overlap(const box& a, const box& b) {
    // NaN has to go: every comparison with it is false, so a NaN as the first best_iou in
    // update_with_vehicles_ could never be beaten by a real overlap.
    const double iou = a.iou(b);
    return std::isnan(iou) ? 0.0 : iou;
}

}  // namespace

// cam3d_fov_ is read from position_module_, so the module has to be initialized first. Members are
// initialized in the order the class declares them, not in the order of this list.
Tracker::Tracker(const YAML::Node& config, const YAML::Node& position_config, const std::filesystem::path& resource_dir,
                 RoofPosition roof_position, const TpuRegistry& tpu_registry)
    : logger_("Tracker"),
      roof_position_(roof_position),
      position_module_(position_config, roof_position),
      cam3d_fov_(position_module_.fov()),
      max_noupdate_gap_ms_(int_setting_in_range("Tracker", config, "max_noupdate_gap_ms", 0)),
      moving_speed_m_s_(setting_in_range("Tracker", config, "moving_speed_m_s", 0.0, MAX_SETTING_M_S)),
      track_config_(std::make_shared<const TrackConfig>(config["track"])) {
    const YAML::Node min_iou = config["min_iou"];
    // Inside the constructor this lambda hides the free function of the same name; it reads a
    // threshold and computes no IoU.
    const auto overlap = [&](const char* type) {
        return check_setting_in_range("Tracker", fmt::format("min_iou → {}", type), min_iou[type].as<double>(), 0.0, 1.0);
    };
    // update_with_vehicles_ looks thresholds up with at(), so each vehicle type that can start a
    // track needs an entry here.
    min_iou_[DetectionVehicleType::car] = overlap("car");
    min_iou_[DetectionVehicleType::truck] = overlap("truck");
    min_iou_[DetectionVehicleType::motorbike] = overlap("motorbike");
    const auto model_path = (resource_dir / config["model_path"].as<std::string>()).string();
    infer_fn_ = with_setting("Tracker", "model_path",
                             [&] { return tpu_registry.get_infer_fn(model_path, InferenceType::PLATE_CORNERS); });
}

int Tracker::pixels_inside_cam3d_(const box& detection) const {
    // The intersection takes the larger top and left and the smaller bottom and right: rows 100 to
    // 300 against a view of 150 to 400 leave 150 to 300.
    const box inside(std::max(detection.top(), cam3d_fov_.top()), std::max(detection.left(), cam3d_fov_.left()),
                     std::min(detection.bottom(), cam3d_fov_.bottom()), std::min(detection.right(), cam3d_fov_.right()));
    return inside.volume();
}

std::pair<std::vector<VehicleFrameData>, std::vector<PlateDetection>> Tracker::preprocess_tracker_update_(
    const InputTuple& in) {
    const auto& [time_window, cam3d_data, ocr_data, detector_data, gps_data, drive_data, segment_data, fps_data] = in;
    const CameraEnhancerData& camera_data = time_window.current;
    ENSURE(camera_data.meta.position == detector_data.position);
    // All inputs must stem from the same tick, because boxes and readings are joined below without
    // any further time check.
    ENSURE(camera_data.tick == cam3d_data.tick && cam3d_data.tick == ocr_data.tick && ocr_data.tick == detector_data.tick);
    // Strictly greater, so feeding the same tick twice fails before any track is aged.
    ENSURE(camera_data.tick.steady_time > last_timestamp_);
    last_timestamp_ = camera_data.tick.steady_time;

    std::vector<VehicleFrameData> vehicles;
    // The pointers refer into the caller's input, which outlives this call, and keep the
    // detector's order for the pairing by index below.
    std::vector<const RawDetection*> plate_detections;
    for (const auto& detection : detector_data.detections) {
        if (detection.type == DetectionType::plate) {
            plate_detections.push_back(&detection);
            continue;
        }
        if (detection_vehicle(detection.type) == DetectionVehicleType::invalid) continue;
        VehicleFrameData vehicle;
        vehicle.vehicle_detection = detection;
        vehicle.camera_window = time_window;
        vehicle.drive_data = drive_data;
        vehicle.patrol_segment_data = segment_data;
        vehicle.fps_data = fps_data;
        vehicle.position_input_data =
            PositionInputData{gps_data, cam3d_data, detection.bbox, std::nullopt, segment_data.confidence, camera_data.tick};
        vehicle.pixels_inside_cam3d = pixels_inside_cam3d_(detection.bbox);
        vehicles.push_back(std::move(vehicle));
    }

    // Readings carry no box of their own; reading i belongs to the i-th plate detection. An
    // unreadable plate must therefore still fill a slot with an empty reading, or later plates
    // would get the wrong text.
    ENSURE(plate_detections.size() == ocr_data.readings.size());
    std::vector<PlateDetection> plates;
    for (std::size_t i = 0; i < plate_detections.size(); ++i) {
        const auto& reading = ocr_data.readings[i];
        if (!reading) continue;
        const RawDetection& detection = *plate_detections[i];
        PlateDetection plate;
        plate.bbox = detection.bbox;
        plate.bbox_confidence = detection.confidence;
        plate.value = reading->first;
        // The confidence stays the plain OCR score, while the quality scales it by width and
        // camera quality: 0.9 at 100 pixels and camera quality 0.8 gives 0.9 * 0.5 * 0.8 = 0.36.
        plate.confidence = reading->second;
        // A box without width scores 0, never a number that is not one.
        plate.quality = static_cast<double>(reading->second) *
                        clamp_0_1(std::max(0, detection.bbox.width()) / FULL_QUALITY_PLATE_WIDTH) *
                        camera_data.meta.quality;
        plates.push_back(std::move(plate));
    }
    return {std::move(vehicles), std::move(plates)};
}

// Matching is greedy: each track in list order takes its best remaining vehicle, even if a later
// track overlaps it more. The order comes from the sort in update_with_plates_ on the previous
// tick.
void Tracker::update_with_vehicles_(std::vector<VehicleFrameData> new_vehicles, steady_time_ns now) {
    for (auto track = active_tracks_.begin(); track != active_tracks_.end();) {
        track->make_older();
        if (!new_vehicles.empty()) {
            const box& last = track->last_vehicle_detection().bbox;
            auto best = new_vehicles.begin();
            double best_iou = overlap(last, best->vehicle_detection.bbox);
            for (auto it = std::next(new_vehicles.begin()); it != new_vehicles.end(); ++it) {
                const double iou = overlap(last, it->vehicle_detection.bbox);
                if (iou > best_iou) {
                    best = it;
                    best_iou = iou;
                }
            }
            // The threshold follows the type of the track's last detection, not that of the new
            // one. It is inclusive, so a setting of 0 accepts even a vehicle that does not overlap
            // at all.
            if (best_iou >= min_iou_.at(detection_vehicle(track->last_vehicle_detection().type))) {
                track->update_vehicle(std::move(*best));
                // Removing the vehicle keeps later tracks from claiming it and the last loop from
                // starting a second track with it.
                new_vehicles.erase(best);
            }
        }
        // A gap equal to the limit keeps the track: with 500 ms, it ends only beyond 500. Tracks
        // that are not valid vanish without reaching finished_tracks_.
        if (now - track->last_timestamp() > max_noupdate_gap_ms_) {
            if (track->is_valid()) finished_tracks_.push(*track);
            track = active_tracks_.erase(track);
        } else {
            ++track;
        }
    }
    // Whatever no track claimed starts a new one. This comes after the loop, so new tracks are
    // neither aged nor matched in their first tick.
    for (auto& vehicle : new_vehicles) {
        active_tracks_.emplace_back(std::move(vehicle), roof_position_, uuid_generator_(), infer_fn_, track_config_);
    }
}

void Tracker::update_with_plates_(std::vector<PlateDetection> plates) {
    // Plates that continue a track's earlier reading.
    for (auto& track : active_tracks_) {
        // Without a vehicle in this tick the last box is from an earlier frame, and this frame's
        // plates cannot be tested against it.
        if (!track.vehicle_was_updated()) continue;
        const auto prev = track.last_plate();
        if (!prev) continue;
        const box& vehicle = track.last_vehicle_detection().bbox;
        auto chosen = plates.end();
        double chosen_iou = 0.0;
        std::size_t candidates = 0;
        for (auto it = plates.begin(); it != plates.end(); ++it) {
            const double iou = overlap(it->bbox, prev->bbox);
            // A plate must lie within the vehicle's box and also touch the track's previous plate
            // box; the plate texts are not compared.
            if (!vehicle.wraps(it->bbox, 0) || !(iou > 0.0)) continue;
            ++candidates;
            if (chosen == plates.end() || iou > chosen_iou) {
                chosen = it;
                chosen_iou = iou;
            }
        }
        if (candidates > 1) logger_.warning("More than one plate assigned to track based on IOU and edit distance.");
        if (chosen != plates.end()) {
            track.update_plate(std::move(*chosen));
            plates.erase(chosen);
        }
    }

    // Tracks without a reading first, then the longer ones, then the more
    // confident last detection; the order stays for the next tick.
    rg::stable_sort(active_tracks_, [](const Track& a, const Track& b) {
        // For example, an unread track with 8 observations comes before an unread one with 5, and
        // both before a read one with 20. Tracks without a reading thus choose first, here and in
        // the next tick's vehicle matching.
        const bool a_read = a.last_plate().has_value();
        const bool b_read = b.last_plate().has_value();
        if (a_read != b_read) return !a_read;
        if (a.vehicle_observations() != b.vehicle_observations())
            return a.vehicle_observations() > b.vehicle_observations();
        return a.last_vehicle_detection().confidence > b.last_vehicle_detection().confidence;
    });

    // Plates for tracks that got none yet in this frame.
    const bool leftmost = roof_position_ == RoofPosition::FRONT_LEFT;
    for (auto& track : active_tracks_) {
        if (!track.vehicle_was_updated() || track.plate_not_updated_for() == 0) continue;
        const box& vehicle = track.last_vehicle_detection().bbox;
        auto chosen = plates.end();
        for (auto it = plates.begin(); it != plates.end(); ++it) {
            // Of several plates inside the vehicle, FRONT_LEFT takes the smallest left edge and
            // any other position the largest: with edges at 100 and 400, that is 100 or 400.
            if (!vehicle.wraps(it->bbox, 0)) continue;
            if (chosen == plates.end() || (leftmost ? it->bbox.left() < chosen->bbox.left()
                                                    : it->bbox.left() > chosen->bbox.left()))
                chosen = it;
        }
        if (chosen != plates.end()) {
            track.update_plate(std::move(*chosen));
            plates.erase(chosen);
        }
    }
}

Tracker::TracksOfTick Tracker::process(const InputTuple& in, const std::function<void(const TrackerData&)>& emit) {
    auto [vehicles, plates] = preprocess_tracker_update_(in);
    const TickerData now = std::get<CameraTimeWindowData>(in).current.tick;
    ENSURE(rg::all_of(vehicles, [now](const auto& v) { return v.camera_window.current.tick == now; }));
    // Vehicles go before plates, since only tracks updated with a vehicle in this tick may receive
    // a plate.
    update_with_vehicles_(std::move(vehicles), now.steady_time);
    update_with_plates_(std::move(plates));
    on_active_tracks_changed(static_cast<double>(active_tracks_.size()));
    // Counted before the loop below empties the queue.
    on_finished_tracks_changed(static_cast<double>(finished_tracks_.size()));

    while (!finished_tracks_.empty()) {
        // This reference points into the queue, so the pop has to wait until the end of the loop
        // body.
        const Track& finished = finished_tracks_.front();
        std::optional<TrackerData> track;
        try {
            track = finished.aggregate(position_module_);
        } catch (const ensure_error&) {
            throw;
        } catch (const std::exception& e) {
            logger_.error(finished.id(), "Finished track could not be aggregated, it is dropped: {}", e.what());
        }
        if (track) {
            // TrackerMerger reads the side of a vehicle from its first evidence image.
            ENSURE(!track->evidence_images.empty());
            ENSURE(rg::all_of(track->evidence_images,
                              [&](auto& i) { return i.camera_data.meta.position == roof_position_; }));
            // A speed equal to the limit still counts as parked. Discarded tracks do not raise
            // emitted_, as no receiver will ever see them.
            if (track->parked_position.speed_m_s > moving_speed_m_s_) {
                logger_.debug(track->id, "Discarding track. Detected moving vehicle ({} m/s) with RZ: {}",
                              track->parked_position.speed_m_s, track->plate_detection.value);
                on_track_produced("moving");
            } else {
                emit(*track);
                ++emitted_;
                on_track_produced("produced");
            }
        }
        finished_tracks_.pop();
    }
    // A track without a reading yet has its best frame still to come, after this tick.
    steady_time_ns earliest = now.steady_time;
    // With now at 100 and best frames at 40 and 70, earliest becomes 40; without active tracks it
    // stays at 100.
    for (const auto& track : active_tracks_) {
        if (const auto best = track.best_timestamp()) earliest = std::min(earliest, *best);
    }
    // Reported after the loop, so that emitted_ includes this tick's vehicles.
    // TrackerMerger::vehicles_to_come takes such a pair and adopts the time only once it has
    // received that many vehicles.
    on_vehicles_to_come(earliest, emitted_);
    return {now, active_tracks_};
}

}  // namespace car
