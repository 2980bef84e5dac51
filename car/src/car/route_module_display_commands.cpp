// The route-module command that the driver-display server calls and whose
// full implementation lands with the route progress: this file is removed
// when it arrives (its definition replaces this one).
#include "car/route_module.h"

namespace car {

CommStatus RouteModule::skip_current_segment() {
    const auto id = new_request_id_();
    logger_.error(id, "Segment skip is not available in this build.");
    return CommStatus::BadRequest;
}

}  // namespace car
