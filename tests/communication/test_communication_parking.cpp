// The parking record submitter: the record on the wire (target, identifier,
// payload) and the backend's verdict on the evidence package, against the
// backend peer with a real package file.

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "car/communication_parking.h"
#include "car/evidence_vehicle.h"
#include "record_test_support.h"
#include "ensure.h"
#include "misc.h"

namespace car::test::test_communication_parking {

using namespace std::chrono_literals;

// The digits run down to the nanosecond, so a time rounded on its way into the record would no
// longer match the text that the body test expects.
const auto PARKING_TIME = to_sys_time("2024-03-05T14:07:09.123456789+00:00");

// Re-exports stop() so that a test can end the submitter while the object still exists and then
// try to queue on it.
struct StoppableParking : CommunicationParking {
    using CommunicationParking::CommunicationParking;
    using CommunicationBase::stop;
};

// A parked vehicle seen by the car at (14.42, 50.08), heading -π/2.
VehicleEvidenceData parking_record(const boost::uuids::uuid& id) {
    // The numbers are chosen to differ wherever two fields could be swapped, so that a mix-up
    // shows in the comparison of the whole body. Tests that need segments or a package add them to
    // this base record.
    VehicleEvidenceData data;
    data.timestamp = PARKING_TIME;
    data.patrol_vehicle_gps_data = patrol_car_gps();
    // This number comes back in the request path, /api/patrol/drives/42/parking-record, that
    // only_body_with() expects.
    data.drive_id = 42;
    data.is_on_patrol = true;
    data.fps_data.fps = 9.5;
    // An empty JSON string, not a missing manifest: its serialized form is the two quote
    // characters that the test without a package looks for.
    data.manifest = "";
    data.parked_vehicle.id = id;
    // The corners go in as top, left, bottom, right: the expected body has top 10, left 20, bottom
    // 110 and right 220.
    data.parked_vehicle.vehicle_bbox = box(10, 20, 110, 220);
    data.parked_vehicle.detection_confidence = 0.875;
    data.parked_vehicle.vehicle_type = "Car";
    data.parked_vehicle.vehicle_type_confidence = 0.5;
    data.parked_vehicle.best_detection_image_name = "CAR7_FL-P_20240305T150709123456789+0100.jpg";
    // Longitude comes first here, so 14.4201 must arrive as the longitude of front_center and
    // 50.0801 as its latitude.
    data.parked_vehicle.front_center = {14.4201, 50.0801};
    data.parked_vehicle.rear_center = {14.4202, 50.0802};
    // In order, these become relative_confidence 0.25, absolute_confidence 0.5 and confidence
    // 0.125 under "axis" in the body.
    data.parked_vehicle.position_confidences = {0.25, 0.5, 0.125};
    data.parked_vehicle.plate_bbox = box(50, 60, 70, 120);
    data.parked_vehicle.plate = "1AB2345";
    data.parked_vehicle.plate_confidence = 0.625;
    data.parked_vehicle.plate_ratio_confidence = 0.99;
    data.parked_vehicle.camera_vehicle_angle_diff = 12.5;
    // Differs on purpose from the DAY mode of the image in record_with_package(), because the body
    // holds both: one for the vehicle, one for each image.
    data.camera_mode = CameraMode::NIGHT;
    data.aggregated_score = {0.375, 1};
    return data;
}

// Gives each test its own directory, log capture and backend peer. The submitter is a local of the
// test body, so it is destroyed before TearDown() deletes the directory and before the peer goes
// away.
class CommunicationParkingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and a fresh identifier keep test processes that run at the same time out
        // of each other's directories.
        dir_ = std::filesystem::temp_directory_path() /
               ("parking-" + std::to_string(::getpid()) + "-" + text(new_id()));
        std::filesystem::create_directories(dir_);
    }
    // Also works when a test or the submitter has already deleted the package, since remove_all()
    // does not treat missing files as an error.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A record backed by a real package file.
    VehicleEvidenceData record_with_package(const boost::uuids::uuid& id) {
        // Starts from the plain record, whose evidence_package is unset, and adds the file, its
        // digest and the maps for its single image.
        VehicleEvidenceData data = parking_record(id);
        const auto path = dir_ / (text(id) + ".7z");
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before a record refers to it.
        std::ofstream(path) << "package bytes";
        // The hash is computed from the same literal that was written to the file. Change both
        // together, and the expected body as well, which computes it a third time.
        EvidencePackage package;
        package.path = path;
        package.hash = sha256sum("package bytes");
        package.algorithm = "SHA256";
        package.image_metadata["CAR7_FL-P_1.jpg"] = {CameraMode::DAY, RoofPosition::FRONT_LEFT, 0.5};
        package.detection_image_confidences["CAR7_FL-P_1.jpg"] = 0.5;
        data.evidence_package = package;
        // A list of pairs that each begin with a string becomes a JSON object, here
        // {"CarID":"CAR7","LP":"1AB2345"}.
        data.manifest = {{"CarID", "CAR7"}, {"LP", "1AB2345"}};
        return data;
    }

    // The path depends on the drive_id set in parking_record(); a test that changes the drive
    // cannot use this helper.
    nlohmann::json only_body_with(const boost::uuids::uuid& id) {
        return only_record_body(peer_, id, "/api/patrol/drives/42/parking-record");
    }

    std::filesystem::path dir_;
    // Declared before peer_, so it is destroyed after it and still captures what is logged while
    // the peer shuts down.
    LogCapture logs_;
    BackendPeer peer_;
};

