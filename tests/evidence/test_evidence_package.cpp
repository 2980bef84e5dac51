// The working folder of a vehicle evidence package: its files, their names,
// sizes and captions, and the manifest written byte for byte.

#include <numbers>

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "car/evidence_vehicle.h"
#include "ensure.h"
#include "evidence_test_support.h"
#include "support/test_env.h"

namespace car::test::test_evidence_package {

using evidence::evidence_config;
using evidence::unreachable_database;
namespace fs = std::filesystem;

// Its values reappear in the manifest: the id as "IdSectionItem", the street as "Locality", the
// zone as "SectionID", and type 2 as "Perpendicular". The street name has a non-ASCII letter, so
// the encoding is checked too.
TechnicalSegment technical_segment() {
    TechnicalSegment segment;
    segment.technical_segment_id = "ts_a1_n";
    segment.street_name = "Vodičkova";
    segment.parking_type = 2;
    segment.tariff_zone = "P1";
    segment.street_segment_id = "ss_a1";
    return segment;
}

// Fixed rather than random, because it is written into the manifest as "StreetInID" and compared
// as text.
const boost::uuids::uuid STREET_IN = boost::uuids::string_generator()("0123abcd-4567-89ab-cdef-0123456789ab");

// The manifest of the golden vehicle (two overview frames, a technical
// segment, the car's own left segment entered at 07:07:00.5).
const char* const GOLDEN_MANIFEST = R"({
    "CarID": "CAR7",
    "ConfidDetection": 0.875,
    "ConfidOCR": 0.800000011920929,
    "ConfidPosition": 0.5,
    "ConfidVehicleType": 0.800000011920929,
    "DetectedCarAxis": {
        "A": {
            "Latitude": 50.08006,
            "Longitude": 14.4211
        },
        "B": {
            "Latitude": 50.08005,
            "Longitude": 14.4209
        }
    },
    "FieldPersonID": "Jana Nováková",
    "Heading": 270.0,
    "IdSectionItem": "ts_a1_n",
    "Images": [
        {
            "Files": [
                "CAR7_FL-P_20240506T070808723456789+0200.jpg",
                "CAR7_FL-P_20240506T070809123456789+0200.jpg"
            ],
            "FilesConfidences": [
                {
                    "ConfidenceType": "PhotoQuality",
                    "Files": [
                        0.5,
                        0.75
                    ]
                }
            ],
            "Type": "OverviewOffence",
            "ViewDirFR": "Front"
        },
        {
            "Files": [
                "CAR7_FL-D_20240506T070809123456789+0200.jpg"
            ],
            "Type": "DetailOffence",
            "ViewDirFR": "Front"
        },
        {
            "Files": [
                "CAR7_FL-D_20240506T070809123456789+0200_LPCUT.jpg"
            ],
            "Type": "LPCutDetailOffence",
            "ViewDirFR": "Front"
        }
    ],
    "LP": "1AB2345",
    "Locality": "Vodičkova",
    "ParkingType": "Perpendicular",
    "Position": {
        "Latitude": 50.08,
        "Longitude": 14.421
    },
    "SectionID": "P1",
    "SectionStartTime": "2024-05-06T07:07:00.500000000+02:00",
    "Side": "Left",
    "StreetInID": "0123abcd-4567-89ab-cdef-0123456789ab",
    "Time": "2024-05-06T07:08:09.123456789+02:00",
    "Type": "DataBlock"
}
)";

