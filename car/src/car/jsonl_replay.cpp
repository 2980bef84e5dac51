/*
 * Reads a recording of one JSON document per line, front to back. The constructor opens the file
 * and drops the first `skip_tick` lines; read_json_ then returns one parsed line per call and
 * reports its number. check_eof runs after the skipping and after each read, so eof_ already tells
 * whether anything but white space is left.
 */
#include "car/jsonl_replay.h"

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/input_error.h"
#include "car/replay_data_error.h"
#include "misc.h"
#include "usable_time.h"

namespace car {

JsonlReplayBase::JsonlReplayBase(const YAML::Node& config, const std::filesystem::path& replay_dir,
                                 const std::filesystem::path& file_name)
    : replay_dir_(replay_dir),
      file_name_(file_name),
      fin_(as_input_error(replay_dir / file_name, [&] { return make_exc_ifstream(replay_dir / file_name); })) {
    const auto skip_tick = config["skip_tick"].as<std::uint64_t>();
    std::string line;
    for (std::uint64_t skipped = 0; skipped < skip_tick; ++skipped) {
        // eof() is asked first because peek() would raise on a stream already at its end. A file
        // with exactly `skip_tick` lines passes and ends with eof_ set.
        if (fin_.eof() || fin_.peek() == std::ifstream::traits_type::eof())
            throw std::runtime_error(fmt::format("[JsonlReplay] `{}` has fewer than {} lines to skip.",
                                                 (replay_dir_ / file_name_).string(), skip_tick));
        std::getline(fin_, line);
        ++next_line_;
    }
    check_eof();
}

void JsonlReplayBase::check_eof() {
    using traits = std::ifstream::traits_type;
    // A last line without a line feed leaves the stream at its end; peeking
    // then would raise.
    if (fin_.eof()) {
        eof_ = true;
        return;
    }
    for (auto c = fin_.peek(); c != traits::eof(); c = fin_.peek()) {
        if (!std::isspace(c)) return;
        fin_.get();
        // Blank lines are consumed but still counted, so error messages keep the line numbers of
        // the file: two blank lines move next_line_ on by 2.
        if (c == '\n') ++next_line_;
    }
    eof_ = true;
}

nlohmann::json JsonlReplayBase::read_json_(std::uint64_t& line_number) {
    if (eof_) throw ReplayDataError("[JsonlReplay] Reading after the end of file.");
    std::string line;
    if (!std::getline(fin_, line)) throw ReplayDataError("[JsonlReplay] Unable to read line from the input file.");
    // The number is taken before check_eof, which may advance next_line_ past blank lines.
    line_number = next_line_++;
    check_eof();
    try {
        return nlohmann::json::parse(line, nullptr, true, false);
    } catch (const nlohmann::json::exception& e) {
        malformed_(line_number, e.what());
    }
}

void JsonlReplayBase::malformed_(std::uint64_t line_number, const std::string& reason) const {
    throw ReplayDataError(
        fmt::format("[JsonlReplay] Malformed line {} of `{}`: {}", line_number, (replay_dir_ / file_name_).string(), reason));
}

void JsonlReplayBase::check_order_(const char* key,
                                   std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds> time) {
    // Times must rise strictly: 5 s after 5 s is refused. malformed_ throws, so previous_ keeps
    // the last accepted time.
    if (previous_ && !(time > previous_->time)) {
        malformed_(last_line_, fmt::format("{} {} s is not after {} s of line {}", key,
                                            seconds_text(time.time_since_epoch()),
                                            seconds_text(previous_->time.time_since_epoch()), previous_->line));
    }
    previous_ = Ordered{last_line_, time};
}

}  // namespace car
