// The documentation and export preprocessors: which ticks pass, the record
// directories they belong to, and the one message per tick on their ports.
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/flow_graph.h>

#include "car/documentation_preprocessor.h"
#include "car/tessaro.h"
#include "car/tessaro_preprocessor.h"
#include "documentation_test_support.h"
#include "flow_graph.h"
#include "support/test_env.h"

// A namespace of its own: the test program is a unity build.
namespace car::test::preprocessors {
namespace {

// Feeds hand-made ticks to the two preprocessors and checks which of them come back as a record,
// under which number and in which directory. Two builders turn a tick number, a steady time, a
// drive, a speed and an optional position into one joined input. A preprocessor remembers what it
// passed before, so the ticks within a test depend on each other and must be fed in rising time
// order. Most tests call process directly and read an empty result as a skip; one runs the
// preprocessor inside a flow graph, and the last hands its records on to Tessaro.
const cv::Size FRAME{64, 48};
// Longitude comes first, then latitude. Near this point 0.001 degrees of latitude is about 111 m,
// which is how the position steps in the tests below translate to metres.
constexpr GpsPosition ORIGIN{14.4200, 50.0800};

// One tick of the documentation join, moving at velocity along a meridian
// (latitude_step degrees further north per tick).
DocumentationPreprocessor::Input documentation_input(std::uint64_t itick, std::int64_t steady_ms,
                                                     const DriveData& drive_of_tick, double velocity = 10.0,
                                                     std::optional<GpsPosition> position = ORIGIN) {
    const auto tick = make_tick(itick, steady_ms);
    // The drive is copied and restamped with this tick, so a test can build one drive and reuse it
    // for its whole sequence while all parts of the input still agree on the tick.
    auto drive = drive_of_tick;
    drive.tick = tick;
    return {tick,
            make_frame(tick, FRAME, {255, 0, 0}, {255, 0, 0}),
            make_frame(tick, FRAME, {0, 255, 0}, {0, 255, 0}),
            make_frame(tick, FRAME, {0, 0, 255}, {0, 0, 255}),
            make_gps(tick, position, velocity),
            make_segment(tick, make_street(false), std::nullopt, std::nullopt),
            drive};
}

// The tick given here is a placeholder that documentation_input replaces. The second drive type
// shows that Documentation need only be among the types, not the sole one.
DriveData documentation_drive(std::int64_t id) {
    return make_drive(make_tick(0, 0), id, {DriveType::Documentation, DriveType::Evidence});
}

TEST(DocumentationPreprocessor, SkipsUnlessDrivingADocumentationDrive) {
    const auto tick = make_tick(0, 0);
    // The paused and fetched drives do carry the documentation type, so their state alone must
    // stop them. The last entry has the default state, the same as the drive that passes below, so
    // there the missing type alone decides.
    const std::vector<std::pair<std::string, DriveData>> skipped = {
        {"paused", make_drive(tick, 7, {DriveType::Documentation}, DriveDataState::Paused)},
        {"fetched", make_drive(tick, 7, {DriveType::Documentation}, DriveDataState::Fetched)},
        {"no reported drive", make_no_drive(tick)},
        {"no documentation type", make_drive(tick, 7, {DriveType::Evidence, DriveType::Statistical})},
    };
    TempDir dir;
    DocumentationPreprocessor preprocessor(preprocessor_section(0), (dir.path() / "@ID@/@TIME@/").string());
    std::uint64_t itick = 0;
    for (const auto& [name, drive] : skipped) {
        EXPECT_FALSE(preprocessor.process(documentation_input(itick, 1000 + 100 * itick, drive))) << name;
        ++itick;
    }
    // Nothing changed: the first documentation tick passes as record 0.
    const auto record = preprocessor.process(documentation_input(itick, 1000 + 100 * itick, documentation_drive(7)));
    ASSERT_TRUE(record);
    // The record number counts passed ticks, not received ones: after four skips, tick 4 becomes
    // record 0 and still carries its own tick number.
    EXPECT_EQ(record->itick, 0U);
    EXPECT_EQ(record->tick.itick, itick);
}

TEST(DocumentationPreprocessor, KeepsTheIntervalEvenWhenFarEnough) {
    TempDir dir;
    // The upper bound of 1 m forces every moved tick; the interval still holds.
    DocumentationPreprocessor preprocessor(preprocessor_section(1000, 10.0, 0.5, 1.0),
                                           (dir.path() / "@ID@/@TIME@/").string());
    const auto drive = documentation_drive(7);
    ASSERT_TRUE(preprocessor.process(documentation_input(0, 5000, drive, 10.0, GpsPosition{14.42, 50.0800})));
    // 999 ms after the first record, one short of the interval, although the car is about 111 m
    // further on. The next tick, at exactly 1000 ms, passes, so the bound is inclusive.
    EXPECT_FALSE(preprocessor.process(documentation_input(1, 5999, drive, 10.0, GpsPosition{14.42, 50.0810})));
    const auto third = preprocessor.process(documentation_input(2, 6000, drive, 10.0, GpsPosition{14.42, 50.0820}));
    ASSERT_TRUE(third);
    // The refused tick used up no number, so the third input is record 1.
    EXPECT_EQ(third->itick, 1U);
}

TEST(DocumentationPreprocessor, EveryNewReportedDriveGetsItsOwnDirectory) {
    TempDir dir;
    const auto pattern = (dir.path() / "@ID@/@TIME@/").string();
    DocumentationPreprocessor preprocessor(preprocessor_section(0), pattern);
    std::vector<std::filesystem::path> dirs;
    std::uint64_t itick = 0;
    // The sequence covers a drive that continues, a change to another drive, and a return to an
    // earlier id.
    for (const std::int64_t id : {7, 7, 8, 7}) {
        // Directories are named after the wall clock: keep them apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Ticks lie 10 s and about 111 m apart, so neither time nor distance holds one back and
        // the directory is all that varies.
        const auto record = preprocessor.process(documentation_input(
            itick, 10'000 * (itick + 1), documentation_drive(id), 10.0,
            GpsPosition{ORIGIN.longitude, ORIGIN.latitude + 0.001 * static_cast<double>(itick)}));
        ASSERT_TRUE(record) << itick;
        // Numbering runs on across drives: a new directory does not restart it at 0.
        EXPECT_EQ(record->itick, itick);
        dirs.push_back(record->record_dir);
        ++itick;
    }
    EXPECT_EQ(dirs[0], dirs[1]);
    EXPECT_NE(dirs[1], dirs[2]);
    EXPECT_NE(dirs[2], dirs[3]);
    // Going back to drive 7 opens a fresh directory instead of continuing the first one, so a
    // directory stands for one run of a drive, not for its id.
    EXPECT_NE(dirs[0], dirs[3]);
    for (const auto& d : dirs) EXPECT_TRUE(is_record_dir(d, dir.path())) << d;
}

TEST(DocumentationPreprocessor, WithoutAPositionTheSpeedDecides) {
    TempDir dir;
    DocumentationPreprocessor preprocessor(preprocessor_section(0, 10.0), (dir.path() / "@ID@/@TIME@/").string());
    const auto drive = documentation_drive(7);
    ASSERT_TRUE(preprocessor.process(documentation_input(0, 5000, drive, 5.0, std::nullopt)));
    // At 5 m/s the 10 m target takes 2000 ms. This tick comes after 1999 ms, the next one after
    // exactly 2000 ms.
    EXPECT_FALSE(preprocessor.process(documentation_input(1, 6999, drive, 5.0, std::nullopt)));
    EXPECT_TRUE(preprocessor.process(documentation_input(2, 7000, drive, 5.0, std::nullopt)));
}

// The preprocessor as the body of its multifunction node: one message per
// input, the record on port 0 or a 0 on port 1.
TEST(DocumentationPreprocessor, EveryTickEndsOnExactlyOnePort) {
    using namespace tbb::flow;
    TempDir dir;
    DocumentationPreprocessor preprocessor(preprocessor_section(0, 10.0), (dir.path() / "@ID@/@TIME@/").string());
    FlowGraph graph;
    using Node = multifunction_node<DocumentationPreprocessor::Input,
                                    std::tuple<DocumentationPreprocessorData, int>>;
    // The node copies its body, so std::ref is what makes it work on the local preprocessor and
    // its state. A concurrency of 1 keeps that state from being used by two ticks at once.
    auto node = graph.node<Node>(1, std::ref(preprocessor));
    std::vector<std::uint64_t> passed;
    int skipped = 0;
    auto records = graph.node<function_node<DocumentationPreprocessorData, int>>(
        serial, [&](const DocumentationPreprocessorData& r) { passed.push_back(r.tick.itick); return 0; });
    // Adding 100 for any value other than 0 makes the final count of 9 prove both the number of
    // skips and that each message was a 0.
    auto skips = graph.node<function_node<int, int>>(serial, [&](int v) { skipped += v == 0 ? 1 : 100; return 0; });
    make_edge(output_port<0>(*node), *records);
    make_edge(output_port<1>(*node), *skips);
    const auto drive = documentation_drive(7);
    // 10 m/s, 10 m target: one panorama a second, ticks every 250 ms.
    for (std::uint64_t i = 0; i < 12; ++i) {
        // Waiting after each put lets a tick reach its port before the next one enters. It also
        // means that passed and skipped are no longer being written when they are read below.
        node->try_put(documentation_input(i, 1000 + 250 * static_cast<std::int64_t>(i), drive, 10.0, std::nullopt));
        graph.wait_for_all();
    }
    // 1000 ms at 250 ms a tick is every fourth tick, so 3 of 12 pass and the other 9 arrive on
    // port 1.
    EXPECT_EQ(passed, (std::vector<std::uint64_t>{0, 4, 8}));
    EXPECT_EQ(skipped, 9);
}

// Unlike documentation_input, this keeps the drive's own tick, and each frame gets two different
// colours.
TessaroPreprocessor::Input tessaro_input(std::uint64_t itick, std::int64_t steady_ms, const DriveData& drive,
                                         double velocity, std::optional<GpsPosition> position) {
    const auto tick = make_tick(itick, steady_ms);
    return {tick,
            make_frame(tick, FRAME, {255, 0, 0}, {255, 255, 0}),
            make_frame(tick, FRAME, {0, 255, 0}, {255, 255, 255}),
            make_frame(tick, FRAME, {0, 0, 255}, {0, 255, 255}),
            make_gps(tick, position, velocity),
            drive};
}

TEST(TessaroPreprocessor, ParkedCarExportsNothing) {
    TempDir dir;
    TessaroPreprocessor preprocessor(preprocessor_section(0, 20.0, 5.0, 30.0), (dir.path() / "@ID@/@TIME@/").string());
    const auto drive = make_no_drive(make_tick(0, 0));
    // At 0.1 m/s the 4.9 s between the first and last tick amount to about 0.5 m, far below the 5
    // m lower bound. Even tick 0 is refused, whereas the tests that start at 1 m/s or more pass
    // their first tick.
    for (std::uint64_t i = 0; i < 50; ++i) {
        EXPECT_FALSE(preprocessor.process(tessaro_input(i, 1000 + 100 * static_cast<std::int64_t>(i), drive, 0.1, ORIGIN)));
    }
}

TEST(TessaroPreprocessor, ExportsByTimeAndDistanceInEveryDriveState) {
    TempDir dir;
    TessaroPreprocessor preprocessor(preprocessor_section(500, 20.0, 5.0, 30.0), (dir.path() / "@ID@/@TIME@/").string());
    const auto tick = make_tick(0, 0);
    const std::vector<DriveData> drives = {make_no_drive(tick, DriveDataState::NoScheduledDrive),
                                           make_drive(tick, 7, {DriveType::Evidence}, DriveDataState::Paused),
                                           make_drive(tick, 7, {DriveType::Documentation})};
    std::vector<std::uint64_t> passed;
    // 10 m/s with a 20 m target: every 2000 ms; no positions, so the speed decides.
    for (std::uint64_t i = 0; i < 60; ++i) {
        // The three drives alternate so that each exports once: tick 0 has no scheduled drive,
        // tick 20 (20 % 3 = 2) the documentation drive and tick 40 (40 % 3 = 1) the paused one.
        const auto& drive = drives[i % drives.size()];
        if (auto record =
                preprocessor.process(tessaro_input(i, 1000 + 100 * static_cast<std::int64_t>(i), drive, 10.0, std::nullopt))) {
            EXPECT_EQ(record->itick, passed.size());
            EXPECT_EQ(record->record_dir, preprocessor.record_dir());
            passed.push_back(i);
        }
    }
    EXPECT_EQ(passed, (std::vector<std::uint64_t>{0, 20, 40}));
}

TEST(TessaroPreprocessor, MeasuredDistanceForcesButNeverBeforeTheInterval) {
    TempDir dir;
    TessaroPreprocessor preprocessor(preprocessor_section(500, 20.0, 5.0, 10.0), (dir.path() / "@ID@/@TIME@/").string());
    const auto drive = make_no_drive(make_tick(0, 0));
    ASSERT_TRUE(preprocessor.process(tessaro_input(0, 1000, drive, 1.0, GpsPosition{14.42, 50.0800})));
    // About 22 m further after 100 ms: forced, but the interval is not over.
    EXPECT_FALSE(preprocessor.process(tessaro_input(1, 1100, drive, 1.0, GpsPosition{14.42, 50.0802})));
    // 500 ms after the first record the interval is over, and 22 m exceeds the 10 m upper bound.
    // Speed alone would not do it: 1 m/s needs 20 s for the 20 m target.
    EXPECT_TRUE(preprocessor.process(tessaro_input(2, 1500, drive, 1.0, GpsPosition{14.42, 50.0802})));
    // About 1 m further: too close, however long it took.
    EXPECT_FALSE(preprocessor.process(tessaro_input(3, 90'000, drive, 30.0, GpsPosition{14.42, 50.080209})));
}

TEST(TessaroPreprocessor, EachRunHasItsOwnExportDirectory) {
    TempDir dir;
    const auto pattern = (dir.path() / "@ID@/@TIME@/").string();
    // Being const, both objects show that the export directory is settled at construction and that
    // handling an acceleration sample does not change the preprocessor. The pause keeps their
    // time-based names apart.
    const TessaroPreprocessor first(preprocessor_section(0), pattern);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const TessaroPreprocessor second(preprocessor_section(0), pattern);
    EXPECT_NE(first.record_dir(), second.record_dir());
    EXPECT_TRUE(is_record_dir(first.record_dir(), dir.path())) << first.record_dir();
    // Acceleration samples go to the same directory.
    EXPECT_EQ(first(AccelerationData{1.0F, 2.0F, 3.0F}).record_dir, first.record_dir());
}

TEST(Tessaro, ImageRecordSharesTheCentreCameraPixelsAndIsNamedByItsTick) {
    TempDir dir;
    TessaroPreprocessor preprocessor(preprocessor_section(0), (dir.path() / "@ID@/@TIME@/").string());
    auto record = preprocessor.process(tessaro_input(3, 1234, make_no_drive(make_tick(0, 0)), 5.0, ORIGIN));
    // The record is dereferenced below, so the test has to stop here if the tick was refused.
    ASSERT_TRUE(record);
    const Tessaro tessaro{YAML::Node()};
    const auto data = tessaro(*record);
    // The unenhanced image, no copy.
    EXPECT_EQ(data.image.data, record->camera_center.image.data);
    // 2024-05-01T08:00:01.234Z is 10:00:01.234 in Prague.
    EXPECT_EQ(data.image_path, "camera_20240501T100001234000000+0200.jpg");
    // Both numbers survive the conversion: 0 is the place among the exported records, 3 the tick
    // it came from.
    EXPECT_EQ(data.itick, 0U);
    EXPECT_EQ(data.tick.itick, 3U);
    EXPECT_EQ(data.record_dir, preprocessor.record_dir());

    const auto acc = tessaro(preprocessor(AccelerationData{0.5F, -1.25F, 9.75F}));
    // Only the length is checked: 8 date digits, the T, 15 time digits down to nanoseconds and a
    // 5-character offset make 29, the same layout as in the image name.
    EXPECT_EQ(acc.timestamp.size(), 29U);
    EXPECT_FLOAT_EQ(acc.acc_data.y, -1.25F);
    EXPECT_EQ(acc.record_dir, preprocessor.record_dir());
}

}  // namespace
}  // namespace car::test::preprocessors
