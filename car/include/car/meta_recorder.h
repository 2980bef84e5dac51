#pragma once
// The metadata file "meta.json" of a recording folder, written by the
// recording run.
//
// The constructor creates the folder and writes {"started_at", "version"};
// finish() adds "terminated_at" and writes the file again, so a recording
// that did not end in order keeps a "meta.json" without it, and replay
// refuses it. Its owner calls finish() only once every stream recorder of the
// folder has closed without error, or abandon() when one failed. Without
// either, the destructor finishes the file. The file is written indented by
// 2 spaces, followed by a line feed, and replaces the earlier file whole
// (written beside it as "meta.json~", then renamed), so that a failed write
// leaves the earlier content. Times are UTC ISO 8601 with nanoseconds;
// "version" is PROJECT_VERSION.
//
// Owned by the application (not a graph node); built on the main thread
// before the graph runs, destroyed when the application is destroyed.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class MetaRecorder {
public:
    // config is not read. A folder that cannot be created or a file that
    // cannot be written raises.
    MetaRecorder(const YAML::Node& config, const std::filesystem::path& record_dir,
                 const std::filesystem::path& file_name);
    // Unless finished or abandoned: finish(); a failed write here is logged
    // and leaves the file without end mark.
    ~MetaRecorder();

    // Adds "terminated_at" (now) and writes the file; raises a failed write.
    // Once finished or abandoned, it does nothing.
    void finish();
    // The recording is incomplete: the file keeps no end mark.
    void abandon();
    MetaRecorder(const MetaRecorder&) = delete;
    MetaRecorder& operator=(const MetaRecorder&) = delete;

private:
    void write_meta();

    Logger logger_;
    std::filesystem::path replay_dir_;
    std::filesystem::path file_name_;
    nlohmann::json meta_;
    bool done_ = false;
};

}  // namespace car
