// Peak resident memory of `car --replay <recording> --record` on generated
// recordings of 1,000 and 10,000 ticks (10 ticks a second) with parked and
// passing vehicles, run as fast as the tickets allow, with the scripted
// inference backend answering the models (vehicles come and go, so tracks
// end as on a real drive). BM_ReplayPeakMemoryMock runs the same with
// --mock-tpu, whose detector reports one box in 90 of every 100 frames: on
// each side one track that never ends. The car's memory is bounded by its tickets,
// not by the drive's length: the two peaks should lie within 10 % of each
// other. Each length runs in a child of its own, so that the peak of one run
// is not the other's (the peak of all waited-for children is what the system
// reports). Needs the test database (CAR_TEST_DATABASE, started with
// tests/support/pg_cluster.sh) and, for 10,000 ticks, a few GiB of disk in
// the temporary folder; generating that recording takes a while.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "recording_fixture/fixture_scene.h"
#include "recording_fixture/recording_fixture.h"
#include "support/database_turn.h"
#include "support/test_env.h"

namespace car::bench::replay_memory {

const std::filesystem::path kSourceDir = CAR_TEST_SOURCE_DIR;

// A recording of ticks ticks with the fixture's vehicles, replayed with the
// scripted inference backend (its script in the recording, placeholder
// files for the models it names).
car::test::ChildResult scripted_replay(car::test::ReplayConfiguration& config, const std::filesystem::path& dir,
                                       std::uint32_t ticks) {
    namespace fs = std::filesystem;
    auto options = car::fixture::fixture_options(YAML::LoadFile((kSourceDir / "config/config.yaml").string()),
                                                 YAML::LoadFile((kSourceDir / "config/system-config.yaml").string()));
    options.output = dir;
    options.ticks = ticks;
    options.speed = 6.0;
    options.vehicles = car::fixture::default_scene(options.speed);
    options.calibration_file = (kSourceDir / "config/calibration-@SIDE@.json").string();
    options.offset_file = (kSourceDir / "config/offsets-@SIDE@.yaml").string();
    car::fixture::write_recording(options);

    auto& run_config = config;
    const fs::path resources = config.dir() / "resources";
    fs::copy(kSourceDir / "config/resources", resources, fs::copy_options::recursive);
    const auto script = nlohmann::json::parse(std::ifstream(dir / car::fixture::INFERENCE_SCRIPT));
    for (const auto& [path, role] : script.at("models").items()) {
        fs::create_directories((resources / path).parent_path());
        if (!fs::exists(resources / path)) std::ofstream(resources / path) << "scripted " << role.get<std::string>();
    }
    run_config.system_config["paths"]["resources"] = resources.string();
    run_config.write();
    const car::test::DatabaseFunctionsTurn turn;
    const std::vector<std::string> argv = {"/usr/bin/env",
                                           "NUVEX_SCRIPT=" + (dir / car::fixture::INFERENCE_SCRIPT).string(),
                                           CAR_PROGRAM_PATH,
                                           "--replay",
                                           dir.string(),
                                           "--record",
                                           "--config",
                                           run_config.config_path(),
                                           "--system-config",
                                           run_config.system_config_path()};
    return car::test::ChildProcess(argv).finish(std::chrono::hours(2));
}

// Runs one replay of ticks in a child process of its own and reports the
// peak resident memory of the car it started, in KiB (0 on failure).
long peak_of_replay(std::uint32_t ticks, bool scripted) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        long peak = 0;
        {
            const car::test::TempDir source;
            car::test::ReplayConfiguration config;
            const auto result = scripted ? scripted_replay(config, source.path(), ticks) : [&] {
                car::test::generate_recording(source.path(), ticks);
                return car::test::replay_and_record(config, source.path());
            }();
            if (car::test::exit_code(result.status) == 0) {
                rusage usage{};
                getrusage(RUSAGE_CHILDREN, &usage);
                peak = usage.ru_maxrss;
            }
        }
        const auto written = write(pipe_fds[1], &peak, sizeof peak);
        _exit(written == sizeof peak ? 0 : 1);
    }
    close(pipe_fds[1]);
    long peak = 0;
    if (pid < 0 || read(pipe_fds[0], &peak, sizeof peak) != sizeof peak) peak = 0;
    close(pipe_fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return peak;
}

void replay_peak_memory(benchmark::State& state, bool scripted) {
    if (std::getenv("CAR_TEST_DATABASE") == nullptr) {
        state.SkipWithError("CAR_TEST_DATABASE is not set: start the test database first");
        return;
    }
    const auto ticks = static_cast<std::uint32_t>(state.range(0));
    long peak = 0;
    for (auto _ : state) peak = peak_of_replay(ticks, scripted);
    if (peak == 0) {
        state.SkipWithError("the replay failed");
        return;
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

void BM_ReplayPeakMemory(benchmark::State& state) {
    replay_peak_memory(state, true);
}
void BM_ReplayPeakMemoryMock(benchmark::State& state) {
    replay_peak_memory(state, false);
}

BENCHMARK(BM_ReplayPeakMemory)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ReplayPeakMemoryMock)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace car::bench::replay_memory

BENCHMARK_MAIN();
