#pragma once
// Helpers of the end-to-end tests: generated recordings, runs of `car` on the
// example configuration, and what a recording folder holds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "application_test_support.h"
#include "recording_fixture/recording_fixture.h"
#include "support/child_process.h"

namespace car::test {

// The example configuration for a replay run: the example calibration and
// offset files, replay as fast as the tickets allow.
class ReplayConfiguration : public ExampleConfiguration {
public:
    ReplayConfiguration();
    // The recording folder that a run with "record" wrote (the only one).
    std::filesystem::path recording() const;
};

// A recording of ticks ticks written by the fixture generator with the
// example configuration's recorder settings.
void generate_recording(const std::filesystem::path& dir, std::uint32_t ticks);

// Runs `car --replay <replay> --record --mock-tpu` on config, with the
// further options extra_options.
ChildResult replay_and_record(const ReplayConfiguration& config, const std::filesystem::path& replay,
                              const std::vector<std::string>& extra_options = {});
// As replay_and_record, with every file that `car` writes limited to
// file_limit_kib KiB (the shell's "ulimit -f", with SIGXFSZ ignored): a write
// past the limit fails with "File too large", as on a disk that is full.
ChildResult replay_and_record_with_file_limit(const ReplayConfiguration& config, const std::filesystem::path& replay,
                                              std::uint64_t file_limit_kib);
// As replay_and_record, with the data folder ("data" beside the configuration
// files: recordings, logs, state, packages) on a file system of its own of
// disk_kib KiB (a tmpfs in a private mount namespace), so that the disk
// fills during the run. What that file system held at the end is copied into
// kept (kept/recordings, kept/log, ...) before it goes, as far as the copy
// can read it.
ChildResult replay_and_record_on_small_disk(const ReplayConfiguration& config, const std::filesystem::path& replay,
                                            std::uint64_t disk_kib, const std::filesystem::path& kept);
// Runs `car --replay <replay> --mock-tpu` on config, without recording.
ChildResult replay_only(const ReplayConfiguration& config, const std::filesystem::path& replay);

// What a recording folder holds, stream by stream.
struct RecordingContent {
    std::vector<std::uint64_t> ticks;   // itick of each line of "ticker.jsonl"
    std::size_t switches = 0;           // lines of "switches.jsonl"
    std::vector<std::string> gps;       // lines of "gps.jsonl"
    // Stamped number of each frame (nothing where no stamp could be read), by
    // video: "camera_FL", ..., "cam3d_FL/range", ...
    std::map<std::string, std::vector<std::optional<std::uint32_t>>> frames;
};
RecordingContent read_recording(const std::filesystem::path& dir);

// Every regular file under dir with its size and SHA-256, by relative path.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

}  // namespace car::test
