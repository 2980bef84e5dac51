// Receiver layer: the serial device, the emulated receiver's script, RTCM
// correction input and the redaction of connection strings.

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gnss/connection_string.h"
#include "gnss/receiver.h"
#include "support/correction_caster.h"
#include "support/test_env.h"

namespace {

using nlohmann::json;

// One delivered data set, held by value so that it can be inspected after the packet it came from
// is gone. `id` decides which member of `data` may be read: `ins1` for DID_INS_1, `gpsPos` for
// DID_GPS1_POS and so on.
struct Received {
    std::uint32_t id;
    gnss::uDatasets data;
};

// An emulated receiver on a script, collecting every data set it delivers.
class EmulatedReceiver : public ::testing::Test {
protected:
    // The temporary stream closes at the end of its statement, so the script is complete on disk
    // before `Open` gets the path. A second call in the same test would overwrite the first
    // script. Tests find the receiver's journal at this path with `.journal` added.
    std::string write_script(const json& script) {
        const auto path = (dir / "receiver.json").string();
        std::ofstream(path) << script.dump(2);
        return path;
    }

    gnss::Receiver receiver{[this](gnss::Receiver*, gnss::DataPacket* packet, int) {
        Received r{packet->hdr.id, {}};
        // A failed copy marks the test as failed but returns from this callback alone, so the
        // broken data set is not stored and the pump goes on. ASSERT_EQ requires the callback to
        // return void.
        ASSERT_EQ(gnss::copyDataPToStructP(&r.data, packet, sizeof r.data), 0);
        received.push_back(r);
    }};

    // Pumps until the connection is lost or `seconds` have passed; returns whether it was lost.
    bool pump(double seconds) {
        // The steady clock keeps the time limit independent of changes to the system time.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (!receiver.Update()) return true;
        }
        return false;
    }

    // Keeps delivery order, so `front()` of the result is the earliest data set with that id. An
    // id that was not delivered gives an empty vector, which callers rule out before using
    // `front()`.
    std::vector<Received> of(std::uint32_t id) const {
        std::vector<Received> out;
        for (const auto& r : received) {
            if (r.id == id) out.push_back(r);
        }
        return out;
    }

    car::test::TempDir dir;
    std::vector<Received> received;
};

TEST(ReceiverSerialDevice, FailsToOpenAndSaysWhy) {
    gnss::Receiver receiver;
    EXPECT_FALSE(receiver.Open("/dev/ttyNOSUCHRECEIVER", 921600, false));
    EXPECT_NE(receiver.last_error().find("cannot open `/dev/ttyNOSUCHRECEIVER`"), std::string::npos)
        << receiver.last_error();
    // A failed open must leave the receiver closed, and `Update` then reports the same false that
    // `pump` takes for a lost connection.
    EXPECT_FALSE(receiver.IsOpen());
    EXPECT_FALSE(receiver.Update());

    // A device that opens is still no receiver this layer can drive.
    EXPECT_FALSE(receiver.Open("/dev/null", 921600, false));
    EXPECT_NE(receiver.last_error().find("no driver"), std::string::npos) << receiver.last_error();
    // With no receiver open, requests have to report failure instead of returning the zeroed
    // configuration as if it had been read.
    gnss::FlashConfig config{};
    EXPECT_FALSE(receiver.GetFlashConfig(config, 0));
    EXPECT_FALSE(receiver.BroadcastBinaryData(gnss::DID_INS_1, 25));
}

TEST_F(EmulatedReceiver, BadScriptFailsToOpenNamingTheSample) {
    // Samples are counted from one in the error: the first holds just a time and is accepted, the
    // second has the unknown fix "4d", hence "sample 2".
    const auto path = write_script({{"trajectory", {{{"t", 0}}, {{"t", 0.1}, {"fix", "4d"}}}}});
    EXPECT_FALSE(receiver.Open(path, 921600, false));
    EXPECT_NE(receiver.last_error().find("sample 2"), std::string::npos) << receiver.last_error();
}

