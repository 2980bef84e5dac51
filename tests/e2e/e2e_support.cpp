/*
 * Starts the car program as a child process on a replay and reads back what it left on disk. A
 * test writes a source recording and a ReplayConfiguration, then calls one of the replay
 * functions; these share run_replay, which appends the car command to an optional wrapper command
 * that sets up a file size limit or a small disk. The configuration reaches the child only through
 * its two files, so changes made in a test have to be written before the run. Afterwards
 * read_recording turns a recording folder into comparable streams, and snapshot shows whether a
 * folder changed.
 */
#include "e2e_support.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/videoio.hpp>

#include "car/video_recorder.h"
#include "cv_utils.h"
#include "misc.h"
#include "recording_fixture/frame_stamp.h"
#include "support/test_env.h"

namespace car::test {

namespace {

const std::filesystem::path SOURCE_DIR = CAR_TEST_SOURCE_DIR;

// Gives one entry per decoded frame in recorded order, with nullopt where a frame has no readable
// stamp. A missing or unreadable video is reported as a non-fatal test failure and yields an empty
// list, so the caller goes on to the other videos.
std::vector<std::optional<std::uint32_t>> video_stamps(const std::filesystem::path& path, bool depth) {
    // A video written in numbered parts holds frame k in part k mod n.
    if (!std::filesystem::exists(path)) {
        std::vector<std::vector<std::optional<std::uint32_t>>> parts;
        for (int i = 0;; ++i) {
            // For camera_FL.mkv the parts are camera_FL.0.mkv, camera_FL.1.mkv and so on; the
            // search ends at the first number that is missing.
            const auto part = path.parent_path() / (path.stem().string() + "." + std::to_string(i) + path.extension().string());
            if (!std::filesystem::exists(part)) break;
            // The part exists, so this call decodes it directly and does not look for parts again.
            parts.push_back(video_stamps(part, depth));
        }
        std::vector<std::optional<std::uint32_t>> stamps;
        // Takes the frames from the parts in turn and stops at the first one missing. Parts of 3
        // and 2 frames give k = 0 to 4; k = 5 asks part 1 for its frame 2 and ends the loop. The
        // test for empty parts has to come first, because the modulo would otherwise divide by
        // zero.
        for (std::size_t k = 0; !parts.empty() && k / parts.size() < parts[k % parts.size()].size(); ++k) {
            stamps.push_back(parts[k % parts.size()][k / parts.size()]);
        }
        if (parts.empty()) ADD_FAILURE() << "no video " << path;
        return stamps;
    }
    std::vector<std::optional<std::uint32_t>> stamps;
    cv::VideoCapture reader(path.string());
    if (!reader.isOpened()) {
        ADD_FAILURE() << "cannot read " << path;
        return stamps;
    }
    for (cv::Mat frame; reader.read(frame) && !frame.empty();) {
        // Depth videos decode to three 8-bit channels, which are turned back into the 16-bit depth
        // image before the stamp is read.
        stamps.push_back(fixture::read_stamp(depth ? cv_8uc3_to_16uc1(frame) : frame));
    }
    return stamps;
}

}  // namespace

ReplayConfiguration::ReplayConfiguration() {
    system_config["position"]["calibration_file"] = (SOURCE_DIR / "config/calibration-@SIDE@.json").string();
    system_config["position"]["offset_file"] = (SOURCE_DIR / "config/offsets-@SIDE@.yaml").string();
    config["replay"]["ticker"]["real_time"] = false;
    write();
}

// The folders are nested as root/id/run. The count check does not end the test: with no run the
// root itself is returned, and with several runs an unspecified one of them.
std::filesystem::path ReplayConfiguration::recording() const {
    std::vector<std::filesystem::path> found;
    const std::filesystem::path root = system_config["paths"]["recordings"].as<std::string>();
    if (std::filesystem::exists(root)) {
        for (const auto& id : std::filesystem::directory_iterator(root)) {
            for (const auto& run : std::filesystem::directory_iterator(id.path())) found.push_back(run.path());
        }
    }
    EXPECT_EQ(found.size(), 1U) << "recordings under " << root;
    return found.empty() ? root : found.front();
}

void generate_recording(const std::filesystem::path& dir, std::uint32_t ticks) {
    fixture::write_recording(fixture::example_fixture_options(SOURCE_DIR, dir, ticks));
}

namespace {

// On entry argv holds the wrapper command, if there is one. The car command goes behind it, so a
// wrapper has to run the arguments that follow its own.
ChildResult run_replay(const ReplayConfiguration& config, const std::filesystem::path& replay, bool record,
                       const std::vector<std::string>& extra_options, std::vector<std::string> argv = {}) {
    // In the sanitizer build the car program gets the test tree's
    // suppressions (oneTBB's task casts, GLib's constructor block).
    const auto ubsan = "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=" +
                       (SOURCE_DIR / "tests/support/ubsan.supp").string();
    const auto lsan = "LSAN_OPTIONS=suppressions=" + (SOURCE_DIR / "tests/support/lsan.supp").string();
    // As env comes after the wrapper, the sanitizer options are set for the car program alone.
    argv.insert(argv.end(), {"/usr/bin/env", ubsan, lsan, CAR_PROGRAM_PATH, "--replay", replay.string()});
    if (record) argv.emplace_back("--record");
    argv.insert(argv.end(), {"--mock-tpu", "--config", config.config_path(), "--system-config",
                             config.system_config_path()});
    argv.insert(argv.end(), extra_options.begin(), extra_options.end());
    // A replay of a few dozen ticks takes seconds, but several minutes on a
    // loaded 2-core machine with the sanitizers (more than five for a run whose
    // writes fail one by one): the deadline only catches a hang.
    return ChildProcess(argv).finish(std::chrono::minutes(10));
}

}  // namespace

ChildResult replay_and_record(const ReplayConfiguration& config, const std::filesystem::path& replay,
                              const std::vector<std::string>& extra_options) {
    return run_replay(config, replay, true, extra_options);
}

ChildResult replay_and_record_with_file_limit(const ReplayConfiguration& config, const std::filesystem::path& replay,
                                              std::uint64_t file_limit_kib) {
    // An ignored signal stays ignored across exec, so a write past the limit returns an error
    // where SIGXFSZ would have killed the program. The last "bash" becomes $0 of the script, which
    // makes "$@" start at the car command.
    return run_replay(config, replay, true, {},
                      {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f " + std::to_string(file_limit_kib) + "; exec \"$@\"",
                       "bash"});
}

ChildResult replay_and_record_on_small_disk(const ReplayConfiguration& config, const std::filesystem::path& replay,
                                            std::uint64_t disk_kib, const std::filesystem::path& kept) {
    // The mount lives as long as the shell's namespace: the shell copies out
    // what the run left before it ends. Exit status 125: no file system.
    const std::string script =
        "data=$1; kept=$2; shift 2; mkdir -p \"$data\" || exit 125; "
        "mount -t tmpfs -o size=" + std::to_string(disk_kib) + "k tmpfs \"$data\" || exit 125; "
        "\"$@\"; status=$?; mkdir -p \"$kept\"; cp -r \"$data\"/. \"$kept\"/ 2>/dev/null; exit $status";
    // Mapping to root in a new user namespace is what permits the mount without real root rights,
    // and private propagation keeps it from the rest of the system. The script gets the data
    // folder as $1 and kept as $2, and runs what is left after the shift. It saves the run's
    // status before copying, so the copy cannot change the result.
    return run_replay(config, replay, true, {},
                      {"/usr/bin/unshare", "--map-root-user", "--mount", "--propagation", "private", "/bin/bash", "-c",
                       script, "bash", (config.dir() / "data").string(), kept.string()});
}

ChildResult replay_only(const ReplayConfiguration& config, const std::filesystem::path& replay) {
    return run_replay(config, replay, false, {});
}

// The frames map gets nine entries, 3 area videos and 2 x 3 depth videos, even when a video is
// missing: its list is then empty. A ticker line that is not JSON or lacks itick throws.
RecordingContent read_recording(const std::filesystem::path& dir) {
    RecordingContent content;
    for (const auto& line : read_lines(dir / "ticker.jsonl")) {
        content.ticks.push_back(nlohmann::json::parse(line).at("itick").get<std::uint64_t>());
    }
    content.switches = read_lines(dir / "switches.jsonl").size();
    content.gps = read_lines(dir / "gps.jsonl");
    for (const char* side : {"FL", "FC", "FR"}) {
        content.frames[std::string("camera_") + side] =
            video_stamps(dir / (std::string("camera_") + side + ".mkv"), false);
    }
    for (const char* side : {"FL", "FR"}) {
        for (const char* kind : {"range", "intensity", "confidence"}) {
            content.frames[std::string("cam3d_") + side + "/" + kind] =
                video_stamps(dir / (std::string("cam3d_") + side) / (std::string(kind) + ".mkv"), true);
        }
    }
    return content;
}

std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const auto relative = std::filesystem::relative(entry.path(), dir).string();
        if (entry.is_regular_file()) {
            const auto bytes = read_binary_file(entry.path());
            files[relative] = std::to_string(bytes.size()) + " " + sha256sum(bytes);
        } else {
            // Folders are listed too, so an empty folder that a run adds or removes also changes
            // the snapshot.
            files[relative] = "folder";
        }
    }
    return files;
}

}  // namespace car::test
