#pragma once
// Reader of a JSON-lines record file ("ticker.jsonl", "switches.jsonl",
// "gps.jsonl") of a recording folder.
//
// Each line holds one record's JSON object. The constructor opens the file,
// drops its first "skip_tick" lines (the replay sources of one recording are
// given the same value, so they stay aligned) and notes whether a record is
// left. operator() returns the records in file order, one per call; blank
// lines and surrounding white space are skipped. The file is only read, never
// changed.
//
// Errors of the constructor (std::runtime_error):
//   - the file cannot be opened: "Unable to open `<path>`.";
//   - fewer lines than "skip_tick": "[JsonlReplay] `<path>` has fewer than <n> lines to skip.";
// Errors of operator() (ReplayDataError, a damaged recording):
//   - reading past the last record: "[JsonlReplay] Reading after the end of file.";
//   - a line that is not JSON (a truncated last line included), lacks a key
//     of the record or holds a value that is none of its kind (a time that is
//     not usable, usable_time.h), or a record of an ordered stream whose time
//     is not strictly after the one of the line before it: "[JsonlReplay]
//     Malformed line <n> of `<path>`: <reason>".
//
// Ordered streams (ticks, camera modes by their tick, receiver readings): the
// reader of the stream hands each record's time to check_order_(), which
// refuses a time not strictly after the one of the record read before it.
// The first record read is compared with nothing; skipped lines are not read.
//
// Used by one thread at a time (the replay thread or a serial node).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace YAML {
class Node;
}

namespace car {

// The part of the reader that does not depend on the record type.
class JsonlReplayBase {
public:
    // "skip_tick" is a required unsigned integer of config.
    JsonlReplayBase(const YAML::Node& config, const std::filesystem::path& replay_dir,
                    const std::filesystem::path& file_name);
    virtual ~JsonlReplayBase() = default;

    bool eof() const { return eof_; }
    // Number of the line that operator() read last (0 before the first).
    std::uint64_t last_line() const { return last_line_; }

protected:
    // The next record's line as JSON, with its line number.
    nlohmann::json read_json_(std::uint64_t& line_number);
    // Skips white space, blank lines included; at the end of the file sets eof_.
    void check_eof();
    [[noreturn]] void malformed_(std::uint64_t line_number, const std::string& reason) const;
    // Refuses the record read last (line last_line()) of an ordered stream
    // when its time, named key in the error, is not strictly after the one
    // of the record checked before it; remembers it otherwise.
    void check_order_(const char* key, std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds> time);

    std::filesystem::path replay_dir_;
    std::filesystem::path file_name_;
    std::ifstream fin_;
    bool eof_ = false;
    std::uint64_t next_line_ = 1;  // number of the line the stream is in
    std::uint64_t last_line_ = 0;

private:
    struct Ordered {
        std::uint64_t line;
        std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds> time;
    };
    std::optional<Ordered> previous_;
};

template <typename T>
class JsonlReplay : public JsonlReplayBase {
public:
    using JsonlReplayBase::JsonlReplayBase;

    T operator()() {
        std::uint64_t line_number = 0;
        const auto json = read_json_(line_number);
        last_line_ = line_number;
        try {
            return json.template get<T>();
        } catch (const nlohmann::json::exception& e) {
            malformed_(line_number, e.what());
        } catch (const std::out_of_range& e) {
            malformed_(line_number, e.what());
        }
    }
};

}  // namespace car
