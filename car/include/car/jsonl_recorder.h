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
// next call, "[JsonlRecorder] Unable to write `<file>`: <the system's reason>.".
// close() waits for the last write, flushes and closes the file and raises
// the first error of these; the destructor does the same unless close() was
// called, and logs an error there.
//
// Called by one thread at a time (its node is serial).

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "logger.h"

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

    // Waits for the write in flight, writes out the buffer and closes the
    // file; raises the first error (a failed write names the file and the
    // system's reason). Later records raise; a second call does nothing.
    void close();

protected:
    // Waits for the write in flight (raising its error), then writes the line
    // that make_line gives on a new thread.
    int write_(std::function<std::string()> make_line);
    // The error of a failed write of this file, with the system's reason for
    // the error number (0: none known).
    std::runtime_error write_error_(int error) const;

    Logger logger_;
    std::filesystem::path record_dir_;
    std::filesystem::path file_name_;
    std::ofstream fout_;
    std::future<void> writer_;
    // The system's reason of the first failed write (set on the write's
    // thread, read after its future was taken).
    int write_errno_ = 0;
    bool closed_ = false;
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
