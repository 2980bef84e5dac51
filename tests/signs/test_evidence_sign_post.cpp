// Signpost evidence builder against the fixture road network and the real
// 7z: the package (images, golden manifest, archive and digest), the record
// it yields, the records it skips, the caption and its wrapping of non-ASCII
// street names, and sign posts whose technical segments fail only their own
// record.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/evidence_sign_post.h"
#include "database.h"
#include "http/log_capture.h"
#include "misc.h"
#include "signs_test_support.h"
#include "support/immutable_file.h"
#include "support/recording_gateway.h"
#include "support/test_env.h"

namespace car::test::test_evidence_sign_post {
namespace {

using namespace signs_support;
namespace fs = std::filesystem;

// A builder turns hand-made sign-post records into evidence packages, and the tests check what
// reaches a recording gateway and what stays on disk. sign_record() takes a post from the fixture
// database and adds three frames; the builder writes images and manifest to a folder under tmp, a
// worker packs that folder into an archive under evidence, and the record goes to the gateway.
// Since the worker runs on its own, a test that expects a package calls wait_for before it reads
// the gateway or the disk. These settings are made anew on each call, so a test can change one key
// without touching the fixture's builder.
YAML::Node sign_evidence_section(const TempDir& dir) {
    YAML::Node section = YAML::Load(R"(
sample_interval: 1
crop_top: 0
crop_bottom: 0
font_path: "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
font_size: 24
detail_font_size: 16
max_chars_on_line: 60
offset: 20
line_height: 40
detail_line_height: 20
rect_length: -1
alpha: 0.5
grayscale_detail: false
null_value: "null"
max_distance_street_segment_m: 20.0
max_distance_technical_segment_m: 15.0
max_angle_deg: 45.0
patrol_car_id: "CAR7"
vehicle_jpeg_quality: 90
vehicle_min_width: 400
plate_min_width: 200
signpost_jpeg_quality: 85
)");
    section["tmp_path"] = (dir / "tmp").string();
    return section;
}

std::shared_ptr<const ScheduledDriveData> sign_drive(BillingType billing, bool evidence) {
    auto drive = std::make_shared<ScheduledDriveData>();
    drive->drive_id = 42;
    drive->billing_type = billing;
    // Statistical is in the set in either case, so a drive without evidence is refused for lacking
    // Evidence and not for having an empty set.
    drive->drive_types = {DriveType::Statistical};
    if (evidence) drive->drive_types.insert(DriveType::Evidence);
    return drive;
}

class EvidenceSignPostTest : public ::testing::Test {
protected:
    // The builder receives the database settings and not database_, which serves sign_record()
    // alone for looking up posts.
    EvidenceSignPostTest()
        : database_(sign_database_section(), "SignTestDatabase"),
          builder_(sign_evidence_section(dir_), sign_database_section(), dir_ / "evidence", dir_ / "samples",
                   dir_.path()) {}

    // Three frames of one camera of the sign post: keys out of time order
    // (the after frame of tick 12 ranks lowest).
    SignPostData sign_record(const std::string& sign_post_id, RoofPosition camera) {
        SignPostData data;
        data.id = boost::uuids::random_generator()();
        data.patrol_position.position = GpsPosition{14.4225, 50.08};
        data.patrol_position.heading = 0.0;
        data.drive_data.state = DriveDataState::Driving;
        data.drive_data.reported_drive = sign_drive(BillingType::Billable, true);
        data.drive_data.driver = Driver{7, "Jana Nováková", true};
        data.sign_post = database_.sign_post_by_id(sign_post_id);
        data.street_in_id = boost::uuids::string_generator()("0123abcd-4567-89ab-cdef-0123456789ab");
        data.fps_data.fps = 9.5;
        // The map runs by key, which gives ticks 12, 9, 10, so files listed as 9, 10, 12 prove a
        // sort by time. Within each image the frame quality (0.5, 0.9, 0.8) differs from the
        // confidence (0.25, 0.5, 0.75), so a mix-up of the two shows. This frame has a confidence
        // and no box, as a context frame does.
        data.evidence_images.emplace(0.25, SignPostEvidenceImage{sign_frame(sign_tick(12), camera, 0.5), {0.25}});
        data.evidence_images.emplace(
            0.5, SignPostEvidenceImage{sign_frame(sign_tick(9), camera, 0.9), {0.5, box(1, 2, 3, 4), 5.0, 0.0}});
        data.evidence_images.emplace(
            0.75, SignPostEvidenceImage{sign_frame(sign_tick(10), camera, 0.8), {0.75, box(5, 6, 7, 8), 1.0, 0.0}});
        return data;
    }

