// The signpost record submitter: the record on the wire (target, identifier,
// payload field by field) and the engine's handling of the backend's answers,
// against the backend peer; the package file is never removed.

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "car/communication_sign_post.h"
#include "car/evidence_sign_post.h"
#include "communication/record_test_support.h"
#include "ensure.h"
#include "misc.h"
#include "support/test_env.h"

namespace car::test::test_communication_sign_post {

// Each test builds a submitter on the settings of the fixture's backend peer, hands it records
// made by record() and checks what the peer received. A call queues the record and the request
// goes out in the background, so a test looks a body up by the record's id or waits for a
// condition before it counts. A record that cannot be sent makes the call itself throw. SIGN_TIME
// carries nanoseconds, so a timestamp cut to a coarser unit shows in the compared text.
const auto SIGN_TIME = to_sys_time("2024-03-05T14:07:09.123456789+00:00");

// Makes stop callable from a test, which can then end the engine while the object still exists and
// call it once more.
struct StoppableSignPost : CommunicationSignPost {
    using CommunicationSignPost::CommunicationSignPost;
    using CommunicationBase::stop;
};

class CommunicationSignPostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and a fresh uuid keep the folders of parallel test processes apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("signpost-" + std::to_string(::getpid()) + "-" + text(new_id()));
        std::filesystem::create_directories(dir_);
    }
    // Runs after the test body's own submitter has been destroyed, so the package files exist for
    // as long as it does.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // sp_1 seen from (14.42, 50.08), heading -π/2, with a real package file.
    SignPostEvidenceData record(const boost::uuids::uuid& id) {
        SignPostEvidenceData data;
        data.timestamp = SIGN_TIME;
        data.street_segment_ids = {"ss_a1"};
        data.technical_segment_ids = {"ts_a1_n", "ts_a1_s"};
        data.patrol_vehicle_gps_data = patrol_car_gps();
        data.evidence_package_path = dir_ / (text(id) + ".7z");
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the record is returned.
        std::ofstream(data.evidence_package_path) << "package bytes";
        // The drive id becomes part of the request path that only_body_with() expects; change both
        // together.
        data.drive_id = 42;
        data.route_state = DriveDataState::Driving;
        data.is_on_patrol = true;
        data.manifest = {{"CarID", "CAR7"}, {"IdVertRoadSign", "sp_1"}};
        data.fps_data.fps = 9.5;
        data.signpost_id = "sp_1";
        // The digest is taken from the same literal that was written to the package file above,
        // and the two must stay equal.
        data.signpost = {id, sha256sum("package bytes"), "SHA256"};
        data.image_metadata["CAR7_FL-P_1.jpg"] = {CameraMode::NIGHT, RoofPosition::FRONT_LEFT, 0.5};
        // The box takes top, left, bottom, right: 10, 20, 30, 40 appear under those names in the
        // expected JSON. The key is the image name used for the metadata.
        data.confidence_data["CAR7_FL-P_1.jpg"] = {0.25, box(10, 20, 30, 40), 12.5, 270.0};
        return data;
    }

    nlohmann::json only_body_with(const boost::uuids::uuid& id) {
        return only_record_body(peer_, id, "/api/patrol/drives/42/sign-post-record");
    }

    std::filesystem::path dir_;
    // Declared before peer_, so capturing starts before the peer does and ends after it.
    LogCapture logs_;
    BackendPeer peer_;
};

TEST_F(CommunicationSignPostTest, RecordCarriesEveryFieldTheManifestTextAndTheDigest) {
    CommunicationSignPost submitter(communication_config(peer_));
    const auto id = new_id();
    SignPostEvidenceData data = record(id);
    // record() leaves this id and the street segment below empty; both are set here so that their
    // keys appear in the body.
    data.street_in_id = boost::uuids::string_generator()("0123abcd-4567-89ab-cdef-0123456789ab");
    StreetSegmentMeta street;
    street.distance_from_segment_m = 2.5;
    data.patrol_segment_data.street_segment = street;
    EXPECT_EQ(submitter(data), 0);

    const nlohmann::json body = only_body_with(id);
    // Parsed objects compare without regard to key order, but the manifest is one string inside
    // the body and must match byte for byte, with its keys sorted and no spaces. The raw string is
    // closed and reopened around the digest.
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "algorithm": "SHA256",
        "camera_mode": "night",
        "confidence_data": {"CAR7_FL-P_1.jpg": {"angle_diff": 12.5,
                                                "bbox": {"bottom": 30, "left": 20, "right": 40, "top": 10},
                                                "confidence": 0.25, "patrol_azimuth": 270.0}},
        "detection_timestamp": "2024-03-05T14:07:09.123456789+00:00",
        "hash": ")" + sha256sum("package bytes") + R"(",
        "image_metadata": {"CAR7_FL-P_1.jpg": {"camera_mode": "night", "position": "FL", "quality": 0.5}},
        "manifest": "{\"CarID\":\"CAR7\",\"IdVertRoadSign\":\"sp_1\"}",
        "patrol_vehicle": {
            "azimuth": 270.0, "azimuth_confidence": 0.75, "fps": 9.5, "is_on_patrol": true,
            "position": {"accuracy": 0.25, "cno_mean": 41.5, "confidence": 0.75, "gps_status": 1024,
                         "latitude": 50.08, "longitude": 14.42, "rtk_differential_age": 1.5,
                         "sats_used": 17, "street_segment_distance_m": 2.5},
            "position_timestamp": "2024-03-05T14:07:09.123456789+00:00",
            "velocity": 3.5},
        "sign_post_id": "sp_1",
        "street_in_request_id": "0123abcd-4567-89ab-cdef-0123456789ab",
        "street_segment_ids": ["ss_a1"],
        "technical_segment_ids": ["ts_a1_n", "ts_a1_s"]
    })");
    EXPECT_EQ(body, expected) << body.dump(2);
    EXPECT_EQ(count_with(logs_, "Sending parking-sign record. Signpost-id=`sp_1`", id), 1U);
    EXPECT_EQ(submitter.name(), "signpost");
}