TEST_F(EmulatedReceiver, DeliversTheScriptsTrajectoryDropoutNanFieldsAndDisconnect) {
    // A sample lists just what changes and the rest carries over: longitude 14.4 is given at 0.0
    // and still expected after 0.6. Values step at a sample's time and are not interpolated, so
    // latitude stays 50.1 until 0.2. JSON has no NaN literal, so it is written as a string, and a
    // fix may be a name or a raw status value.
    const auto path = write_script(
        {{"trajectory",
          {{{"t", 0.0}, {"latitude", 50.1}, {"longitude", 14.4}, {"height", 250}, {"yaw", -1.5}, {"uvw", {3, 4, 0}},
            {"fix", "3d"}, {"h_acc", 2.5}, {"sats", 9}, {"cno_mean", 41.6}, {"cno_mean_sigma", 4},
            {"acc", {0.5, -0.25, -9.75}}},
           {{"t", 0.2}, {"latitude", 50.2}, {"fix", "rtk_fix"}, {"h_acc", 0.02}, {"rtk_age", 1.5}},
           {{"t", 0.4}, {"dropout", true}},
           {{"t", 0.6}, {"latitude", "NaN"}, {"h_acc", "NaN"}, {"fix", 0x400}},
           {{"t", 0.8}, {"disconnect", true}}}}});
    ASSERT_TRUE(receiver.Open(path, 921600, false)) << receiver.last_error();
    receiver.StopBroadcasts(true);
    for (const auto id : {gnss::DID_INS_1, gnss::DID_GPS1_POS, gnss::DID_GPS1_RTK_POS_REL, gnss::DID_IMU}) {
        ASSERT_TRUE(receiver.BroadcastBinaryData(id, 5));  // every 20 ms
    }
    ASSERT_TRUE(receiver.BroadcastBinaryData(gnss::DID_GPS1_SAT, 25));
    // An id the receiver does not know is refused, and the subscriptions made above stay in force.
    EXPECT_FALSE(receiver.BroadcastBinaryData(999, 5));

    ASSERT_TRUE(pump(10.0)) << "the script's disconnect was not delivered";
    EXPECT_FALSE(receiver.Update());

    const auto ins = of(gnss::DID_INS_1);
    // Outside the dropout the script runs for 0.6 s, which at 20 ms makes about 30 data sets; the
    // bound of 20 leaves room for timing.
    ASSERT_GT(ins.size(), 20u);
    // The checks in the loop depend on the time of each data set, so they would pass if a phase
    // were missing. These flags prove that all three phases were seen.
    bool before = false, after = false, nan = false;
    for (const auto& r : ins) {
        const auto& d = r.data.ins1;
        const double t = d.timeOfWeek;
        EXPECT_LT(t, 0.8);
        EXPECT_FALSE(t >= 0.4 && t < 0.6) << "sent during the dropout at " << t;
        EXPECT_FLOAT_EQ(d.theta[2], -1.5f);
        EXPECT_FLOAT_EQ(d.uvw[1], 4.0f);
        EXPECT_DOUBLE_EQ(d.lla[1], 14.4);
        if (t < 0.2) {
            EXPECT_DOUBLE_EQ(d.lla[0], 50.1);
            before = true;
        } else if (t < 0.4) {
            EXPECT_DOUBLE_EQ(d.lla[0], 50.2);
            after = true;
        } else {
            // NaN compares unequal to everything, itself included, so an equality check could not
            // be used here.
            EXPECT_TRUE(std::isnan(d.lla[0]));
            nan = true;
        }
    }
    EXPECT_TRUE(before && after && nan);

    std::map<std::uint32_t, int> fixes;
    for (const auto& r : of(gnss::DID_GPS1_POS)) {
        const auto& d = r.data.gpsPos;
        const double t = d.timeOfWeekMs / 1000.0;
        // The status word carries other bits too; the mask leaves just the fix: 0x300 for "3d",
        // 0xC00 for "rtk_fix", and 0x400 as the script wrote it.
        const std::uint32_t fix = d.status & gnss::GPS_STATUS_FIX_MASK;
        ++fixes[fix];
        EXPECT_EQ(fix, t < 0.2 ? 0x300u : t < 0.6 ? 0xC00u : 0x400u) << t;
        EXPECT_EQ(d.satsUsed, 9);
        EXPECT_EQ(d.cnoMeanSigma, 4);
        EXPECT_FLOAT_EQ(d.cnoMean, 41.6f);
        if (t < 0.2) {
            EXPECT_FLOAT_EQ(d.hAcc, 2.5f);
        }
        if (t >= 0.6) {
            EXPECT_TRUE(std::isnan(d.hAcc));
        }
    }
    // The loop ties each fix to its time span; three distinct values show that every span
    // delivered at least one position.
    EXPECT_EQ(fixes.size(), 3u);

    // RTK data sets only once corrections are in use.
    const auto rtk = of(gnss::DID_GPS1_RTK_POS_REL);
    ASSERT_FALSE(rtk.empty());
    for (const auto& r : rtk) {
        // 200 ms is the sample at 0.2, where the fix becomes "rtk_fix" and `rtk_age` is first
        // given.
        EXPECT_GE(r.data.gpsRtkRel.timeOfWeekMs, 200u);
        EXPECT_FLOAT_EQ(r.data.gpsRtkRel.differentialAge, 1.5f);
    }

    const auto imu = of(gnss::DID_IMU);
    ASSERT_FALSE(imu.empty());
    EXPECT_FLOAT_EQ(imu.front().data.imu.I.acc[0], 0.5f);
    EXPECT_FLOAT_EQ(imu.front().data.imu.I.acc[2], -9.75f);

    const auto sat = of(gnss::DID_GPS1_SAT);
    ASSERT_FALSE(sat.empty());
    EXPECT_EQ(sat.front().data.gpsSat.numSats, 9u);
    // The signal strength of a single satellite is a whole number, and the scripted mean of 41.6
    // comes out as 42.
    EXPECT_EQ(sat.front().data.gpsSat.sat[0].cno, 42);

    const auto journal = car::test::read_lines(path + ".journal");
    // Stops the test before the fixed indexes below could run past a short journal.
    ASSERT_GE(journal.size(), 7u);
    EXPECT_EQ(journal[0], "Open " + path + " 921600");
    EXPECT_EQ(journal[1], "StopBroadcasts");
    EXPECT_EQ(journal[2], "BroadcastBinaryData 4 5");
    EXPECT_EQ(journal.back(), "Disconnected");
}

