// The tracker of one side over multi-tick scenes built from scripted
// detections: association by overlap, contested detections, the plate chosen
// on each side, finishing, the moving threshold, the ports of every tick and
// the checks of the joined records.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "car/tpu_registry.h"
#include "car/tracker.h"
#include "http/log_capture.h"
#include "support/scripted_nuvex.h"
#include "support/test_env.h"
#include "tracking_test_support.h"

// A namespace of its own: the test program is a unity build.
namespace car::tracker_test {
namespace {

using test::plate;
using test::SceneTick;
using test::vehicle;

// Boxes are given as top, left, bottom, right in pixels. The plate is 60 wide and 20 high, lies
// inside the vehicle box and is centred across it at 200.
const box kVehicle(100, 100, 300, 300);
const box kPlate(230, 170, 250, 230);

YAML::Node registry_section() { return YAML::Load("{inference_timeout_ms: 2000, max_units_used: 3}"); }

// A tracker of one side on the test scene, with its hooks recorded. With
// corner outputs it runs on the scripted accelerators, whose corner model
// answers with them; otherwise on mock accelerators.
class TrackerRun {
public:
    // The hooks and the sink in tick() capture this, so a run must stay where it was built and not
    // be copied or moved. Without corner outputs the registry gets true as its second argument,
    // with them false.
    explicit TrackerRun(RoofPosition side, const YAML::Node& section = test::tracker_section(),
                        std::optional<nuvex::tensor_dict_t> corner_outputs = std::nullopt)
        : registry(scripted(corner_outputs), !corner_outputs, 0),
          tracker(section, test::position_section(dir), dir.path(), side, registry),
          side_(side) {
        // The three hooks append what they are called with, so a test can compare the whole
        // sequence of calls, one entry per tick for the two counts.
        tracker.on_active_tracks_changed = [this](double n) { active.push_back(n); };
        tracker.on_finished_tracks_changed = [this](double n) { finished.push_back(n); };
        tracker.on_track_produced = [this](const std::string& type) {
            produced.push_back(type);
            // Stores how many vehicles the sink had received when the hook fired. A 1 for the
            // first vehicle proves that the sink ran before the count; a 0 would mean the opposite
            // order.
            emitted_when_counted.push_back(emitted.size());
        };
    }

    // Builds the joined records of one tick and feeds them to the tracker, with emitted as its
    // sink. Tick numbers have to rise within a run, since the tracker rejects a steady time that
    // is not later than the last one. Ticks are 100 ms apart, so tick 6 is at 600 ms.
    Tracker::TracksOfTick tick(std::uint64_t itick, const SceneTick& scene) {
        return tracker.process(test::input_at(itick, side_, scene),
                               [this](const TrackerData& v) { emitted.push_back(v); });
    }

    // Ticks from..to (inclusive) with the same scene.
    void ticks(std::uint64_t from, std::uint64_t to, const SceneTick& scene) {
        for (std::uint64_t i = from; i <= to; ++i) tick(i, scene);
    }

    // The order of these members matters: they are built in the order declared here. scripted()
    // writes into dir and sets up nuvex while registry is being initialised, and tracker takes the
    // registry, so dir and nuvex must come before registry and registry before tracker.
    test::TempDir dir;
    test::ScriptedNuvex nuvex{{"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"}};
    TpuRegistry registry;
    Tracker tracker;
    std::vector<TrackerData> emitted;
    std::vector<std::string> produced;
    std::vector<std::size_t> emitted_when_counted;
    std::vector<double> active;
    std::vector<double> finished;

private:
    // The registry's section, after the corner model's file and outputs are in place.
    YAML::Node scripted(const std::optional<nuvex::tensor_dict_t>& corner_outputs) {
        if (corner_outputs) {
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete on disk before the registry is built.
            std::ofstream(dir / "corners.tflite") << "corner model";
            nuvex.set_outputs(*corner_outputs);
        }
        return registry_section();
    }