TEST_F(CommunicationSignPostTest, AbsentValuesLeaveTheirKeysOutAndEmptyListsStay) {
    CommunicationSignPost submitter(communication_config(peer_));
    const auto id = new_id();
    SignPostEvidenceData data = record(id);
    data.street_segment_ids.clear();
    data.technical_segment_ids.clear();
    // Sets the confidence alone; the box, angle and azimuth become empty and must vanish from the
    // JSON instead of turning into null.
    data.confidence_data["CAR7_FL-P_1.jpg"] = {0.125};
    submitter(data);
    const nlohmann::json body = only_body_with(id);
    EXPECT_EQ(body.at("street_segment_ids"), nlohmann::json::array());
    EXPECT_EQ(body.at("technical_segment_ids"), nlohmann::json::array());
    EXPECT_EQ(body.at("confidence_data"), nlohmann::json::parse(R"({"CAR7_FL-P_1.jpg": {"confidence": 0.125}})"));
    EXPECT_FALSE(body.contains("street_in_request_id"));
    EXPECT_FALSE(body["patrol_vehicle"]["position"].contains("street_segment_distance_m"));
}

TEST_F(CommunicationSignPostTest, TwoDetectionsOfOnePostAreTwoRecords) {
    CommunicationSignPost submitter(communication_config(peer_));
    const auto first = new_id();
    const auto second = new_id();
    submitter(record(first));
    submitter(record(second));
    // Both records name the same post, so the record id is what tells the two requests apart.
    EXPECT_EQ(only_body_with(first).at("sign_post_id"), "sp_1");
    EXPECT_EQ(only_body_with(second).at("sign_post_id"), "sp_1");
}

TEST_F(CommunicationSignPostTest, RecordWithoutPositionOrImagesOrAfterStopIsRefused) {
    StoppableSignPost submitter(communication_config(peer_));
    SignPostEvidenceData no_position = record(new_id());
    no_position.patrol_vehicle_gps_data.position.reset();
    // The message holds the text of the failed condition, so renaming that field or parameter in
    // the submitter changes what is searched for here.
    EXPECT_NE(error_of([&] { submitter(no_position); }).find("evidence_data.patrol_vehicle_gps_data.position"),
              std::string::npos);
    SignPostEvidenceData no_images = record(new_id());
    no_images.image_metadata.clear();
    EXPECT_NE(error_of([&] { submitter(no_images); }).find("!evidence_data.image_metadata.empty()"),
              std::string::npos);
    submitter.stop();
    // The record is complete, which leaves the stopped engine as the one reason for the refusal.
    EXPECT_EQ(error_of([&] { submitter(record(new_id())); }),
              "[CommunicationSignPost] Cannot call enqueue during termination");
    EXPECT_TRUE(peer_.requests().empty());
}

// A server error is sent again; a refused record is dropped; the package
// stays on disk either way.
TEST_F(CommunicationSignPostTest, AnswersFollowTheEngineAndThePackageStays) {
    CommunicationSignPost submitter(communication_config(peer_));
    const auto retried = new_id();
    // Attempt 1 gets 503 from this rule; the next rule names no attempt and supplies the 200 for
    // attempt 2.
    peer_.add_rule({.request_id = text(retried), .attempt = 1, .answer = {.status = 503}});
    peer_.add_rule({.request_id = text(retried), .answer = {.status = 200}});
    const auto refused = new_id();
    peer_.add_rule({.request_id = text(refused), .answer = {.status = 422}});
    const auto retried_data = record(retried);
    const auto refused_data = record(refused);
    submitter(retried_data);
    submitter(refused_data);
    ASSERT_TRUE(eventually([&] { return peer_.requests_with_id(text(retried)).size() == 2U; }));
    // The peer has seen the second attempt before the engine has handled its answer, so wait for
    // the queue to empty as well. Only then does a count of 1 show that the refused record was not
    // sent again.
    ASSERT_TRUE(eventually([&] { return submitter.queue_size() == 0U; }));
    EXPECT_EQ(peer_.requests_with_id(text(refused)).size(), 1U);
    const auto attempts = peer_.requests_with_id(text(retried));
    // A repeated request must carry the same body as the first.
    EXPECT_EQ(attempts.at(0).body, attempts.at(1).body);
    EXPECT_TRUE(std::filesystem::exists(retried_data.evidence_package_path));
    EXPECT_TRUE(std::filesystem::exists(refused_data.evidence_package_path));
}

}  // namespace car::test::test_communication_sign_post
