#include "car/jsonl_recorder.h"

#include "misc.h"

namespace car {

namespace {

std::ofstream open_in(const std::filesystem::path& record_dir, const std::filesystem::path& file_name) {
    std::filesystem::create_directories(record_dir);
    return make_exc_ofstream(record_dir / file_name);
}

}  // namespace

JsonlRecorderBase::JsonlRecorderBase(const YAML::Node&, const std::filesystem::path& record_dir,
                                     const std::filesystem::path& file_name)
    : record_dir_(record_dir), file_name_(file_name), fout_(open_in(record_dir, file_name)) {}

JsonlRecorderBase::~JsonlRecorderBase() {
    // An error of the last write, or of writing out the buffer, cannot be
    // reported to anyone: it ends the process (the destructor is noexcept).
    if (writer_.valid()) writer_.get();
    fout_.flush();
    fout_.close();
}

int JsonlRecorderBase::write_(std::function<std::string()> make_line) {
    if (writer_.valid()) writer_.get();
    writer_ = std::async(std::launch::async, [this, make_line = std::move(make_line)] {
        const auto line = make_line();
        fout_ << line << '\n';
    });
    return 0;
}

}  // namespace car