    // Declared after tracker and so set after it, which is why the constructor passes its own
    // parameter to the tracker and not this member.
    RoofPosition side_;
};

// The single reading belongs to the single plate: the tracker pairs readings with plate detections
// by their order and requires equal numbers of both.
SceneTick seen(const box& vehicle_box, const box& plate_box, const std::string& text, float confidence = 0.9f) {
    SceneTick scene;
    scene.detections = {vehicle(vehicle_box), plate(plate_box)};
    scene.readings = {reading_t{text, confidence}};
    return scene;
}

// Leaves the readings empty, so the detections passed in must not include a plate; a plate without
// a reading fails the tracker's check of the counts.
SceneTick only(std::vector<RawDetection> detections) {
    SceneTick scene;
    scene.detections = std::move(detections);
    return scene;
}

// Takes the place of one output port of the tracker's node. It accepts each value and keeps it in
// order of arrival.
template <typename T>
struct FakePort {
    using output_type = T;
    bool try_put(const T& v) {
        received.push_back(v);
        return true;
    }
    std::vector<T> received;
};
// Carries no data; the test counts how many arrive.
struct EndOfTick {};

TEST(Tracker, EveryTickEndsOnceOnPortOneAndListsItsTracksOnPortTwo) {
    TrackerRun run(RoofPosition::FRONT_LEFT);
    std::tuple<FakePort<TrackerData>, FakePort<EndOfTick>, FakePort<Tracker::TracksOfTick>> ports;
    const std::vector<SceneTick> scenes = {seen(kVehicle, kPlate, "1A23456"), SceneTick{}, SceneTick{}};
    // Calls the tracker through its port interface instead of process(), so nothing reaches
    // run.emitted here, while the hooks still record.
    for (std::uint64_t i = 0; i < scenes.size(); ++i) run.tracker(test::input_at(i, RoofPosition::FRONT_LEFT, scenes[i]), ports);
    EXPECT_TRUE(std::get<0>(ports).received.empty());
    EXPECT_EQ(std::get<1>(ports).received.size(), 3U);
    const auto& lists = std::get<2>(ports).received;
    ASSERT_EQ(lists.size(), 3U);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lists[i].first.itick, i);
        // Ticks without detections age the track but keep it.
        ASSERT_EQ(lists[i].second.size(), 1U);
        EXPECT_EQ(lists[i].second[0].vehicle_observations(), 1);
    }
    // The plate was read at tick 0 and missed at ticks 1 and 2, which gives 2.
    EXPECT_EQ(lists[2].second[0].plate_not_updated_for(), 2);
    EXPECT_EQ(run.active, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(run.finished, (std::vector<double>{0, 0, 0}));
}

TEST(Tracker, AValidTrackFinishesOnceUnseenForLongerThanTheGapAndIsEmitted) {
    TrackerRun run(RoofPosition::FRONT_LEFT);
    run.ticks(0, 2, seen(kVehicle, kPlate, "1A23456"));
    // Last seen at 200 ms: 300 ms later it is still active.
    run.ticks(3, 5, SceneTick{});
    EXPECT_TRUE(run.emitted.empty());
    EXPECT_EQ(run.tracker.active_tracks().size(), 1U);
    // Tick 6 is at 600 ms, 400 ms after the last sighting and so past the gap that 300 ms did not
    // exceed. The track leaves the list within the same tick, so the returned list is already
    // empty.
    const auto [tick, tracks] = run.tick(6, SceneTick{});
    EXPECT_EQ(tick.itick, 6U);
    EXPECT_TRUE(tracks.empty());
    ASSERT_EQ(run.emitted.size(), 1U);
    EXPECT_EQ(run.emitted[0].plate_detection.value, "1A23456");
    EXPECT_EQ(run.finished.back(), 1.0);
    EXPECT_EQ(run.active.back(), 0.0);
    // Counted after it was put out.
    EXPECT_EQ(run.produced, (std::vector<std::string>{"produced"}));
    EXPECT_EQ(run.emitted_when_counted, (std::vector<std::size_t>{1}));
    for (const auto& image : run.emitted[0].evidence_images)
        EXPECT_EQ(image.camera_data.meta.position, RoofPosition::FRONT_LEFT);
}

TEST(Tracker, ReportsAfterEachTickTheOldestBestFrameOfItsActiveTracksAndTheVehiclesEmitted) {
    TrackerRun run(RoofPosition::FRONT_LEFT);
    std::vector<std::pair<steady_time_ns, std::uint64_t>> reports;
    // The first argument is the time of the oldest best frame among the active tracks, the second
    // the number of vehicles emitted so far.
    run.tracker.on_vehicles_to_come = [&](steady_time_ns earliest, std::uint64_t emitted) {
        reports.emplace_back(earliest, emitted);
    };
    // Tick 0 without a plate, the best reading at tick 1, weaker ones after
    // it; last seen at tick 4, finished at tick 8.
    run.tick(0, only({vehicle(kVehicle)}));
    run.tick(1, seen(kVehicle, kPlate, "1A23456", 0.9f));
    // The weaker readings keep the track alive but must not replace its best frame, which stays at
    // tick 1.
    run.ticks(2, 4, seen(kVehicle, kPlate, "1A23456", 0.5f));
    run.ticks(5, 8, SceneTick{});
    ASSERT_EQ(run.emitted.size(), 1U);
    EXPECT_EQ(run.emitted[0].tick.itick, 1U);
    const auto at = [](std::uint64_t itick, std::uint64_t emitted) {
        return std::pair(test::tick_at(itick).steady_time, emitted);
    };
    // Nine reports for ticks 0 to 8. Tick 0 reports itself, as no plate has been read yet; ticks 1
    // to 7 report tick 1. At tick 8 the track is gone, so with nothing active the report carries
    // the time of the current tick and the count rises to 1.
    EXPECT_EQ(reports, (std::vector{at(0, 0), at(1, 0), at(1, 0), at(1, 0), at(1, 0), at(1, 0), at(1, 0), at(1, 0),
                                    at(8, 1)}));
}

TEST(Tracker, AnInvalidFinishedTrackIsDroppedWithoutOutput) {
    TrackerRun run(RoofPosition::FRONT_RIGHT);
    // Never a plate.
    run.ticks(0, 3, only({vehicle(kVehicle)}));
    // Last seen at 300 ms, the track passes the gap at tick 7, 400 ms later.
    run.ticks(4, 7, SceneTick{});
    EXPECT_TRUE(run.tracker.active_tracks().empty());
    EXPECT_TRUE(run.emitted.empty());
    EXPECT_TRUE(run.produced.empty());
    // Eight ticks, eight zeros: a track dropped as invalid does not count as finished, not even at
    // tick 7 where it disappears.
    EXPECT_EQ(run.finished, std::vector<double>(8, 0.0));
}

TEST(Tracker, AnOverlapAtTheTypesLeastIoUContinuesTheTrackAndJustBelowStartsANewOne) {
    struct Case {
        DetectionType type;
        int width;  // of the next box; its IoU with the first is width / 100
        std::size_t tracks;
    };
    // Each type is tested at its limit and one pixel below it: 0.50 for the car, 0.40 for the
    // truck and 0.30 for the motorbike.
    const std::vector<Case> cases{
        {DetectionType::car_rear, 50, 1},    {DetectionType::car_rear, 49, 2},
        {DetectionType::truck_front, 40, 1}, {DetectionType::truck_front, 39, 2},
        {DetectionType::motorbike, 30, 1},   {DetectionType::motorbike, 29, 2},
    };
    for (const auto& c : cases) {
        TrackerRun run(RoofPosition::FRONT_LEFT);
        run.tick(0, only({vehicle(box(0, 0, 100, 100), c.type)}));
        // The second box lies inside the first, so the overlap is its own area and the union is
        // the first box. Width 49 gives 4900 / 10000 = 0.49, below the car's 0.50; the old track
        // then stays active beside a new one, which makes two.
        run.tick(1, only({vehicle(box(0, 0, 100, c.width), c.type)}));
        EXPECT_EQ(run.tracker.active_tracks().size(), c.tracks) << static_cast<int>(c.type) << " " << c.width;
    }
}

TEST(Tracker, TheTrackEarlierInTheListTakesAContestedDetection) {
    TrackerRun run(RoofPosition::FRONT_LEFT);
    // The more confident last detection comes first in the list.
    run.tick(0, only({vehicle(box(0, 10, 100, 110), DetectionType::car_rear, 0.8f),
                      vehicle(box(0, 0, 100, 100), DetectionType::car_rear, 0.9f)}));
    // Keeps the id by value, because the next tick sorts the list again and changes the tracks in
    // it.
    const auto first = run.tracker.active_tracks()[0].id();
    // This box lies midway between the two earlier ones. Its IoU with each is 95 / 105, about
    // 0.90, so overlap cannot decide and the order of the list does.
    run.tick(1, only({vehicle(box(0, 5, 100, 105))}));
    const auto& tracks = run.tracker.active_tracks();
    ASSERT_EQ(tracks.size(), 2U);
    // Longer tracks first now: the one that took it.
    EXPECT_EQ(tracks[0].id(), first);
    EXPECT_EQ(tracks[0].vehicle_observations(), 2);
    EXPECT_TRUE(tracks[0].vehicle_was_updated());
    EXPECT_EQ(tracks[1].vehicle_observations(), 1);
    EXPECT_FALSE(tracks[1].vehicle_was_updated());
}

TEST(Tracker, WithoutAnEarlierReadingEachSideTakesThePlateNearerItsOuterEdge) {
    for (const auto side : {RoofPosition::FRONT_LEFT, RoofPosition::FRONT_RIGHT}) {
        TrackerRun run(side);
        SceneTick scene;
        // The readings follow the order of the plates: 2B22222 is on the right one, from 240 to
        // 280, and 1A11111 on the left one, from 120 to 160. The right one is listed first, so
        // taking the first plate would fail for the left side.
        scene.detections = {vehicle(kVehicle), plate(box(230, 240, 250, 280)), plate(box(230, 120, 250, 160))};
        scene.readings = {reading_t{"2B22222", 0.9f}, reading_t{"1A11111", 0.9f}};
        run.tick(0, scene);
        const auto reading = run.tracker.active_tracks()[0].last_plate();
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->value, side == RoofPosition::FRONT_LEFT ? "1A11111" : "2B22222");
    }
}

