// The unexpected-event writer: which tick's data an event is written with,
// the package's entries and metadata, events of one tick kept apart, and
// failures that fail only their event and still release the graph's wait.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <set>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "../documentation/documentation_test_support.h"
#include "../http/log_capture.h"
#include "car/camera_time_window.h"
#include "car/gps_base.h"
#include "car/ticker_base.h"
#include "car/cam3d_base.h"
#include "car/unexpected_event_writer.h"
#include "cv_utils.h"
#include "events_test_support.h"
#include "misc.h"
#include "support/recording_gateway.h"
#include "support/test_env.h"

namespace car::test::test_unexpected_event_writer {

using car::test::events::archive_entries;
using car::test::events::archive_entry;
using car::test::events::event_input;
using testing::ElementsAre;
using testing::HasSubstr;

// Holds exactly the keys that MissingKeyFailsConstruction removes one at a time. The division
// thickness of 4 also enters the panorama width checked in the package test.
YAML::Node writer_section(const std::filesystem::path& tmp_path) {
    YAML::Node section;
    section["jpeg_quality"] = 90;
    section["division_thickness"] = 4;
    section["tmp_path"] = tmp_path.string();
    return section;
}

boost::uuids::uuid new_id() { return boost::uuids::random_generator()(); }

// Builds a second input just to read its system time. The expected file names match only as long
// as make_tick gives the same system time for the same tick number and steady time.
std::string stamp_of(std::uint64_t itick) {
    return to_iso_filename(std::get<TickerData>(event_input(itick, std::nullopt)).sys_time);
}

// The tick in the name is the one whose data was written, which can be later than the tick the
// event was registered with. Looking for an archive by this name therefore also checks which tick
// was used.
std::filesystem::path archive_of(const std::filesystem::path& dir, std::uint64_t itick,
                                 const boost::uuids::uuid& id) {
    return dir / (stamp_of(itick) + "_" + boost::uuids::to_string(id) + ".7z");
}

// Members are initialised in the order of declaration: temp has to stay first because both paths
// are built from it, and the paths have to precede the writer that receives them.
class UnexpectedEventWriterTest : public testing::Test {
protected:
    TempDir temp;
    std::filesystem::path events_dir = temp / "events" / "test-car";
    std::filesystem::path tmp_path = temp / "assembly";
    UnexpectedEventWriter writer{writer_section(tmp_path), events_dir};
    RecordingGateway<int> gateway;

    // Both ends are included, so feed(99, 99) passes exactly one tick. The writer is called once
    // per tick in rising order, always with a position.
    void feed(std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t itick = from; itick <= to; ++itick) writer(event_input(itick, GpsPosition{14.42, 50.08}), gateway);
    }
};

TEST_F(UnexpectedEventWriterTest, ConstructionCreatesTheEventDirectoryButNotTheAssemblyFolder) {
    EXPECT_TRUE(std::filesystem::is_directory(events_dir));
    // The assembly folder is still missing here because no event has needed it;
    // FailedPackageIsLoggedAndStillReleasesTheWait relies on this to put a plain file in its
    // place.
    EXPECT_FALSE(std::filesystem::exists(tmp_path));
}

TEST(UnexpectedEventWriterConfig, MissingKeyFailsConstruction) {
    TempDir temp;
    for (const std::string key : {"jpeg_quality", "division_thickness", "tmp_path"}) {
        // A fresh section for each round, so that exactly one key is missing each time.
        YAML::Node section = writer_section(temp / "tmp");
        section.remove(key);
        EXPECT_THROW(UnexpectedEventWriter(section, temp / "events"), YAML::Exception) << key;
    }
}