    std::vector<fs::path> files_under(const fs::path& folder) const {
        std::vector<fs::path> files;
        // A recursive iterator throws on a missing folder, and several tests ask about folders
        // that may not have been created.
        if (!fs::exists(folder)) return files;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) files.push_back(entry.path());
        return files;
    }

    // The order matters: builder_ takes its paths from dir_, and as members are destroyed in
    // reverse, the folder outlives both the builder and the database.
    TempDir dir_;
    Database database_;
    EvidenceSignPost builder_;
};

TEST_F(EvidenceSignPostTest, BuildsThePackageAndItsRecord) {
    RecordingGateway<SignPostEvidenceData> gateway;
    const SignPostData data = sign_record("sp_2", RoofPosition::FRONT_RIGHT);
    int packages = 0;
    builder_.on_new_evidence_package = [&packages] { ++packages; };
    builder_(data, gateway);
    gateway.wait_for(1);
    ASSERT_EQ(gateway.puts().size(), 1U);
    // The reserve made for the package must be matched by one release once the record is out.
    EXPECT_EQ(gateway.reserves(), 1);
    EXPECT_EQ(gateway.releases(), 1);
    EXPECT_EQ(packages, 1);
    const auto record = gateway.puts()[0];
    const std::string id = boost::uuids::to_string(data.id);

    // The archive stays, the working folder is gone, a sample was kept (interval 1).
    const fs::path archive = dir_ / "evidence" / (id + ".7z");
    EXPECT_EQ(record.evidence_package_path, archive);
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / id));
    EXPECT_EQ(files_under(dir_ / "samples").size(), 1U);
    EXPECT_EQ(record.signpost.id, data.id);
    // The digest is recomputed from the archive on disk, so one taken before the archive was
    // complete would not match.
    EXPECT_EQ(record.signpost.hash, sha256sum(read_binary_file(archive)));
    EXPECT_EQ(record.signpost.algorithm, "SHA256");

    // The tick's system time starts at 15:40:00 at offset +01:00. Tick 9 adds 900 ms and tick 12
    // adds 1200 ms, hence 154000 with 900000000 and 154001 with 200000000; the offset is written
    // without a colon.
    const std::string t9 = "CAR7_FR-P_20261211T154000900000000+0100.jpg";
    const std::string t10 = "CAR7_FR-P_20261211T154001000000000+0100.jpg";
    const std::string t12 = "CAR7_FR-P_20261211T154001200000000+0100.jpg";
    // Files stand in time order and their confidences follow the same order: 0.5 for tick 9, 0.75
    // for tick 10, 0.25 for tick 12. These are the detection confidences and not the frame
    // qualities, in spite of the label. Time is that of the latest frame, even though its key is
    // the lowest.
    const auto golden = nlohmann::json::parse(R"({
    "CarID": "CAR7",
    "FieldPersonID": "Jana Nováková",
    "Heading": 0.0,
    "IdVertRoadSign": "sp_2",
    "Images": [
        {
            "Files": [")" + t9 + R"(", ")" + t10 + R"(", ")" + t12 + R"("],
            "FilesConfidences": [{"ConfidenceType": "PhotoQuality", "Files": [0.5, 0.75, 0.25]}],
            "Type": "OverviewRoadSign",
            "ViewDirFR": "Front"
        }
    ],
    "Locality": "Vodickova",
    "Position": {"Latitude": 50.08, "Longitude": 14.4225},
    "SectionID": "P2",
    "Side": "Right",
    "StreetInID": "0123abcd-4567-89ab-cdef-0123456789ab",
    "Time": "2026-12-11T15:40:01.200000000+01:00",
    "Type": "DataBlockRoadSignVert"
})");
    EXPECT_EQ(record.manifest, golden) << record.manifest.dump(4);

    // The archive holds the three images and the manifest as written: indent 4, final line break.
    const fs::path unpacked = dir_ / "unpacked";
    const std::string command = "7z x -y -o" + unpacked.string() + " " + archive.string() + " > /dev/null";
    // A failed unpacking ends the test here, before the checks below report missing files one by
    // one.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(unpacked / "manifest.json"), golden.dump(4, ' ', false) + "\n");
    for (const auto& name : {t9, t10, t12}) EXPECT_TRUE(fs::exists(unpacked / name)) << name;
    // Three images and the manifest; anything else packed by mistake would raise the count.
    EXPECT_EQ(files_under(unpacked).size(), 4U);

    // The record, field by field.
    EXPECT_EQ(record.timestamp, sign_tick(12).sys_time);
    // The post's two technical segments lie on one street segment, which is listed once.
    EXPECT_EQ(record.street_segment_ids, (std::vector<std::string>{"ss_a2"}));
    EXPECT_EQ(record.technical_segment_ids, (std::vector<std::string>{"ts_a2_s", "ts_a2_n"}));
    EXPECT_EQ(record.drive_id, 42);
    EXPECT_EQ(record.route_state, DriveDataState::Driving);
    EXPECT_TRUE(record.is_on_patrol);
    EXPECT_EQ(record.signpost_id, "sp_2");
    EXPECT_EQ(record.street_in_id, data.street_in_id);
    EXPECT_EQ(record.fps_data.fps, 9.5);
    ASSERT_EQ(record.image_metadata.size(), 3U);
    // The metadata carries the frame's quality of 0.9, while the confidence for the same file is
    // 0.5.
    EXPECT_EQ(record.image_metadata.at(t9).quality, 0.9);
    EXPECT_EQ(record.image_metadata.at(t9).position, RoofPosition::FRONT_RIGHT);
    ASSERT_EQ(record.confidence_data.size(), 3U);
    EXPECT_EQ(record.confidence_data.at(t12).confidence, 0.25);
    EXPECT_FALSE(record.confidence_data.at(t12).bbox);
    EXPECT_EQ(record.confidence_data.at(t10).angle_diff, 1.0);
}

