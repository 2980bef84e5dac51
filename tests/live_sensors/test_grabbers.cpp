// Live grabbers and frame converters on emulated cameras, driven tick by
// tick through the rendezvous: confirmation, refusal on a grab time-out and
// the renumbered retry, mode switches, colour conversion, depth scaling.

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera_emulation.h"
#include "car/cam3d.h"
#include "car/cam3d_grabber.h"
#include "car/camera.h"
#include "car/camera_registry.h"
#include "car/config_value.h"
#include "car/rgb_camera_grabber.h"
#include "car/ticker.h"
#include "car/ticker_callbacks.h"
#include "data_types.h"
#include "emulated_rig.h"
#include "ensure.h"
#include "flow_graph.h"
#include "http/log_capture.h"
#include "misc.h"
#include "support/bounded_wait.h"
#include "tick_driver.h"

namespace {

using namespace std::chrono_literals;
using car::CameraGrabberData;
using car::CameraMode;
using car::RoofPosition;
using car::SwitchesData;
using car::TickerData;
using car::test::EmulatedRig;
using GrabberNode = tbb::flow::async_node<car::CameraGrabberBase::InputType, CameraGrabberData>;

// Fixture with two emulated cameras, a colour one filled with red and a depth one, and a small
// flow graph: node runs the grabber under test and sink collects what it emits. A test builds its
// grabber, passes it to connect() once, then calls tick() and reads grabs. The grabber and the
// tick driver share one TickerCallbacks object, through which the sensor's success or failure
// reaches the driver.
class GrabberTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.describe({EmulatedRig::area("Camera_FL", {255, 0, 0}), EmulatedRig::depth("Cam3d_FR", 1000, 0.25)});
        // The registry gets the rig's root, so the cameras have to be described first. That is why
        // it is an optional filled here and not a plain member.
        registry.emplace(car::test::registry_config(), rig.root());
    }

    template <typename Grabber>
    void connect(Grabber& grabber) {
        // The node keeps a reference, not a copy, so the grabber must stay alive for as long as
        // messages can still reach the node.
        node = graph.node<GrabberNode>(1, std::ref(grabber));
        sink = graph.node<tbb::flow::function_node<CameraGrabberData>>(1, [this](const CameraGrabberData& d) {
            // In the live ticker test the main thread polls grabs while the graph is still
            // running, so the sink has to lock. Tests that go through tick() read without the
            // lock, after the graph has gone idle.
            std::lock_guard lock(mutex);
            grabs.push_back(d);
            // The frame number is taken before the release below, because a released result
            // pointer no longer refers to a frame.
            frame_numbers.push_back(d.grab_result_ptr->GetBlockID());
            // A held result keeps its camera buffer; the camera has "max_num_buffer".
            if (!keep_grab_results) grabs.back().grab_result_ptr.Release();
        });
        tbb::flow::make_edge(*node, *sink);
    }

    // Runs one complete step: the driver makes up the tick, the lambda sends it to the grabber
    // together with the mode, and the step returns once the tick is decided. Waiting for the graph
    // afterwards lets the sink finish, so grabs already holds this tick's result, if it has one,
    // when tick() returns.
    car::test::TickDriver::Step tick(CameraMode mode = CameraMode::DAY) {
        auto s = driver.step([&](const TickerData& t) { node->try_put({t, SwitchesData{t, mode}}); });
        graph.wait_for_all();
        return s;
    }

    // Every trigger of an emulated camera yields a frame, so no extra
    // triggers: each tick's retrieval sees exactly its own trigger's result.
    static YAML::Node grabber_config() {
        auto c = car::test::camera_config();
        // With no extra triggers a fault set before a tick shows up in that same tick. With the
        // example's value of 2 it would surface later or be hidden by queued frames.
        c["n_initial_triggers"] = 0;
        return c;
    }

    YAML::Node config = grabber_config();
    // Declared before the registry, so it is destroyed after it: the emulated devices outlive the
    // registry that was built on them.
    EmulatedRig rig;
    std::optional<car::CameraRegistry> registry;
    std::shared_ptr<car::TickerCallbacks> callbacks = std::make_shared<car::TickerCallbacks>();
    car::test::TickDriver driver{callbacks};
    car::FlowGraph graph;
    std::shared_ptr<GrabberNode> node;
    std::shared_ptr<tbb::flow::function_node<CameraGrabberData>> sink;
    std::mutex mutex;
    // Collected results in order of arrival. A refused tick adds nothing, so the index equals the
    // tick number as long as the numbering has no gaps.
    std::vector<CameraGrabberData> grabs;
    // The camera's number of each grab's frame, from 1.
    std::vector<std::uint64_t> frame_numbers;
    // Set to false by tests that run more ticks than the camera has buffers. With results held,
    // the camera would run out of buffers to fill.
    bool keep_grab_results = true;
};