TEST_F(UnexpectedEventWriterTest, EventIsWrittenWithTheDataOfTheFirstTickThatReachesIt) {
    feed(0, 98);
    const auto early = new_id();
    writer.register_event(100, early, std::nullopt, std::nullopt, "accident");
    feed(99, 99);
    // Tick 99 is still below 100, so the event stays queued and the gateway has not been asked to
    // wait for anything.
    EXPECT_EQ(writer.pending(), 1u);
    EXPECT_EQ(gateway.reserves(), 0);
    feed(100, 105);
    // The gateway is waited on before the archive is looked for, as the package need not be
    // finished when the writer's call returns.
    gateway.wait_for(1);
    EXPECT_TRUE(std::filesystem::exists(archive_of(events_dir, 100, early)));

    // Registered with tick 100 after the writer passed 105: the next tick's data.
    const auto late = new_id();
    writer.register_event(100, late, std::nullopt, std::nullopt, "accident");
    feed(106, 106);
    gateway.wait_for(2);
    EXPECT_TRUE(std::filesystem::exists(archive_of(events_dir, 106, late)));
    EXPECT_EQ(writer.pending(), 0u);
    // Each event takes one reserve, one release and one put of 0, whether it was written on time
    // or late.
    EXPECT_EQ(gateway.reserves(), 2);
    EXPECT_EQ(gateway.releases(), 2);
    EXPECT_THAT(gateway.puts(), ElementsAre(0, 0));
}

TEST_F(UnexpectedEventWriterTest, AnEventNotYetDueHoldsBackLaterEventsWithSmallerTicks) {
    const auto first = new_id();
    const auto second = new_id();
    // Registered first, tick 120 stands at the head of the queue. Ticks 110 to 119 would satisfy
    // the second event, but it is not looked at until the first one is due, so both are written
    // with the data of tick 120.
    writer.register_event(120, first, std::nullopt, std::nullopt, "blocked street");
    writer.register_event(110, second, std::nullopt, std::nullopt, "blocked street");
    feed(100, 119);
    EXPECT_EQ(writer.pending(), 2u);
    EXPECT_EQ(gateway.reserves(), 0);
    feed(120, 120);
    gateway.wait_for(2);
    EXPECT_TRUE(std::filesystem::exists(archive_of(events_dir, 120, first)));
    EXPECT_TRUE(std::filesystem::exists(archive_of(events_dir, 120, second)));
    // Exactly two files: no extra archive was written under an earlier tick's stamp.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(events_dir), std::filesystem::directory_iterator()), 2);
}

