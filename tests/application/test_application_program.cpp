// The application frame with a scripted tick source in place of the sensors.
//
// It runs the real start-up steps, graph and main loop of car::Application and
// ends like `car`. The script comes from the environment:
//   CAR_TEST_TICK_PERIOD_MS    pause between ticks (default 50)
//   CAR_TEST_SKIP_EVERY        every n-th raw tick is skipped (default 0: none)
//   CAR_TEST_CONFIRMED_LIMIT   stop by itself after so many confirmed ticks
//   CAR_TEST_UNEXPECTED_EVENT  an unexpected event of that tick number is
//                              registered with the application's writer before
//                              the graph runs; its id is printed as
//                              "unexpected event: <uuid>"
//   CAR_TEST_SCRIPTED_TPU      set: three scripted accelerators in place of the
//                              mock ones, whose image-quality model answers
//                              blur 0.2, dark 0.4 and ircut 0.1
// At the end it prints "scripted ticks: <confirmed> confirmed, <skipped>
// skipped" and "malloc_trim calls: <n>" on standard output.

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <yaml-cpp/yaml.h>

#include "car/application.h"
#include "car/tpu_registry.h"
#include "car/camera_grabber_replay.h"
#include "car/run.h"
#include "car/switches.h"
#include "car/unexpected_event_writer.h"
#include "support/scripted_nuvex.h"
#include "support/scripted_ticker.h"

namespace {

// Stand-ins for the sensors, which need the tick rendezvous that the scripted
// tick source does not run: small constant frames and readings per tick.
class ConstantCamera : public car::CameraBase {
public:
    car::CameraData operator()(const car::CameraGrabberData& in) override {
        return {in.position, cv::Mat(480, 640, CV_8UC3, cv::Scalar(40, 80, 120)), in.tick};
    }
    std::size_t concurrency() const override { return 1; }
};

class ConstantCam3d : public car::Cam3dBase {
public:
    car::Cam3dData operator()(const car::CameraGrabberData& in) override {
        const cv::Mat plane(24, 32, CV_16UC1, cv::Scalar(4096));
        return {in.position, plane.clone(), plane.clone(), plane.clone(), in.tick};
    }
    std::size_t concurrency() const override { return 1; }
};

// The live sensors put a record only for a tick that was confirmed; the
// scripted tick source decides before it puts, so the stand-ins drop a skipped
// tick at once.
class ConfirmedTickGrabber : public car::CameraGrabberReplay {
public:
    using car::CameraGrabberReplay::CameraGrabberReplay;
    void operator()(const InputType& in, GatewayType& gateway) override {
        if (std::get<car::TickerData>(in).confirmed.get()) car::CameraGrabberReplay::operator()(in, gateway);
    }
};

class ConstantGps : public car::GpsBase {
public:
    void operator()(const car::TickerData& tick, GatewayType& gateway) override {
        if (!tick.confirmed.get()) return;
        car::GpsData reading;
        reading.tick = tick;
        reading.rtk_differential_age = 1.0;
        on_gps_data(reading);
        if (tick.itick == 0) on_gps_info_ready(car::mock_gps_info());
        gateway.try_put(reading);
    }
};

std::atomic<int> malloc_trim_calls{0};
std::atomic<std::uint64_t> confirmed_ticks{0};
std::atomic<std::uint64_t> skipped_ticks{0};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::stoull(value) : fallback;
}

