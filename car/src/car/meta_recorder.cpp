#include "car/meta_recorder.h"

#include <chrono>

#include "car/project_version.h"
#include "misc.h"

namespace car {

namespace {

std::string now_iso() {
    return to_iso(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace

MetaRecorder::MetaRecorder(const YAML::Node&, const std::filesystem::path& record_dir,
                           const std::filesystem::path& file_name)
    : logger_("MetaRecorder"), replay_dir_(record_dir), file_name_(file_name) {
    std::filesystem::create_directories(replay_dir_);
    meta_["version"] = PROJECT_VERSION;
    meta_["started_at"] = now_iso();
    write_meta();
}

MetaRecorder::~MetaRecorder() {
    // A file that cannot be written keeps no end mark, as after abandon().
    try {
        finish();
    } catch (const std::exception& e) {
        logger_.error("The end mark of `{}` was not written: {}", (replay_dir_ / file_name_).string(),
                      std::string(e.what()));
    }
}

void MetaRecorder::finish() {
    if (done_) return;
    done_ = true;
    meta_["terminated_at"] = now_iso();
    write_meta();
}

void MetaRecorder::abandon() { done_ = true; }

void MetaRecorder::write_meta() {
    // Replaced whole: a disk that is full when the end mark is added leaves
    // the file as it was, unfinished, never empty.
    replace_file(replay_dir_ / file_name_, meta_.dump(2) + "\n");
}

}  // namespace car
