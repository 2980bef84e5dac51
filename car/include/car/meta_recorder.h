#pragma once
// The metadata file "meta.json" of a recording folder, written by the
// recording run.
//
// The constructor creates the folder and writes {"started_at", "version"};
// the destructor adds "terminated_at" and writes the file again, so a
// recording that did not end in order keeps a "meta.json" without it, and
// replay refuses it. The file is written indented by 2 spaces, followed by a
// line feed, and flushed. Times are UTC ISO 8601 with nanoseconds; "version"
// is PROJECT_VERSION.
//
// Owned by the application (not a graph node); built on the main thread
// before the graph runs, destroyed when the application is destroyed.

#include <filesystem>

#include <nlohmann/json.hpp>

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
    // A failed write here ends the process.
    ~MetaRecorder();
    MetaRecorder(const MetaRecorder&) = delete;
    MetaRecorder& operator=(const MetaRecorder&) = delete;

private:
    void write_meta();

    std::filesystem::path replay_dir_;
    std::filesystem::path file_name_;
    nlohmann::json meta_;
};

}  // namespace car