TEST_F(GrabberTest, GrabTimeOutRefusesTheTickWhichIsSkippedAndRenumbered) {
    car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
    connect(grabber);
    car::test::LogCapture logs;
    ASSERT_TRUE(tick().confirmed);
    ASSERT_TRUE(tick().confirmed);
    // A fault applies once, to the next trigger, so the step after the refused one works again
    // without any reset.
    ASSERT_TRUE(camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::Timeout));
    const auto refused = tick();
    EXPECT_FALSE(refused.confirmed);
    EXPECT_EQ(refused.status.failed_sensors, std::vector<std::string>{"Camera_FL"});
    EXPECT_EQ(refused.tick.itick, 2U);
    // The retry is graceful and carries the same number.
    const auto retry = driver.step([&](const TickerData& t) {
        EXPECT_TRUE(callbacks->graceful_period());
        node->try_put({t, SwitchesData{t, CameraMode::DAY}});
    });
    graph.wait_for_all();
    EXPECT_TRUE(retry.confirmed);
    EXPECT_EQ(retry.tick.itick, 2U);
    ASSERT_TRUE(tick().confirmed);
    // Five steps ran, numbered 0, 1, 2, 2 and 3. The refused one left no grab, which makes four.
    ASSERT_EQ(grabs.size(), 4U);
    for (std::size_t i = 0; i < grabs.size(); ++i) {
        EXPECT_EQ(grabs[i].tick.itick, i);
        EXPECT_EQ(grabs[i].position, RoofPosition::FRONT_LEFT);
        EXPECT_TRUE(grabs[i].grab_result_ptr->GrabSucceeded());
    }
    const auto warnings = logs.at_level("warning");
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0]["message"], "Retrieve failed (itick=2).");
    EXPECT_EQ(warnings[0]["module"], "Camera_FL");
}

// Here the real Ticker drives the grabber in place of the step driver. The ticker feeds pair_node,
// which adds the switches data and notes the raw tick number, and the grabber's output ends in the
// sink as usual.
TEST_F(GrabberTest, WithTheLiveTickSourceARefusedTickIsRetriedUnderItsNumber) {
    car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
    // At least eight grabs are wanted, more than the five buffers the camera is configured with.
    keep_grab_results = false;
    connect(grabber);
    car::Ticker ticker(YAML::Load("{duration_ms: 20, desync_warn_threshold_ms: 1000, max_desync_ms: 2000, "
                                  "ticket_wait_timeout_ms: 10000, sensor_wait_timeout_ms: 5000, "
                                  "no_tickets_warn_interval_ms: 5000, initial_tickets: 100}"),
                       callbacks);
    // Written only by pair_node, which handles one message at a time, and read only after the
    // ticker has stopped and the graph is idle, so it needs no lock.
    std::vector<std::uint64_t> raw;
    auto ticker_node = graph.node<tbb::flow::broadcast_node<TickerData>>();
    auto pair_node = graph.node<tbb::flow::function_node<TickerData, car::CameraGrabberBase::InputType>>(
        1, [&](const TickerData& t) {
            raw.push_back(t.itick);
            return car::CameraGrabberBase::InputType{t, SwitchesData{t, CameraMode::DAY}};
        });
    tbb::flow::make_edge(*ticker_node, *pair_node);
    tbb::flow::make_edge(*pair_node, *node);
    const auto grabbed = [&] {
        std::lock_guard lock(mutex);
        return grabs.size();
    };
    // Polls until n grabs have arrived or ten seconds have passed. It does not report a time-out
    // itself; the size check after the stop does.
    const auto wait_for = [&](std::size_t n) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (grabbed() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    };
    ticker.start(*ticker_node);
    wait_for(3);
    // Ticks 0, 1 and 2 have been grabbed by now, so the refused number can only be 3 or higher,
    // which the loop over raw relies on.
    ASSERT_TRUE(camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::Timeout));
    wait_for(8);
    ticker.stop();
    graph.wait_for_all();
    std::lock_guard lock(mutex);
    ASSERT_GE(grabs.size(), 8U);
    // Downstream sees an unbroken sequence from 0: the refused attempt shows up neither as a gap
    // nor as a duplicate.
    for (std::size_t i = 0; i < grabs.size(); ++i) EXPECT_EQ(grabs[i].tick.itick, i);
    // The raw stream carries the refused number twice; nothing else repeats.
    // On a loaded machine the ticker may hand on one tick more as it stops,
    // whose grab the stop cuts short.
    ASSERT_GE(raw.size(), grabs.size() + 1);
    // One extra entry is the refused attempt, the second is the possible tick cut short by the
    // stop. With 8 grabs, raw may hold 9 or 10 numbers.
    ASSERT_LE(raw.size(), grabs.size() + 2);
    int repeats = 0;
    // Compares neighbours. A stream of 0, 1, 2, 3, 3, 4 gives one repeat, at 3, and steps of one
    // everywhere else.
    for (std::size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] == raw[i - 1]) {
            ++repeats;
            EXPECT_GE(raw[i], 3U);
        } else {
            EXPECT_EQ(raw[i], raw[i - 1] + 1);
        }
    }
    EXPECT_EQ(repeats, 1);
}

