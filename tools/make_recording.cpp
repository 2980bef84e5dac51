// make_recording: writes a recording folder for `car --replay`.
//
//   make_recording --output <folder> [--ticks 100] [--tick-ms 100]
//                  [--speed 8] [--night-from <tick>] [--vehicles]
//                  [--config config/config.yaml]
//                  [--system-config config/system-config.yaml]
//
// The general configuration gives the recorders' settings (section "record":
// video pipelines) and the frame sizes, the per-vehicle configuration the
// calibration and offset files that the folder gets copies of ("position"),
// relative to the current folder as the car reads them. With --vehicles the
// drive passes parked and passing vehicles with plates and a parking sign on
// its first street, and the folder gets "scripted_inference.json", the script of the scripted
// inference backend (run `car` with NUVEX_SCRIPT naming it, without
// --mock-tpu, and with placeholder files for the models it names).
#include <cstdint>
#include <iostream>
#include <string>

#include <boost/program_options.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "recording_fixture/frame_stamp.h"
#include "recording_fixture/recording_fixture.h"

namespace po = boost::program_options;

int main(int argc, char** argv) {
    try {
        std::string config_file;
        std::string system_config_file;
        std::string output;
        long long ticks = 0;
        long long tick_ms = 0;
        double speed = 0.0;
        long long night_from = -1;
        po::options_description options("Allowed options");
        options.add_options()("help", "Show this help.")(
            "output", po::value(&output)->required(), "Recording folder to write.")(
            "ticks", po::value(&ticks)->default_value(100), "Number of ticks.")(
            "tick-ms", po::value(&tick_ms)->default_value(100), "Tick period in milliseconds.")(
            "speed", po::value(&speed)->default_value(8.0), "Speed along the route in m/s.")(
            "night-from", po::value(&night_from)->default_value(-1), "First tick in night mode (-1: none).")(
            "vehicles", "Parked and passing vehicles with plates and a parking sign on the first street, and the inference script.")(
            "config", po::value(&config_file)->default_value("config/config.yaml"), "General configuration.")(
            "system-config", po::value(&system_config_file)->default_value("config/system-config.yaml"),
            "Per-vehicle configuration.");
        po::variables_map vm;
        po::store(po::command_line_parser(argc, argv).options(options).positional({}).run(), vm);
        if (vm.count("help") != 0U) {
            std::cout << options << "\n";
            return 0;
        }
        po::notify(vm);
        if (ticks <= 0 || ticks > car::fixture::MAX_STAMP + 1LL) {
            throw std::runtime_error(fmt::format("--ticks must be between 1 and {}.", car::fixture::MAX_STAMP + 1LL));
        }
        if (tick_ms <= 0) throw std::runtime_error("--tick-ms must be greater than 0.");

        const YAML::Node config = YAML::LoadFile(config_file);
        const YAML::Node system_config = YAML::LoadFile(system_config_file);
        auto fixture = car::fixture::fixture_options(config, system_config);
        fixture.output = output;
        fixture.ticks = static_cast<std::uint32_t>(ticks);
        fixture.tick_period = std::chrono::milliseconds(tick_ms);
        fixture.speed = speed;
        if (night_from >= 0) fixture.night_from = static_cast<std::uint32_t>(night_from);
        if (vm.count("vehicles") != 0U) {
            fixture.vehicles = car::fixture::default_scene(speed);
            fixture.signs = car::fixture::default_signs();
        }
        car::fixture::write_recording(fixture);
        std::cout << fmt::format("Wrote {} ticks into `{}`.", ticks, output) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "make_recording: " << e.what() << "\n";
        return 1;
    }
}
