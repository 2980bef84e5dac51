/*
 * Defines the version string as a constant with static storage duration.
 */
#include "car/project_version.h"

namespace car {
const char* const PROJECT_VERSION = "0.14";
}  // namespace car
