// The driver's skip of the current segment, which the driver-display server
// calls; its full implementation lands with the route progress and replaces
// this file.
#include "car/route_module.h"

namespace car {

CommStatus RouteModule::skip_current_segment() {
    const auto id = new_request_id_();
    logger_.error(id, "Segment skip is not available in this build.");
    return CommStatus::BadRequest;
}

}  // namespace car