TEST_F(GrabberTest, WithTheExamplesGracefulPeriodEachTickReceivesTheFrameTriggeredTwoTicksBefore) {
    // "n_initial_triggers" 2: a graceful tick triggers twice more after its
    // own trigger, and the output queue keeps the newest three frames; each
    // retrieval takes the oldest. So the first tick receives its own frame
    // and from then on a tick receives the frame triggered two ticks before
    // it (the receiver's delay line of "n_initial_readings" 2 matches that).
    // The camera numbers its frames from 1.
    const auto example = car::test::camera_config();
    // The frame numbers expected below hold only for this value, so a changed example should fail
    // here and not further down.
    ASSERT_EQ(example["n_initial_triggers"].as<int>(), 2);
    car::RgbCameraGrabber grabber(example, RoofPosition::FRONT_LEFT, *registry, callbacks);
    keep_grab_results = false;  // as the frame stage does: the camera's buffers come back
    connect(grabber);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tick().confirmed) << i;
    // Tick 0 triggers frames 1 (its own), 2 and 3; tick k > 0 triggers frame k + 3.
    EXPECT_EQ(frame_numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    for (std::size_t i = 0; i < grabs.size(); ++i) EXPECT_EQ(grabs[i].tick.itick, i);

    // A trigger without a frame: the queue still holds an older one, so the
    // tick is not refused; it receives frame 6 (of tick 3) and the lag is one
    // tick from then on.
    ASSERT_TRUE(camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::Timeout));
    // Frames 6 and 7 are queued. Tick 5 triggers nothing usable and takes 6, tick 6 triggers 8 and
    // takes 7, tick 7 triggers 9 and takes 8. Only frame 9 is left, hence the lag of one tick.
    ASSERT_TRUE(tick().confirmed);
    ASSERT_TRUE(tick().confirmed);
    ASSERT_TRUE(tick().confirmed);
    EXPECT_EQ(frame_numbers, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // A failed grab restarts grabbing, which empties the queue: the retry is
    // graceful and receives its own frame again, then the lag is two ticks.
    ASSERT_TRUE(camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::NoFrame));
    // The failed grab's frame is behind the queued one: it surfaces a tick later.
    ASSERT_TRUE(tick().confirmed);
    // The tick before triggered frame 10, which failed, and took the good frame 9. This one
    // triggers 11 but takes 10 and is refused. The retry then triggers 12, 13 and 14 and takes 12.
    EXPECT_FALSE(tick().confirmed);
    ASSERT_TRUE(tick().confirmed);
    ASSERT_TRUE(tick().confirmed);
    ASSERT_TRUE(tick().confirmed);
    const auto numbers = frame_numbers;
    // Eight from before, then one confirmed tick, the retry and two more. The refused step adds
    // none.
    ASSERT_EQ(numbers.size(), 12U);
    // Frame 11, triggered by the refused tick, went with the restart.
    EXPECT_EQ(std::vector<std::uint64_t>(numbers.begin() + 8, numbers.end()), (std::vector<std::uint64_t>{9, 12, 13, 14}));
    for (std::size_t i = 0; i < grabs.size(); ++i) EXPECT_EQ(grabs[i].tick.itick, i);
}