TEST_F(EvidenceSignPostTest, TheLeftCameraNamesItsSideAndAbsentValuesHaveTheirTexts) {
    RecordingGateway<SignPostEvidenceData> gateway;
    SignPostData data = sign_record("sp_1", RoofPosition::FRONT_LEFT);
    data.street_in_id.reset();
    data.drive_data.driver.reset();
    // A paused drive still yields a package; the state shows in is_on_patrol and does not hold the
    // record back.
    data.drive_data.state = DriveDataState::Paused;
    builder_(data, gateway);
    gateway.wait_for(1);
    const auto record = gateway.puts().at(0);
    EXPECT_EQ(record.manifest.at("Side"), "Left");
    // A missing id is written as the text None and a missing driver, checked next, as an empty
    // string. Neither uses the null_value setting.
    EXPECT_EQ(record.manifest.at("StreetInID"), "None");
    EXPECT_EQ(record.manifest.at("FieldPersonID"), "");
    EXPECT_EQ(record.manifest.at("SectionID"), "P1");
    EXPECT_FALSE(record.is_on_patrol);
    // Searching backwards from position 0 can match at the very start only, so this tests the
    // prefix.
    for (const auto& file : record.manifest.at("Images").at(0).at("Files"))
        EXPECT_EQ(file.get<std::string>().rfind("CAR7_FL-P_", 0), 0U) << file;
}

TEST_F(EvidenceSignPostTest, SkipsRecordsWithoutABillableEvidenceDrive) {
    struct Case {
        const char* what;
        std::shared_ptr<const ScheduledDriveData> drive;
        const char* message;
    };
    // Each case breaks one condition and keeps the others met, so the message logged belongs to
    // that condition.
    const std::vector<Case> cases = {
        {"no drive", nullptr, "No drive to report, skipping evidence package."},
        {"nonbillable", sign_drive(BillingType::Nonbillable, true), "Nonbillable mode, skipping evidence package."},
        {"no evidence", sign_drive(BillingType::Billable, false), "Nonevidence mode, skipping evidence package."},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps a line from an earlier case from counting for this
        // one.
        LogCapture logs;
        RecordingGateway<SignPostEvidenceData> gateway;
        SignPostData data = sign_record("sp_2", RoofPosition::FRONT_RIGHT);
        data.drive_data.reported_drive = c.drive;
        builder_(data, gateway);
        EXPECT_TRUE(gateway.puts().empty()) << c.what;
        // The refusal comes before anything is reserved or written, so there is no worker to wait
        // for.
        EXPECT_EQ(gateway.reserves(), 0) << c.what;
        EXPECT_TRUE(files_under(dir_ / "evidence").empty()) << c.what;
        EXPECT_TRUE(files_under(dir_ / "tmp").empty()) << c.what;
        bool logged = false;
        for (const auto& line : logs.lines()) logged = logged || line.value("message", "") == c.message;
        EXPECT_TRUE(logged) << c.what;
    }
}

