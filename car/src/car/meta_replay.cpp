#include "car/meta_replay.h"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "car/project_version.h"
#include "misc.h"

namespace car {

MetaReplay::MetaReplay(const YAML::Node&, const std::filesystem::path& replay_dir,
                       const std::filesystem::path& file_name)
    : replay_dir_(replay_dir), file_name_(file_name), fin_(make_exc_ifstream(replay_dir / file_name)) {
    std::string version;
    try {
        meta_ = nlohmann::json::parse(fin_, nullptr, true, false);
        version = meta_.at("version").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(
            fmt::format("[MetaReplay] Malformed `{}`: {}", (replay_dir_ / file_name_).string(), e.what()));
    }
    if (version != PROJECT_VERSION)
        throw std::runtime_error(
            fmt::format("Meta version number mismatch (replay: {}, current: {}).", version, PROJECT_VERSION));
    if (!meta_.contains("terminated_at")) throw std::runtime_error("The recording has not terminated gracefully.");
}

}  // namespace car
