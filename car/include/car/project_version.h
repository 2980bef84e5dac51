#pragma once
// Version of the program and of the recording format it writes and replays.

namespace car {
extern const char* const PROJECT_VERSION;
}  // namespace car
