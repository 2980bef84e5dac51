#pragma once
// Check of a replay folder's "meta.json" before anything of the folder is
// replayed: only a recording that ended in order and was made by this version
// of the system is accepted. The file is only read.
//
// Errors of the constructor (std::runtime_error unless noted):
//   - the file cannot be opened: "Unable to open `<path>`.";
//   - it is not JSON, or "version" is missing or not a string:
//     "[MetaReplay] Malformed `<path>`: <reason>";
//   - another version: "Meta version number mismatch (replay: <v>, current: <v>).";
//   - no "terminated_at": "The recording has not terminated gracefully.".
//
// Built on the main thread, first of the replay sources.

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace YAML {
class Node;
}

namespace car {

class MetaReplay {
public:
    // config is not read.
    MetaReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
               const std::filesystem::path& file_name);

    const nlohmann::json& meta() const { return meta_; }

private:
    std::filesystem::path replay_dir_;
    std::filesystem::path file_name_;
    std::ifstream fin_;
    nlohmann::json meta_;
};

}  // namespace car
