// Receiver layer: the emulated receiver's script and data sets.

#include "gnss/emulated_receiver.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace gnss::emulation {
namespace {

// Turns a JSON script into the messages of an emulated GNSS/INS receiver. read_script parses the
// file once into a list of complete samples, sample_at picks the one in force at a given time, and
// make_dataset converts it into the binary record for one data-set identifier. The small readers
// above read_script throw on malformed values, and read_script rethrows with the file name and
// sample number. sample_at relies on the time order that read_script enforces. Nothing here keeps
// state between calls, so the caller holds the Script and supplies the clock.
const std::pair<const char*, std::uint32_t> fix_names[] = {
    {"none", GPS_STATUS_FIX_NONE},
    {"dead_reckoning", GPS_STATUS_FIX_DEAD_RECKONING_ONLY},
    {"2d", GPS_STATUS_FIX_2D},
    {"3d", GPS_STATUS_FIX_3D},
    {"gps_dead_reckoning", GPS_STATUS_FIX_GPS_PLUS_DEAD_RECK},
    {"time_only", GPS_STATUS_FIX_TIME_ONLY},
    {"dgps", GPS_STATUS_FIX_DGPS},
    {"sbas", GPS_STATUS_FIX_SBAS},
    {"rtk_single", GPS_STATUS_FIX_RTK_SINGLE},
    {"rtk_float", GPS_STATUS_FIX_RTK_FLOAT},
    {"rtk_fix", GPS_STATUS_FIX_RTK_FIX},
};

// JSON has no literal for NaN, so the text "NaN" or "nan" stands for it. Other text is refused
// even when it looks numeric: "12" in quotes throws.
double number(const nlohmann::json& v) {
    if (v.is_string()) {
        const auto text = v.get<std::string>();
        if (text == "NaN" || text == "nan") return std::numeric_limits<double>::quiet_NaN();
        throw std::invalid_argument(fmt::format("`{}` is not a number", text));
    }
    if (!v.is_number()) throw std::invalid_argument(fmt::format("`{}` is not a number", v.dump()));
    return v.get<double>();
}

// An absent key leaves `out` untouched. read_script depends on this to carry values over from one
// sample to the next.
void read_number(const nlohmann::json& j, const char* key, double& out) {
    if (j.contains(key)) out = number(j[key]);
}

// The length is checked before anything is written, so a list of the wrong size leaves `out` as it
// was. Elements go through number(), so a single axis may be NaN.
void read_vector(const nlohmann::json& j, const char* key, double (&out)[3]) {
    if (!j.contains(key)) return;
    const auto& a = j[key];
    if (!a.is_array() || a.size() != 3) throw std::invalid_argument(fmt::format("\"{}\" needs three numbers", key));
    for (std::size_t i = 0; i < 3; ++i) out[i] = number(a[i]);
}

void read_version(const nlohmann::json& j, const char* key, std::uint8_t (&out)[4]) {
    if (!j.contains(key)) return;
    const auto v = j[key].get<std::vector<int>>();
    if (v.size() != 4) throw std::invalid_argument(fmt::format("\"{}\" needs four numbers", key));
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
}

// Narrows to the single precision of the record fields; NaN stays NaN, so scripted gaps reach the
// consumer.
float f(double v) { return static_cast<float>(v); }

}  // namespace