TEST_F(UnexpectedEventWriterTest, PackageHoldsThePanoramasDepthImagesAndDocuments) {
    const auto id = new_id();
    // Tick 7 at 700 ms agrees with event_input, which counts 100 ms per tick.
    DriveData drive = make_drive(make_tick(7, 700), 42, {DriveType::Testing});
    const nlohmann::json navigation = {{"segment", "Vodickova"}, {"speed", 12.5}};
    writer.register_event(7, id, navigation, drive, nlohmann::json{{"kind", "accident"}});
    // Before lists of 3, 3 and 2 frames give two panoramas; after lists of 1.
    const double heading = -std::numbers::pi / 2;
    writer(event_input(7, GpsPosition{14.4213, 50.0812}, {3, 3, 2}, {1, 1, 1}, heading), gateway);
    gateway.wait_for(1);

    const std::string name = stamp_of(7) + "_" + boost::uuids::to_string(id);
    const auto archive = events_dir / (name + ".7z");
    ASSERT_TRUE(std::filesystem::exists(archive));
    // After a successful package its assembly folder is gone; FailingArchiverFailsOnlyItsEvent
    // shows that it stays when the archiver fails.
    EXPECT_FALSE(std::filesystem::exists(tmp_path / name));

    const auto entries = archive_entries(archive);
    std::vector<std::string> cameras;
    std::vector<std::string> others;
    for (const auto& entry : entries) (entry.rfind("camera-", 0) == 0 ? cameras : others).push_back(entry);
    // Two earlier panoramas, the current one and one later make 4. The check is fatal because the
    // lines below index the list up to 3.
    ASSERT_EQ(cameras.size(), 4u);
    // Named by the left frame's tick in UTC: the two earlier ones, the
    // current one and the later one.
    const auto input = event_input(7, std::nullopt, {3, 3, 2});
    const auto& left = std::get<2>(input);
    // Frames are paired by index from the front of the lists. The left frames lie at 670, 680 and
    // 690 ms, and the shortest list has two, so the panoramas are named after 670 and 680 and the
    // left frame at 690 is not used.
    EXPECT_EQ(cameras[0], "camera-" + to_iso(left.before[0].tick.sys_time) + ".jpg");
    EXPECT_EQ(cameras[1], "camera-" + to_iso(left.before[1].tick.sys_time) + ".jpg");
    EXPECT_EQ(cameras[3], "camera-" + to_iso(left.after[0].tick.sys_time) + ".jpg");
    EXPECT_THAT(others, ElementsAre("cam3d-left.jpg", "cam3d-right.jpg", "meta.json", "navigation.json"));

    const std::string meta_text = archive_entry(archive, "meta.json");
    const auto meta = nlohmann::json::parse(meta_text);
    EXPECT_EQ(meta.dump(), meta_text);  // compact, keys in order
    std::set<std::string> keys;
    for (const auto& item : meta.items()) keys.insert(item.key());
    // Comparing whole sets catches an unexpected extra key as well as a missing one.
    EXPECT_EQ(keys, (std::set<std::string>{"_google-maps-url", "drive_data", "event_type", "patrol_vehicle",
                                           "timestamp", "x_request_id"}));
    EXPECT_EQ(meta["x_request_id"], boost::uuids::to_string(id));
    EXPECT_EQ(meta["event_type"], (nlohmann::json{{"kind", "accident"}}));
    EXPECT_EQ(meta["timestamp"], to_iso(std::get<TickerData>(input).sys_time));
    // The link puts latitude before longitude, the reverse of the order in which GpsPosition is
    // filled above.
    EXPECT_THAT(meta["_google-maps-url"].get<std::string>(), HasSubstr("/maps/search/50.0812+14.4213"));
    EXPECT_EQ(meta["_google-maps-url"].get<std::string>().rfind("https://", 0), 0u);
    // The heading is in radians and may be negative: −π/2 is −90°, which wraps to 270° by adding
    // 360°.
    EXPECT_DOUBLE_EQ(meta["patrol_vehicle"]["azimuth_deg"].get<double>(), 270.0);
    // The speed is the constant 5.0 that event_input gives to each reading.
    EXPECT_EQ(meta["patrol_vehicle"]["velocity"], 5.0);
    EXPECT_EQ(meta["drive_data"], nlohmann::json(drive));
    EXPECT_EQ(archive_entry(archive, "navigation.json"), navigation.dump());

    // The panorama: left, stripe, centre, stripe, right.
    const auto panorama_path = temp / "panorama.jpg";
    // The entry goes through a file because cv_imread takes a path. The temporary stream is closed
    // at the end of this statement, so the image is complete before it is read.
    std::ofstream(panorama_path, std::ios::binary) << archive_entry(archive, cameras[2]);
    const cv::Mat panorama = cv_imread(panorama_path);
    // Three frames 40 wide and two stripes 4 thick: 120 + 8 = 128 columns.
    EXPECT_EQ(panorama.cols, 3 * 40 + 2 * 4);
    EXPECT_EQ(panorama.rows, 30);
}

TEST_F(UnexpectedEventWriterTest, ReadingWithoutPositionLeavesOutTheMapLinkAndOptionalParts) {
    // Created before the writer runs, so that the warning is captured.
    LogCapture log;
    const auto id = new_id();
    writer.register_event(3, id, std::nullopt, std::nullopt, "accident");
    writer(event_input(3, std::nullopt), gateway);
    gateway.wait_for(1);
    const auto archive = archive_of(events_dir, 3, id);
    ASSERT_TRUE(std::filesystem::exists(archive));
    const auto entries = archive_entries(archive);
    // Navigation data was not given at registration, so the package has no file for it, rather
    // than an empty one.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "navigation.json"), 0);
    const auto meta = nlohmann::json::parse(archive_entry(archive, "meta.json"));
    EXPECT_FALSE(meta.contains("_google-maps-url"));
    EXPECT_FALSE(meta.contains("drive_data"));
    bool warned = false;
    for (const auto& line : log.at_level("warning")) {
        warned |= line.dump().find("Cannot dump _google-maps-url because of unknown position") != std::string::npos;
    }
    EXPECT_TRUE(warned);
}

