/*
 * Hands out the commit and date stamped into this build.
 */
#include "car/version.h"

#include "build_stamp.h"

namespace car {

std::string car_git_commit_sha() { return CAR_BUILD_COMMIT; }

std::string car_build_date() { return CAR_BUILD_DATE; }

}  // namespace car