// Compares the complete body rather than picked fields, so an extra key fails the test just as a
// missing or wrong one does.
TEST_F(CommunicationParkingTest, RecordWithPackageCarriesEveryFieldManifestTextAndDigest) {
    CommunicationParking submitter(communication_config(peer_));
    const auto id = new_id();
    VehicleEvidenceData data = record_with_package(id);
    // The optional segment fields are filled in here because parking_record() leaves them out; the
    // next test checks what happens to their keys in that case.
    data.street_segment_id = "street-1";
    data.technical_segment_id = "technical-1";
    data.street_in_id = boost::uuids::string_generator()("0123abcd-4567-89ab-cdef-0123456789ab");
    StreetSegmentMeta street;
    street.distance_from_segment_m = 2.5;
    data.patrol_segment_data.street_segment = street;
    EXPECT_EQ(submitter(data), 0);

    const nlohmann::json body = only_body_with(id);
    // The raw literal is cut in two to insert the digest between its quotes. The manifest is
    // expected as a string that contains JSON text, not as a nested object, hence its escaped
    // quotes. The azimuth of 270.0 is the heading of -π/2, that is -90 degrees, brought into the
    // range from 0 to 360.
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "aggregated_score": {"score": 0.375, "version": 1},
        "algorithm": "SHA256",
        "hash": ")" + sha256sum("package bytes") + R"(",
        "manifest": "{\"CarID\":\"CAR7\",\"LP\":\"1AB2345\"}",
        "parked_vehicle": {
            "axis": {"absolute_confidence": 0.5, "confidence": 0.125,
                     "front_center": {"latitude": 50.0801, "longitude": 14.4201},
                     "rear_center": {"latitude": 50.0802, "longitude": 14.4202},
                     "relative_confidence": 0.25},
            "best_detection_image_name": "CAR7_FL-P_20240305T150709123456789+0100.jpg",
            "camera_mode": "night",
            "camera_vehicle_angle_diff": 12.5,
            "detection_confidence": 0.875,
            "detection_image_confidences": {"CAR7_FL-P_1.jpg": 0.5},
            "detection_timestamp": "2024-03-05T14:07:09.123456789+00:00",
            "image_metadata": {"CAR7_FL-P_1.jpg": {"camera_mode": "day", "position": "FL", "quality": 0.5}},
            "plate": "1AB2345",
            "plate_bbox": {"bottom": 70, "left": 60, "right": 120, "top": 50},
            "plate_confidence": 0.625,
            "plate_ratio_confidence": 0.99,
            "vehicle_bbox": {"bottom": 110, "left": 20, "right": 220, "top": 10},
            "vehicle_type": "Car",
            "vehicle_type_confidence": 0.5},
        "patrol_vehicle": {
            "azimuth": 270.0, "azimuth_confidence": 0.75, "fps": 9.5, "is_on_patrol": true,
            "position": {"accuracy": 0.25, "cno_mean": 41.5, "confidence": 0.75, "gps_status": 1024,
                         "latitude": 50.08, "longitude": 14.42, "rtk_differential_age": 1.5,
                         "sats_used": 17, "street_segment_distance_m": 2.5},
            "position_timestamp": "2024-03-05T14:07:09.123456789+00:00",
            "velocity": 3.5},
        "street_in_request_id": "0123abcd-4567-89ab-cdef-0123456789ab",
        "street_segment_id": "street-1",
        "technical_segment_id": "technical-1"
    })");
    EXPECT_EQ(body, expected) << body.dump(2);
    EXPECT_EQ(count_with(logs_, "Sending parking record. LP=`1AB2345`", id), 1U);
    EXPECT_EQ(submitter.name(), "parking");
}