TEST_F(UnexpectedEventWriterTest, TwoEventsOfOneTickGetTheirOwnFolderAndArchive) {
    const auto a = new_id();
    const auto b = new_id();
    writer.register_event(5, a, nlohmann::json{{"n", 1}}, std::nullopt, "first");
    writer.register_event(5, b, nlohmann::json{{"n", 2}}, std::nullopt, "second");
    // One call handles both events, as both are due at tick 5. Their archives share the time stamp
    // and differ only in the id.
    writer(event_input(5, GpsPosition{14.0, 50.0}), gateway);
    gateway.wait_for(2);
    for (const auto& [id, type, n] : {std::tuple{a, "first", 1}, std::tuple{b, "second", 2}}) {
        const auto archive = archive_of(events_dir, 5, id);
        ASSERT_TRUE(std::filesystem::exists(archive));
        const auto meta = nlohmann::json::parse(archive_entry(archive, "meta.json"));
        EXPECT_EQ(meta["event_type"], type);
        EXPECT_EQ(meta["x_request_id"], boost::uuids::to_string(id));
        EXPECT_EQ(nlohmann::json::parse(archive_entry(archive, "navigation.json"))["n"], n);
        // Three panoramas from the default lists of one earlier and one later frame, two depth
        // images, meta.json and navigation.json make 7.
        EXPECT_EQ(archive_entries(archive).size(), 7u);
    }
}

TEST_F(UnexpectedEventWriterTest, FailedPackageIsLoggedAndStillReleasesTheWait) {
    LogCapture log;
    // The assembly folder cannot be created: tmp_path is a file.
    std::ofstream(tmp_path) << "not a folder";
    const auto failed = new_id();
    writer.register_event(1, failed, std::nullopt, std::nullopt, "accident");
    writer(event_input(1, GpsPosition{14.0, 50.0}), gateway);
    gateway.wait_for(1);
    EXPECT_EQ(gateway.releases(), 1);
    // The gateway receives the same 0 as for a written event, so the failure shows in the log and
    // not in the message.
    EXPECT_THAT(gateway.puts(), ElementsAre(0));
    bool logged = false;
    for (const auto& line : log.at_level("error")) {
        // The error has to name the event's id, which ties the log line to the request that
        // failed.
        logged |= line.dump().find(boost::uuids::to_string(failed)) != std::string::npos;
    }
    EXPECT_TRUE(logged);

    // The writer goes on with the next event.
    std::filesystem::remove(tmp_path);
    const auto next = new_id();
    // The same writer is used again, now that the file blocking the assembly folder is removed.
    writer.register_event(2, next, std::nullopt, std::nullopt, "accident");
    writer(event_input(2, GpsPosition{14.0, 50.0}), gateway);
    gateway.wait_for(2);
    EXPECT_TRUE(std::filesystem::exists(archive_of(events_dir, 2, next)));
}

TEST_F(UnexpectedEventWriterTest, FailingArchiverFailsOnlyItsEvent) {
    // A 7z that fails, found first through PATH.
    const auto bin = temp / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "7z") << "#!/bin/sh\nexit 2\n";
    // The script needs the execute permission to be run as a program, and a newly written file
    // does not have it.
    std::filesystem::permissions(bin / "7z", std::filesystem::perms::owner_all);
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::string path = std::getenv("PATH");
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    const auto failed = new_id();
    writer.register_event(1, failed, std::nullopt, std::nullopt, "accident");
    writer(event_input(1, GpsPosition{14.0, 50.0}), gateway);
    gateway.wait_for(1);
    // Restored only after the wait, so that the failing script is still the one found while the
    // package is made, and before the next event, which needs the real 7z.
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(gateway.releases(), 1);
    EXPECT_FALSE(std::filesystem::exists(archive_of(events_dir, 1, failed)));
    // What was written stays in the assembly folder.
    EXPECT_TRUE(std::filesystem::exists(tmp_path / (stamp_of(1) + "_" + boost::uuids::to_string(failed)) / "meta.json"));

    const auto next = new_id();
    writer.register_event(2, next, std::nullopt, std::nullopt, "accident");
    writer(event_input(2, GpsPosition{14.0, 50.0}), gateway);
    gateway.wait_for(2);
    // The real 7z is found again and the next event gets its archive, so the earlier failure left
    // nothing behind that blocks the writer.
    EXPECT_TRUE(std::filesystem::exists(archive_of(events_dir, 2, next)));
}

}  // namespace car::test::test_unexpected_event_writer
