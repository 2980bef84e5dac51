/*
 * Runs a GNSS receiver and delivers position readings tick by tick. A worker thread keeps updating
 * the receiver, whose packets arrive in a callback: fix, accuracy and correction age are
 * remembered, and each inertial solution combines them into the latest reading. A tick starts an
 * asynchronous task that waits for such a reading, queues it and sends one from the queue to the
 * gateway if the tick is confirmed. The latest reading, the raw data sets and the stop request
 * meet under one mutex. Shutdown ends the task first, then the worker, and closes the receiver
 * last.
 */
#include "car/gps.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/ticker_callbacks.h"
#include "ensure.h"
#include "gnss/connection_string.h"
#include "gnss/receiver.h"
#include "misc.h"

namespace car {

using namespace gnss;

// Compared with the status only after masking with GPS_STATUS_FIX_MASK, since other bits of the
// status word would prevent a match.
const std::set<std::uint32_t> GPS_FIXED_STATES{GPS_STATUS_FIX_2D, GPS_STATUS_FIX_3D, GPS_STATUS_FIX_RTK_SINGLE,
                                               GPS_STATUS_FIX_RTK_FLOAT, GPS_STATUS_FIX_RTK_FIX};

namespace {

constexpr const char* sensor_name = "Gps";
constexpr std::uint64_t rmc_preset = 0xC000009181353CE2ULL;
constexpr std::uint32_t rmc_options = 0x100;
constexpr std::uint32_t log_file_size = 0x500000;
constexpr std::uint32_t mag_recal_mode_clear = 0x100;
constexpr std::uint32_t mag_recal_mode_set = 0x200;

std::string version_text(const std::uint8_t (&v)[4]) { return fmt::format("{}.{}.{}.{}", v[0], v[1], v[2], v[3]); }

// A data-set period: the receiver is sent a quarter of it in whole
// milliseconds, and a period of 0 would stop the stream.
std::int64_t data_set_period_ms(const YAML::Node& config, const char* key, bool used) {
    const auto value = config[key].as<std::int64_t>();
    // A period that is not used is returned without a range check, but its key must still be
    // present and hold an integer.
    if (!used) return value;
    if (value < 4) {
        throw ConfigValueError(fmt::format(
            "[Gps] The key `{}` must be at least 4 (got {}): the receiver is sent a quarter of it in milliseconds.", key,
            value));
    }
    if (value > MAX_SETTING_MS) {
        throw ConfigValueError(fmt::format("[Gps] The key `{}` must lie in 4..{}, got {}.", key, MAX_SETTING_MS, value));
    }
    return value;
}

// Releases the gateway's wait however the tick's task ends.
struct ReleaseWait {
    GpsBase::GatewayType* gateway;
    ~ReleaseWait() { gateway->release_wait(); }
};

}  // namespace

std::array<float, 3> gps_antenna_offset(const YAML::Node& gps_section) {
    const auto v = gps_section["antenna_offset"].as<std::vector<float>>();
    if (v.size() != 3) {
        throw ConfigValueError(fmt::format("[Gps] The key `antenna_offset` needs 3 values, got {}.", v.size()));
    }
    return {v[0], v[1], v[2]};
}

Gps::Gps(const YAML::Node& config, std::optional<std::filesystem::path> gps_log_dir,
         std::shared_ptr<TickerCallbacks> ticker_callbacks, bool collect_raw_data)
    : logger_("Gps"),
      dev_(config["dev"].as<std::string>()),
      antenna_offset_(gps_antenna_offset(config)),
      rtcm_url_(config["rtcm_url"].as<std::string>()),
      sensor_(std::make_unique<Receiver>([this](Receiver*, DataPacket* packet, int) {
          uDatasets d;
          // Cleared first, so that whatever part of the union the packet does not fill reads as
          // zero and not as leftover stack bytes.
          std::memset(&d, 0, sizeof d);
          copyDataPToStructP(&d, packet, DATASET_MAX_SIZE);
          const int id = static_cast<int>(packet->hdr.id);
          sensor_callback(id, d);
          if (collect_raw_data_) this->collect_raw_data(id, d);
          // Acceleration goes straight to its callback, outside the tick's path. The IMU data set
          // is requested only when raw data is collected, so without that no acceleration is asked
          // for.
          if (packet->hdr.id == DID_IMU) on_acceleration_data({d.imu.I.acc[0], d.imu.I.acc[1], d.imu.I.acc[2]});
      })),
      magnetometer_fusion_(config["magnetometer_fusion"].as<bool>()),
      update_period_ms_(data_set_period_ms(config, "update_period_ms", true)),
      raw_data_update_period_ms_(data_set_period_ms(config, "raw_data_update_period_ms", collect_raw_data)),
      timeout_(ms_setting("Gps", config, "timeout_ms", 1)),
      rtk_differential_age_(std::numeric_limits<double>::infinity()),
      accuracy_(std::numeric_limits<double>::infinity()),
      accuracy_limit_(m_setting("Gps", config, "accuracy_limit")),
      ticker_callbacks_(std::move(ticker_callbacks)),
      n_initial_readings_(int_setting_in_range("Gps", config, "n_initial_readings", 0)),
      trigger_duration_(ms_setting("Gps", config, "trigger_duration_ms", 0)),
      gps_log_dir_(std::move(gps_log_dir)),
      collect_raw_data_(collect_raw_data) {
    if (!sensor_->Open(dev_, 921600, false)) {
        logger_.debug("Receiver at `{}` did not open: {}", dev_, sensor_->last_error());
        throw std::runtime_error("Failed to open GPS at " + dev_ + ".");
    }
    ticker_callbacks_->register_sensor(sensor_name);
    // Broadcasts left over from an earlier session are stopped before async_run() requests its own
    // set.
    sensor_->StopBroadcasts(true);
    async_run();
}

// stop() rethrows what the last tick's task threw. A destructor must not let that out, so it is
// logged, and the receiver is closed in either case.
Gps::~Gps() {
    try {
        stop();
    } catch (const std::exception& e) {
        logger_.error("Stopping failed: {}", e.what());
    }
    sensor_->Close();
}

// Reports failure by its return value and does not throw. async_run() ignores the result, so the
// receiver also starts without a connection to the correction server.
bool Gps::connect_rtcm() {
    const auto shown = redact_connection_string(rtcm_url_);
    logger_.info("Connecting to RTCM server `{}`.", shown);
    if (!sensor_->OpenConnectionToServer(rtcm_url_, true)) {
        logger_.warning("Failed to connect to RTCM server `{}`.", shown);
        return false;
    }
    logger_.info("Successfully connected to RTCM server `{}`.", shown);
    return true;
}

// Reads the receiver's whole flash configuration, changes single fields and writes it back, so
// that settings not named here keep their values. The broadcasts are requested after that, and the
// worker thread starts last.
void Gps::async_run() {
    FlashConfig flash{};
    const bool valid = sensor_->GetFlashConfig(flash, 0);
    ENSURE(valid);
    for (std::size_t i = 0; i < 3; ++i) flash.gps1AntOffset[i] = antenna_offset_[i];
    flash.sysCfgBits |= SYS_CFG_BITS_AUTO_MAG_RECAL;
    // The clear mask goes first and the set mask second: of these two bits, 0x100 ends up off and
    // 0x200 on, whatever was stored before.
    flash.sysCfgBits = (flash.sysCfgBits & ~mag_recal_mode_clear) | mag_recal_mode_set;
    // The flag disables fusion, so enabling fusion means clearing it. Both branches write the bit,
    // because the flash may hold either value from an earlier run.
    if (magnetometer_fusion_) {
        flash.sysCfgBits &= ~static_cast<std::uint32_t>(SYS_CFG_BITS_DISABLE_MAGNETOMETER_FUSION);
    } else {
        flash.sysCfgBits |= SYS_CFG_BITS_DISABLE_MAGNETOMETER_FUSION;
    }
    flash.insDynModel = INS_DYN_MODEL_AIRBORNE_4G;
    flash.RTKCfgBits = RTK_CFG_BITS_ROVER_MODE_RTK_POSITIONING_EXTERNAL;
    connect_rtcm();
    sensor_->SetFlashConfig(flash, 0);
    if (gps_log_dir_) {
        sensor_->BroadcastBinaryDataRmcPreset(rmc_preset, rmc_options);
        sensor_->SetLoggerEnabled(true, gps_log_dir_->string(), LOGTYPE_DAT, rmc_preset, rmc_options, 0.0F,
                                  log_file_size, DeviceLogger::CreateCurrentTimestamp());
    }
    // Integer division: a configured 50 ms is sent as 12, and the smallest accepted value, 4, as
    // 1.
    const int period = static_cast<int>(update_period_ms_ / 4);
    const int raw_period = static_cast<int>(raw_data_update_period_ms_ / 4);
    sensor_->BroadcastBinaryData(DID_INS_1, period);
    sensor_->BroadcastBinaryData(DID_GPS1_POS, period);
    sensor_->BroadcastBinaryData(DID_GPS1_RTK_POS_REL, period);
    if (collect_raw_data_) {
        for (auto id : {DID_REFERENCE_MAGNETOMETER, DID_BAROMETER, DID_PIMU, DID_GPS1_VEL, DID_GPS1_SAT,
                        DID_GPS1_RTK_POS_MISC, DID_INL2_NED_SIGMA}) {
            sensor_->BroadcastBinaryData(id, raw_period);
        }
        sensor_->BroadcastBinaryData(DID_IMU, period);
    }
    worker_ = std::thread([this] {
        // The stop request is looked at between updates, so joining this thread can take as long
        // as one Update() call.
        while (!stop_request_) {
            if (!sensor_->Update()) throw std::runtime_error("GPS disconnected at " + dev_ + ".");
        }
    });
}

// Position packets and correction packets only update the remembered state; an INS packet is what
// creates a reading. A reading therefore carries the fix and accuracy of the last position packet
// before it. That remembered state is used in this callback alone, so the lock is needed just for
// the reading and its time.
void Gps::sensor_callback(int hdr_id, const uDatasets& d) {
    const auto now = std::chrono::steady_clock::now();
    switch (hdr_id) {
    case DID_INS_1: {
        const auto& ins = d.ins1;
        if (std::isnan(ins.lla[1]) || std::isnan(ins.lla[0]) || std::isnan(ins.theta[2])) {
            throw std::runtime_error("[Gps] Sensor produced NaN position. Try sensor restart.");
        }
        std::optional<GpsPosition> position;
        // The index order is deliberate: lla[1] is the longitude and lla[0] the latitude. Before
        // the first position packet the accuracy is infinite, so no position is given.
        if (gps_fix_ && accuracy_ <= accuracy_limit_) position = GpsPosition{ins.lla[1], ins.lla[0]};
        const float speed = std::sqrt(ins.uvw[0] * ins.uvw[0] + ins.uvw[1] * ins.uvw[1] + ins.uvw[2] * ins.uvw[2]);
        std::lock_guard lock(last_reading_mutex_);
        const double dt = std::chrono::duration<double>(now - last_reading_time_).count();
        // Three factors lower the confidence: accuracy reaches zero at 10, the gap since the
        // previous reading reaches zero at 0.25 s, and correction age takes away half at most.
        // Accuracy 2, a gap of 0.05 s and age 5 give 0.8 * 0.8 * 0.75 = 0.48. An infinite age, as
        // at the start, leaves the factor at 0.5.
        double confidence = (1 - clamp_0_1(accuracy_ / 10)) * (1 - clamp_0_1(dt / 0.25)) *
                            (1 - 0.5 * clamp_0_1(rtk_differential_age_ / 10));
        if (!position) confidence = 0;
        GpsData reading;
        reading.position = position;
        reading.heading = ins.theta[2];
        // Capped at the limit, so a reading never reports the infinite starting value. A reading
        // at the cap may be much less accurate than it says; a missing position tells the two
        // apart.
        reading.accuracy = std::min(accuracy_, accuracy_limit_);
        reading.gps_status = gps_status_;
        reading.gps_fix = gps_fix_;
        reading.sats_used = sats_used_;
        reading.cno_mean = cno_mean_;
        reading.cno_mean_sigma = cno_mean_sigma_;
        reading.rtk_differential_age = rtk_differential_age_;
        reading.velocity = speed;
        reading.confidence = confidence;
        reading.steady_time = now;
        // Replaces a reading that nobody has taken yet: the waiting side gets the newest one, not
        // a backlog.
        last_reading_ = std::move(reading);
        last_reading_time_ = now;
        last_reading_cv_.notify_all();
        break;
    }
    case DID_GPS1_POS:
        gps_status_ = d.gpsPos.status & GPS_STATUS_FIX_MASK;
        gps_fix_ = GPS_FIXED_STATES.contains(gps_status_);
        sats_used_ = d.gpsPos.satsUsed;
        cno_mean_ = d.gpsPos.cnoMean;
        cno_mean_sigma_ = d.gpsPos.cnoMeanSigma;
        accuracy_ = d.gpsPos.hAcc;
        break;
    case DID_GPS1_RTK_POS_REL:
        rtk_differential_age_ = d.gpsRtkRel.differentialAge;
        break;
    default:
        break;
    }
}

// Keeps the latest copy of each data set. The sets arrive separately, so a snapshot can mix values
// of different ages. The mutex is the one take() holds while it copies the snapshot.
void Gps::collect_raw_data(int hdr_id, const uDatasets& d) {
    std::lock_guard lock(last_reading_mutex_);
    auto& raw = last_raw_reading_;
    switch (hdr_id) {
    case DID_INS_1: raw.ins1 = d.ins1; break;
    case DID_IMU: raw.imu = d.imu; break;
    case DID_REFERENCE_MAGNETOMETER: raw.mag = d.mag; break;
    case DID_BAROMETER: raw.baro = d.baro; break;
    case DID_PIMU: raw.pImu = d.pImu; break;
    case DID_GPS1_POS: raw.gpsPos = d.gpsPos; break;
    case DID_GPS1_VEL: raw.gpsVel = d.gpsVel; break;
    case DID_GPS1_SAT: raw.gpsSat = d.gpsSat; break;
    case DID_GPS1_RTK_POS_REL: raw.gpsRtkRel = d.gpsRtkRel; break;
    case DID_GPS1_RTK_POS_MISC: raw.gpsRtkMisc = d.gpsRtkMisc; break;
    case DID_INL2_NED_SIGMA: raw.inl2NedSigma = d.inl2NedSigma; break;
    default: break;
    }
}

GpsInfo Gps::gps_info_() {
    const auto info = sensor_->GetDeviceInfo(0);
    GpsInfo g;
    g.hardware = std::to_string(info.hardware);
    g.serial_number = std::to_string(info.serial_number);
    g.hardware_version = version_text(info.hardware_version);
    g.firmware_version = version_text(info.firmware_version);
    g.build_number = std::to_string(info.build_number);
    g.comm_protocol_version = version_text(info.protocol_version);
    g.repo_revision_number = std::to_string(info.repo_revision);
    g.manufacturer_name = info.manufacturer;
    g.aditional_info = info.addInfo;
    return g;
}

// Starts the work for one tick and returns without waiting for its reading. The result, or the
// failure, of that work shows up in the next call or in stop().
void Gps::operator()(const TickerData& tick, GatewayType& gateway) {
    if (stop_request_) throw std::runtime_error("[Gps] Attempt to read after termination.");
    if (!device_info_exported_) {
        on_gps_info_ready(gps_info_());
        // Set after the callback, so that a callback that throws is tried again on the next tick.
        device_info_exported_ = true;
    }
    int n = 1;
    if (ticker_callbacks_->graceful_period()) {
        logger_.debug("Graceful period enabled, initializing by {} readings (itick={}).", n_initial_readings_,
                      tick.itick);
        readings_.clear();
        // One more than the number of initial readings: put() pops a single one, and the rest stay
        // queued as a delay. With 5 initial readings, 6 are pushed and 5 remain; each later tick
        // pushes one and pops one.
        n = n_initial_readings_ + 1;
    }
    // Waits for the previous tick's task and rethrows its exception here, so a reading timeout
    // surfaces one tick late.
    if (putter_.valid()) putter_.get();
    // Reserved before the task starts, so that the graph does not count as finished while the
    // reading is pending. ReleaseWait in put() is the counterpart.
    gateway.reserve_wait();
    putter_ = std::async(std::launch::async, &Gps::put, this, tick, n, &gateway);
}

// Waits for a reading and consumes it, so each one is handed out once. The timeout applies to each
// call, not to the whole tick. A stop request wakes the wait too and wins over a reading that is
// ready.
GpsData Gps::take() {
    std::unique_lock lock(last_reading_mutex_);
    if (!last_reading_cv_.wait_for(lock, timeout_, [this] { return stop_request_ || last_reading_; })) {
        throw std::runtime_error("[Gps] Reading timeout.");
    }
    if (stop_request_) throw std::runtime_error("[Gps] Terminated while waiting for a reading.");
    ENSURE(last_reading_);
    // The raw sets are attached at this moment, not when the reading was made, which saves copying
    // them for readings that get replaced.
    if (collect_raw_data_) last_reading_->raw = last_raw_reading_;
    GpsData reading = std::move(*last_reading_);
    last_reading_.reset();
    return reading;
}

// Runs on its own thread, hence the tick is taken by value. The gateway is held by pointer and
// must outlive the task.
void Gps::put(TickerData tick, int n, GatewayType* gateway) {
    ReleaseWait release{gateway};
    GpsData last;
    for (int i = 0; i < n; ++i) {
        last = take();
        readings_.push(last);
        // The pause lies between readings, not after the last: 6 readings have 5 pauses.
        if (i + 1 < n) std::this_thread::sleep_for(trigger_duration_);
    }
    ENSURE(readings_.unsafe_size() <= (std::size_t)n_initial_readings_ + 2);
    // The callback gets the newest reading, while the gateway gets the one popped below, which is
    // older when initial readings are queued.
    on_gps_data(last);
    GpsData reading;
    if (!readings_.try_pop(reading)) throw std::logic_error("[Gps] Gps queue empty.");
    // The popped reading takes the current tick, although it may have been measured during an
    // earlier one.
    reading.tick = tick;
    ticker_callbacks_->confirm(sensor_name, true);
    // An unconfirmed tick sends nothing, but its reading has been popped already, so the queue
    // keeps its length.
    if (tick.confirmed.get()) gateway->try_put(reading);
}

// Can be called again: the future is no longer valid and the thread no longer joinable, which
// leaves only the broadcast stop to repeat.
void Gps::stop() {
    logger_.debug("Requested termination.");
    {
        // The flag is set under the mutex: otherwise take() could check it, miss the notification
        // and sleep until its timeout.
        std::lock_guard lock(last_reading_mutex_);
        stop_request_ = true;
        last_reading_cv_.notify_all();
    }
    // A failure of the task is kept until the worker is joined and the broadcasts are stopped, so
    // that an exception does not cut the shutdown short.
    std::exception_ptr failure;
    if (putter_.valid()) {
        try {
            putter_.get();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (worker_.joinable()) worker_.join();
    sensor_->StopBroadcasts(true);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace car
