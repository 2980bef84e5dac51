/*
 * Converts receiver readings, device information, acceleration and raw data sets to and from JSON;
 * the raw data sets are only written. Readings may contain non-finite numbers, which JSON text
 * stores as null, so reading them back replaces null with a value chosen for each field. The key
 * names are the contract between the writing and the reading functions and have to change
 * together.
 */
#include "car/gps_base.h"

#include <cmath>
#include <ostream>

#include <nlohmann/json.hpp>

#include "misc.h"

namespace car {

namespace {

// A number that may have been written as null (a non-finite value).
double number_or(const nlohmann::json& j, const char* key, double if_null) {
    // A missing key throws; only a key that is present and null gets the substitute.
    const auto& v = j.at(key);
    if (v.is_null()) return if_null;
    return v.get<double>();
}

// The length comes from the array type, so a change in the receiver's structures carries over by
// itself. Elements are widened to double, so that small integer types also appear as plain
// numbers.
template <typename T, std::size_t N>
nlohmann::json array_of(const T (&values)[N]) {
    auto a = nlohmann::json::array();
    for (const auto& v : values) a.push_back(static_cast<double>(v));
    return a;
}

}  // namespace

// The tick and the raw data sets are not written, so a reading that is restored from JSON lacks
// both.
void to_json(nlohmann::json& j, const GpsData& data) {
    j = nlohmann::json{
        {"accuracy", data.accuracy},
        {"cno_mean", data.cno_mean},
        {"cno_mean_sigma", data.cno_mean_sigma},
        {"confidence", data.confidence},
        {"gps_fix", data.gps_fix},
        {"gps_status", data.gps_status},
        {"heading", data.heading},
        {"rtk_differential_age", data.rtk_differential_age},
        {"sats_used", data.sats_used},
        {"steady_time", data.steady_time},
        {"velocity", data.velocity},
    };
    // Without a position the key is left out altogether, not written as null; from_json() relies
    // on that when it tests for the key.
    if (data.position) j["position"] = *data.position;
}

// Fills a local object and moves it over the target at the end, so a missing key or a wrong type
// throws and leaves the target as it was.
void from_json(const nlohmann::json& j, GpsData& data) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    GpsData out;
    if (j.contains("position")) out.position = j.at("position").get<GpsPosition>();
    out.accuracy = number_or(j, "accuracy", nan);
    out.cno_mean = number_or(j, "cno_mean", nan);
    out.cno_mean_sigma = number_or(j, "cno_mean_sigma", nan);
    out.confidence = number_or(j, "confidence", nan);
    out.gps_fix = j.at("gps_fix").get<bool>();
    out.gps_status = j.at("gps_status").get<std::uint32_t>();
    out.heading = number_or(j, "heading", nan);
    // An unknown age becomes infinity and not NaN: that is the value a reading has before any
    // correction arrives, and it still compares as older than every finite age.
    out.rtk_differential_age = number_or(j, "rtk_differential_age", std::numeric_limits<double>::infinity());
    out.sats_used = j.at("sats_used").get<std::uint8_t>();
    out.steady_time = j.at("steady_time").get<std::chrono::steady_clock::time_point>();
    out.velocity = number_or(j, "velocity", nan);
    data = std::move(out);
}

// Prints the same JSON with an indent of two, so the fields left out of to_json() are missing here
// as well.
std::ostream& operator<<(std::ostream& os, const GpsData& data) {
    return os << nlohmann::json(data).dump(2);
}

void to_json(nlohmann::json& j, const GpsInfo& info) {
    j = nlohmann::json{
        {"hardware", info.hardware},
        {"serial_number", info.serial_number},
        {"hardware_version", info.hardware_version},
        {"firmware_version", info.firmware_version},
        {"build_number", info.build_number},
        {"comm_protocol_version", info.comm_protocol_version},
        {"repo_revision_number", info.repo_revision_number},
        {"manufacturer_name", info.manufacturer_name},
        {"aditional_info", info.aditional_info},
    };
}

// All keys are required. The fields are filled in place, so an exception at a later key leaves the
// earlier ones already overwritten.
void from_json(const nlohmann::json& j, GpsInfo& info) {
    j.at("hardware").get_to(info.hardware);
    j.at("serial_number").get_to(info.serial_number);
    j.at("hardware_version").get_to(info.hardware_version);
    j.at("firmware_version").get_to(info.firmware_version);
    j.at("build_number").get_to(info.build_number);
    j.at("comm_protocol_version").get_to(info.comm_protocol_version);
    j.at("repo_revision_number").get_to(info.repo_revision_number);
    j.at("manufacturer_name").get_to(info.manufacturer_name);
    // The spelling of this key matches the one written by to_json(); correcting it on one side
    // alone would make reading throw.
    j.at("aditional_info").get_to(info.aditional_info);
}

void to_json(nlohmann::json& j, const AccelerationData& data) {
    j = nlohmann::json{{"x", data.x}, {"y", data.y}, {"z", data.z}};
}

void from_json(const nlohmann::json& j, AccelerationData& data) {
    j.at("x").get_to(data.x);
    j.at("y").get_to(data.y);
    j.at("z").get_to(data.z);
}

