#pragma once
// The GeoJSON index "documentation.geojson" of the documentation panoramas:
// one point feature per panorama in the record directory of its drive, with
// the drive, the time, the heading, the street, the image path and quality.
//
// The recorder keeps the whole feature collection of the current record
// directory in memory and rewrites the file from it at most once per
// "interval_ms" (by the ticks' steady time), when the directory changes (the
// old directory's file gets its final state) and at destruction. Every write
// goes to "<file>~", which is synchronised to disk, renamed to the final name
// and its folder synchronised: the file under its final name is always a
// whole collection, at worst missing the entries since the last write. A
// write never starts while the previous flush of the same file still runs.
//
// Section "documentation_json_recorder": "interval_ms" (integer), "null_value"
// (string), both required.
//
// The body of an asynchronous node with a serial body fed in the records'
// order: exactly one 0 goes out through the gateway per record, for a record
// that caused a periodic write only once the file is on disk (the flush runs
// on a thread of its own, holding a wait on the gateway until then). A write
// that fails (a full disk, say) is logged; the previous complete file stays
// and the collection stays in memory for the next write. A record without an
// image (its panorama failed) is not listed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "car/documentation.h"
#include "car/receiver_gateway.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

class DocumentationJsonRecorder {
public:
    // config: the "documentation_json_recorder" section; file_name the index's
    // name inside each record directory. Throws the YAML library's error for
    // a missing or mistyped key.
    DocumentationJsonRecorder(const YAML::Node& config, std::filesystem::path file_name);
    DocumentationJsonRecorder(const DocumentationJsonRecorder&) = delete;
    DocumentationJsonRecorder& operator=(const DocumentationJsonRecorder&) = delete;
    // Waits for a pending flush, then writes the collection one last time
    // (nothing when no record came); a failure is logged.
    ~DocumentationJsonRecorder();

    void operator()(const DocumentationData& in, receiver_gateway<int>& gateway);

    // The feature of one record.
    nlohmann::json feature(const DocumentationData& in) const;

private:
    // Starts a new, empty collection in dir (created with its parents) and
    // writes it at once.
    void initialize_record_dir(const std::filesystem::path& dir);
    // Writes the collection to the temporary file (after the previous flush
    // has finished) and returns the task that synchronises and renames it.
    std::function<void()> write_json();
    // write_json() and its task at once; a failure is logged.
    void write_json_now();

    Logger logger_;
    std::filesystem::path record_dir_;
    std::filesystem::path file_name_;
    std::chrono::steady_clock::time_point last_write_tick_{};
    std::chrono::milliseconds interval_;
    std::string null_value_;
    std::filesystem::path json_path_;
    nlohmann::json complete_json_;
    // Completes when the last flush started on its own thread has ended.
    std::shared_future<void> pending_flush_;
};

}  // namespace car
