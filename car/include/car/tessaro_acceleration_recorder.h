#pragma once
// The acceleration chunks of the street-survey export: one entry per IMU
// sample ("timestamp", "x", "y", "z"), chunks of 1000, written as described
// in tessaro_json_recorder.h. The body of an asynchronous node with a serial
// body; it puts nothing through the gateway (it is no limiter).

#include "car/tessaro_json_recorder.h"

namespace car {

class TessaroAccelerationRecorder : public JsonChunkRecorder {
public:
    static constexpr std::size_t CHUNK_SIZE = 1000;

    TessaroAccelerationRecorder(const YAML::Node& config, std::filesystem::path acceleration_file_name);

    void operator()(const TessaroAccelerationData& in, receiver_gateway<int>& gateway);

    static nlohmann::json entry(const TessaroAccelerationData& in);
};

}  // namespace car