// Two kinds of absence are told apart: the digest keys must exist and hold null, while the segment
// keys must not exist at all.
TEST_F(CommunicationParkingTest, RecordWithoutPackageHasNullDigestEmptyMapsAndNoAbsentSegmentKeys) {
    CommunicationParking submitter(communication_config(peer_));
    const auto id = new_id();
    submitter(parking_record(id));
    const nlohmann::json body = only_body_with(id);
    // at() throws for a missing key, so this passes only if "hash" is present with the value null.
    EXPECT_TRUE(body.at("hash").is_null());
    EXPECT_TRUE(body.at("algorithm").is_null());
    // The empty manifest is serialized like any other, which gives a string of two quote
    // characters rather than an empty string or null.
    EXPECT_EQ(body.at("manifest"), "\"\"");
    EXPECT_EQ(body["parked_vehicle"].at("image_metadata"), nlohmann::json::object());
    EXPECT_EQ(body["parked_vehicle"].at("detection_image_confidences"), nlohmann::json::object());
    for (const char* key : {"street_segment_id", "technical_segment_id", "street_in_request_id"}) {
        EXPECT_FALSE(body.contains(key)) << key;
    }
    EXPECT_FALSE(body["patrol_vehicle"]["position"].contains("street_segment_distance_m"));
}

TEST_F(CommunicationParkingTest, RecordWithoutCarPositionOrAfterStopIsRefused) {
    StoppableParking submitter(communication_config(peer_));
    VehicleEvidenceData data = parking_record(new_id());
    // With the position gone, the call itself must throw in the caller's thread, before a request
    // is made.
    data.patrol_vehicle_gps_data.position.reset();
    EXPECT_THROW(submitter(data), ensure_error);
    submitter.stop();
    // A try block instead of EXPECT_THROW, because the message is checked too. The record used
    // here is complete, so the refusal can only come from the stop. FAIL() returns from the test
    // and does not throw, so the handler below cannot swallow it.
    try {
        submitter(parking_record(new_id()));
        FAIL() << "queued after stop";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[CommunicationParking] Cannot call enqueue during termination");
    }
    // Covers both refusals at once: neither record may have reached the peer.
    EXPECT_TRUE(peer_.requests().empty());
}

// One row of the verdict table: the first answer, whether the record is
// sent again (the second attempt is answered "disrespects_restriction") and
// whether the package survives.
struct Verdict {
    // Becomes the last part of the test's name through the generator at the end of the table, so
    // it must be unique and made of letters, digits or underscores.
    const char* name;
    unsigned status;
    std::string body;
    // Selects what the peer sends to identify itself. With wrong_value even a
    // "respects_restriction" body does not count as a verdict, and the record is sent again.
    ServerField server;
    bool with_package;
    bool retried;
    // Read only when with_package is true; in the row without a package the value has no effect.
    bool package_kept;
    const char* last_line;  // the last line of the first answer's handling, when not retried
};

// Joins the fixture above with the parameter interface that TEST_P needs, so each row runs with
// its own directory, peer and logs.
class ParkingVerdicts : public CommunicationParkingTest, public ::testing::WithParamInterface<Verdict> {};