// Fills in defaults first and then lets the document override them key by key, so a script with
// nothing but a trajectory is enough. A failure throws, and no partly read script is returned.
Script read_script(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error(fmt::format("cannot read receiver script `{}`", file.string()));
    Script script;
    auto& info = script.device_info;
    // These must be set before parsing, because each read below passes the present value as the
    // fallback for a missing key.
    info.hardware = 5;
    info.serial_number = 100001;
    info.hardware_version[0] = 5;
    info.firmware_version[0] = 2;
    info.build_number = 1;
    info.protocol_version[0] = 1;
    info.repo_revision = 1;
    info.manufacturer = "Emulated receiver";
    script.flash_config.sysCfgBits = 0x100;
    script.flash_config.insDynModel = INS_DYN_MODEL_AUTOMOTIVE;
    // Number of the sample being read, counted from 1. It stays 0 while the parts before the
    // trajectory are read, which tells the handler below to leave the sample out of its message.
    std::size_t index = 0;
    try {
        const auto doc = nlohmann::json::parse(in);
        if (doc.contains("device_info")) {
            const auto& d = doc["device_info"];
            info.hardware = d.value("hardware", info.hardware);
            info.serial_number = d.value("serial_number", info.serial_number);
            read_version(d, "hardware_version", info.hardware_version);
            read_version(d, "firmware_version", info.firmware_version);
            info.build_number = d.value("build_number", info.build_number);
            read_version(d, "protocol_version", info.protocol_version);
            info.repo_revision = d.value("repo_revision", info.repo_revision);
            info.manufacturer = d.value("manufacturer", info.manufacturer);
            info.addInfo = d.value("additional_info", info.addInfo);
        }
        if (doc.contains("flash_config")) {
            const auto& c = doc["flash_config"];
            // read_vector works on doubles while the configuration stores floats, hence the
            // detour; without the key the offset is zero.
            double offset[3] = {0, 0, 0};
            read_vector(c, "gps1AntOffset", offset);
            for (int i = 0; i < 3; ++i) script.flash_config.gps1AntOffset[i] = f(offset[i]);
            script.flash_config.sysCfgBits = c.value("sysCfgBits", script.flash_config.sysCfgBits);
            script.flash_config.insDynModel = c.value("insDynModel", script.flash_config.insDynModel);
            script.flash_config.RTKCfgBits = c.value("RTKCfgBits", script.flash_config.RTKCfgBits);
        }
        script.flash_read_fails = doc.value("flash_read_fails", false);
        // Declared outside the loop on purpose: each entry changes just the fields it names. If
        // sample 1 gives latitude 50 and height 100 and sample 2 gives only height 120, sample 2
        // is stored with latitude 50 and height 120.
        Sample s;
        // Minus infinity lets the first sample have any time, including a negative one.
        double last_t = -std::numeric_limits<double>::infinity();
        // The trajectory is the one required key at the top level; at() throws when it is missing.
        for (const auto& j : doc.at("trajectory")) {
            ++index;
            s.t = number(j.at("t"));
            // Written as a negation so that a NaN time is refused too, since comparisons with NaN
            // are false. Equal times pass, and sample_at then prefers the later entry.
            if (!(s.t >= last_t)) throw std::invalid_argument("samples must be in time order");
            last_t = s.t;
            read_number(j, "latitude", s.latitude);
            read_number(j, "longitude", s.longitude);
            read_number(j, "height", s.height);
            read_number(j, "roll", s.roll);
            read_number(j, "pitch", s.pitch);
            read_number(j, "yaw", s.yaw);
            read_vector(j, "uvw", s.uvw);
            if (j.contains("fix")) {
                const auto& fix = j["fix"];
                // A numeric fix is a status word cut down to its fix-type bits: 3084 (0xC0C)
                // becomes 0xC00, the same as "rtk_fix". The low byte is dropped because
                // make_dataset puts the satellite count there.
                if (fix.is_number_unsigned()) {
                    s.fix = fix.get<std::uint32_t>() & GPS_STATUS_FIX_MASK;
                } else {
                    const auto name = fix.get<std::string>();
                    bool known = false;
                    for (const auto& [text, value] : fix_names) {
                        if (name == text) {
                            s.fix = value;
                            known = true;
                        }
                    }
                    if (!known) throw std::invalid_argument(fmt::format("unknown fix type `{}`", name));
                }
            }
            read_number(j, "h_acc", s.h_acc);
            read_number(j, "v_acc", s.v_acc);
            if (j.contains("sats")) s.sats = j["sats"].get<int>();
            read_number(j, "cno_mean", s.cno_mean);
            if (j.contains("cno_mean_sigma")) s.cno_mean_sigma = j["cno_mean_sigma"].get<int>();
            // Three cases: a missing key keeps the previous age, null clears it and so stops the
            // RTK data sets, and a number sets it.
            if (j.contains("rtk_age")) {
                if (j["rtk_age"].is_null()) {
                    s.rtk_age.reset();
                } else {
                    s.rtk_age = number(j["rtk_age"]);
                }
            }
            // A given list replaces the previous one as a whole instead of merging with it. An
            // empty list is still a list: it means no satellites in view, whereas no list makes
            // make_dataset invent entries from `sats`.
            if (j.contains("satellites")) {
                std::vector<SatelliteSpec> list;
                for (const auto& sat : j["satellites"]) {
                    SatelliteSpec spec;
                    // The type of the fallback decides the type value() returns, so the braces
                    // keep these reads at the field's width.
                    spec.gnss = sat.value("gnss", std::uint8_t{0});
                    spec.sv = sat.value("sv", std::uint8_t{0});
                    spec.cno = sat.value("cno", std::uint8_t{0});
                    spec.elev = sat.value("elev", std::int8_t{0});
                    spec.azim = sat.value("azim", std::int16_t{0});
                    list.push_back(spec);
                }
                s.satellites = std::move(list);
            }
            read_vector(j, "acc", s.acc);
            read_vector(j, "pqr", s.pqr);
            read_vector(j, "mag", s.mag);
            read_number(j, "bar", s.bar);
            // Unlike the fields above, the two markers fall back to false in each sample, so they
            // do not carry over.
            s.dropout = j.value("dropout", false);
            s.disconnect = j.value("disconnect", false);
            // Stores a copy, because `s` goes on as the starting point of the next sample.
            script.trajectory.push_back(s);
        }
    } catch (const std::exception& e) {
        // Parse errors, missing keys, wrong types and the checks above end up here and leave as
        // one exception type. A fault in the third sample reads "receiver script `file`, sample 3:
        // ...".
        throw std::runtime_error(fmt::format("receiver script `{}`{}: {}", file.string(),
                                             index ? fmt::format(", sample {}", index) : std::string(), e.what()));
    }
    return script;
}