// The test plays the tick driver itself, because it must keep a tick undecided while the grabber
// is destroyed. The grabber sits in a unique_ptr so that it can be destroyed in mid-test.
TEST_F(GrabberTest, StoppingWaitsForATriggerThreadThatHasNotTriggeredYet) {
    auto grabber = std::make_unique<car::RgbCameraGrabber>(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
    connect(*grabber);
    // Tick A is confirmed by the camera and waits for its decision, holding
    // the camera.
    callbacks->reset();
    // The promise stands in for the driver's verdict: the grabber holds the shared future in the
    // tick data and learns from it whether to emit or drop the frame.
    std::promise<bool> decision_a;
    TickerData a;
    a.confirmed = decision_a.get_future().share();
    node->try_put({a, SwitchesData{a, CameraMode::DAY}});
    ASSERT_TRUE(callbacks->wait_for_all(3000ms).failed_sensors.empty());
    // Tick B's trigger thread waits for the camera; its trigger is slow.
    ASSERT_TRUE(camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::SlowTrigger));
    // This promise is never fulfilled, so the grabber must be able to stop without a decision on
    // tick B.
    std::promise<bool> decision_b;
    TickerData b;
    b.itick = 1;
    b.confirmed = decision_b.get_future().share();
    node->try_put({b, SwitchesData{b, CameraMode::DAY}});
    // The decision comes from a second thread because this one is meant to be inside the grabber's
    // destructor by then. The 50 ms give it time to get there, with tick A still holding the
    // camera.
    std::thread decide([&] {
        std::this_thread::sleep_for(50ms);
        decision_a.set_value(false);
    });
    grabber.reset();  // while B's trigger thread has yet to trigger, or is triggering
    decide.join();
    // Nothing of B is left waiting: the graph's wait for it was released.
    car::test::run_bounded([this] { graph.wait_for_all(); }, "the graph's end after the grabber stopped");
    EXPECT_TRUE(grabs.empty());
}

using GrabberDeathTest = GrabberTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// has this second name.
TEST_F(GrabberDeathTest, ATriggerSlowerThanItsLimitEndsTheProcess) {
    // In this style the child process starts the test binary afresh and runs this test from its
    // beginning, including SetUp and the lines before EXPECT_DEATH, instead of continuing from a
    // fork of a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    config["timeout_ms"] = 100;  // the slow trigger takes a second
    // The process is ended from another thread, so the statement has to stay alive long enough for
    // that. If it outlives the sleep, the statement returns and the death test fails.
    EXPECT_DEATH(
        {
            car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
            connect(grabber);
            camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::SlowTrigger);
            tick();
            std::this_thread::sleep_for(10s);
        },
        "Camera Camera_FL trigger timed out\\.");
}

TEST_F(GrabberDeathTest, MoreFailedGrabsInARowThanAllowedEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(config["max_failures"].as<int>(), 2);
    EXPECT_DEATH(
        {
            car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
            connect(grabber);
            for (int i = 0; i < 3; ++i) {
                // Set again on each pass, as a fault is used up by one trigger. The first two
                // failures are within the limit of 2; the third exceeds it and is the one named in
                // the message.
                camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::NoFrame);
                tick();
            }
            std::this_thread::sleep_for(10s);
        },
        "\\[Camera_FL\\] Too many failures \\(3\\)\\.");
}