TEST_F(EvidenceSignPostTest, ASignPostWithoutAUsableTechnicalSegmentFailsOnlyItsOwnRecord) {
    LogCapture logs;
    RecordingGateway<SignPostEvidenceData> gateway;
    // sp_5 names a technical segment that the road network does not hold;
    // sp_3 has none at all.
    const SignPostData dangling = sign_record("sp_5", RoofPosition::FRONT_LEFT);
    const SignPostData unlinked = sign_record("sp_3", RoofPosition::FRONT_LEFT);
    // Built by the same builder after two failures, to show that it still works.
    const SignPostData good = sign_record("sp_4", RoofPosition::FRONT_RIGHT);
    EXPECT_NO_THROW(builder_(dangling, gateway));
    EXPECT_NO_THROW(builder_(unlinked, gateway));
    builder_(good, gateway);
    gateway.wait_for(1);
    ASSERT_EQ(gateway.puts().size(), 1U);
    EXPECT_EQ(gateway.puts()[0].signpost_id, "sp_4");
    EXPECT_EQ(gateway.puts()[0].street_segment_ids, (std::vector<std::string>{"ss_b1"}));
    // How many reserves the failed records made is left open, but each one must have been
    // released.
    EXPECT_EQ(gateway.reserves(), gateway.releases());
    for (const auto* failed : {&dangling, &unlinked}) {
        const std::string id = boost::uuids::to_string(failed->id);
        EXPECT_FALSE(fs::exists(dir_ / "tmp" / id));
        EXPECT_FALSE(fs::exists(dir_ / "evidence" / (id + ".7z")));
    }
    std::vector<std::string> errors;
    for (const auto& line : logs.at_level("error")) errors.push_back(line.value("message", ""));
    ASSERT_EQ(errors.size(), 2U);
    // The errors are matched by position, so the calls for sp_5 and sp_3 above must keep their
    // order.
    EXPECT_NE(errors[0].find("No technical segment with id `ts_gone`"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("Sign post `sp_3` has no technical segment."), std::string::npos) << errors[1];
}

TEST_F(EvidenceSignPostTest, AnArchiveThatCannotBeMadeDropsTheRecordAndItsFolder) {
    LogCapture logs;
    RecordingGateway<SignPostEvidenceData> gateway;
    const SignPostData data = sign_record("sp_2", RoofPosition::FRONT_RIGHT);
    const std::string id = boost::uuids::to_string(data.id);
    // An archive of that name exists already: the archiver refuses.
    fs::create_directories(dir_ / "evidence");
    std::ofstream(dir_ / "evidence" / (id + ".7z")) << "taken";
    builder_(data, gateway);
    // No put is expected here; the call waits for the worker to end, and without it the checks
    // below could run too early.
    gateway.wait_for(0);
    EXPECT_TRUE(gateway.puts().empty());
    // The release must happen on the failing path too, even though nothing was put.
    EXPECT_EQ(gateway.releases(), 1);
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / id));
    // The file that was there first keeps its content: it is neither overwritten nor removed with
    // the failed package.
    EXPECT_EQ(read_file(dir_ / "evidence" / (id + ".7z")), "taken");
    EXPECT_EQ(logs.at_level("error").size(), 1U);
}

