/*
 * Collects JSON entries in memory and writes them out in chunks, one numbered file per chunk. Both
 * recorders turn their input into an entry, name the record directory first and add the entry
 * second, because the chunk's path is built from that directory. The base class writes when a
 * chunk is full, and its destructor writes the remainder. The chunk number moves on only after a
 * successful write, so a failed chunk is tried again under the same name together with the entries
 * added since.
 */
#include "car/tessaro_json_recorder.h"

#include <fmt/format.h>

#include "car/tessaro_acceleration_recorder.h"
#include "ensure.h"
#include "misc.h"

namespace car {

namespace {
// Chunks' worth of entries kept for a chunk that cannot be written: a disk
// that stays full must not make the list grow without bound.
constexpr std::size_t KEPT_CHUNKS_ON_FAILURE = 4;
}  // namespace

JsonChunkRecorder::JsonChunkRecorder(std::string logger_name, std::filesystem::path file_name, std::size_t chunk_size)
    : logger_(std::move(logger_name)), file_name_(std::move(file_name)), chunk_size_(chunk_size) {}

JsonChunkRecorder::~JsonChunkRecorder() {
    // Without any record there is no export directory to write into.
    if (record_dir_.empty() || data_.empty()) return;
    // An exception that leaves a destructor ends the process, so a failed last write is only
    // logged.
    try {
        write_json();
    } catch (const std::exception& e) {
        logger_.error("Writing the last chunk `{}` failed; {} entries are lost: {}", chunk_path().string(), data_.size(),
                      std::string(e.what()));
    }
}

void JsonChunkRecorder::use_record_dir(const std::filesystem::path& dir) {
    // This runs for each record, so the directory is created only when it differs from the last
    // one. Entries still pending go to the new directory, as the path is built at write time.
    if (dir == record_dir_) return;
    record_dir_ = dir;
    try {
        std::filesystem::create_directories(record_dir_);
    } catch (const std::exception& e) {
        logger_.error("Creating the export folder `{}` failed: {}", record_dir_.string(), std::string(e.what()));
    }
}

void JsonChunkRecorder::add(nlohmann::json entry) {
    data_.push_back(std::move(entry));
    // Normally the list is written as soon as it holds a chunk; after a
    // failed write, again each time it has grown by another chunk.
    if (data_.size() < chunk_size_ || data_.size() % chunk_size_ != 0) return;
    try {
        write_json();
    } catch (const std::exception& e) {
        // With a chunk size of 100, `kept` is 400: failures at 100, 200, 300 and 400 entries keep
        // everything, and a failure at 500 drops the 100 oldest. The list is then back at 400, so
        // the next attempt comes 100 entries later.
        const std::size_t kept = KEPT_CHUNKS_ON_FAILURE * chunk_size_;
        if (data_.size() <= kept) {
            logger_.error("Writing the chunk `{}` failed; its {} entries are kept for the next attempt: {}",
                          chunk_path().string(), data_.size(), std::string(e.what()));
            return;
        }
        const std::size_t dropped = data_.size() - kept;
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(dropped));
        logger_.error("Writing the chunk `{}` failed; the {} oldest entries kept for it are dropped (at most {} are "
                      "kept): {}",
                      chunk_path().string(), dropped, kept, std::string(e.what()));
    }
}

std::filesystem::path JsonChunkRecorder::chunk_path() const {
    // The number goes in front of the file name: chunk 3 of `meta.json` becomes `3meta.json`.
    return record_dir_ / fmt::format("{}{}", idx_, file_name_.string());
}

void JsonChunkRecorder::write_json() {
    const auto json_path = chunk_path();
    const nlohmann::json chunk(data_);
    // Invalid UTF-8 is replaced instead of throwing; otherwise one bad string would make the whole
    // chunk fail at each attempt.
    const auto text = chunk.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    replace_file(json_path, text);
    ENSURE(std::filesystem::exists(json_path));
    // Clearing and counting come last, so an exception above leaves the entries and the number
    // ready for the next attempt.
    data_.clear();
    ++idx_;
}

TessaroJsonRecorder::TessaroJsonRecorder(const YAML::Node& /*config*/, std::filesystem::path metadata_file_name)
    : JsonChunkRecorder("TessaroJsonRecorder", std::move(metadata_file_name), CHUNK_SIZE) {}

nlohmann::json TessaroJsonRecorder::entry(const TessaroData& in) {
    nlohmann::json j = {
        {"accuracy", in.gps.accuracy},
        {"course", in.gps.heading},
        {"img", in.image_path.string()},
        {"speed_m_s", in.gps.velocity},
        {"timestamp", to_iso_filename(in.tick.sys_time)},
    };
    // Without a position both keys are absent rather than null.
    if (in.gps.position) {
        j["latitude"] = in.gps.position->latitude;
        j["longitude"] = in.gps.position->longitude;
    }
    return j;
}

void TessaroJsonRecorder::operator()(const TessaroData& in, receiver_gateway<int>& gateway) {
    logger_.debug("Writing tessaro json.");
    use_record_dir(in.record_dir);
    add(entry(in));
    // Sent once the entry is buffered, not once it is on disk: add() has already dealt with a
    // failed write.
    gateway.try_put(0);
}

TessaroAccelerationRecorder::TessaroAccelerationRecorder(const YAML::Node& /*config*/,
                                                         std::filesystem::path acceleration_file_name)
    : JsonChunkRecorder("TessaroAccelerationRecorder", std::move(acceleration_file_name), CHUNK_SIZE) {}

nlohmann::json TessaroAccelerationRecorder::entry(const TessaroAccelerationData& in) {
    return {
        {"timestamp", in.timestamp},
        {"x", static_cast<double>(in.acc_data.x)},
        {"y", static_cast<double>(in.acc_data.y)},
        {"z", static_cast<double>(in.acc_data.z)},
    };
}

void TessaroAccelerationRecorder::operator()(const TessaroAccelerationData& in, receiver_gateway<int>& /*gateway*/) {
    use_record_dir(in.record_dir);
    add(entry(in));
}

}  // namespace car
