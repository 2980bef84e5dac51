#pragma once
// Records of the GNSS/INS stream and the source interface behind it.
//
// GpsData is one reading per tick (position, heading, accuracy, fix, status,
// satellites, signal levels, RTK age, speed, confidence, arrival time and, when
// collected, the receiver's raw data sets); GpsRawData holds those raw data
// sets; GpsInfo is the receiver's identity, published once per run;
// AccelerationData is one sample of the inertial unit. GpsBase is the body of
// the receiver's asynchronous graph node, implemented by the live receiver
// and by the replay of "gps.jsonl"; its callbacks run on the source's working
// thread. The records are plain values without locks.
//
// JSON form of GpsData (one line of "gps.jsonl"): "accuracy", "cno_mean",
// "cno_mean_sigma", "confidence", "gps_fix", "gps_status", "heading",
// "position" (only with a position), "rtk_differential_age", "sats_used",
// "steady_time" (seconds since the steady clock's epoch) and "velocity";
// `tick` and `raw` are not part of it. A non-finite number is written by the
// JSON library as null. Reading takes null back as +infinity in
// "rtk_differential_age" (the receiver's only non-finite value there: no RTK
// age reported yet) and as NaN in every other number, so that every reading
// the system records can be replayed. Any other missing key or wrong type
// raises the JSON library's error.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "car/receiver_gateway.h"
#include "car/swappable_callback.h"
#include "car/ticker_base.h"
#include "data_types.h"
#include "gnss/datasets.h"

namespace car {

// The receiver's raw data sets at the time of a reading; each member holds
// the newest message of its data set, all zeros before the first one.
struct GpsRawData {
    gnss::ins_1_t ins1{};
    gnss::imu_t imu{};
    gnss::magnetometer_t mag{};
    gnss::barometer_t baro{};
    gnss::pimu_t pImu{};
    gnss::gps_pos_t gpsPos{};
    gnss::gps_vel_t gpsVel{};
    gnss::gps_sat_t gpsSat{};
    gnss::gps_rtk_rel_t gpsRtkRel{};
    gnss::gps_rtk_misc_t gpsRtkMisc{};
    gnss::inl2_ned_sigma_t inl2NedSigma{};
};

struct GpsData {
    // The tick the reading is delivered for; default until it enters the graph.
    TickerData tick;
    // Present only with a usable fix within the accuracy limit.
    std::optional<GpsPosition> position;
    // Yaw of the INS solution in radians, from north towards east (may be negative).
    double heading = 0.0;
    // Horizontal accuracy in metres, never above the configured limit.
    double accuracy = 0.0;
    // Fix-type field of the GNSS status word (status & 0x1F00).
    std::uint32_t gps_status = 0;
    bool gps_fix = false;
    std::uint8_t sats_used = 0;
    // Mean carrier-to-noise ratio of the satellites in use (dBHz) and its spread.
    double cno_mean = 0.0;
    double cno_mean_sigma = 0.0;
    // Age of the RTK corrections in seconds; +infinity until first reported.
    double rtk_differential_age = std::numeric_limits<double>::infinity();
    // Speed in m/s.
    double velocity = 0.0;
    // Trust in the reading, 0 to 1; 0 without a position.
    double confidence = 0.0;
    // Arrival of the reading from the receiver.
    std::chrono::steady_clock::time_point steady_time{};
    // The raw data sets (live with raw collection on; replay: all zeros).
    std::optional<GpsRawData> raw;
};

struct GpsInfo {
    std::string hardware;
    std::string serial_number;
    std::string hardware_version;
    std::string firmware_version;
    std::string build_number;
    std::string comm_protocol_version;
    std::string repo_revision_number;
    std::string manufacturer_name;
    std::string aditional_info;
};

// One sample of the inertial unit, along its body axes.
struct AccelerationData {
    float x = 0.0F;
    float y = 0.0F;
    float z = 0.0F;
};

void to_json(nlohmann::json& j, const GpsData& data);
void from_json(const nlohmann::json& j, GpsData& data);
// Text form: the JSON form indented by 2 spaces.
std::ostream& operator<<(std::ostream& os, const GpsData& data);

void to_json(nlohmann::json& j, const GpsInfo& info);
void from_json(const nlohmann::json& j, GpsInfo& info);
void to_json(nlohmann::json& j, const AccelerationData& data);
void from_json(const nlohmann::json& j, AccelerationData& data);

// The raw line's objects: "ins1", "mag", "baro", "pImu", "gpsPos", "gpsVel",
// "gpsSat", "gpsRtkRel", "inl2NedSigma" ("imu" and "gpsRtkMisc" are not written).
void to_json(nlohmann::json& j, const GpsRawData& raw);

// Name of a satellite system by its identifier: 0 "GPS", 1 "SBAS",
// 2 "Galileo", 3 "BeiDou", 4 "QZSS", 5 "GLONASS", any other "unknown".
std::string gnss_name(int gnss_id);

// A GpsInfo whose nine strings are all "unknown" (the replay's).
GpsInfo mock_gps_info();

class GpsBase {
public:
    using GatewayType = receiver_gateway<GpsData>;

    GpsBase() = default;
    GpsBase(const GpsBase&) = delete;
    GpsBase& operator=(const GpsBase&) = delete;

    std::function<void(const GpsData&)> on_gps_data = [](const GpsData&) {};
    std::function<void(const GpsInfo&)> on_gps_info_ready = [](const GpsInfo&) {};
    // Every IMU acceleration sample, from the receiver's thread; the
    // application may replace it while the receiver runs.
    SwappableCallback<void(const AccelerationData&)> on_acceleration_data;

    // Node body: delivers the reading of tick through gateway.
    virtual void operator()(const TickerData& tick, GatewayType& gateway) = 0;
    virtual void request_stop() {}
    virtual bool wait_for_first_reading() const { return true; }
    virtual ~GpsBase() = default;
};

}  // namespace car
