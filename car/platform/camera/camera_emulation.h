#pragma once
// Camera layer: control of the emulated cameras, for tests and bench runs.
//
// The devices of the camera runtime are described by the file
// "emulated_cameras.json" in the runtime's root folder (the "pylon-root"
// folder). Every accepted parameter write of a device, including those of
// the instant camera object (`MaxNumBuffer`, `OutputQueueSize`), is appended
// as one line "Name=Value" to its journal "<root>/<user-defined name>.journal"
// in the order of the writes; the file is only ever appended to.
//
// Faults come from the description file ("faults", by trigger number) or from
// `inject_fault` for a device created in this process.

#include <filesystem>
#include <string>

namespace camera_emulation {

inline constexpr const char* description_file_name = "emulated_cameras.json";

std::filesystem::path journal_path(const std::filesystem::path& root, const std::string& user_defined_name);

enum class Fault {
    NoFrame,           // the trigger yields a failed grab result, without image
    Timeout,           // the trigger yields nothing: the retrieval waits out its time-out
    Lost,              // the device is removed at this trigger; the trigger and later calls throw
    NotReady,          // the readiness wait before the trigger reports not ready
    InvalidComponent,  // depth cameras: the frame's intensity component is not valid
    SlowTrigger,       // the trigger is carried out only after slow_trigger_duration
    Unplugged,         // the trigger yields nothing and the device is removed after it: the retrieval fails
};

// How long a SlowTrigger trigger takes.
inline constexpr int slow_trigger_duration_ms = 1000;

// Text of a fault as the description file names it ("no_frame", "timeout",
// "lost", "not_ready", "invalid_component", "slow_trigger", "unplugged").
const char* fault_text(Fault fault);

// Applies `fault` to the next trigger (NotReady: the next readiness wait) of
// the device of that name created in this process. False when there is none.
bool inject_fault(const std::string& user_defined_name, Fault fault);

}  // namespace camera_emulation
