#pragma once
// GNSS/INS receiver layer: the receiver's data sets as the system keeps them.
//
// Each structure holds the newest message of one data set, as the receiver
// reports it; a default (value-initialised) structure is all zeros, which is
// what a data set holds before its first message. Plain values: copied freely,
// no locks, any thread. Only the fields the system reads are kept.

#include <cstdint>

// DID_INS_1: the INS solution.
struct ins_1_t {
    double lla[3];   // latitude, longitude (degrees), height above sea (m)
    float theta[3];  // roll, pitch, yaw (radians)
    float uvw[3];    // velocity in the body frame (m/s)
};

// DID_IMU: one inertial sample.
struct imu_t {
    double time;    // seconds since boot
    float pqr[3];   // angular rates (rad/s)
    float acc[3];   // accelerations (m/s²)
};

// DID_REFERENCE_MAGNETOMETER.
struct magnetometer_t {
    double time;
    float mag[3];
};

// DID_BAROMETER.
struct barometer_t {
    double time;
    float bar;       // kPa
    float mslBar;    // m above sea
    float barTemp;   // °C
    float humidity;  // %rH
};

// DID_PIMU: pre-integrated inertial sample.
struct pimu_t {
    double time;
    float dt;
    float theta[3];
    float vel[3];
};

// DID_GPS1_POS: the receiver's position fix.
struct gps_pos_t {
    std::uint32_t status;
    double lla[3];  // latitude, longitude (degrees), height above the ellipsoid (m)
    float hMSL;     // height above sea (m)
    float hAcc;
    float vAcc;
    float pDop;
    float cnoMean;
    double towOffset;
    std::uint8_t leapS;
    std::uint8_t satsUsed;
    std::uint8_t cnoMeanSigma;
};

// DID_GPS1_VEL.
struct gps_vel_t {
    float vel[3];
    float sAcc;
};

// One satellite of DID_GPS1_SAT.
struct gps_sat_sv_t {
    std::uint8_t gnssId;  // satellite system
    std::uint8_t svId;
    std::uint8_t cno;
    std::int8_t elev;
    std::int16_t azim;
};

inline constexpr int MAX_NUM_SATELLITES = 50;

// DID_GPS1_SAT: the satellites in view; the first numSats entries are used.
struct gps_sat_t {
    std::uint32_t numSats;
    gps_sat_sv_t sat[MAX_NUM_SATELLITES];
};

// DID_GPS1_RTK_POS_REL.
struct gps_rtk_rel_t {
    float differentialAge;
    float baseToRoverDistance;
    float baseToRoverHeading;
    float baseToRoverHeadingAcc;
};

// DID_GPS1_RTK_POS_MISC.
struct gps_rtk_misc_t {
    float accuracyPos[3];
    float accuracyCov[3];
    float arThreshold;
    float gDop;
    float hDop;
    float vDop;
};

// DID_INL2_NED_SIGMA: standard deviations of the navigation filter.
struct inl2_ned_sigma_t {
    float StdAttNed[3];
    float StdVelNed[3];
    float StdPosNed[3];
    float StdAccBias[3];
    float StdGyrBias[3];
    float StdBarBias;
    float StdMagDeclination;
};