// Pins each value that the golden manifest shows and the general vehicle leaves random or hard to
// print. The id stays random: it names the folder but does not appear in the manifest.
TrackerData golden_vehicle() {
    TrackerData track = evidence::vehicle(2);
    // 0.875 is exact in binary and prints as it is. The 0.8f below is not: widened to double it
    // prints as 0.800000011920929, which the manifest expects.
    track.vehicle_detection.confidence = 0.875f;
    track.vehicle_detection.vehicle_type_confidence = 0.8f;
    track.plate_detection.confidence = 0.8f;
    track.parked_position.confidences.final = 0.5;
    // The heading is in radians here and in degrees from 0 to 360 in the manifest: -π/2 is -90°,
    // written as 270.0.
    track.patrol_position.heading = -std::numbers::pi / 2;
    // Replaces the general qualities 0.5 and 0.6 by values that are exact in binary, so their
    // printed form is short.
    track.evidence_images.at(0).quality = 0.5;
    track.evidence_images.at(1).quality = 0.75;
    // The driver is optional and must be given a value before its name can be set.
    track.drive_data.driver = Driver{};
    track.drive_data.driver->name = "Jana Nováková";
    TechnicalSegmentMeta own_left;
    // 05:07:00.5 UTC is written as 07:07:00.500000000+02:00 in "SectionStartTime", with all nine
    // decimals.
    own_left.entry_tick.sys_time = to_sys_time("2024-05-06T05:07:00.5+00:00");
    // The frames come from the left camera, so the start time is taken from the car's left
    // segment; a right one would not be used.
    track.patrol_segment_data.technical_segment_left = own_left;
    return track;
}

// The temporary folder of each test holds "tmp" for the working folders, next to the evidence and
// sample folders.
class EvidencePackageTest : public ::testing::Test {
protected:
    std::unique_ptr<EvidenceVehicle> builder(YAML::Node config) {
        return std::make_unique<EvidenceVehicle>(config, unreachable_database(), tmp_ / "evidence", tmp_ / "samples",
                                                 "/");
    }
    std::unique_ptr<EvidenceVehicle> builder() { return builder(evidence_config(tmp_.path())); }

    TempDir tmp_;
};

TEST_F(EvidencePackageTest, ManifestIsWrittenByteForByte) {
    auto evidence = builder();
    const TrackerData track = golden_vehicle();
    const EvidenceDirData dir = evidence->create_evidence_dir(track, technical_segment(), STREET_IN);
    // The working folder is "tmp_path" plus the vehicle's id.
    EXPECT_EQ(dir.evidence_files_dir, tmp_ / "tmp" / boost::uuids::to_string(track.id));
    // Compares raw text, so key order, the indent of four, number formats, unescaped UTF-8 and the
    // final line break all count.
    EXPECT_EQ(read_file(dir.evidence_files_dir / "manifest.json"), GOLDEN_MANIFEST);
    // The JSON handed back to the caller must say the same as the file; here layout does not
    // matter.
    EXPECT_EQ(dir.detection_json, nlohmann::json::parse(GOLDEN_MANIFEST));
}

TEST_F(EvidencePackageTest, ManifestWithoutRoadNetworkValuesCarriesTheNullText) {
    auto evidence = builder();
    TrackerData track = golden_vehicle();
    track.drive_data.driver.reset();
    // Listed as b, a on purpose: the map sorts by path, so the manifest names a.jpg first. The
    // confidences must follow the same order, 0.5 then 0.25, since the two lists are matched by
    // index.
    const std::map<fs::path, double> confidences{{"b.jpg", 0.25}, {"a.jpg", 0.5}};
    const auto without_segment =
        evidence->create_detection_json(track, std::nullopt, std::nullopt, "Left", confidences, "d.jpg", "l.jpg");
    // These carry the text of "null_value" as a JSON string, not a JSON null.
    for (const char* key : {"ParkingType", "IdSectionItem", "SectionStartTime", "SectionID", "Locality"}) {
        EXPECT_EQ(without_segment.at(key), "null") << key;
    }
    // This key does not follow "null_value": a missing street gives the text "None", and a missing
    // driver an empty text.
    EXPECT_EQ(without_segment.at("StreetInID"), "None");
    EXPECT_EQ(without_segment.at("FieldPersonID"), "");
    const auto& overview = without_segment.at("Images").at(0);
    EXPECT_EQ(overview.at("Files"), nlohmann::json::parse(R"(["a.jpg","b.jpg"])"));
    EXPECT_EQ(overview.at("FilesConfidences").at(0).at("Files"), nlohmann::json::parse("[0.5,0.25]"));

    // The segment found for the vehicle is on the right, the car has only a left one.
    const auto right = evidence->create_detection_json(track, technical_segment(), STREET_IN, "Right", confidences,
                                                       "d.jpg", "l.jpg");
    // The start time comes from the car's own segment on the vehicle's side, the other values from
    // the segment passed in. With nothing on the car's right only the time is missing.
    EXPECT_EQ(right.at("SectionStartTime"), "null");
    EXPECT_EQ(right.at("IdSectionItem"), "ts_a1_n");
    EXPECT_EQ(right.at("Locality"), "Vodičkova");
    EXPECT_EQ(right.at("Side"), "Right");

    // The car's own position has no substitute text: without it the manifest is refused.
    track.patrol_position.position.reset();
    EXPECT_THROW(
        evidence->create_detection_json(track, std::nullopt, std::nullopt, "Left", confidences, "d.jpg", "l.jpg"),
        ensure_error);
}