TEST(Tracker, APlateOverlappingTheTracksLastReadingContinuesIt) {
    TrackerRun run(RoofPosition::FRONT_LEFT);
    run.tick(0, seen(kVehicle, box(230, 200, 250, 260), "1A23456"));
    // The left camera would take the leftmost plate of a track without a
    // reading; this track continues with the one over its last reading.
    SceneTick next;
    // The last reading spans 200 to 260. The first plate, ending at 150, does not touch it; the
    // second, from 205 to 265, shares 55 of 65 pixels, an IoU of about 0.85.
    next.detections = {vehicle(kVehicle), plate(box(230, 110, 250, 150)), plate(box(230, 205, 250, 265))};
    next.readings = {reading_t{"9X99999", 0.9f}, reading_t{"1A23457", 0.9f}};
    run.tick(1, next);
    EXPECT_EQ(run.tracker.active_tracks()[0].last_plate()->value, "1A23457");

    // Two plates over the last reading: a warning, and the larger overlap wins.
    const test::LogCapture log;
    SceneTick contested;
    // The last reading now spans 205 to 265. The first plate shares 50 of 70 pixels, about 0.71,
    // the second 59 of 61, about 0.97. The better one is listed second, so the order of detections
    // cannot explain the result.
    contested.detections = {vehicle(kVehicle), plate(box(230, 215, 250, 275)), plate(box(230, 206, 250, 266))};
    contested.readings = {reading_t{"1A23458", 0.9f}, reading_t{"1A23459", 0.9f}};
    run.tick(2, contested);
    EXPECT_EQ(run.tracker.active_tracks()[0].last_plate()->value, "1A23459");
    // The capture began just before this tick, so the single warning comes from the contested
    // plates and not from the ticks before.
    const auto warnings = log.at_level("warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0]["message"], "More than one plate assigned to track based on IOU and edit distance.");
    // A plate outside every vehicle box goes nowhere.
    SceneTick outside;
    outside.detections = {vehicle(kVehicle), plate(box(400, 400, 420, 460))};
    outside.readings = {reading_t{"7C77777", 0.9f}};
    run.tick(3, outside);
    // The track keeps its earlier reading when a tick brings no plate for it.
    EXPECT_EQ(run.tracker.active_tracks()[0].last_plate()->value, "1A23459");
}

// Expected quality is the confidence times the width over 200, with the width capped at 200. At
// confidence 0.8, a width of 400 gives 0.8, a width of 100 gives 0.4 and a width of 0 gives 0.
TEST(Tracker, APlateReadingsQualityScalesWithItsWidthUpTo200Pixels) {
    struct Case {
        box plate_box;
        double quality;
    };
    const std::vector<Case> cases{
        {box(230, 100, 250, 500), 0.8},        // capped at full width
        {box(230, 200, 250, 300), 0.8 * 0.5},  // half of it
        {box(230, 300, 250, 300), 0.0},        // a box without width scores 0
    };
    for (const auto& c : cases) {
        TrackerRun run(RoofPosition::FRONT_LEFT);
        // The vehicle box is wider than kVehicle so that the plate from 100 to 500 fits inside it;
        // a plate outside the vehicle would not be assigned.
        run.ticks(0, 2, seen(box(100, 50, 300, 600), c.plate_box, "1A23456", 0.8f));
        run.ticks(3, 6, SceneTick{});
        // Holds for the plate without width too: a quality of 0 does not keep the track from being
        // emitted.
        ASSERT_EQ(run.emitted.size(), 1U);
        const double quality = run.emitted[0].plate_detection.quality;
        EXPECT_TRUE(std::isfinite(quality));
        EXPECT_NEAR(quality, c.quality, 1e-6) << c.plate_box.width();
    }
}

// A vehicle that moves with the patrol car (5 m/s north): its distance stays
// the same, so the parked vehicle moves 0.5 m per tick.
void drive_past(TrackerRun& run) {
    // Five sightings, so the patrol car covers 2 m in 400 ms, which matches the velocity set
    // below. The empty ticks after the loop reach 800 ms and finish the track.
    for (std::uint64_t i = 0; i <= 4; ++i) {
        // A plate near the box's left edge: a heading that is not across the road.
        SceneTick scene = seen(kVehicle, box(230, 105, 250, 145), "1A23456");
        scene.patrol_position = direct(test::kStart, 0.0, 0.5 * static_cast<double>(i));
        scene.velocity = 5.0;
        run.tick(i, scene);
    }
    run.ticks(5, 8, SceneTick{});
}

TEST(Tracker, AVehicleAtTheMovingSpeedIsEmittedAndOneJustFasterIsDropped) {
    // The speed measured in the first run becomes the threshold of the next two. This pins the
    // comparison to the exact value without assuming that the estimate is exactly 5; it relies on
    // the same scene giving the same double in each run.
    double speed = 0.0;
    {
        TrackerRun run(RoofPosition::FRONT_LEFT);
        drive_past(run);
        ASSERT_EQ(run.emitted.size(), 1U);
        speed = run.emitted[0].parked_position.speed_m_s;
        EXPECT_NEAR(speed, 5.0, 0.05);
    }
    {
        YAML::Node section = test::tracker_section();
        // Threshold equal to the measured speed: the vehicle still counts as parked.
        section["moving_speed_m_s"] = speed;
        TrackerRun run(RoofPosition::FRONT_LEFT, section);
        drive_past(run);
        EXPECT_EQ(run.emitted.size(), 1U);
        EXPECT_EQ(run.produced, (std::vector<std::string>{"produced"}));
    }
    {
        YAML::Node section = test::tracker_section();
        // The next smaller double, the closest threshold that the measured speed exceeds.
        section["moving_speed_m_s"] = std::nextafter(speed, 0.0);
        TrackerRun run(RoofPosition::FRONT_LEFT, section);
        const test::LogCapture log;
        drive_past(run);
        EXPECT_TRUE(run.emitted.empty());
        // A moving vehicle is still reported to the hook, under its own type, although nothing is
        // put out.
        EXPECT_EQ(run.produced, (std::vector<std::string>{"moving"}));
        bool logged = false;
        for (const auto& line : log.at_level("debug")) {
            const std::string message = line["message"];
            // Compares the start of the message; the speed that follows in the text is left
            // unchecked.
            if (message.rfind("Discarding track. Detected moving vehicle (", 0) == 0) {
                logged = true;
                EXPECT_NE(message.find("m/s) with RZ: 1A23456"), std::string::npos) << message;
                EXPECT_TRUE(line.contains("request_id"));
            }
        }
        EXPECT_TRUE(logged);
    }
}

TEST(Tracker, RecordsThatDoNotBelongTogetherFailTheirChecks) {
    struct Case {
        std::string name;
        std::function<void(Tracker::InputTuple&)> spoil;
        std::string condition;
    };
    // Each case spoils one record of an otherwise matching set and names the condition expected in
    // the error text. The last one leaves one plate detection with no readings.
    const std::vector<Case> cases{
        {"other side", [](Tracker::InputTuple& in) { std::get<DetectorData>(in).position = RoofPosition::FRONT_RIGHT; },
         "`camera_data.meta.position == detector_data.position`"},
        {"other tick", [](Tracker::InputTuple& in) { std::get<OcrData>(in).tick = test::tick_at(9); },
         "`camera_data.tick == cam3d_data.tick && cam3d_data.tick == ocr_data.tick && ocr_data.tick == "
         "detector_data.tick`"},
        {"reading missing", [](Tracker::InputTuple& in) { std::get<OcrData>(in).readings.clear(); },
         "`plate_detections.size() == ocr_data.readings.size()`"},
    };
    for (const auto& c : cases) {
        TrackerRun run(RoofPosition::FRONT_LEFT);
        auto in = test::input_at(0, RoofPosition::FRONT_LEFT, seen(kVehicle, kPlate, "1A23456"));
        c.spoil(in);
        // Calls process() directly, because run.tick() builds its own records and would leave no
        // chance to spoil them.
        const auto error = test::error_of([&] { run.tracker.process(in, [](const TrackerData&) {}); });
        EXPECT_NE(error.find(c.condition), std::string::npos) << c.name << ": " << error;
    }
    // The same steady time as the previous tick.
    TrackerRun run(RoofPosition::FRONT_LEFT);
    // The time must grow strictly: a repeated tick 3 is refused even though both scenes are empty.
    run.tick(3, SceneTick{});
    const auto error = test::error_of([&] { run.tick(3, SceneTick{}); });
    EXPECT_NE(error.find("`camera_data.tick.steady_time > last_timestamp_`"), std::string::npos) << error;
}

TEST(Tracker, ATrackThatCannotBeLocatedIsLoggedAndDroppedAndTheTickGoesOn) {
    TrackerRun run(RoofPosition::FRONT_LEFT);
    SceneTick scene = seen(kVehicle, kPlate, "1A23456");
    scene.empty_depth = true;
    run.ticks(0, 2, scene);
    // Taken while the track is still active, since it is no longer in the list when its error is
    // logged.
    const auto id = run.tracker.active_tracks()[0].id();
    const test::LogCapture log;
    // The failure arises at tick 6, when the track finishes and is aggregated. An exception
    // leaving process() would end the test here, so getting past this line shows that the tick
    // goes on.
    run.ticks(3, 6, SceneTick{});
    EXPECT_TRUE(run.emitted.empty());
    EXPECT_TRUE(run.produced.empty());
    const auto errors = log.at_level("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]["message"],
              "Finished track could not be aggregated, it is dropped: Cannot compute car position. Depth image is empty");
    // The log line carries the track's id as its request id, which ties the error to one vehicle.
    EXPECT_EQ(errors[0]["request_id"], boost::uuids::to_string(id));
    // The tracker goes on.
    run.ticks(7, 9, seen(kVehicle, kPlate, "1A23456"));
    run.ticks(10, 13, SceneTick{});
    EXPECT_EQ(run.emitted.size(), 1U);
}

// A replayed receiver reading whose heading was recorded as null.
TEST(Tracker, ATrackSeenOnlyWithAHeadingThatIsNotANumberIsLoggedAndDroppedAndTheTickGoesOn) {
    TrackerRun run(RoofPosition::FRONT_LEFT);
    SceneTick scene = seen(kVehicle, kPlate, "1A23456");
    // All three sightings get this heading, so the track has no usable one to fall back on.
    scene.heading_rad = std::numeric_limits<double>::quiet_NaN();
    run.ticks(0, 2, scene);
    const auto id = run.tracker.active_tracks()[0].id();
    const test::LogCapture log;
    run.ticks(3, 6, SceneTick{});
    EXPECT_TRUE(run.emitted.empty());
    EXPECT_TRUE(run.produced.empty());
    const auto warnings = log.at_level("warning");
    ASSERT_FALSE(warnings.empty());
    // The number of warnings is left open, but each must come from the position module and carry
    // the id of this track.
    for (const auto& w : warnings) {
        EXPECT_EQ(w["module"], "PositionModule");
        EXPECT_EQ(w["request_id"], boost::uuids::to_string(id));
    }
    const auto errors = log.at_level("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]["request_id"], boost::uuids::to_string(id));
    EXPECT_NE(errors[0]["message"].get<std::string>().find("Finished track could not be aggregated, it is dropped: "),
              std::string::npos);
    // The tracker goes on.
    run.ticks(7, 9, seen(kVehicle, kPlate, "1A23456"));
    run.ticks(10, 13, SceneTick{});
    ASSERT_EQ(run.emitted.size(), 1U);
    // A NaN left over from the dropped track would show up in the position of this later vehicle.
    EXPECT_TRUE(std::isfinite(run.emitted[0].parked_position.center.longitude));
}

TEST(Tracker, APlateCornerOutputOfTheWrongSizeDropsOnlyThatVehicle) {
    nuvex::tensor_dict_t outputs;
    // Six values, three x and y pairs, where four plate corners need eight.
    outputs.emplace("StatefulPartitionedCall:0", nuvex::tensor(std::vector<float>{0.f, 0.f, 1.f, 0.f, 1.f, 1.f}, {1, 6}));
    TrackerRun run(RoofPosition::FRONT_LEFT, test::tracker_section(), outputs);
    run.ticks(0, 2, seen(kVehicle, kPlate, "1A23456"));
    const test::LogCapture log;
    run.ticks(3, 6, SceneTick{});
    EXPECT_TRUE(run.emitted.empty());
    const auto errors = log.at_level("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]["message"],
              "Finished track could not be aggregated, it is dropped: [Track] The plate-corner model gave 6 corner "
              "values instead of 8.");
    // The model saw the grey plate crop at its input size.
    const auto runs = run.nuvex.runs();
    // One run for a track with three plate readings: the corner model is not called once per
    // sighting.
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].inputs.at("serving_default_input_1:0").shape(), (std::vector<std::int64_t>{1, 100, 160, 1}));
}

}  // namespace
}  // namespace car::tracker_test
