/*
 * Loads the metadata of a recording and accepts it only if it carries the current PROJECT_VERSION
 * and an end mark; the constructor does all the checks.
 */
#include "car/meta_replay.h"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "car/input_error.h"
#include "car/project_version.h"
#include "misc.h"

namespace car {

MetaReplay::MetaReplay(const YAML::Node&, const std::filesystem::path& replay_dir,
                       const std::filesystem::path& file_name)
    : replay_dir_(replay_dir),
      file_name_(file_name),
      fin_(as_input_error(replay_dir / file_name, [&] { return make_exc_ifstream(replay_dir / file_name); })) {
    // Every refusal is one of the file's.
    const auto path = (replay_dir_ / file_name_).string();
    std::string version;
    try {
        meta_ = nlohmann::json::parse(fin_, nullptr, true, false);
        // A missing or non-string `version` raises a JSON exception too and is reported as
        // malformed.
        version = meta_.at("version").get<std::string>();
    } catch (const nlohmann::json::exception& e) {
        throw InputError(fmt::format("[MetaReplay] Malformed `{}`: {}", path, e.what()), path);
    }
    if (version != PROJECT_VERSION)
        throw InputError(fmt::format("Meta version number mismatch (replay: {}, current: {}).", version, PROJECT_VERSION),
                         path);
    // Only the presence of the key counts. MetaRecorder adds it in finish(), so an abandoned
    // recording lacks it.
    if (!meta_.contains("terminated_at")) throw InputError("The recording has not terminated gracefully.", path);
}

}  // namespace car