TEST_F(EmulatedReceiver, AnswersFlashConfigurationAndDeviceInformation) {
    // The trajectory needs `json::array()`, because braces alone cannot express an empty array.
    const auto path = write_script({{"device_info",
                                     {{"serial_number", 51234},
                                      {"firmware_version", {2, 1, 0, 7}},
                                      {"manufacturer", "Bench"},
                                      {"additional_info", "rig 3"}}},
                                    {"flash_config", {{"sysCfgBits", 0x500}, {"insDynModel", 4}}},
                                    {"trajectory", json::array()}});
    ASSERT_TRUE(receiver.Open(path, 921600, false)) << receiver.last_error();
    gnss::FlashConfig config{};
    ASSERT_TRUE(receiver.GetFlashConfig(config, 0));
    EXPECT_EQ(config.sysCfgBits, 0x500u);
    // Changes are made on top of the configuration just read, so fields not touched here go back
    // as they were.
    config.gps1AntOffset[0] = 0.5f;
    config.sysCfgBits = 0x204;
    config.insDynModel = gnss::INS_DYN_MODEL_AIRBORNE_4G;
    config.RTKCfgBits = gnss::RTK_CFG_BITS_ROVER_MODE_RTK_POSITIONING_EXTERNAL;
    ASSERT_TRUE(receiver.SetFlashConfig(config, 0));
    // Starts zeroed, so the 8 checked below can only have come from the receiver.
    gnss::FlashConfig reread{};
    ASSERT_TRUE(receiver.GetFlashConfig(reread, 0));
    EXPECT_EQ(reread.insDynModel, 8);

    const auto info = receiver.GetDeviceInfo(0);
    EXPECT_EQ(info.serial_number, 51234u);
    EXPECT_EQ(info.firmware_version[3], 7);
    EXPECT_EQ(info.manufacturer, "Bench");
    EXPECT_EQ(info.addInfo, "rig 3");

    // Nothing is subscribed, so nothing is sent; the receiver stays connected.
    EXPECT_FALSE(pump(0.05));
    EXPECT_TRUE(received.empty());
    receiver.Close();
    const auto journal = car::test::read_lines(path + ".journal");
    // Third entry, after the open and the first read. It holds the four fields set above, with the
    // bit fields in hexadecimal and the model as the number 8.
    EXPECT_EQ(journal.at(2), "SetFlashConfig 0 gps1AntOffset=[0.5,0,0] sysCfgBits=0x204 insDynModel=8 RTKCfgBits=0x2");
    // A requested close ends the journal with "Close", while a link lost by script ends it with
    // "Disconnected".
    EXPECT_EQ(journal.back(), "Close");
}

