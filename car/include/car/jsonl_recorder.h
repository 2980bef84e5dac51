#pragma once
// Writer of a JSON-lines record file of a recording folder ("ticker.jsonl",
// "switches.jsonl", "gps.jsonl").
//
// Each record becomes one line: its JSON object written compactly (keys in
// lexicographic order, non-ASCII text as it is), then "\n". The constructor
// creates the folder and replaces the file. operator() hands the record to a
// write on a thread of its own and returns 0 at once (the node's limiter
// signal); a recorder has at most one write in flight, so a record first waits
// for the previous write and the lines keep the call order. Writing a tick
// waits for its decision, on the write's thread. A failed write raises at the
// next call; at destruction (which waits for the last write, then flushes and
// closes the file) it ends the process.
//
// Called by one thread at a time (its node is serial).

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

namespace YAML {
class Node;
}

namespace car {

// The part of the writer that does not depend on the record type.
class JsonlRecorderBase {
public:
    // config is not read. A file that cannot be opened: "Unable to open `<path>`.".
    JsonlRecorderBase(const YAML::Node& config, const std::filesystem::path& record_dir,
                      const std::filesystem::path& file_name);
    JsonlRecorderBase(const JsonlRecorderBase&) = delete;
    JsonlRecorderBase& operator=(const JsonlRecorderBase&) = delete;
    virtual ~JsonlRecorderBase();

protected:
    // Waits for the write in flight (raising its error), then writes the line
    // that make_line gives on a new thread.
    int write_(std::function<std::string()> make_line);

    std::filesystem::path record_dir_;
    std::filesystem::path file_name_;
    std::ofstream fout_;
    std::future<void> writer_;
};

template <typename T>
class JsonlRecorder : public JsonlRecorderBase {
public:
    using JsonlRecorderBase::JsonlRecorderBase;

    int operator()(const T& record) {
        return write_([record] { return nlohmann::json(record).dump(); });
    }
};

}  // namespace car