// Runs one row from the first answer to the final state of the log, the queue and the package
// file.
TEST_P(ParkingVerdicts, OnlyRespectsRestrictionRemovesThePackage) {
    const Verdict& verdict = GetParam();
    CommunicationParking submitter(communication_config(peer_));
    const auto id = new_id();
    // The rule with an attempt number serves the first request; the one after it has no number and
    // serves what follows.
    peer_.add_rule({.request_id = text(id),
                    .attempt = 1,
                    .answer = {.status = verdict.status, .body = verdict.body, .server = verdict.server}});
    // Ends a retried record with a verdict that keeps the package, so the file's survival in those
    // rows shows that the first answer did not remove it.
    peer_.add_rule({.request_id = text(id), .answer = {.body = R"({"status":"disrespects_restriction"})"}});
    const VehicleEvidenceData data = verdict.with_package ? record_with_package(id) : parking_record(id);
    submitter(data);

    if (verdict.retried) {
        // No first answer in a retried row is "disrespects_restriction", so this line can only
        // stem from the second attempt.
        ASSERT_TRUE(eventually([&] { return count_with(logs_, "Parking record NORESPECT`", id) == 1; }));
        const auto requests = peer_.requests_with_id(text(id));
        ASSERT_EQ(requests.size(), 2U);
        // A retry must repeat the first body byte for byte.
        EXPECT_EQ(requests.at(0).body, requests.at(1).body);
    } else {
        // A removal happens right after its log line: wait for the file's final state too.
        ASSERT_TRUE(eventually([&] {
            // Each attempt of eventually() checks the line and the file together. Testing the file
            // only after the line appeared could catch it just before its removal.
            return count_with(logs_, verdict.last_line, id) == 1 &&
                   (!verdict.with_package || std::filesystem::exists(data.evidence_package->path) == verdict.package_kept);
        }));
        // An empty queue together with a single request shows that the record is finished and not
        // waiting for another try.
        EXPECT_EQ(submitter.queue_size(), 0U);
        EXPECT_EQ(peer_.requests_with_id(text(id)).size(), 1U);
    }
    if (verdict.with_package) {
        // For retried rows this is the only check of the file, made after the second answer has
        // been handled.
        EXPECT_EQ(std::filesystem::exists(data.evidence_package->path), verdict.package_kept);
    }
}

// The outcome of this status depends on the record: with a package it is sent again, without one
// the submitter gives up after the first answer.
const std::string NOT_SUBMITTED = R"({"status":"not_submitted"})";

// Only the first row loses its package. An object with an unusable "status" is final, and the
// match is case-sensitive: "Respects_Restriction" is unknown. A body that is no object, or has no
// "status", is retried, as are 502 and a wrong server value. 422 is final whatever its body says.
// The text "Parking record RESPECT" does not occur inside a NORESPECT line, so the two cannot be
// confused.
INSTANTIATE_TEST_SUITE_P(
    Answers, ParkingVerdicts,
    ::testing::Values(
        Verdict{"Respects", 200, R"({"status":"respects_restriction"})", ServerField::backend, true, false, false,
                "Parking record RESPECT"},
        Verdict{"Disrespects", 200, R"({"status":"disrespects_restriction"})", ServerField::backend, true, false, true,
                "Parking record NORESPECT`"},
        Verdict{"NotSubmittedWithPackage", 200, NOT_SUBMITTED, ServerField::backend, true, true, true, ""},
        Verdict{"NotSubmittedWithoutPackage", 200, NOT_SUBMITTED, ServerField::backend, false, false, true,
                "Parking record response not ready yet. No need to retry."},
        Verdict{"UnknownStatusText", 200, R"({"status":"Respects_Restriction"})", ServerField::backend, true, false,
                true, "Parking record will not be sent later."},
        Verdict{"StatusNotAString", 200, R"({"status":{"respects_restriction":true}})", ServerField::backend, true,
                false, true, "Parking record will not be sent later."},
        Verdict{"BodyArray", 200, R"(["status"])", ServerField::backend, true, true, true, ""},
        Verdict{"BodyString", 200, R"("respects_restriction")", ServerField::backend, true, true, true, ""},
        Verdict{"EmptyBody", 200, "", ServerField::backend, true, true, true, ""},
        Verdict{"NoStatus", 200, R"({"state":"respects_restriction"})", ServerField::backend, true, true, true, ""},
        Verdict{"Unprocessable", 422, R"({"status":"respects_restriction"})", ServerField::backend, true, false, true,
                "Parking record will not be sent later."},
        Verdict{"BadGateway", 502, "", ServerField::backend, true, true, true, ""},
        Verdict{"RespectsNotFromBackend", 200, R"({"status":"respects_restriction"})", ServerField::wrong_value, true,
                true, true, ""}),
    [](const ::testing::TestParamInfo<Verdict>& info) { return std::string(info.param.name); });