TEST_F(EmulatedReceiver, FlashReadCanFail) {
    // Opening must still succeed, so that the failure below comes from the read itself.
    ASSERT_TRUE(receiver.Open(write_script({{"flash_read_fails", true}, {"trajectory", json::array()}})));
    gnss::FlashConfig config{};
    EXPECT_FALSE(receiver.GetFlashConfig(config, 0));
}

TEST_F(EmulatedReceiver, DeviceLogHoldsTheDeliveredDataSets) {
    const auto path = write_script({{"trajectory", {{{"t", 0}, {"fix", "3d"}}, {{"t", 0.1}, {"disconnect", true}}}}});
    ASSERT_TRUE(receiver.Open(path));
    const auto stamp = gnss::DeviceLogger::CreateCurrentTimestamp();
    EXPECT_EQ(stamp.size(), 15u);
    // Logging is switched on before the subscription; data sets delivered earlier would be in
    // `received` but not in the log, and the size check would fail.
    ASSERT_TRUE(receiver.SetLoggerEnabled(true, (dir / "log").string(), gnss::LOGTYPE_DAT, 0xC000009181353CE2, 0x100,
                                          0.0f, 0x500000, stamp));
    ASSERT_TRUE(receiver.BroadcastBinaryData(gnss::DID_INS_1, 5));
    ASSERT_TRUE(pump(5.0));
    receiver.Close();
    const auto file = dir / "log" / stamp / "receiver_100001_0000.dat";
    ASSERT_TRUE(std::filesystem::exists(file));
    // Just one id is subscribed, so every record has the same size: a header plus one `ins_1_t`.
    // The file is measured after `Close`, when the log is finished.
    EXPECT_EQ(std::filesystem::file_size(file), received.size() * (sizeof(gnss::PacketHeader) + sizeof(gnss::ins_1_t)));
}