class TestApplication : public car::Application {
public:
    int run(int argc, char** argv) override {
        auto run_config = configure(argc, argv);
        if (!run_config) return 0;
        remove_leftovers(*run_config);
        construct_services(*run_config);
        construct_segment_skip_submitter(*run_config);
        construct_route_module(*run_config);
        wait_for_autostart(*run_config);

        car::test::ScriptedTicker::Script script;
        script.period = std::chrono::milliseconds{env_number("CAR_TEST_TICK_PERIOD_MS", 50)};
        script.skip_every = env_number("CAR_TEST_SKIP_EVERY", 0);
        if (std::getenv("CAR_TEST_CONFIRMED_LIMIT")) script.confirmed_limit = env_number("CAR_TEST_CONFIRMED_LIMIT", 0);
        install_ticker(std::make_unique<car::test::ScriptedTicker>(script));
        switches = std::make_unique<car::Switches>(run_config->config["switches"]);
        gps = std::make_unique<ConstantGps>();
        const YAML::Node none;
        camera_grabber_front_left = std::make_unique<ConfirmedTickGrabber>(none, car::RoofPosition::FRONT_LEFT);
        camera_grabber_front_center = std::make_unique<ConfirmedTickGrabber>(none, car::RoofPosition::FRONT_CENTER);
        camera_grabber_front_right = std::make_unique<ConfirmedTickGrabber>(none, car::RoofPosition::FRONT_RIGHT);
        camera_front_left = std::make_unique<ConstantCamera>();
        camera_front_center = std::make_unique<ConstantCamera>();
        camera_front_right = std::make_unique<ConstantCamera>();
        cam3d_grabber_left = std::make_unique<ConfirmedTickGrabber>(none, car::RoofPosition::FRONT_LEFT);
        cam3d_grabber_right = std::make_unique<ConfirmedTickGrabber>(none, car::RoofPosition::FRONT_RIGHT);
        cam3d_left = std::make_unique<ConstantCam3d>();
        cam3d_right = std::make_unique<ConstantCam3d>();
        copy_position_files(*run_config);
        connect_ticker_metrics();
        connect_gps_metrics();
        construct_time_windows(*run_config);
        const car::TpuRegistry mock_tpus(run_config->config["tpu_registry"], true, 0);
        // The detectors work on the constant frames' size.
        YAML::Node detector = run_config->config["detector"];
        detector["camera_width"] = 64;
        detector["camera_height"] = 48;
        detector["y_offset"] = 8;
        // The trackers and their position modules too, with the constant depth frames' size.
        YAML::Node track = run_config->config["tracker"]["track"];
        track["width"] = 64;
        track["height"] = 48;
        track["crop_top"] = 8;
        YAML::Node position = run_config->config["position"];
        position["camera_width"] = 64;
        position["cam3d_width"] = 32;
        position["cam3d_height"] = 24;
        position["bbox_dilution"] = 1;
        construct_detection(*run_config, mock_tpus);
        // The parking-sign module on the constant frames' width.
        YAML::Node signs = run_config->config["parking_sign_module"];
        signs["camera_width"] = 64;
        signs["model_width"] = 64;
        signs["model_height"] = 48;
        construct_parking_sign_module(*run_config, mock_tpus);
        construct_evidence_builders(*run_config);
        construct_signpost_evidence(*run_config);
        construct_segment_modules(*run_config);
        construct_submitters(*run_config);
        construct_signpost_submitter(*run_config);
        construct_route_and_status_submitters(*run_config);
        connect_switches_metrics();
        construct_unexpected_event_writer(*run_config);
        construct_navigation_api(*run_config);
        std::optional<car::test::ScriptedNuvex> scripted_tpus;
        if (std::getenv("CAR_TEST_SCRIPTED_TPU")) {
            scripted_tpus.emplace(std::vector<std::string>{"/dev/apex_0", "/dev/apex_1", "/dev/apex_2"});
            nuvex::tensor_dict_t outputs;
            outputs.emplace("StatefulPartitionedCall:0", nuvex::tensor(std::vector<float>{0.2F, 0.4F, 0.1F}, {1, 3}));
            scripted_tpus->set_outputs(std::move(outputs));
        }
        const car::TpuRegistry tpus(run_config->config["tpu_registry"], !scripted_tpus, 0);
        construct_camera_enhancers(*run_config, tpus);

        construct_control_unit(*run_config);
        connect_control_unit_callbacks();
        construct_camera_restarter(*run_config);
        construct_fps_monitor(*run_config);
        construct_data_collector(*run_config);
        build_graph();
        if (std::getenv("CAR_TEST_UNEXPECTED_EVENT")) {
            const auto id = boost::uuids::random_generator()();
            unexpected_event_writer->register_event(env_number("CAR_TEST_UNEXPECTED_EVENT", 0), id,
                                                    nlohmann::json{{"source", "test"}}, std::nullopt, "accident");
            std::printf("unexpected event: %s\n", boost::uuids::to_string(id).c_str());
            std::fflush(stdout);
        }
        run_graph();
        return 0;
    }

    ~TestApplication() override {
        if (const auto* scripted = dynamic_cast<const car::test::ScriptedTicker*>(ticker.get())) {
            confirmed_ticks = scripted->confirmed_ticks();
            skipped_ticks = scripted->skipped_ticks();
        }
    }
};

}  // namespace

// Counts the RAM manager's trims and passes them on to the C library.
extern "C" int malloc_trim(size_t pad) noexcept {
    ++malloc_trim_calls;
    using trim_fn = int (*)(size_t);
    static const auto real = reinterpret_cast<trim_fn>(dlsym(RTLD_NEXT, "malloc_trim"));
    return real ? real(pad) : 0;
}

int main(int argc, char** argv) {
    const int result = car::run<TestApplication>(argc, argv);
    std::printf("scripted ticks: %llu confirmed, %llu skipped\n", static_cast<unsigned long long>(confirmed_ticks.load()),
                static_cast<unsigned long long>(skipped_ticks.load()));
    std::printf("malloc_trim calls: %d\n", malloc_trim_calls.load());
    return result;
}