// Maps the constellation number of a satellite to its name. Numbers outside 0 to 5 give "unknown"
// and do not throw, so a single odd satellite does not cost the whole record.
std::string gnss_name(int gnss_id) {
    switch (gnss_id) {
        case 0: return "GPS";
        case 1: return "SBAS";
        case 2: return "Galileo";
        case 3: return "BeiDou";
        case 4: return "QZSS";
        case 5: return "GLONASS";
        default: return "unknown";
    }
}

// Flattens the raw data sets into one object with a section per set. Floats are widened to double,
// which keeps their exact value but can print more digits, such as 0.10000000149011612 for 0.1.
void to_json(nlohmann::json& j, const GpsRawData& raw) {
    const auto& ins1 = raw.ins1;
    // The length of the three-part velocity vector, so it has no sign: (3, 4, 0) and (-3, -4, 0)
    // both give 5.
    const float velocity = std::sqrt(ins1.uvw[0] * ins1.uvw[0] + ins1.uvw[1] * ins1.uvw[1] + ins1.uvw[2] * ins1.uvw[2]);
    const auto& pos = raw.gpsPos;
    auto satellites = nlohmann::json::array();
    // The count comes from the receiver, so it is limited to the size of the array before the loop
    // indexes with it. The `numSats` entry below still shows the count as received.
    const auto n_sats = std::min<std::size_t>(raw.gpsSat.numSats, gnss::GPS_SAT_MAX);
    for (std::size_t i = 0; i < n_sats; ++i) {
        const auto& sv = raw.gpsSat.sat[i];
        satellites.push_back({{"gnssId", gnss_name(sv.gnssId)},
                              {"svId", sv.svId},
                              {"cno", sv.cno},
                              {"elev", sv.elev},
                              {"azim", sv.azim}});
    }
    const auto& sigma = raw.inl2NedSigma;
    // Two heights appear under different keys: `height_m_HAE` is measured from the ellipsoid and
    // `height_m_sea` from mean sea level, so they are not interchangeable.
    j = nlohmann::json{
        {"ins1",
         {{"latitude", ins1.lla[0]},
          {"longitude", ins1.lla[1]},
          {"height_m_sea", ins1.lla[2]},
          {"roll_rad", static_cast<double>(ins1.theta[0])},
          {"pitch_rad", static_cast<double>(ins1.theta[1])},
          {"yaw_rad", static_cast<double>(ins1.theta[2])},
          {"velocity", static_cast<double>(velocity)}}},
        {"mag", {{"mag", array_of(raw.mag.mag)}}},
        {"baro",
         {{"time_since_boot_s", raw.baro.time},
          {"bar", static_cast<double>(raw.baro.bar)},
          {"barTemp", static_cast<double>(raw.baro.barTemp)},
          {"humidity", static_cast<double>(raw.baro.humidity)}}},
        {"pImu", {{"time_since_boot_s", raw.pImu.time}}},
        {"gpsPos",
         {{"latitude", pos.lla[0]},
          {"longitude", pos.lla[1]},
          {"height_m_HAE", pos.lla[2]},
          {"height_m_sea", static_cast<double>(pos.hMSL)},
          {"hAcc", static_cast<double>(pos.hAcc)},
          {"vAcc", static_cast<double>(pos.vAcc)},
          {"pDop", static_cast<double>(pos.pDop)},
          {"cnoMean", static_cast<double>(pos.cnoMean)},
          {"towOffset", pos.towOffset},
          {"leapS", static_cast<int>(pos.leapS)},
          {"satsUsed", static_cast<int>(pos.satsUsed)},
          {"cnoMeanSigma", static_cast<int>(pos.cnoMeanSigma)}}},
        {"gpsVel", {{"vel", array_of(raw.gpsVel.vel)}, {"sAcc", static_cast<double>(raw.gpsVel.sAcc)}}},
        {"gpsSat", {{"numSats", raw.gpsSat.numSats}, {"satelites", std::move(satellites)}}},
        {"gpsRtkRel",
         {{"differentialAge", static_cast<double>(raw.gpsRtkRel.differentialAge)},
          {"baseToRoverDistance", static_cast<double>(raw.gpsRtkRel.baseToRoverDistance)},
          {"baseToRoverHeading", static_cast<double>(raw.gpsRtkRel.baseToRoverHeading)},
          {"baseToRoverHeadingAcc", static_cast<double>(raw.gpsRtkRel.baseToRoverHeadingAcc)}}},
        {"inl2NedSigma",
         {{"StdAccBias", array_of(sigma.StdAccBias)},
          {"StdGyrBias", array_of(sigma.StdGyrBias)},
          {"StdAttNed", array_of(sigma.StdAttNed)},
          {"StdPosNed", array_of(sigma.StdPosNed)},
          {"StdVelNed", array_of(sigma.StdVelNed)},
          {"StdBarBias", static_cast<double>(sigma.StdBarBias)},
          {"StdMagDeclination", static_cast<double>(sigma.StdMagDeclination)}}},
    };
}

GpsInfo mock_gps_info() {
    const std::string unknown = "unknown";
    return GpsInfo{unknown, unknown, unknown, unknown, unknown, unknown, unknown, unknown, unknown};
}

}  // namespace car
