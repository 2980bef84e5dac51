// The vehicle evidence builder's node body against the fixture road network
// and the real archiver: which vehicles give a record, the records with and
// without package, their order, and the failures that cost one vehicle only.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include "car/evidence_vehicle.h"
#include "database/inspectable_database.h"
#include "ensure.h"
#include "evidence_test_support.h"
#include "http/log_capture.h"
#include "misc.h"
#include "support/immutable_file.h"
#include "support/recording_gateway.h"
#include "support/test_env.h"

namespace car::test::test_evidence_vehicle {

using evidence::evidence_config;
namespace fs = std::filesystem;

// Drives the vehicle evidence builder with one track after another and checks what reaches a
// recording gateway, the disk and the log. A drive without evidence puts its record during the
// call; an evidence drive reserves a place at the gateway, writes a working folder and leaves the
// archiving to a worker, so those tests wait for the record. The fixture holds the temporary
// folders, the log capture and the package counter that the builders share. Log lines are matched
// by the vehicle's id, which keeps counts apart when one test handles several vehicles.
std::size_t lines_with(const LogCapture& logs, const std::string& message, const boost::uuids::uuid& id) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
        // Lines without these fields read as empty strings and do not match an id. rfind with
        // position 0 tests for a prefix, so a message may go on with details after the given text.
        if (line.value("request_id", "") == boost::uuids::to_string(id) &&
            line.value("message", "").rfind(message, 0) == 0) {
            ++n;
        }
    }
    return n;
}

class EvidenceVehicleTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite: the builders here look up segments in this
    // database, and its functions have to exist by then.
    static void SetUpTestSuite() {
        Database db(database_config(), "TestDatabase");
        create_functions_in_turn(db);
    }

    std::unique_ptr<EvidenceVehicle> builder(const YAML::Node& database) {
        auto evidence = std::make_unique<EvidenceVehicle>(evidence_config(tmp_.path()), database, tmp_ / "evidence",
                                                          tmp_ / "samples", "/");
        // The hook captures the fixture. Each test keeps its builder in a local variable, so the
        // builder is gone before the counter is. A test may replace the hook, and packages_ then
        // stays at 0.
        evidence->on_new_evidence_package = [this] { ++packages_; };
        return evidence;
    }
    std::unique_ptr<EvidenceVehicle> builder() { return builder(database_config()); }

    // Both paths are derived from the track's id, so a test can name the archive and the working
    // folder before the builder has made them.
    fs::path archive_of(const TrackerData& track) { return tmp_ / "evidence" / (boost::uuids::to_string(track.id) + ".7z"); }
    fs::path working_dir_of(const TrackerData& track) { return tmp_ / "tmp" / boost::uuids::to_string(track.id); }

    // Declared first and therefore destroyed last, after the log capture.
    TempDir tmp_;
    LogCapture logs_;
    std::atomic<int> packages_{0};
};

TEST_F(EvidenceVehicleTest, VehiclesWithoutReportedOrBillableDriveGiveNoRecord) {
    auto evidence = builder();
    RecordingGateway<VehicleEvidenceData> gateway;
    TrackerData none = evidence::vehicle(1);
    none.drive_data.reported_drive.reset();
    (*evidence)(none, gateway);
    TrackerData nonbillable = evidence::vehicle(1);
    // The drive does ask for evidence, which shows that nonbillable mode wins over the drive type.
    nonbillable.drive_data.reported_drive = evidence::drive(BillingType::Nonbillable, {DriveType::Evidence});
    (*evidence)(nonbillable, gateway);
    // Checked with no wait: both calls have to decide on the spot, without a reservation and
    // without creating the folder for working files.
    EXPECT_TRUE(gateway.puts().empty());
    EXPECT_EQ(gateway.reserves(), 0);
    EXPECT_EQ(lines_with(logs_, "No drive to report, skipping vehicle evidence.", none.id), 1U);
    EXPECT_EQ(lines_with(logs_, "Nonbillable mode, skipping evidence package.", nonbillable.id), 1U);
    EXPECT_FALSE(fs::exists(tmp_ / "tmp"));
}

