/*
 * Keeps a GeoJSON index of the panoramas in a record folder and writes it as records arrive.
 * operator() appends a feature and, once the interval has passed, lets write_json write a
 * temporary file, whose commit then runs on a detached thread. pending_flush_ ties the two
 * together: a new write first waits for the commit before it. The gateway is told that a tick is
 * finished either at once or after that commit.
 */
#include "car/documentation_json_recorder.h"
#include "car/config_value.h"

#include <thread>

#include <yaml-cpp/yaml.h>

#include "ensure.h"
#include "misc.h"

namespace car {

DocumentationJsonRecorder::DocumentationJsonRecorder(const YAML::Node& config, std::filesystem::path file_name)
    : logger_("DocumentationJsonRecorder"),
      file_name_(std::move(file_name)),
      interval_(ms_setting("DocumentationJsonRecorder", config, "interval_ms", 0)),
      null_value_(config["null_value"].as<std::string>()) {}

DocumentationJsonRecorder::~DocumentationJsonRecorder() {
    // An exception leaving a destructor would end the program, so failures are only logged.
    try {
        if (pending_flush_.valid()) pending_flush_.wait();
        // Writes the features that the interval has held back so far; an empty folder means that
        // no record ever came.
        if (!record_dir_.empty()) write_json_now();
    } catch (const std::exception& e) {
        logger_.error("Final write of the documentation index `{}` failed: {}", json_path_.string(), std::string(e.what()));
    }
}

nlohmann::json DocumentationJsonRecorder::feature(const DocumentationData& in) const {
    ENSURE(in.drive_data.reported_drive);
    nlohmann::json coordinates = nlohmann::json::array({nullptr, nullptr});
    // GeoJSON puts the longitude first; without a position both coordinates stay null.
    if (in.gps.position) coordinates = nlohmann::json::array({in.gps.position->longitude, in.gps.position->latitude});
    const auto& street = in.segment.street_segment;
    return {
        {"type", "Feature"},
        {"geometry", {{"type", "Point"}, {"coordinates", coordinates}}},
        {"properties",
         {
             {"idtrack", in.drive_data.reported_drive->drive_id},
             {"gpstime", to_iso_local_tz<std::chrono::nanoseconds>(in.tick.sys_time)},
             {"rawcourse", radians_to_degrees(in.gps.heading)},
             {"street", in.streetname},
             {"section", null_value_},
             {"image_path", in.image_path.string()},
             {"image_quality", in.image_quality},
             {"street_segment_id", street ? street->segment.street_segment_id : null_value_},
         }},
    };
}

void DocumentationJsonRecorder::operator()(const DocumentationData& in, receiver_gateway<int>& gateway) {
    logger_.debug("Creating documentation json.");
    if (in.record_dir != record_dir_) {
        // Must run before initialize_record_dir, which replaces the collected features and the
        // path.
        if (!record_dir_.empty()) write_json_now();
        initialize_record_dir(in.record_dir);
    }
    if (in.image.empty()) {
        logger_.warning("Documentation record `{}` of tick `{}` has no panorama; it is not listed.", in.itick,
                        in.tick.itick);
        gateway.try_put(0);
        return;
    }
    complete_json_["features"].push_back(feature(in));

    // The feature is already in complete_json_, so a record skipped here reaches the disk with a
    // later write.
    if (in.tick.steady_time < last_write_tick_ + interval_) {
        gateway.try_put(0);
        return;
    }
    // Set before the write is tried, so after a failure the next attempt waits a full interval.
    last_write_tick_ = in.tick.steady_time;
    std::function<void()> commit;
    try {
        commit = write_json();
    } catch (const std::exception& e) {
        logger_.error("Writing the documentation index `{}` failed: {}", json_path_.string(), std::string(e.what()));
        gateway.try_put(0);
        return;
    }
    // The tick is finished once the file is on disk; the next write of this
    // file waits for this flush.
    std::promise<void> flushed;
    // Taken before the promise moves into the thread, and stored before the thread starts.
    pending_flush_ = flushed.get_future().share();
    // Keeps the flow graph from counting as finished while the detached thread still has to use
    // the gateway.
    gateway.reserve_wait();
    try {
        // The thread owns copies of the logger and the path, so it touches no member of the
        // recorder.
        std::thread([commit = std::move(commit), flushed = std::move(flushed), logger = logger_,
                     path = json_path_.string(), &gateway]() mutable {
            try {
                commit();
            } catch (const std::exception& e) {
                logger.error("Flushing the documentation index `{}` failed: {}", path, std::string(e.what()));
            }
            // Set after a failed commit too, since those waiting need to know only that the thread
            // is done with the files.
            flushed.set_value();
            gateway.try_put(0);
            // Has to come last, as the graph may finish and the gateway go away afterwards.
            gateway.release_wait();
        }).detach();
    } catch (...) {
        // The thread did not start, so the reservation is given back here.
        gateway.release_wait();
        throw;
    }
}

void DocumentationJsonRecorder::initialize_record_dir(const std::filesystem::path& dir) {
    record_dir_ = dir;
    json_path_ = record_dir_ / file_name_;
    complete_json_ = {{"type", "FeatureCollection"}, {"features", nlohmann::json::array()}};
    try {
        std::filesystem::create_directories(record_dir_);
    } catch (const std::exception& e) {
        logger_.error("Creating the documentation folder `{}` failed: {}", record_dir_.string(), std::string(e.what()));
        return;
    }
    write_json_now();
}

std::function<void()> DocumentationJsonRecorder::write_json() {
    if (pending_flush_.valid()) pending_flush_.wait();
    const auto tmp_path = temporary_name(json_path_);
    // Text from the road network that is not valid UTF-8 must not keep the
    // whole index from being written.
    const auto text = complete_json_.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    write_temporary_file(tmp_path, text);
    return [tmp_path, json_path = json_path_] {
        commit_file(tmp_path, json_path);
        ENSURE(std::filesystem::exists(json_path));
    };
}

void DocumentationJsonRecorder::write_json_now() {
    try {
        write_json()();
    } catch (const std::exception& e) {
        logger_.error("Writing the documentation index `{}` failed: {}", json_path_.string(), std::string(e.what()));
    }
}

}  // namespace car
