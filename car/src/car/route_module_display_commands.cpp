// Route-module commands that the driver-display server calls and whose full
// implementation lands with the drive commands and the route progress:
// this file is removed when those arrive (their definitions replace these).
#include "car/route_module.h"

namespace car {

CommStatus RouteModule::unpause() {
    const auto l = lock();
    const auto id = new_request_id_();
    logger_.info(id, "Drive unpause requested.");
    if (drive_data_.state != DriveDataState::Paused) {
        logger_.error(id, "Cannot unpause drive when state `{}` != Paused", to_string(drive_data_.state));
        return CommStatus::BadRequest;
    }
    drive_data_.state = DriveDataState::Driving;
    notify_state_changed_();
    dump_persistent_state();
    return CommStatus::Ok;
}

CommStatus RouteModule::finish_drive() {
    const auto id = new_request_id_();
    logger_.error(id, "Drive finish is not available in this build.");
    return CommStatus::BadRequest;
}

CommStatus RouteModule::skip_current_segment() {
    const auto id = new_request_id_();
    logger_.error(id, "Segment skip is not available in this build.");
    return CommStatus::BadRequest;
}

}  // namespace car