// Scans forward and keeps the last sample not later than `t`. With samples at 0, 1.5 and 3, time 2
// gives the one at 1.5, time 3 the one at 3, and time 10 still the one at 3. The pointer refers
// into script.trajectory and lasts no longer than that vector stays unchanged.
const Sample* sample_at(const Script& script, double t) {
    const Sample* found = nullptr;
    for (const auto& s : script.trajectory) {
        if (s.t > t) break;
        found = &s;
    }
    return found;
}

// Writes the one union member that belongs to `id` and sets `size` to that record's size. On
// false, `size` is left alone and `out` holds nothing to send.
bool make_dataset(std::uint32_t id, const Sample& s, double t, double period_s, uDatasets& out, std::uint32_t& size) {
    // Clears the union first, so fields that a case does not set are sent as zero instead of
    // leftover memory.
    std::memset(&out, 0, sizeof out);
    // Rounded, not truncated: a product that lands just under 300 must give 300, not 299.
    const auto tow_ms = static_cast<std::uint32_t>(std::llround(t * 1000.0));
    switch (id) {
        case DID_INS_1: {
            auto& d = out.ins1;
            d.timeOfWeek = t;
            d.theta[0] = f(s.roll);
            d.theta[1] = f(s.pitch);
            d.theta[2] = f(s.yaw);
            for (int i = 0; i < 3; ++i) d.uvw[i] = f(s.uvw[i]);
            d.lla[0] = s.latitude;
            d.lla[1] = s.longitude;
            d.lla[2] = s.height;
            size = sizeof d;
            return true;
        }
        case DID_GPS1_POS: {
            auto& d = out.gpsPos;
            d.timeOfWeekMs = tow_ms;
            // Fix type and satellite count share the word: an RTK fix with 12 satellites gives
            // 0xC00 | 0x0C = 0xC0C. The mask keeps a large count from spilling into the fix bits.
            d.status = s.fix | static_cast<std::uint32_t>(s.sats & 0xFF);
            d.lla[0] = s.latitude;
            d.lla[1] = s.longitude;
            d.lla[2] = s.height;
            d.hMSL = f(s.height);
            d.hAcc = f(s.h_acc);
            d.vAcc = f(s.v_acc);
            d.pDop = 1.2f;
            d.cnoMean = f(s.cno_mean);
            d.leapS = 18;
            d.satsUsed = static_cast<std::uint8_t>(s.sats);
            d.cnoMeanSigma = static_cast<std::uint8_t>(s.cno_mean_sigma);
            size = sizeof d;
            return true;
        }
        case DID_GPS1_RTK_POS_REL: {
            if (!s.rtk_age) return false;
            auto& d = out.gpsRtkRel;
            d.timeOfWeekMs = tow_ms;
            d.differentialAge = f(*s.rtk_age);
            d.baseToRoverDistance = 1000.0f;
            size = sizeof d;
            return true;
        }
        case DID_GPS1_RTK_POS_MISC: {
            if (!s.rtk_age) return false;
            auto& d = out.gpsRtkMisc;
            d.timeOfWeekMs = tow_ms;
            // The first two axes take the horizontal accuracy, the third the vertical one.
            for (int i = 0; i < 3; ++i) d.accuracyPos[i] = f(i < 2 ? s.h_acc : s.v_acc);
            d.arThreshold = 3.0f;
            d.gDop = 1.5f;
            d.hDop = 0.9f;
            d.vDop = 1.1f;
            size = sizeof d;
            return true;
        }
        case DID_GPS1_VEL: {
            auto& d = out.gpsVel;
            d.timeOfWeekMs = tow_ms;
            // Turns the body velocity about the vertical axis by yaw alone; roll and pitch do not
            // enter. At 10 m/s forward and a yaw of 90 degrees, vel[0] is about 0 and vel[1] is
            // 10.
            d.vel[0] = f(s.uvw[0] * std::cos(s.yaw) - s.uvw[1] * std::sin(s.yaw));
            d.vel[1] = f(s.uvw[0] * std::sin(s.yaw) + s.uvw[1] * std::cos(s.yaw));
            d.vel[2] = f(s.uvw[2]);
            d.sAcc = 0.1f;
            size = sizeof d;
            return true;
        }
        case DID_GPS1_SAT: {
            auto& d = out.gpsSat;
            d.timeOfWeekMs = tow_ms;
            if (s.satellites) {
                // Capped at the array's 50 entries; numSats must match what the loop fills, as
                // readers use just that many.
                d.numSats = static_cast<std::uint32_t>(std::min(s.satellites->size(), GPS_SAT_MAX));
                for (std::uint32_t i = 0; i < d.numSats; ++i) {
                    const auto& spec = (*s.satellites)[i];
                    d.sat[i] = {spec.gnss, spec.sv, spec.cno, spec.elev, spec.azim, 0, 0};
                }
            } else {
                // The negative case is raised to 0 before the cast, since -1 as an unsigned size
                // would be huge and come out as 50. A count of 60 gives 50.
                d.numSats = static_cast<std::uint32_t>(std::min<std::size_t>(static_cast<std::size_t>(std::max(s.sats, 0)), GPS_SAT_MAX));
                for (std::uint32_t i = 0; i < d.numSats; ++i) {
                    // Invented satellites cycle through the six system identifiers and stand 30
                    // degrees apart in azimuth, wrapping round: entry 13 gives 390 % 360 = 30.
                    d.sat[i].gnssId = static_cast<std::uint8_t>(i % 6);
                    d.sat[i].svId = static_cast<std::uint8_t>(i + 1);
                    // A NaN or infinite mean has no meaningful integer value, so it becomes 0
                    // instead of going through lround.
                    d.sat[i].cno = static_cast<std::uint8_t>(std::isfinite(s.cno_mean) ? std::lround(s.cno_mean) : 0);
                    d.sat[i].elev = 30;
                    d.sat[i].azim = static_cast<std::int16_t>((i * 30) % 360);
                }
            }
            size = sizeof d;
            return true;
        }
        case DID_REFERENCE_MAGNETOMETER: {
            auto& d = out.mag;
            d.time = t;
            for (int i = 0; i < 3; ++i) d.mag[i] = f(s.mag[i]);
            size = sizeof d;
            return true;
        }
        case DID_BAROMETER: {
            auto& d = out.baro;
            d.time = t;
            d.bar = f(s.bar);
            d.mslBar = f(s.bar);
            d.barTemp = 20.0f;
            d.humidity = 50.0f;
            size = sizeof d;
            return true;
        }
        case DID_PIMU: {
            auto& d = out.pImu;
            d.time = t;
            d.dt = period_s;
            for (int i = 0; i < 3; ++i) {
                // The integrated sample is rate times period, taking the rate as constant: -9.81
                // m/s² over 0.004 s gives -0.03924 m/s.
                d.theta[i] = f(s.pqr[i] * period_s);
                d.vel[i] = f(s.acc[i] * period_s);
            }
            size = sizeof d;
            return true;
        }
        case DID_IMU: {
            auto& d = out.imu;
            d.time = t;
            for (int i = 0; i < 3; ++i) {
                d.I.pqr[i] = f(s.pqr[i]);
                d.I.acc[i] = f(s.acc[i]);
            }
            size = sizeof d;
            return true;
        }
        case DID_INL2_NED_SIGMA: {
            auto& d = out.inl2NedSigma;
            d.timeOfWeekMs = tow_ms;
            d.StdPosNed[0] = f(s.h_acc);
            d.StdPosNed[1] = f(s.h_acc);
            d.StdPosNed[2] = f(s.v_acc);
            for (int i = 0; i < 3; ++i) {
                d.StdAttNed[i] = 0.01f;
                d.StdVelNed[i] = 0.05f;
                d.StdAccBias[i] = 0.001f;
                d.StdGyrBias[i] = 0.0001f;
            }
            d.StdBarBias = 0.01f;
            d.StdMagDeclination = 0.02f;
            size = sizeof d;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace gnss::emulation
