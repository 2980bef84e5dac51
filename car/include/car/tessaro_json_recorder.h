#pragma once
// The JSON side of the street-survey export: numbered chunk files of a fixed
// number of entries in the export directory, "0<name>", "1<name>", ... (the
// application names them "metadata.jsonl" and "acceleration.jsonl"); each
// chunk is one JSON array, pretty-printed with 4 spaces and a final line
// break, keys in lexicographic order.
//
// Entries are collected in memory; when a chunk is full it is written to
// "<chunk>~", synchronised, renamed and its folder synchronised, so that a
// chunk under its final name is always whole. A chunk that cannot be written
// (a full disk, say) is logged and its entries stay in memory: the chunk of
// that number is tried again, with the entries gathered meanwhile, once the
// list has grown by another full chunk, and at destruction. The destructor
// writes the entries not yet written as the last chunk; it writes nothing
// when there are none (no empty chunk) or when no record came at all.
//
// TessaroJsonRecorder writes one metadata entry per exported image (chunks of
// 100): "accuracy", "course" (the heading in radians), "img" (the image's
// relative path), "latitude" and "longitude" (only with a position),
// "speed_m_s" and "timestamp" (the tick's file-name stamp). It is the body of
// an asynchronous node with a serial body fed in the records' order and puts
// exactly one 0 through the gateway per record, after a chunk that the
// record completed has been written.
//
// Both recorders take the section "tessaro_json_recorder" and read no key.
// No lock: the body runs one record at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "car/receiver_gateway.h"
#include "car/tessaro.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// Collects JSON entries and writes them in numbered chunk files.
class JsonChunkRecorder {
public:
    JsonChunkRecorder(const JsonChunkRecorder&) = delete;
    JsonChunkRecorder& operator=(const JsonChunkRecorder&) = delete;

    // Number of the next chunk to be written.
    std::uint64_t next_chunk() const { return idx_; }

protected:
    JsonChunkRecorder(std::string logger_name, std::filesystem::path file_name, std::size_t chunk_size);
    // Writes the remaining entries (if any) as the last chunk; a failure is logged.
    ~JsonChunkRecorder();

    // Switches to dir (created with its parents) when it is not the current one.
    void use_record_dir(const std::filesystem::path& dir);
    // Adds one entry; writes the chunk when it is due.
    void add(nlohmann::json entry);
    // Writes every collected entry as the next chunk; on success the list is
    // empty and the number advanced, on failure both stay. Throws on failure.
    void write_json();
    // The file of the next chunk.
    std::filesystem::path chunk_path() const;

    Logger logger_;
    std::filesystem::path record_dir_;
    std::filesystem::path file_name_;
    std::size_t chunk_size_;
    std::uint64_t idx_ = 0;
    std::vector<nlohmann::json> data_;
};

class TessaroJsonRecorder : public JsonChunkRecorder {
public:
    static constexpr std::size_t CHUNK_SIZE = 100;

    TessaroJsonRecorder(const YAML::Node& config, std::filesystem::path metadata_file_name);

    void operator()(const TessaroData& in, receiver_gateway<int>& gateway);

    // The metadata entry of one exported image.
    static nlohmann::json entry(const TessaroData& in);
};

}  // namespace car