TEST_F(EmulatedReceiver, ReadsCorrectionsFromTheCasterAndNeverShowsThePassword) {
    // The password contains a colon, an at sign and a space, so it works only if everything after
    // the user is taken unchanged.
    car::test::CorrectionCaster caster("MOUNT1", "rover", "s3:cr@t p", 600);
    ASSERT_TRUE(receiver.Open(write_script({{"trajectory", json::array()}})));
    const auto address = [&](const std::string& password) {
        return "TCP:RTCM3:127.0.0.1:" + std::to_string(caster.port()) + ":MOUNT1:rover:" + password;
    };

    EXPECT_FALSE(receiver.OpenConnectionToServer(address("wrong:pass"), true));
    EXPECT_NE(receiver.last_error().find("refused"), std::string::npos) << receiver.last_error();
    // Both halves of "wrong:pass" are searched for separately, since splitting at the colon could
    // hide one and leak the other. The check for "pass" also keeps the word "password" out of the
    // message.
    EXPECT_EQ(receiver.last_error().find("wrong"), std::string::npos) << receiver.last_error();
    EXPECT_EQ(receiver.last_error().find("pass"), std::string::npos) << receiver.last_error();

    ASSERT_TRUE(receiver.OpenConnectionToServer(address("s3:cr@t p"), true)) << receiver.last_error();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (receiver.correction_bytes() < 600 && std::chrono::steady_clock::now() < end) receiver.Update();
    EXPECT_EQ(receiver.correction_bytes(), 600u);
    // One request for the refused login and one for the accepted one.
    EXPECT_EQ(caster.requests().size(), 2u);

    EXPECT_FALSE(receiver.OpenConnectionToServer("TCP:RTCM3:127.0.0.1:1:MOUNT1:rover:pw", true));
    EXPECT_FALSE(receiver.OpenConnectionToServer("SERIAL:RTCM3:/dev/ttyS0:115200", true));
    receiver.Close();
    const auto journal = car::test::read_file(dir / "receiver.json.journal");
    // Looks for the part after the colon, which a redaction that dropped just one field would
    // leave behind.
    EXPECT_EQ(journal.find("cr@t"), std::string::npos);
    EXPECT_EQ(journal.find("wrong"), std::string::npos);
    // The line break in the search text proves that the entry ends at the mount point, with
    // neither user nor password after it.
    EXPECT_NE(journal.find("OpenConnectionToServer TCP:RTCM3:127.0.0.1:" + std::to_string(caster.port()) + ":MOUNT1\n"),
              std::string::npos);
}

// `name` becomes part of the test's name, so it must be unique and made of letters and digits.
struct RedactionCase {
    const char* name;
    const char* connection;
    const char* shown;
};

class Redaction : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(Redaction, LeavesOutUserAndWholePassword) {
    EXPECT_EQ(gnss::redact_connection_string(GetParam().connection), GetParam().shown);
}

// The first five fields are kept and the rest dropped, however many colons the password adds.
// Strings with five fields or fewer, the empty one included, come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    ConnectionString, Redaction,
    ::testing::Values(RedactionCase{"UserAndPassword", "TCP:RTCM3:caster.example:2101:MOUNT:user:secret", "TCP:RTCM3:caster.example:2101:MOUNT"},
                      RedactionCase{"PasswordWithColons", "TCP:RTCM3:h:2101:MOUNT:user:pa:ss:word", "TCP:RTCM3:h:2101:MOUNT"},
                      RedactionCase{"PasswordWithOtherCharacters", "TCP:RTCM3:h:2101:MOUNT:user:p@ss w%rd\"'{}", "TCP:RTCM3:h:2101:MOUNT"},
                      RedactionCase{"EmptyPassword", "TCP:RTCM3:h:2101:MOUNT:user:", "TCP:RTCM3:h:2101:MOUNT"},
                      RedactionCase{"EmptyUser", "TCP:RTCM3:h:2101:MOUNT::secret", "TCP:RTCM3:h:2101:MOUNT"},
                      RedactionCase{"UserOnly", "TCP:RTCM3:h:2101:MOUNT:user", "TCP:RTCM3:h:2101:MOUNT"},
                      RedactionCase{"MountPointOnly", "TCP:RTCM3:h:2101:MOUNT", "TCP:RTCM3:h:2101:MOUNT"},
                      RedactionCase{"NoMountPoint", "TCP:RTCM3:h:2101", "TCP:RTCM3:h:2101"},
                      RedactionCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionString, ParsesFieldsWithThePasswordTakingTheRest) {
    const auto source = gnss::parse_correction_source("TCP:RTCM3:h:2101:M:u:a:b");
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(source);
    EXPECT_EQ(source->host, "h");
    EXPECT_EQ(source->port, "2101");
    EXPECT_EQ(source->mount_point, "M");
    EXPECT_EQ(source->user, "u");
    // Six colons separate the seven fields; the one after them belongs to the password, so "a:b"
    // stays whole.
    EXPECT_EQ(source->password, "a:b");
    EXPECT_FALSE(gnss::parse_correction_source("TCP:RTCM3:h"));
}

}  // namespace
