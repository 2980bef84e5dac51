#pragma once
// Receiver layer: the data sets a GNSS/INS receiver sends, with their
// identifiers, the status words, the flash configuration and the device
// information. Plain records, no behaviour beyond copying packets into them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace gnss {

// Data-set identifiers.
enum : std::uint32_t {
    DID_PIMU = 3,
    DID_INS_1 = 4,
    DID_GPS1_POS = 13,
    DID_GPS1_SAT = 15,
    DID_GPS1_RTK_POS_REL = 21,
    DID_GPS1_RTK_POS_MISC = 22,
    DID_GPS1_VEL = 30,
    DID_REFERENCE_MAGNETOMETER = 47,
    DID_BAROMETER = 53,
    DID_IMU = 58,
    DID_INL2_NED_SIGMA = 67,
};

// Fix-type field of the GNSS status word.
enum : std::uint32_t {
    GPS_STATUS_FIX_NONE = 0x000,
    GPS_STATUS_FIX_DEAD_RECKONING_ONLY = 0x100,
    GPS_STATUS_FIX_2D = 0x200,
    GPS_STATUS_FIX_3D = 0x300,
    GPS_STATUS_FIX_GPS_PLUS_DEAD_RECK = 0x400,
    GPS_STATUS_FIX_TIME_ONLY = 0x500,
    GPS_STATUS_FIX_DGPS = 0x800,
    GPS_STATUS_FIX_SBAS = 0x900,
    GPS_STATUS_FIX_RTK_SINGLE = 0xA00,
    GPS_STATUS_FIX_RTK_FLOAT = 0xB00,
    GPS_STATUS_FIX_RTK_FIX = 0xC00,
    GPS_STATUS_FIX_MASK = 0x1F00,
};

// Bits of the flash configuration.
enum : std::uint32_t {
    SYS_CFG_BITS_AUTO_MAG_RECAL = 0x4,
    SYS_CFG_BITS_MAG_RECAL_MODE_MASK = 0x700,
    SYS_CFG_BITS_DISABLE_MAGNETOMETER_FUSION = 0x1000,
    RTK_CFG_BITS_ROVER_MODE_RTK_POSITIONING_EXTERNAL = 0x2,
};
enum : std::uint8_t {
    INS_DYN_MODEL_AUTOMOTIVE = 4,
    INS_DYN_MODEL_AIRBORNE_4G = 8,
};

// INS solution: attitude (roll, pitch, yaw in radians), body velocity (m/s),
// latitude, longitude (degrees) and height (m).
struct ins_1_t {
    std::uint32_t week;
    double timeOfWeek;  // seconds
    std::uint32_t insStatus;
    std::uint32_t hdwStatus;
    float theta[3];
    float uvw[3];
    double lla[3];
    float ned[3];
};

struct gps_pos_t {
    std::uint32_t week;
    std::uint32_t timeOfWeekMs;
    std::uint32_t status;  // fix type in GPS_STATUS_FIX_MASK, satellites in the low byte
    double ecef[3];
    double lla[3];  // height above the ellipsoid in lla[2]
    float hMSL;
    float hAcc;
    float vAcc;
    float pDop;
    float cnoMean;
    double towOffset;
    std::uint8_t leapS;
    std::uint8_t satsUsed;
    std::uint8_t cnoMeanSigma;
    std::uint8_t reserved;
};

struct gps_vel_t {
    std::uint32_t timeOfWeekMs;
    float vel[3];
    float sAcc;
    std::uint32_t status;
};

struct gps_sat_sv_t {
    std::uint8_t gnssId;  // 0 GPS, 1 SBAS, 2 Galileo, 3 BeiDou, 4 QZSS, 5 GLONASS
    std::uint8_t svId;
    std::uint8_t cno;  // dBHz
    std::int8_t elev;  // degrees
    std::int16_t azim;  // degrees
    std::int16_t prRes;
    std::uint32_t status;
};

inline constexpr std::size_t GPS_SAT_MAX = 50;

struct gps_sat_t {
    std::uint32_t timeOfWeekMs;
    std::uint32_t numSats;
    gps_sat_sv_t sat[GPS_SAT_MAX];
};

struct gps_rtk_rel_t {
    std::uint32_t timeOfWeekMs;
    float differentialAge;  // seconds
    float arRatio;
    float baseToRoverVector[3];
    float baseToRoverDistance;
    float baseToRoverHeading;
    float baseToRoverHeadingAcc;
    std::uint32_t status;
};

struct gps_rtk_misc_t {
    std::uint32_t timeOfWeekMs;
    float accuracyPos[3];
    float accuracyCov[3];
    float arThreshold;
    float gDop;
    float hDop;
    float vDop;
};

struct magnetometer_t {
    double time;
    float mag[3];
};

struct barometer_t {
    double time;
    float bar;
    float mslBar;
    float barTemp;
    float humidity;
};

struct pimu_t {
    double time;
    double dt;
    std::uint32_t status;
    float theta[3];
    float vel[3];
};

struct imus_t {
    float pqr[3];  // rad/s
    float acc[3];  // m/s²
};

struct imu_t {
    double time;
    std::uint32_t status;
    imus_t I;
};

struct inl2_ned_sigma_t {
    std::uint32_t timeOfWeekMs;
    float StdAttNed[3];
    float StdVelNed[3];
    float StdPosNed[3];
    float StdAccBias[3];
    float StdGyrBias[3];
    float StdBarBias;
    float StdMagDeclination;
};

// Largest data set, in bytes: what a data-set union holds.
inline constexpr std::size_t DATASET_MAX_SIZE = 1004;

union uDatasets {
    std::uint8_t buf[DATASET_MAX_SIZE];
    ins_1_t ins1;
    gps_pos_t gpsPos;
    gps_vel_t gpsVel;
    gps_sat_t gpsSat;
    gps_rtk_rel_t gpsRtkRel;
    gps_rtk_misc_t gpsRtkMisc;
    magnetometer_t mag;
    barometer_t baro;
    pimu_t pImu;
    imu_t imu;
    inl2_ned_sigma_t inl2NedSigma;
};
static_assert(sizeof(gps_sat_t) <= DATASET_MAX_SIZE);

struct PacketHeader {
    std::uint32_t id;      // data-set identifier
    std::uint32_t size;    // bytes of data in this packet
    std::uint32_t offset;  // offset of the data within the data set
};

// One received data set (or a part of one).
struct DataPacket {
    PacketHeader hdr;
    const std::uint8_t* ptr;
};

// Copies the packet's data into the record at `record` of `record_size`
// bytes, at the packet's offset. Returns 0, or -1 (copying nothing) when the
// data would not fit.
int copyDataPToStructP(void* record, const DataPacket* packet, unsigned int record_size);

// The receiver's flash configuration (the part the system sets).
struct FlashConfig {
    float gps1AntOffset[3];  // GNSS antenna offset, metres
    std::uint32_t sysCfgBits;
    std::uint8_t insDynModel;
    std::uint32_t RTKCfgBits;
};

struct DeviceInfo {
    std::uint32_t hardware;
    std::uint32_t serial_number;
    std::uint8_t hardware_version[4];
    std::uint8_t firmware_version[4];
    std::uint32_t build_number;
    std::uint8_t protocol_version[4];
    std::uint32_t repo_revision;
    std::string manufacturer;
    std::string addInfo;
};

}  // namespace gnss
