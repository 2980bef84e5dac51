// Route module: the graph node's body, the progress along the held drive's
// route with its skipped segments and the driver's skip command.
#include <chrono>
#include <stdexcept>

#include "car/communication_segment_skip.h"
#include "car/gps_base.h"
#include "car/route_module.h"
#include "car/segment_data.h"
#include "ensure.h"

namespace car {

// Runs once per input under a single lock. The index is updated first, so the returned copy
// already has the new progress, and a drive that ends with this input is returned as Finished.
// reported_drive is set in the copy only.
DriveData RouteModule::operator()(const std::tuple<GpsData, SegmentData>& input) {
    const auto l = lock();
    const auto& [gps_data, segm_data] = input;
    update_route_idx(segm_data);
    DriveData result = drive_data_;
    result.tick = gps_data.tick;
    result.reported_drive = select_reported_drive(gps_data);
    return result;
}

// Returns the route segments after the current one that the car may jump to. Before the first
// match it starts at start_idx, as from is then one less: start_idx 3 gives from 2 and a first
// position of 3. end_idx itself is not part of the drive.
std::vector<RouteStreetSegment> RouteModule::nearby_future_segments() const {
    const auto l = lock();
    ENSURE(drive_data_.scheduled_drive);
    ENSURE(drive_data_.scheduled_drive->route_data);
    const auto& drive = *drive_data_.scheduled_drive;
    const auto& segments = drive.route_data->street_segments;
    ENSURE(segments);
    const std::int64_t from = drive_data_.current_idx ? *drive_data_.current_idx : drive.start_idx - 1;
    const auto end = std::min<std::int64_t>(drive.end_idx, static_cast<std::int64_t>(segments->size()));
    std::vector<RouteStreetSegment> result;
    double sum = 0.0;
    for (std::int64_t i = std::max<std::int64_t>(from + 1, 0); i < end; ++i) {
        const auto& segment = (*segments)[static_cast<std::size_t>(i)];
        // Each segment counts with at most the cap, so a single long one does not use up the
        // range. With a cap of 100 m and a limit of 250 m, lengths of 80, 400 and 90 m count as
        // 80, 180 and 270, so the third is left out.
        sum += std::min(segment.length_m, max_nearby_future_street_segment_length_m_);
        if (sum > max_subroute_skipped_length_m_) break;
        result.push_back(segment);
    }
    return result;
}

// Records the positions first to last, both included. Reads drive_data_ without locking, so the
// caller must hold the lock and have a held drive, as both callers do.
void RouteModule::enqueue_skipped_positions_(std::int64_t first, std::int64_t last, bool skipped_manually,
                                             const boost::uuids::uuid& request_id) {
    if (first > last) return;
    if (!drive_data_.driver) {
        // A sign-out pauses the drive, but a resumed drive may run without a
        // driver: a record without its driver would name nobody.
        logger_.error(request_id, "No driver signed in: skipped segments {} to {} are not reported.", first, last);
        return;
    }
    ENSURE(communication_segment_skip_);
    for (auto position = first; position <= last; ++position) {
        SegmentSkipData record;
        record.scheduled_drive_id = drive_data_.scheduled_drive->drive_id;
        record.route_position_index = position;
        record.driver_id = drive_data_.driver->id;
        record.skipped_at = std::chrono::system_clock::now();
        record.skipped_manually = skipped_manually;
        record.uuid = request_id;
        communication_segment_skip_->enqueue(record);
    }
}

// Moves current_idx forward to the segment the car is on. It does not go back, and a segment
// outside the nearby range leaves the position as it was.
void RouteModule::update_route_idx(const SegmentData& segm_data) {
    const auto l = lock();
    if (drive_data_.state != DriveDataState::Driving || !segm_data.street_segment) return;
    const auto& decided = segm_data.street_segment->segment;
    const auto& segm_id = decided.street_segment_id;
    const auto& segm_name = decided.street_name;
    const bool segm_forward = decided.direction_forward;
    ENSURE(drive_data_.scheduled_drive);
    ENSURE(drive_data_.scheduled_drive->route_data);
    // A copy of the pointer, so that the route and the segments reference below stay alive
    // whatever happens to drive_data_.
    const auto drive = drive_data_.scheduled_drive;
    const auto& segments = drive->route_data->street_segments;
    ENSURE(segments);

    if (drive_data_.current_idx) {
        const auto idx = *drive_data_.current_idx;
        ENSURE(idx >= 0 && static_cast<std::size_t>(idx) < segments->size());
        const auto& current = (*segments)[static_cast<std::size_t>(idx)];
        // The direction counts too: the same segment driven the other way is not the current one
        // and is looked up further along the route.
        if (current.street_segment_id == segm_id && drive_data_.current_segment_direction_forward == segm_forward) {
            return;
        }
        if (idx == drive->end_idx - 1) {
            logger_.info("Last segment of the route left, drive finished.");
            drive_data_.state = DriveDataState::Finished;
            notify_state_changed_();
            dump_persistent_state();
            return;
        }
    }

    const auto nearby = nearby_future_segments();
    const auto request_id = new_request_id_();
    std::size_t k = 0;
    // The first match wins, so when the route uses a segment twice within the range, the car is
    // placed at the earlier pass and fewer segments count as skipped.
    for (; k < nearby.size(); ++k) {
        if (nearby[k].street_segment_id == segm_id && nearby[k].direction_forward == segm_forward) break;
    }
    if (k == nearby.size()) {
        // Warns once while the car stays on one unknown segment, not at each input; another
        // unknown segment warns again.
        if (segm_id != last_unknown_segment_warning_id_) {
            logger_.warning(request_id, "Cannot find current segment `{}` (`{}`) in the rerouteable segments.",
                            segm_name, segm_id);
            last_unknown_segment_warning_id_ = segm_id;
        }
        return;
    }
    // Has to match the start used in nearby_future_segments, since k counts from there. With
    // current_idx 4 and k = 2 the car is at position 7, and 5 and 6 were skipped.
    const std::int64_t from = drive_data_.current_idx ? *drive_data_.current_idx : drive->start_idx - 1;
    const auto skipped = static_cast<std::int64_t>(k);
    drive_data_.current_idx = static_cast<std::int32_t>(from + skipped + 1);
    // The share of the route before the current segment: start_idx 10, end_idx 20 and position 15
    // give 0.5. The last segment gives 0.9, so 1 is not reached here.
    drive_data_.route_progress = static_cast<float>(*drive_data_.current_idx - drive->start_idx) /
                                 static_cast<float>(drive->end_idx - drive->start_idx);
    drive_data_.current_segment_direction_forward = segm_forward;
    dump_persistent_state();
    if (skipped == 0) {
        logger_.debug(request_id, "Next segment in the route `{}` ({})", nearby[k].street_name, segm_id);
        return;
    }
    logger_.warning(request_id, "Skipped {} segments into another in the route `{}` ({})", skipped,
                    nearby[k].street_name, segm_id);
    enqueue_skipped_positions_(from + 1, from + skipped, false, request_id);
}

// Skips exactly one segment at the driver's request and records it as manual, unlike the skips
// that update_route_idx finds by itself.
CommStatus RouteModule::skip_current_segment() {
    const auto l = lock();
    const auto request_id = new_request_id_();
    logger_.info(request_id, "Segment skip requested.");
    if (drive_data_.state != DriveDataState::Driving && drive_data_.state != DriveDataState::Paused) {
        logger_.error(request_id, "Cannot skip segment drive when state `{}` != [Driving, Paused].",
                      to_string(drive_data_.state));
        return CommStatus::BadRequest;
    }
    if (!drive_data_.driver) {
        // The display can ask for it after a sign-out during the drive: the
        // request is refused and nothing moves, as a skip names its driver.
        logger_.error(request_id, "Cannot skip segment without a signed-in driver.");
        return CommStatus::BadRequest;
    }
    ENSURE(drive_data_.scheduled_drive);
    ENSURE(drive_data_.scheduled_drive->route_data);
    const auto drive = drive_data_.scheduled_drive;
    const auto& segments = drive->route_data->street_segments;
    ENSURE(segments);
    // Before the first match the drive counts as being on its first segment, so that is the one
    // skipped.
    if (!drive_data_.current_idx) drive_data_.current_idx = static_cast<std::int32_t>(drive->start_idx);
    const std::int64_t skipped = *drive_data_.current_idx;
    ENSURE(skipped >= 0 && static_cast<std::size_t>(skipped) < segments->size());
    // On the last segment the index stays where it is, which keeps it below end_idx; the skip is
    // still recorded.
    if (skipped < drive->end_idx - 1) {
        logger_.warning(request_id, "Skipping street segment {} (`{}`)", skipped,
                        (*segments)[static_cast<std::size_t>(skipped)].street_segment_id);
        drive_data_.current_idx = static_cast<std::int32_t>(skipped + 1);
    }
    enqueue_skipped_positions_(skipped, skipped, true, request_id);
    if (*drive_data_.current_idx == drive->end_idx - 1) {
        drive_data_.state = DriveDataState::Finished;
        notify_state_changed_();
    }
    dump_persistent_state();
    return CommStatus::Ok;
}

}  // namespace car