TEST_F(EvidenceVehicleTest, DrivesWithoutEvidenceGiveARecordWithoutPackageAtOnce) {
    auto evidence = builder();
    // The three billing types behave alike here; what leaves the package out is the missing
    // DriveType::Evidence. Each round has its own gateway, so the count of one record is per
    // billing type.
    for (const BillingType billing : {BillingType::Billable, BillingType::Development, BillingType::Replay}) {
        RecordingGateway<VehicleEvidenceData> gateway;
        TrackerData track = evidence::vehicle(2);
        track.drive_data.reported_drive = evidence::drive(billing, {DriveType::Statistical, DriveType::Documentation});
        StreetSegmentMeta street;
        // A fresh id, so the record's street_in_id can match only if it was carried over from the
        // track's street segment.
        street.in_event_id = evidence::fresh_id();
        track.patrol_segment_data.street_segment = street;
        (*evidence)(track, gateway);
        ASSERT_EQ(gateway.puts().size(), 1U) << static_cast<int>(billing);
        const VehicleEvidenceData record = gateway.puts().front();
        EXPECT_EQ(gateway.reserves(), 0);
        EXPECT_FALSE(record.evidence_package);
        // Without a package the manifest is the JSON string "", not null and not an empty object.
        EXPECT_EQ(record.manifest, nlohmann::json(""));
        EXPECT_EQ(record.technical_segment_id, std::optional<std::string>("ts_a1_n"));
        EXPECT_EQ(record.street_segment_id, std::optional<std::string>("ss_a1"));
        EXPECT_EQ(record.street_in_id, street.in_event_id);
        EXPECT_EQ(record.drive_id, 42);
        EXPECT_TRUE(record.is_on_patrol);
        EXPECT_EQ(record.timestamp, track.tick.sys_time);
        EXPECT_EQ(record.parked_vehicle.id, track.id);
        // 0.9 * 0.8 * 0.7 * 0.66 = 0.33264. The detection confidence started as a float, which
        // moves the product by about 1e-8, hence the wider tolerance than in the pure score tests.
        EXPECT_NEAR(record.aggregated_score.score, 0.9 * 0.8 * 0.7 * 0.66, 1e-6);
        EXPECT_EQ(lines_with(logs_, "Evidence not requested, skipping evidence package creation.", track.id), 1U);
    }
    EXPECT_EQ(packages_, 0);
    EXPECT_FALSE(fs::exists(tmp_ / "samples"));
}

