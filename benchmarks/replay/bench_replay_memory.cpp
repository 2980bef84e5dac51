// Peak resident memory of `car --replay <recording> --record --mock-tpu` on
// generated recordings of 1,000 and 10,000 ticks (10 ticks a second), run
// as fast as the tickets allow. The car's memory is bounded by its tickets,
// not by the drive's length: the two peaks should lie within 10 % of each
// other. Each length runs in a child of its own, so that the peak of one run
// is not the other's (the peak of all waited-for children is what the system
// reports). Needs the test database (CAR_TEST_DATABASE, started with
// tests/support/pg_cluster.sh) and, for 10,000 ticks, a few GiB of disk in
// the temporary folder; generating that recording takes a while.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "e2e_support.h"
#include "support/test_env.h"

namespace car::bench::replay_memory {

// Runs one replay of ticks in a child process of its own and reports the
// peak resident memory of the car it started, in KiB (0 on failure).
long peak_of_replay(std::uint32_t ticks) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        long peak = 0;
        {
            const car::test::TempDir source;
            car::test::generate_recording(source.path(), ticks);
            const car::test::ReplayConfiguration config;
            const auto result = car::test::replay_and_record(config, source.path());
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

void BM_ReplayPeakMemory(benchmark::State& state) {
    if (std::getenv("CAR_TEST_DATABASE") == nullptr) {
        state.SkipWithError("CAR_TEST_DATABASE is not set: start the test database first");
        return;
    }
    const auto ticks = static_cast<std::uint32_t>(state.range(0));
    long peak = 0;
    for (auto _ : state) peak = peak_of_replay(ticks);
    if (peak == 0) {
        state.SkipWithError("the replay failed");
        return;
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}

BENCHMARK(BM_ReplayPeakMemory)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace car::bench::replay_memory

BENCHMARK_MAIN();