// The loss is noticed when triggering, so the message lacks the "Read error:" prefix that a loss
// during retrieval carries.
TEST_F(GrabberDeathTest, ALostDeviceEndsTheProcessAtItsTrigger) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
            connect(grabber);
            camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::Lost);
            tick();
            std::this_thread::sleep_for(10s);
        },
        "\\[Camera_FL\\] The device has been removed \\(camera `Camera_FL`\\)");
}

// The trigger still succeeds here and only the retrieval finds the device gone. The prefix in the
// expected text tells the two paths apart.
TEST_F(GrabberDeathTest, ADeviceGoneBetweenTriggerAndRetrievalIsAReadError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
            connect(grabber);
            camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::Unplugged);
            tick();
            std::this_thread::sleep_for(10s);
        },
        "\\[Camera_FL\\] Read error: The device has been removed \\(camera `Camera_FL`\\)");
}

TEST_F(GrabberTest, FailedGrabResultIsRefusedWithTheCamerasDescription) {
    car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
    connect(grabber);
    car::test::LogCapture logs;
    ASSERT_TRUE(tick().confirmed);
    ASSERT_TRUE(camera_emulation::inject_fault("Camera_FL", camera_emulation::Fault::NoFrame));
    EXPECT_FALSE(tick().confirmed);
    EXPECT_TRUE(tick().confirmed);
    const auto warnings = logs.at_level("warning");
    ASSERT_EQ(warnings.size(), 1U);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix.
    // The rest is the camera's own description, which is not pinned down.
    EXPECT_EQ(warnings[0]["message"].get<std::string>().rfind("Grab failed (itick=1, ", 0), 0U);
}

TEST_F(GrabberTest, TickRefusedByAnotherSensorPutsNothing) {
    car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
    connect(grabber);
    ASSERT_TRUE(tick().confirmed);
    // The last argument makes the driver refuse the tick although the camera did its part, so no
    // sensor is listed as failed. The grabber must drop a frame it has already retrieved.
    const auto skipped = driver.step([&](const TickerData& t) { node->try_put({t, SwitchesData{t, CameraMode::DAY}}); },
                                     3000ms, true);
    graph.wait_for_all();
    EXPECT_FALSE(skipped.confirmed);
    EXPECT_TRUE(skipped.status.failed_sensors.empty());
    EXPECT_EQ(grabs.size(), 1U);
}

TEST_F(GrabberTest, RedTestPatternIsRedAfterTheColourConversion) {
    car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
    connect(grabber);
    car::Camera camera(car::test::camera_config(), RoofPosition::FRONT_LEFT);
    ASSERT_TRUE(tick().confirmed);
    ASSERT_EQ(grabs.size(), 1U);
    EXPECT_EQ(grabs[0].grab_result_ptr->GetPixelType(), Pylon::PixelType_BayerRG8);
    auto frame = camera(grabs[0]);
    grabs.clear();  // the grab result goes; the frame keeps its own pixels
    ASSERT_EQ(frame.image.type(), CV_8UC3);
    ASSERT_EQ(frame.image.size(), cv::Size(16, 12));
    EXPECT_EQ(frame.tick.itick, 0U);
    // The rectangle leaves out a border of two pixels on each side of the 16x12 image, so that
    // edge effects of the Bayer interpolation do not count. Channels are in BGR order.
    const auto mean = cv::mean(frame.image(cv::Rect(2, 2, 12, 8)));
    EXPECT_LT(mean[0], 10);   // blue
    EXPECT_LT(mean[1], 10);   // green
    EXPECT_GT(mean[2], 245);  // red
}