TEST_F(EvidencePackageTest, FolderHoldsOverviewDetailPlateAndManifestAtTheirSizes) {
    auto config = evidence_config(tmp_.path());
    config["crop_top"] = 100;
    config["grayscale_detail"] = true;
    auto evidence = builder(config);
    // 1080 rows, so that 980 remain after the top cut of 100.
    TrackerData track = evidence::vehicle(3, 1080, 640);
    // Only the last frame is a night one, which shows that the mode is kept per image.
    track.evidence_images.back().camera_data.meta.camera_mode = CameraMode::NIGHT;
    const EvidenceDirData dir = evidence->create_evidence_dir(track, std::nullopt, std::nullopt);

    // The overviews (P) carry the time of their own frame: 09.123 less 0.8 s is 08.323, less 0.4 s
    // is 08.723. The detail and the plate cut (D) carry the track's time, which is also that of
    // the last frame.
    const std::set<std::string> expected{"CAR7_FL-P_20240506T070808323456789+0200.jpg",
                                         "CAR7_FL-P_20240506T070808723456789+0200.jpg",
                                         "CAR7_FL-P_20240506T070809123456789+0200.jpg",
                                         "CAR7_FL-D_20240506T070809123456789+0200.jpg",
                                         "CAR7_FL-D_20240506T070809123456789+0200_LPCUT.jpg", "manifest.json"};
    EXPECT_EQ(evidence::file_names(dir.evidence_files_dir), expected);
    // Three, not five: the metadata covers the overview images only, without the detail and the
    // plate cut.
    ASSERT_EQ(dir.image_metadata.size(), 3U);
    EXPECT_EQ(dir.image_metadata.at("CAR7_FL-P_20240506T070809123456789+0200.jpg").camera_mode, CameraMode::NIGHT);
    EXPECT_EQ(dir.detection_image_confidences.at("CAR7_FL-P_20240506T070808323456789+0200.jpg"), 0.5);

    for (const auto& [name, meta] : dir.image_metadata) {
        // IMREAD_UNCHANGED keeps the stored number of channels; by default imread turns a grey
        // JPEG into three channels and the checks would prove nothing.
        const cv::Mat overview = cv::imread((dir.evidence_files_dir / name).string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(overview.rows, 980) << name;
        // "grayscale_detail" must not reach the overview images, which stay in colour.
        EXPECT_EQ(overview.channels(), 3) << name;
    }
    const cv::Mat detail = cv::imread((dir.evidence_files_dir / "CAR7_FL-D_20240506T070809123456789+0200.jpg").string(),
                                      cv::IMREAD_UNCHANGED);
    EXPECT_EQ(detail.channels(), 1);
    EXPECT_EQ(detail.cols, 300);  // 150 wide, doubled to "vehicle_min_width"
    // The height grows by the same factor: 200 rows × 2 = 400.
    EXPECT_EQ(detail.rows, 400);
    const cv::Mat plate = cv::imread(
        (dir.evidence_files_dir / "CAR7_FL-D_20240506T070809123456789+0200_LPCUT.jpg").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(plate.cols, 200);
    // The plate is 80 × 30; scaled by 200 / 80 = 2.5 it is 200 × 75.
    EXPECT_EQ(plate.rows, 75);
    // The overview frames captioned without a technical segment: the third line is one blank.
    const auto manifest = nlohmann::json::parse(read_file(dir.evidence_files_dir / "manifest.json"));
    EXPECT_EQ(manifest.at("Locality"), "null");
}

TEST_F(EvidencePackageTest, WideImagesKeepOrShrinkToTheirConfiguredWidths) {
    struct Case {
        int vehicle_width;
        int plate_width;
        int detail_width;
    };
    // The two widths are treated differently. A vehicle image is only ever enlarged: 150 becomes
    // 300, while 400 stays. A plate is brought to exactly 200 from both sides: 250 shrinks and 80
    // grows.
    for (const Case& c : {Case{400, 250, 400}, Case{150, 80, 300}}) {
        auto evidence = builder();
        TrackerData track = evidence::vehicle(1);
        track.vehicle_image = evidence::solid(300, c.vehicle_width);
        track.plate_image = cv::Mat(50, c.plate_width, CV_8UC1, cv::Scalar(10));
        const EvidenceDirData dir = evidence->create_evidence_dir(track, technical_segment(), std::nullopt);
        const auto stamp = std::string("20240506T070809123456789+0200");
        const cv::Mat detail = cv::imread((dir.evidence_files_dir / ("CAR7_FL-D_" + stamp + ".jpg")).string());
        const cv::Mat plate = cv::imread((dir.evidence_files_dir / ("CAR7_FL-D_" + stamp + "_LPCUT.jpg")).string());
        EXPECT_EQ(detail.cols, c.detail_width);
        EXPECT_EQ(detail.channels(), 3);
        EXPECT_EQ(plate.cols, 200);
        fs::remove_all(dir.evidence_files_dir);
    }
}

TEST_F(EvidencePackageTest, CaptionsOfAShortVehicleImageAndALongStreetStayInsideTheImage) {
    auto config = evidence_config(tmp_.path());
    config["rect_length"] = 5000;  // wider than any image
    // Three lines of 40 need 120 rows, six times the height of the vehicle image below.
    config["detail_line_height"] = 40;
    auto evidence = builder(config);
    TrackerData track = evidence::vehicle(1, 60, 320);
    // 20 rows: the three caption lines would start above the image.
    track.vehicle_image = evidence::solid(20, 400, {255, 255, 255});
    TechnicalSegment segment = technical_segment();
    // Far longer than the 60 of "max_chars_on_line", and ending in letters of more than one byte
    // in UTF-8, so the caption must cope with both.
    segment.street_name = std::string(300, 'W') + " Vodičkova nábřeží";
    const EvidenceDirData dir = evidence->create_evidence_dir(track, segment, std::nullopt);
    const cv::Mat detail =
        cv::imread((dir.evidence_files_dir / "CAR7_FL-D_20240506T070809123456789+0200.jpg").string());
    // 400 is already above the minimum width of 300, so the image must keep its size; the caption
    // may not extend it.
    ASSERT_EQ(detail.rows, 20);
    ASSERT_EQ(detail.cols, 400);
    // The box darkened the image and the white text was drawn inside it.
    EXPECT_LT(cv::mean(detail)[0], 250.0);
    const cv::Mat overview =
        cv::imread((dir.evidence_files_dir / "CAR7_FL-P_20240506T070809123456789+0200.jpg").string());
    // The overview too keeps the size of its frame, although the box is set to 5000.
    EXPECT_EQ(overview.rows, 60);
    EXPECT_EQ(overview.cols, 320);
}

// The cuts are checked against the frames they cut: the deepest cuts that
// the frames allow still write every overview image, one row high, and one
// row more is refused.
TEST_F(EvidencePackageTest, TheDeepestCutsTheFramesAllowStillWriteThePackage) {
    // Width first, then height: the same 640 × 360 as the frames of the vehicle built in the loop.
    const FrameSize frames{640, 360, "FL", "in the recording `r`"};
    struct Case {
        int crop_top;
        int crop_bottom;
        std::string refused_key;  // at one row more of it
    };
    // Each pair adds up to 359 of the 360 rows and leaves one. The third case shows that the two
    // cuts are checked together, as neither 200 nor 159 is too deep alone.
    for (const Case& c : {Case{359, 0, "crop_top"}, Case{0, 359, "crop_bottom"}, Case{200, 159, "crop_bottom"}}) {
        SCOPED_TRACE(std::to_string(c.crop_top) + ", " + std::to_string(c.crop_bottom));
        auto config = evidence_config(tmp_.path());
        config["crop_top"] = c.crop_top;
        config["crop_bottom"] = c.crop_bottom;
        auto evidence = builder(config);
        // The check made before any frame is cut and the cutting itself must agree on the limit,
        // so the same builder goes through both.
        EXPECT_NO_THROW(evidence->check_frames(frames));
        const EvidenceDirData dir = evidence->create_evidence_dir(evidence::vehicle(2, 360, 640), std::nullopt,
                                                                 std::nullopt);
        // Guards the loop below, which would pass without checking anything if no image were
        // recorded.
        ASSERT_EQ(dir.image_metadata.size(), 2U);
        for (const auto& [name, meta] : dir.image_metadata) {
            const cv::Mat overview = cv::imread((dir.evidence_files_dir / name).string());
            EXPECT_EQ(overview.rows, 1) << name;
            EXPECT_EQ(overview.cols, 640) << name;
        }
        fs::remove_all(dir.evidence_files_dir);

        // One row more makes the sum 360, for example 200 + 160, and leaves no row at all.
        config[c.refused_key] = config[c.refused_key].as<int>() + 1;
        const std::string refused = error_of([&] { builder(config)->check_frames(frames); });
        // rfind with position 0 tests for a prefix. The upper bound is left out, as it differs
        // from case to case.
        EXPECT_EQ(refused.rfind("[EvidenceBase] The key `" + c.refused_key + "` must lie in 0..", 0), 0U) << refused;
    }
}

TEST_F(EvidencePackageTest, FolderFailuresAreReportedAndLeaveOtherFoldersAlone) {
    auto evidence = builder();
    const TrackerData track = evidence::vehicle(1);
    // A folder of this vehicle already there: refused, and left as it was.
    const fs::path working = tmp_ / "tmp" / boost::uuids::to_string(track.id);
    // Takes the name of the working folder before the builder can, with a file inside to show
    // whether anything was removed.
    fs::create_directories(working);
    std::ofstream(working / "other") << "x";
    EXPECT_THROW(evidence->create_evidence_dir(track, std::nullopt, std::nullopt), ensure_error);
    // A failed call must not clean up a folder that it did not create.
    EXPECT_EQ(evidence::file_names(working), (std::set<std::string>{"other"}));

    TrackerData centre = evidence::vehicle(1);
    // The side is needed for the file names and the manifest, so a centre camera fails the whole
    // package, with the same message as camera_position_to_str.
    centre.evidence_images.front().camera_data.meta.position = RoofPosition::FRONT_CENTER;
    EXPECT_EQ(error_of([&] { evidence->create_evidence_dir(centre, std::nullopt, std::nullopt); }),
              "Incorrect camera position. Must be front_left or front_right.");
    // Without any overview frame there is no package: the call is refused rather than writing a
    // manifest with an empty image list.
    TrackerData empty = evidence::vehicle(0);
    EXPECT_THROW(evidence->create_evidence_dir(empty, std::nullopt, std::nullopt), ensure_error);
}

TEST_F(EvidencePackageTest, RightSideNamesCarryTheSideLetter) {
    auto evidence = builder();
    TrackerData track = evidence::vehicle(1);
    // Setting the single frame's camera is enough: both the FR in the names and the "Side" in the
    // manifest follow from it, not from where the vehicle is parked.
    track.evidence_images.front().camera_data.meta.position = RoofPosition::FRONT_RIGHT;
    const EvidenceDirData dir = evidence->create_evidence_dir(track, std::nullopt, std::nullopt);
    EXPECT_EQ(evidence::file_names(dir.evidence_files_dir),
              (std::set<std::string>{"CAR7_FR-P_20240506T070809123456789+0200.jpg",
                                     "CAR7_FR-D_20240506T070809123456789+0200.jpg",
                                     "CAR7_FR-D_20240506T070809123456789+0200_LPCUT.jpg", "manifest.json"}));
    EXPECT_EQ(dir.detection_json.at("Side"), "Right");
}

}  // namespace car::test::test_evidence_package