// Takes one record through a 503, a "not_submitted" and an unknown status, and checks that each
// leaves its own trace under the same identifier.
TEST_F(CommunicationParkingTest, UnknownStatusLogsThreeErrorsAndRetriedAttemptsKeepTheRequestId) {
    CommunicationParking submitter(communication_config(peer_));
    const auto id = new_id();
    peer_.add_rule({.request_id = text(id), .attempt = 1, .answer = {.status = 503}});
    peer_.add_rule({.request_id = text(id), .attempt = 2, .answer = {.body = NOT_SUBMITTED}});
    peer_.add_rule({.request_id = text(id), .answer = {.body = R"({"status":"maybe"})"}});
    submitter(record_with_package(id));
    // This line closes the handling of the last answer, so once it appears the counts below no
    // longer change.
    ASSERT_TRUE(eventually([&] { return count_with(logs_, "Parking record will not be sent later.", id) == 1; }));
    EXPECT_EQ(peer_.requests_with_id(text(id)).size(), 3U);
    EXPECT_EQ(count_with(logs_, "Invalid status response: `maybe`. Will not try again.", id), 1U);
    // Belongs to the 503 of attempt 1; the line checked next belongs to the "not_submitted" of
    // attempt 2, which has its own wording.
    EXPECT_EQ(count_with(logs_, "Parking record submission will be retried later.", id), 1U);
    EXPECT_EQ(count_with(logs_, "Parking record response not ready yet. Will try later.", id), 1U);
    // Attempt 2 gets no error line of this kind although it was answered without an error status;
    // only the unknown status of attempt 3 does, hence the total of 1.
    std::size_t status_200_lines = 0;
    for (const auto& line : logs_.at_level("error")) {
        // value() supplies an empty string for lines that have no such key, and rfind() from
        // position 0 tests for a prefix.
        if (line.value("request_id", "") == text(id) &&
            line.value("message", "").rfind("Parking record returned with status code `200`.", 0) == 0) {
            ++status_200_lines;
        }
    }
    EXPECT_EQ(status_200_lines, 1U);
}

TEST_F(CommunicationParkingTest, RespectsWithThePackageAlreadyGoneIsLoggedAndDone) {
    CommunicationParking submitter(communication_config(peer_));
    const auto id = new_id();
    peer_.add_rule({.request_id = text(id), .answer = {.body = R"({"status":"respects_restriction"})"}});
    const VehicleEvidenceData data = record_with_package(id);
    // Deleted before the record is submitted, so the removal after the verdict is bound to find
    // nothing. The digest was stored in the record beforehand and does not need the file.
    std::filesystem::remove(data.evidence_package->path);
    submitter(data);
    const std::string line = "Cannot remove evidence package file `" + data.evidence_package->path.string() + "`)";
    ASSERT_TRUE(eventually([&] { return count_with(logs_, line, id) == 1; }));
    // The failed removal must not be taken for a failed submission: nothing is queued again and
    // the backend sees one request.
    EXPECT_EQ(submitter.queue_size(), 0U);
    EXPECT_EQ(peer_.requests_with_id(text(id)).size(), 1U);
}

// Metric hooks that throw on every call: the backend's verdicts still decide
// (a record not yet judged is sent again, then its package is removed).
TEST_F(CommunicationParkingTest, FailingMetricHooksChangeNoVerdict) {
    CommunicationParking submitter(communication_config(peer_));
    // Shared by both hooks; the first one needs a wrapper because it receives a string argument.
    const auto fail = [] { throw std::runtime_error("metrics exporter failed"); };
    submitter.on_quarvel_response = [&](const std::string&) { fail(); };
    submitter.on_non_quarvel_response = fail;
    const auto id = new_id();
    // Without a server field the answer goes to on_non_quarvel_response. The next two answers go
    // to on_quarvel_response, which explains the counts of 1 and 2 at the end.
    peer_.add_rule({.request_id = text(id), .attempt = 1, .answer = {.status = 502, .server = ServerField::absent}});
    peer_.add_rule({.request_id = text(id), .attempt = 2, .answer = {.body = NOT_SUBMITTED}});
    peer_.add_rule({.request_id = text(id), .answer = {.body = R"({"status":"respects_restriction"})"}});
    const VehicleEvidenceData data = record_with_package(id);
    submitter(data);
    ASSERT_TRUE(eventually([&] {
        // Waits for the file as well as the line, because the removal follows the log line.
        return count_with(logs_, "Parking record RESPECT", id) == 1 && !std::filesystem::exists(data.evidence_package->path);
    })) << "the record was lost";
    EXPECT_EQ(peer_.requests_with_id(text(id)).size(), 3U);
    EXPECT_EQ(count_with(logs_, "The metric hook `on_non_quarvel_response` failed: metrics exporter failed", id), 1U);
    EXPECT_EQ(count_with(logs_, "The metric hook `on_quarvel_response` failed: metrics exporter failed", id), 2U);
}

}  // namespace car::test::test_communication_parking
