#pragma once
// Unexpected-event packages: when the driver reports an unexpected event on
// the display, the display server registers it here (register_event, on the
// server's threads); the writer's graph node receives the data of every
// confirmed tick and, once the ticks have reached an event's tick, writes its
// package on a thread of its own: panoramas of the three front cameras before,
// at and after the moment, both depth images, "meta.json" and (when the
// display sent one) "navigation.json", archived into one 7z file in the event
// directory.
//
// Each package is assembled in tmp_path / "<stamp>_<request id>" and archived
// to "<stamp>_<request id>.7z" in the event directory, the stamp being the
// file-name stamp of the write tick: two events written at the same tick keep
// their own folders and archives. A package that fails (an image or file that
// cannot be written, an archiver that fails or hangs) is logged at error with
// the event's request id; it fails that event only, and its thread still puts
// 0 and releases the graph's wait.
//
// Threads: register_event on the display server's threads, the node body on a
// graph worker (one at a time), write_event on one detached thread per event,
// which reads only the writer's fixed members: the writer must outlive the
// graph's wait for idle (the application's graph goes first).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "car/drive_data.h"
#include "car/receiver_gateway.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

struct TickerData;
struct GpsData;
struct CameraTimeWindowData;
struct Cam3dData;

class UnexpectedEventWriter {
public:
    // One registered event.
    struct NavigationData {
        std::uint64_t itick = 0;
        boost::uuids::uuid x_request_id{};
        std::optional<nlohmann::json> navigation_json;
        std::optional<DriveData> drive_data;
        nlohmann::json event_type;
    };

    // The tick, its reading, the unexpected-event windows of FRONT_LEFT,
    // FRONT_CENTER and FRONT_RIGHT, the left and right depth frames.
    using InputTuple = std::tuple<TickerData, GpsData, CameraTimeWindowData, CameraTimeWindowData,
                                  CameraTimeWindowData, Cam3dData, Cam3dData>;

    // config: the "unexpected_event_writer" section ("jpeg_quality",
    // "division_thickness", "tmp_path"); the YAML library's error for a
    // missing or mistyped key. Creates unexpected_event_dir with its missing
    // parents; tmp_path is created per package.
    UnexpectedEventWriter(const YAML::Node& config, std::filesystem::path unexpected_event_dir);
    UnexpectedEventWriter(const UnexpectedEventWriter&) = delete;
    UnexpectedEventWriter& operator=(const UnexpectedEventWriter&) = delete;
    // Pending registered events are dropped.
    ~UnexpectedEventWriter() = default;

    // Queues one event; returns at once.
    void register_event(std::uint64_t itick, boost::uuids::uuid x_request_id,
                        std::optional<nlohmann::json> navigation_json, std::optional<DriveData> drive_data,
                        nlohmann::json event_type);

    // Node body: every queued event whose tick the input's tick has reached,
    // in registration order (an event not yet due holds back those after it),
    // goes to a writing thread with a copy of the input; each thread holds one
    // reserved wait of the gateway until it has put 0.
    void operator()(const InputTuple& in, receiver_gateway<int>& gateway);

    // Writes one package with the data of in's tick; returns the archive's
    // path. Throws on failure (ensure_error for an image that cannot be
    // saved, the stream's error for a JSON file, dir_to_zip's errors); what
    // was written stays in the assembly folder.
    std::filesystem::path write_event(const NavigationData& navigation_data, const InputTuple& in) const;

    // Events registered and not yet handed to a writing thread.
    std::size_t pending() const;

    // The limit of one archiver run.
    static constexpr std::chrono::seconds archiver_timeout{30};

private:
    Logger logger_{"UnexpectedEventWriter"};
    std::filesystem::path unexpected_event_dir_;
    int jpeg_quality_;
    int division_thickness_;
    std::filesystem::path tmp_path_;
    std::deque<NavigationData> registry_;
    mutable std::mutex registry_mutex_;
};

}  // namespace car