// Tick 0 is in day mode. Tick 1 carries the night switch but its frame is still Bayer; the camera
// is reconfigured after it, and tick 2 delivers the first monochrome frame.
TEST_F(GrabberTest, NightModeIsAppliedAfterTheTickThatCarriesItAndGrabsMonochrome) {
    car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
    connect(grabber);
    car::Camera camera(car::test::camera_config(), RoofPosition::FRONT_LEFT);
    car::test::LogCapture logs;
    ASSERT_TRUE(tick().confirmed);
    ASSERT_TRUE(tick(CameraMode::NIGHT).confirmed);
    // Being optional, it also fails the comparison below if the step never ran its callback. The
    // graceful period has to be read inside the step, while the tick is in progress.
    std::optional<bool> graceful;
    driver.step([&](const TickerData& t) {
        graceful = callbacks->graceful_period();
        node->try_put({t, SwitchesData{t, CameraMode::NIGHT}});
    });
    graph.wait_for_all();
    ASSERT_EQ(grabs.size(), 3U);
    EXPECT_EQ(grabs[1].grab_result_ptr->GetPixelType(), Pylon::PixelType_BayerRG8);  // still the old mode
    EXPECT_EQ(grabs[2].grab_result_ptr->GetPixelType(), Pylon::PixelType_Mono8);
    EXPECT_EQ(graceful, true);
    const auto frame = camera(grabs[2]);
    EXPECT_EQ(frame.image.type(), CV_8UC3);
    const auto journal = rig.journal("Camera_FL");
    ASSERT_GE(journal.size(), 3U);
    EXPECT_EQ(journal[journal.size() - 3], "PixelFormat=Mono8");  // then grabbing restarts
    const auto infos = logs.at_level("info");
    // Two ticks carried the night mode but only one message appears: a mode that is already active
    // is not applied again.
    ASSERT_EQ(infos.size(), 1U);
    EXPECT_EQ(infos[0]["message"], "Switching to night mode.");
}

// No tick is run: constructing the grabber is enough to start grabbing. The unmodified example
// configuration is used, so the queue length is 2 + 1 = 3.
TEST_F(GrabberTest, GrabbingStartsWithTheConfiguredBuffers) {
    car::RgbCameraGrabber grabber(car::test::camera_config(), RoofPosition::FRONT_LEFT, *registry, callbacks);
    const auto journal = rig.journal("Camera_FL");
    ASSERT_GE(journal.size(), 2U);
    EXPECT_EQ(journal[journal.size() - 2], "MaxNumBuffer=5");
    EXPECT_EQ(journal.back(), "OutputQueueSize=3");  // n_initial_triggers + 1
}

TEST_F(GrabberTest, SensorNameIsRegisteredOnce) {
    car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
    EXPECT_THROW(callbacks->register_sensor("Camera_FL"), ensure_error);
}

// One angle in degrees with the size requested from the converter; fits tells whether the 16x12
// camera image has that size once rotated.
struct RotationCase {
    int rotate;
    int width;
    int height;
    bool fits;
};

