#pragma once
// The GNSS/INS source when the system runs from a recording folder: one
// recorded reading of "gps.jsonl" per tick, handed to the graph with that
// tick and a raw record of zeros. The first tick publishes a GpsInfo of
// "unknown" strings; acceleration samples are never published. It takes no
// part in the tick rendezvous: every replayed tick is a confirmed one.
//
// Section "replay" → "gps": "skip_tick" (required), as for every JSON-lines
// replay. The body of a serial asynchronous node; its callbacks run on the
// graph worker that runs it. Past the last line it raises "[JsonlReplay]
// Reading after the end of file."; a malformed or truncated line, a time
// that is not usable and a "steady_time" not after the line before's raise an
// error naming the file and the line (car/jsonl_replay.h).

#include <filesystem>

#include <yaml-cpp/node/node.h>

#include "car/gps_base.h"
#include "car/jsonl_replay.h"

namespace car {

class GpsReplay : public GpsBase, public JsonlReplay<GpsData> {
public:
    GpsReplay(const YAML::Node& config, const std::filesystem::path& replay_dir,
              const std::filesystem::path& file_name);

    void operator()(const TickerData& tick, GatewayType& gateway) override;

private:
    bool device_info_exported_;
};

}  // namespace car