TEST_F(EvidenceVehicleTest, EvidenceDriveGivesOneRecordWhoseDigestIsTheArchives) {
    auto evidence = builder();
    RecordingGateway<VehicleEvidenceData> gateway;
    const TrackerData track = evidence::vehicle(3);
    (*evidence)(track, gateway);
    // The archive is made on a worker. The checks below read the archive, its sample copy and the
    // missing working folder without waiting again, so all of that has to be finished before the
    // record is put.
    gateway.wait_for(1);
    ASSERT_EQ(gateway.puts().size(), 1U);
    const VehicleEvidenceData record = gateway.puts().front();
    EXPECT_EQ(gateway.reserves(), 1);
    // The list has one entry per put, with the number of reservations held at that moment.
    EXPECT_EQ(gateway.held_at_put(), std::vector<int>{1});  // put before the reservation was released
    EXPECT_EQ(packages_, 1);
    ASSERT_TRUE(record.evidence_package);
    const EvidencePackage& package = *record.evidence_package;
    EXPECT_EQ(package.path, archive_of(track));
    EXPECT_EQ(package.algorithm, "SHA256");
    // Hashed again from the file on disk, so the record's digest has to describe the finished
    // archive.
    EXPECT_EQ(package.hash, sha256sum(read_binary_file(package.path)));
    EXPECT_EQ(package.hash.size(), 64U);
    // The digest is text: 64 lowercase hex digits for the 32 bytes of SHA-256.
    EXPECT_EQ(package.hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(package.image_metadata.size(), 3U);
    EXPECT_EQ(package.detection_image_confidences.size(), 3U);
    EXPECT_EQ(record.manifest.at("LP"), "1AB2345");
    EXPECT_EQ(record.manifest.at("IdSectionItem"), "ts_a1_n");

    const auto entries = evidence::archive_methods(package.path);
    std::set<std::string> names;
    for (const auto& [name, method] : entries) {
        names.insert(name);
        // Copy is 7z's method for storing without compression. The next check keeps the archive
        // flat: entry names carry no folder part.
        EXPECT_EQ(method, "Copy") << name;
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
    }
    // Three track images give six entries: the three FL-P pictures, 400 ms apart, one FL-D picture
    // with the time of the last of them, its LPCUT picture, and the manifest.
    EXPECT_EQ(names, (std::set<std::string>{"CAR7_FL-P_20240506T070808323456789+0200.jpg",
                                            "CAR7_FL-P_20240506T070808723456789+0200.jpg",
                                            "CAR7_FL-P_20240506T070809123456789+0200.jpg",
                                            "CAR7_FL-D_20240506T070809123456789+0200.jpg",
                                            "CAR7_FL-D_20240506T070809123456789+0200_LPCUT.jpg", "manifest.json"}));
    EXPECT_FALSE(fs::exists(working_dir_of(track)));
    // sample_interval 1: every archive is copied.
    EXPECT_EQ(read_binary_file(tmp_ / "samples" / package.path.filename()), read_binary_file(package.path));
}

TEST_F(EvidenceVehicleTest, WithoutTechnicalSegmentTheStreetComesFromTheNearestStreetAroundTheCar) {
    auto evidence = builder();
    RecordingGateway<VehicleEvidenceData> gateway;
    TrackerData track = evidence::vehicle(1);
    track.drive_data.reported_drive = evidence::drive(BillingType::Billable, {DriveType::Statistical});
    // Moves the parked car away from the technical segments while the patrol car stays where it
    // was, so the record loses its technical segment but still finds a street.
    track.parked_position.center = {14.5, 50.2};
    (*evidence)(track, gateway);
    ASSERT_EQ(gateway.puts().size(), 1U);
    EXPECT_FALSE(gateway.puts().front().technical_segment_id);
    EXPECT_EQ(gateway.puts().front().street_segment_id, std::optional<std::string>("ss_a1"));
    EXPECT_FALSE(gateway.puts().front().street_in_id);

    // Differs from the first track in its id and the patrol car's position only. That the street
    // now disappears shows that the search starts from the patrol car, not from the parked one.
    // The record is still put, without a street.
    TrackerData nowhere = track;
    nowhere.id = evidence::fresh_id();
    nowhere.patrol_position.position = GpsPosition{15.5, 49.2};
    (*evidence)(nowhere, gateway);
    ASSERT_EQ(gateway.puts().size(), 2U);
    EXPECT_FALSE(gateway.puts().back().street_segment_id);
}

TEST_F(EvidenceVehicleTest, RecordsLeaveInCompletionOrderAndAllArrive) {
    auto evidence = builder();
    RecordingGateway<VehicleEvidenceData> gateway;
    const fs::path gate = tmp_ / "gate";
    // Archiver calls run this script, which polls for the gate file and then hands its arguments
    // to the real 7z. The test thus decides when packages can finish, without relying on timing.
    evidence::ArchiverOnPath archiver(tmp_ / "bin",
                                      "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done\nexec /usr/bin/7z \"$@\"");
    const TrackerData first = evidence::vehicle(2);
    TrackerData second = evidence::vehicle(1);
    second.drive_data.reported_drive = evidence::drive(BillingType::Billable, {DriveType::Statistical});
    const TrackerData third = evidence::vehicle(1);
    (*evidence)(first, gateway);
    (*evidence)(second, gateway);
    (*evidence)(third, gateway);
    // The second vehicle needs no package, so its record overtakes the first one's. Exactly one
    // record at this point also proves that the calls do not block on the archiver.
    ASSERT_EQ(gateway.puts().size(), 1U);  // the two packages wait for their archiver
    EXPECT_EQ(gateway.puts().front().parked_vehicle.id, second.id);
    // The temporary stream creates the file and closes it at the end of the statement; its
    // existence is what opens the gate.
    std::ofstream(gate) << "open";
    gateway.wait_for(3);
    // A set, because the two packages may finish in either order once the gate is open.
    std::set<boost::uuids::uuid> delivered;
    for (const auto& record : gateway.puts()) {
        delivered.insert(record.parked_vehicle.id);
        if (record.parked_vehicle.id != second.id) {
            ASSERT_TRUE(record.evidence_package);
            EXPECT_EQ(record.evidence_package->hash, sha256sum(read_binary_file(record.evidence_package->path)));
        }
    }
    EXPECT_EQ(delivered, (std::set<boost::uuids::uuid>{first.id, second.id, third.id}));
    // The first and third vehicles held their reservations at the same time while the gate was
    // shut; the second took none.
    EXPECT_EQ(gateway.max_held(), 2);
    EXPECT_EQ(gateway.releases(), 2);
}

TEST_F(EvidenceVehicleTest, FailingOrHangingArchiverFailsItsPackageOnly) {
    // One script fails at once, the other does not return for 30 seconds. Both have to end alike:
    // a record without package, the reservation given back, no archive or working folder left, and
    // one log line.
    for (const std::string script : {"exit 2", "sleep 30"}) {
        auto evidence = builder();
        RecordingGateway<VehicleEvidenceData> gateway;
        const TrackerData track = evidence::vehicle(2);
        {
            evidence::ArchiverOnPath archiver(tmp_ / "bin", script);
            (*evidence)(track, gateway);
            // Waits inside the block, because the replaced archiver has to stay in place until the
            // worker is done with it.
            gateway.wait_for(1);
        }
        const auto records = gateway.puts();
        ASSERT_EQ(records.size(), 1U) << script;
        EXPECT_FALSE(records.front().evidence_package) << script;
        EXPECT_EQ(records.front().manifest, nlohmann::json(""));
        EXPECT_EQ(gateway.releases(), 1);
        EXPECT_FALSE(fs::exists(archive_of(track))) << script;
        EXPECT_FALSE(fs::exists(working_dir_of(track))) << script;
        // logs_ is shared by both rounds, but each round's track has its own id, so the count
        // stays at one.
        EXPECT_EQ(lines_with(logs_, "Evidence package `" + archive_of(track).string() + "` could not be archived",
                             track.id),
                  1U)
            << script;

        // The next vehicle, with the real archiver again, gets its package.
        const TrackerData next = evidence::vehicle(1);
        (*evidence)(next, gateway);
        // The gateway counts from the start of the round: the failed vehicle's record is the
        // first, this one the second.
        gateway.wait_for(2);
        ASSERT_EQ(gateway.puts().size(), 2U);
        EXPECT_TRUE(gateway.puts().back().evidence_package) << script;
    }
}

// The archive is complete under its final name when the working folder
// cannot be removed: the record goes with its package, the folder stays.
TEST_F(EvidenceVehicleTest, AWorkingFolderLeftOnceTheArchiveIsInPlaceKeepsThePackage) {
    auto evidence = builder();
    RecordingGateway<VehicleEvidenceData> gateway;
    const TrackerData track = evidence::vehicle(2);
    // Filled by the hook below, which takes the place of the counting one. An immutable file
    // cannot be deleted, so the folder that holds it cannot be removed either. As a local it is
    // gone before the fixture's temporary folder is.
    std::optional<ImmutableFile> stuck;
    // Called once the working folder is written, before its worker archives it.
    evidence->on_new_evidence_package = [&] { stuck.emplace(working_dir_of(track) / "manifest.json"); };
    (*evidence)(track, gateway);
    gateway.wait_for(1);
    // Setting the flag needs support from the file system and the rights to do so. Without it the
    // folder would simply be removed and the test would prove nothing, so it stops here.
    ASSERT_TRUE(stuck && stuck->ok()) << "the test needs a file system with the immutable flag";
    ASSERT_EQ(gateway.puts().size(), 1U);
    const VehicleEvidenceData record = gateway.puts().front();
    ASSERT_TRUE(record.evidence_package) << "the complete archive was given up";
    EXPECT_EQ(record.evidence_package->path, archive_of(track));
    EXPECT_EQ(record.evidence_package->hash, sha256sum(read_binary_file(archive_of(track))));
    EXPECT_EQ(record.manifest.at("LP"), "1AB2345");
    EXPECT_EQ(gateway.releases(), 1);
    // Confirms that the removal really was prevented, and so that the record above came through
    // the case under test.
    EXPECT_TRUE(fs::exists(working_dir_of(track) / "manifest.json"));
    EXPECT_EQ(lines_with(logs_, "The archive `" + archive_of(track).string() + "` is in place, but its package folder",
                         track.id),
              1U);
    // A leftover folder may be reported, but not at error level; any such line fails the test and
    // is printed.
    for (const auto& line : logs_.at_level("error")) ADD_FAILURE() << line.dump();
}

TEST_F(EvidenceVehicleTest, DatabaseOrFrameFailureFailsThatVehicleOnly) {
    // Shared by both builders, so the empty checks further down cover the lost vehicle and the
    // timed-out one together.
    RecordingGateway<VehicleEvidenceData> gateway;
    auto unreachable = builder(evidence::unreachable_database());
    const TrackerData lost = evidence::vehicle(1);
    EXPECT_NO_THROW((*unreachable)(lost, gateway));
    EXPECT_EQ(lines_with(logs_, "Road-network lookup failed; no record for this vehicle.", lost.id), 1U);

    auto evidence = builder();
    TrackerData timed_out = evidence::vehicle(2);
    // Only the last of the two images carries an error; the first is good. One bad frame is enough
    // to give up the vehicle, and the working folder must not remain.
    timed_out.evidence_images.back().camera_data =
        evidence::frame(evidence::solid(360, 640), std::chrono::nanoseconds(0), RoofPosition::FRONT_LEFT,
                        CameraMode::DAY, "[CameraEnhancer] Inference timeout.");
    EXPECT_NO_THROW((*evidence)(timed_out, gateway));
    EXPECT_EQ(lines_with(logs_, "Evidence package could not be written; no record for this vehicle.", timed_out.id),
              1U);
    EXPECT_FALSE(fs::exists(working_dir_of(timed_out)));
    EXPECT_TRUE(gateway.puts().empty());
    // The failure comes before a place is reserved, so there is nothing to release, and the
    // package hook has not run either.
    EXPECT_EQ(gateway.reserves(), 0);
    EXPECT_EQ(packages_, 0);

    const TrackerData fine = evidence::vehicle(1);
    (*evidence)(fine, gateway);
    gateway.wait_for(1);
    ASSERT_EQ(gateway.puts().size(), 1U);
    EXPECT_EQ(gateway.puts().front().parked_vehicle.id, fine.id);

    // The car's own invariants still fail loudly.
    TrackerData without_position = evidence::vehicle(1);
    // A missing patrol position is not treated like a failed lookup or frame: ensure_error leaves
    // the call instead of being logged and swallowed.
    without_position.patrol_position.position.reset();
    EXPECT_THROW((*evidence)(without_position, gateway), ensure_error);
}

}  // namespace car::test::test_evidence_vehicle
