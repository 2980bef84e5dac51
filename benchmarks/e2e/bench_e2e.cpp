// `car --replay <recording> --record --mock-tpu` as fast as the tickets allow
// on a generated recording of 1,000 ticks at 10 ticks a second: ticks per
// second of the run (from "Recording into directory" to "Terminating." in
// its log) against the recording's own rate, and the peak resident memory of
// the car process. Needs the test database (CAR_TEST_DATABASE, started with
// tests/support/pg_cluster.sh).
#include <chrono>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "misc.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace {

constexpr std::uint32_t kTicks = 1000;
constexpr double kRecordedRate = 10.0;  // the fixture's ticks per second

// Time of the first log line whose message starts with text, in seconds.
std::optional<double> log_time(const std::string& out, const std::string& text) {
    for (const auto& line : car::test::json_lines(out)) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("message")) continue;
        if (j["message"].get<std::string>().rfind(text, 0) != 0) continue;
        return car::to_seconds_since_epoch(car::to_sys_time(j["asctime"].get<std::string>()));
    }
    return std::nullopt;
}

void BM_ReplayAsFastAsPossible(benchmark::State& state) {
    if (std::getenv("CAR_TEST_DATABASE") == nullptr) {
        state.SkipWithError("CAR_TEST_DATABASE is not set: start the test database first");
        return;
    }
    car::test::TempDir source;
    car::test::generate_recording(source.path(), kTicks);
    for (auto _ : state) {
        const car::test::ReplayConfiguration config;
        const auto result = car::test::replay_and_record(config, source.path());
        const auto start = log_time(result.out, "Recording into directory");
        const auto end = log_time(result.out, "Terminating.");
        if (car::test::exit_code(result.status) != 0 || !start || !end) {
            state.SkipWithError(("car failed: " + result.err).c_str());
            return;
        }
        const double seconds = *end - *start;
        state.SetIterationTime(seconds);
        state.counters["ticks_per_s"] = kTicks / seconds;
        state.counters["real_time_ratio"] = kTicks / seconds / kRecordedRate;
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_ReplayAsFastAsPossible)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
