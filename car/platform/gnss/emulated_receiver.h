#pragma once
// Receiver layer, inside: the emulated receiver's script and the data sets it
// yields. Not included outside car/platform/gnss.
//
// Script (JSON object):
//   "device_info":  {"hardware", "serial_number", "hardware_version" [4],
//                    "firmware_version" [4], "build_number", "protocol_version" [4],
//                    "repo_revision", "manufacturer", "additional_info"}   (optional)
//   "flash_config": {"gps1AntOffset" [3], "sysCfgBits", "insDynModel", "RTKCfgBits"} (optional)
//   "flash_read_fails": bool (optional): the flash configuration cannot be read
//   "trajectory": [samples in time order]
// A sample holds "t" (seconds since the port was opened) and any of:
//   "latitude", "longitude" (degrees), "height" (m), "roll", "pitch", "yaw"
//   (radians), "uvw" [3] (body velocity, m/s), "fix" (a fix name: "none",
//   "dead_reckoning", "2d", "3d", "gps_dead_reckoning", "time_only", "dgps",
//   "sbas", "rtk_single", "rtk_float", "rtk_fix"; or the status number),
//   "h_acc", "v_acc" (m), "sats", "cno_mean" (dBHz), "cno_mean_sigma",
//   "rtk_age" (s; null: no RTK data sets), "satellites" [{"gnss", "sv", "cno",
//   "elev", "azim"}], "acc" [3] (m/s²), "pqr" [3] (rad/s), "mag" [3], "bar" (kPa);
// each number may be the text "NaN". Values carry over to later samples.
// Two markers apply only from their sample to the next: "dropout": true (the
// receiver sends nothing) and "disconnect": true (the connection is lost for
// good). Nothing is sent before the first sample; the last one holds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "gnss/datasets.h"

namespace gnss::emulation {

struct SatelliteSpec {
    std::uint8_t gnss = 0;
    std::uint8_t sv = 0;
    std::uint8_t cno = 0;
    std::int8_t elev = 0;
    std::int16_t azim = 0;
};

struct Sample {
    double t = 0;
    double latitude = 0, longitude = 0, height = 0;
    double roll = 0, pitch = 0, yaw = 0;
    double uvw[3] = {0, 0, 0};
    std::uint32_t fix = GPS_STATUS_FIX_NONE;
    double h_acc = 99, v_acc = 99;
    int sats = 0;
    double cno_mean = 0;
    int cno_mean_sigma = 0;
    std::optional<double> rtk_age;
    std::optional<std::vector<SatelliteSpec>> satellites;
    double acc[3] = {0, 0, -9.81};
    double pqr[3] = {0, 0, 0};
    double mag[3] = {0.2, 0.0, 0.45};
    double bar = 101.325;
    bool dropout = false;
    bool disconnect = false;
};

struct Script {
    DeviceInfo device_info{};
    FlashConfig flash_config{};
    bool flash_read_fails = false;
    std::vector<Sample> trajectory;
};

// Throws std::runtime_error naming the file and the problem.
Script read_script(const std::filesystem::path& file);

// The sample in force at script time `t`, or null before the first.
const Sample* sample_at(const Script& script, double t);

// Fills `out` with data set `id` as the receiver sends it at time `t` in
// state `s` (`period_s`: the data set's period); false when the data set is
// not sent in that state (RTK data without corrections) or unknown.
bool make_dataset(std::uint32_t id, const Sample& s, double t, double period_s, uDatasets& out, std::uint32_t& size);

}  // namespace gnss::emulation
