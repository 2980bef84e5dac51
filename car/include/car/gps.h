#pragma once
// Live GNSS/INS receiver on its serial port: the live GpsBase.
//
// At start it opens the receiver, stops its broadcasts, configures the flash
// (antenna offset, magnetometer recalibration and fusion, dynamic model, RTK
// rover mode), connects the RTCM correction source, optionally enables the
// receiver's device log, subscribes the data sets and starts the update
// thread that pumps the receiver. Every INS message becomes the newest
// reading; per tick the node body takes the freshest reading on a task of its
// own, passes it through a delay line of "n_initial_readings" ticks, confirms
// the tick as sensor "Gps" and hands the delayed reading to the graph when
// the tick is confirmed. A graceful tick empties and refills the delay line.
//
// Threads: the update thread (receiver callbacks, status members), the graph
// worker running the body, one task thread per tick (takes, confirmation,
// put). The reading hand-over is guarded by last_reading_mutex_. The RTCM
// address is logged without its user name and password.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <oneapi/tbb/concurrent_queue.h>

#include "car/gps_base.h"
#include "gnss/datasets.h"
#include "logger.h"

namespace YAML {
class Node;
}
namespace gnss {
class Receiver;
}

namespace car {

class TickerCallbacks;

// Fix types that count as a fix.
extern const std::set<std::uint32_t> GPS_FIXED_STATES;

// The antenna offset (x, y, z in metres) of a "gps" section's
// "antenna_offset": ConfigValueError "[Gps] The key `antenna_offset` needs 3
// values, got <n>." unless it has three. The key comes from the per-vehicle
// file; the application reads it there first, so that its refusal names that
// file.
std::array<float, 3> gps_antenna_offset(const YAML::Node& gps_section);

class Gps : public GpsBase {
public:
    Gps(const YAML::Node& config, std::optional<std::filesystem::path> gps_log_dir,
        std::shared_ptr<TickerCallbacks> ticker_callbacks, bool collect_raw_data);
    ~Gps() override;

    void operator()(const TickerData& tick, GatewayType& gateway) override;

private:
    void sensor_callback(int hdr_id, const gnss::uDatasets& d);
    void collect_raw_data(int hdr_id, const gnss::uDatasets& d);
    GpsInfo gps_info_();
    bool connect_rtcm();
    void async_run();
    void stop();
    void put(TickerData tick, int n, GatewayType* gateway);
    GpsData take();

    Logger logger_;
    std::string dev_;
    std::array<float, 3> antenna_offset_{};
    std::string rtcm_url_;
    std::unique_ptr<gnss::Receiver> sensor_;
    bool magnetometer_fusion_ = false;
    std::int64_t update_period_ms_ = 0;
    std::int64_t raw_data_update_period_ms_ = 0;
    std::chrono::milliseconds timeout_{};
    std::thread worker_;
    std::atomic<bool> stop_request_{false};
    std::mutex last_reading_mutex_;
    std::condition_variable last_reading_cv_;
    std::optional<GpsData> last_reading_;
    GpsRawData last_raw_reading_{};
    std::chrono::steady_clock::time_point last_reading_time_{};
    std::uint32_t gps_status_ = 0;
    bool gps_fix_ = false;
    std::uint8_t sats_used_ = 0;
    double cno_mean_ = 0;
    double cno_mean_sigma_ = 0;
    double rtk_differential_age_;
    double accuracy_;
    double accuracy_limit_ = 0;
    std::future<void> putter_;
    std::shared_ptr<TickerCallbacks> ticker_callbacks_;
    tbb::concurrent_queue<GpsData> readings_;
    int n_initial_readings_ = 0;
    std::chrono::milliseconds trigger_duration_{};
    std::optional<std::filesystem::path> gps_log_dir_;
    bool collect_raw_data_ = false;
    bool device_info_exported_ = false;
};

}  // namespace car