class CameraRotation : public GrabberTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(CameraRotation, SizeIsCheckedAfterTheRotation) {
    car::RgbCameraGrabber grabber(config, RoofPosition::FRONT_LEFT, *registry, callbacks);
    connect(grabber);
    ASSERT_TRUE(tick().confirmed);
    // Only the converter gets the changed settings. The grabber keeps the fixture's configuration,
    // so the camera's frame is the same 16x12 in each case.
    auto frame_config = car::test::camera_config();
    frame_config["rotate"]["FL"] = GetParam().rotate;
    frame_config["width"] = GetParam().width;
    frame_config["height"] = GetParam().height;
    car::Camera camera(frame_config, RoofPosition::FRONT_LEFT);
    if (GetParam().fits) {
        const auto frame = camera(grabs[0]);
        EXPECT_EQ(frame.image.size(), cv::Size(GetParam().width, GetParam().height));
        EXPECT_GT(cv::mean(frame.image)[2], 245);
    } else {
        try {
            camera(grabs[0]);
            FAIL() << "size not checked";
        } catch (const std::runtime_error& e) {
            // The reported size is the one after rotation: a quarter turn makes 12x16 out of
            // 16x12. The only failing cases use 90 and 0 degrees, so 270 needs no branch here.
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("[Camera] Image width or height do not match the requested size (requested: "
                                  "{}x{}, got: {}x{}).",
                                  GetParam().width, GetParam().height, GetParam().rotate == 90 ? 12 : 16,
                                  GetParam().rotate == 90 ? 16 : 12));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Angles, CameraRotation,
                         ::testing::Values(RotationCase{0, 16, 12, true}, RotationCase{180, 16, 12, true},
                                           RotationCase{90, 12, 16, true}, RotationCase{270, 12, 16, true},
                                           RotationCase{90, 16, 12, false}, RotationCase{0, 12, 16, false}),
                         [](const auto& info) {
                             // Test names must be unique and may hold only letters, digits and
                             // underscores. The angles 0 and 90 occur twice each, so the size is
                             // part of the name, as in rotate90_12x16.
                             return "rotate" + std::to_string(info.param.rotate) + "_" +
                                    std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST_F(GrabberTest, AModeTableWithoutBothModesIsRefused) {
    // A switch to a mode without settings would otherwise fail on a graph thread.
    for (const char* kept : {"day", "night"}) {
        SCOPED_TRACE(kept);
        // Copies of a YAML node share their content, so without the clone the removal would also
        // change the fixture's configuration and the second pass would find neither mode.
        auto one_mode = YAML::Clone(config);
        one_mode["modes"].remove(std::string(kept) == "day" ? "night" : "day");
        EXPECT_EQ(car::test::error_of([&] {
                      car::RgbCameraGrabber grabber(one_mode, RoofPosition::FRONT_LEFT, *registry, callbacks);
                  }),
                  fmt::format("[RgbCameraGrabber] The key `modes` lacks `{}` (every one of `day`, `night` needs its "
                              "entry).",
                              std::string(kept) == "day" ? "night" : "day"));
    }
}

TEST_F(GrabberTest, UnsupportedRotationIsRefusedBeforeTheFirstFrame) {
    auto frame_config = car::test::camera_config();
    // -90 and 360 describe the same turns as 270 and 0 but are refused all the same: angles are
    // not normalised.
    for (const int angle : {45, -90, 360}) {
        frame_config["rotate"]["FL"] = angle;
        try {
            car::Camera camera(frame_config, RoofPosition::FRONT_LEFT);
            // Unlike FAIL, this does not leave the test, so the remaining angles are still tried.
            ADD_FAILURE() << "rotated by " << angle << " degrees";
        } catch (const car::ConfigValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("[Camera] The key `rotate` → `FL` must be 0, 90, 180 or 270, got {}.", angle));
        }
    }
}

// The scale is read from the camera by the grabber and handed to the converter, which applies it
// to the range: a raw value of 1000 at 0.25 mm per step gives 250.
TEST_F(GrabberTest, DepthGrabberDeliversRangeInMillimetres) {
    car::Cam3dGrabber grabber(config, RoofPosition::FRONT_RIGHT, *registry, callbacks);
    EXPECT_DOUBLE_EQ(grabber.gray2mm(), 0.25);
    connect(grabber);
    auto frame_config = car::test::camera_config();
    frame_config["width"] = 8;
    frame_config["height"] = 6;
    car::Cam3d cam3d(frame_config, grabber.gray2mm());
    ASSERT_TRUE(tick().confirmed);
    ASSERT_TRUE(tick(CameraMode::NIGHT).confirmed);  // no effect on a depth camera
    ASSERT_EQ(grabs.size(), 2U);
    const auto frame = cam3d(grabs[1]);
    EXPECT_EQ(frame.position, RoofPosition::FRONT_RIGHT);
    ASSERT_EQ(frame.range.type(), CV_16UC1);
    EXPECT_EQ(frame.range.at<std::uint16_t>(3, 4), 250);
    EXPECT_EQ(frame.intensity.at<std::uint16_t>(3, 4), 300);
    EXPECT_EQ(frame.confidence.at<std::uint16_t>(3, 4), 65535);
    EXPECT_EQ(frame.tick.itick, 1U);
}

TEST_F(GrabberTest, InvalidDepthComponentIsRefusedByTheConverter) {
    car::Cam3dGrabber grabber(config, RoofPosition::FRONT_RIGHT, *registry, callbacks);
    connect(grabber);
    auto frame_config = car::test::camera_config();
    frame_config["width"] = 8;
    frame_config["height"] = 6;
    car::Cam3d cam3d(frame_config, grabber.gray2mm());
    ASSERT_TRUE(camera_emulation::inject_fault("Cam3d_FR", camera_emulation::Fault::InvalidComponent));
    // The grab itself succeeds, so the tick is confirmed. The bad component is noticed only when
    // the converter looks into the result.
    ASSERT_TRUE(tick().confirmed);
    try {
        cam3d(grabs[0]);
        FAIL() << "converted an invalid component";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "[Cam3d] Invalid component.");
    }
}

}  // namespace