// The archive is complete under its final name when the working folder
// cannot be removed: the record goes out with it, the folder stays.
TEST_F(EvidenceSignPostTest, AWorkingFolderLeftOnceTheArchiveIsInPlaceKeepsTheRecord) {
    LogCapture logs;
    RecordingGateway<SignPostEvidenceData> gateway;
    const SignPostData data = sign_record("sp_2", RoofPosition::FRONT_RIGHT);
    const std::string id = boost::uuids::to_string(data.id);
    // Empty until the hook runs, because manifest.json does not exist before then. As a local
    // variable it is destroyed before dir_ removes the whole folder.
    std::optional<ImmutableFile> stuck;
    // Called once the working folder is written, before its worker archives it.
    builder_.on_new_evidence_package = [&] { stuck.emplace(dir_ / "tmp" / id / "manifest.json"); };
    builder_(data, gateway);
    gateway.wait_for(0);  // the worker has ended
    // Checks that the hook ran and that the flag took hold; otherwise the folder could be removed
    // normally and the case would not be tested.
    ASSERT_TRUE(stuck && stuck->ok()) << "the test needs a file system with the immutable flag";
    ASSERT_EQ(gateway.puts().size(), 1U) << "the complete archive was given up";
    const fs::path archive = dir_ / "evidence" / (id + ".7z");
    EXPECT_EQ(gateway.puts()[0].evidence_package_path, archive);
    EXPECT_EQ(gateway.puts()[0].signpost.hash, sha256sum(read_binary_file(archive)));
    EXPECT_EQ(gateway.releases(), 1);
    EXPECT_TRUE(fs::exists(dir_ / "tmp" / id / "manifest.json"));
    EXPECT_TRUE(logs.at_level("error").empty());
    // A folder left behind costs no evidence, so it is reported as one warning that carries the
    // record's id.
    ASSERT_EQ(logs.at_level("warning").size(), 1U);
    EXPECT_EQ(logs.at_level("warning")[0]["request_id"], id);
}

TEST_F(EvidenceSignPostTest, CaptionBoxSitsAtTheBottomWithOneLinePerStreetLine) {
    // sp_2: two technical segments of one street, so one street line.
    const SignPostData data = sign_record("sp_2", RoofPosition::FRONT_RIGHT);
    CameraEnhancerData frame = sign_frame(sign_tick(9), RoofPosition::FRONT_RIGHT, 0.5, 200);
    const cv::Mat drawn = builder_.draw_technical_data(frame, data);
    // With crop_top and crop_bottom at 0 the image keeps the frame's 480 rows, on which the row
    // numbers below depend.
    ASSERT_EQ(drawn.rows, 480);
    // Three lines of 40 rows above the 20-row margin: the box spans rows 350 to 469 from column 10.
    EXPECT_EQ(drawn.at<cv::Vec3b>(345, 15)[0], 200);
    // An alpha of 0.5 over black halves the grey level from 200 to 100. The probes at rows 345 and
    // 475 and at column 5 lie just outside the box and must keep 200.
    EXPECT_EQ(drawn.at<cv::Vec3b>(355, 15)[0], 100);
    EXPECT_EQ(drawn.at<cv::Vec3b>(469, 15)[0], 100);
    EXPECT_EQ(drawn.at<cv::Vec3b>(475, 15)[0], 200);
    EXPECT_EQ(drawn.at<cv::Vec3b>(355, 5)[0], 200);
    // The frame itself is untouched.
    EXPECT_EQ(frame.image.at<cv::Vec3b>(355, 15)[0], 200);
}

TEST(SignCaptionWrapping, CountsNonAsciiNamesByTheirCharacters) {
    EXPECT_EQ(utf16_length("Vodickova"), 9U);
    EXPECT_EQ(utf16_length("Čáslavská"), 9U);  // 12 bytes
    // The four-byte sequence is one character but two UTF-16 units, so with the letter before it
    // the length is 3.
    EXPECT_EQ(utf16_length("a\xF0\x9F\x98\x80"), 3U);  // a surrogate pair
    EXPECT_EQ(utf16_length("a\xC4"), 2U);  // a cut-off sequence counts byte by byte
}

// Has the same members as its base and gives the line-wrapping test a suite name of its own.
class SignCaptionLines : public EvidenceSignPostTest {};

TEST_F(SignCaptionLines, WrapNamesThatDoNotFitAndDropDuplicates) {
    auto section = sign_evidence_section(dir_);
    // The fixture's builder allows 60 characters, too many for these names to wrap, so a second
    // builder with a limit of 17 is made.
    section["max_chars_on_line"] = 17;
    EvidenceSignPost narrow(section, sign_database_section(), dir_ / "evidence", dir_ / "samples", dir_.path());
    // "P2, Ýře" is 7 units; "Čáslavská, Žitná" 16 units (21 bytes) still fits below 17.
    EXPECT_EQ(narrow.street_lines("P2", {"Žitná", "Čáslavská", "Ýře", "Žitná"}),
              (std::vector<std::string>{"P2, Ýře", "Čáslavská, Žitná"}));
    // A name that does not fit starts a new line.
    EXPECT_EQ(narrow.street_lines("P2", {"Vodickova", "Jungmannova"}),
              (std::vector<std::string>{"P2, Jungmannova", "Vodickova"}));
}

}  // namespace
}  // namespace car::test::test_evidence_sign_post
