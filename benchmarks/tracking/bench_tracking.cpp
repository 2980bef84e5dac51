// One side's tracker per tick, in steady state with 0, 10 and 50 active
// tracks: every tick each vehicle is seen again with its plate read, so the
// tracks are continued by overlap, take their plate and keep their bounded
// evidence and position sets; none finishes. The tick's records are built
// before the timing (frames share their pixels); the plate-corner model is in
// mock mode. Compare the figures with the example's tick period ("ticker" →
// "duration_ms").
//
// Run: build/release/benchmarks/tracking/bench_tracking

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include "car/tpu_registry.h"
#include "car/tracker.h"
#include "support/test_env.h"
#include "tracking/tracking_test_support.h"

namespace {

using namespace car;

// n vehicles on a grid of the 640 × 480 test frame (10 columns, 5 rows), each
// with a plate near the bottom of its box and a reading.
test::SceneTick scene_of(int n) {
    test::SceneTick scene;
    std::vector<RawDetection> plates;
    for (int i = 0; i < n; ++i) {
        const int col = i % 10;
        const int row = i / 10;
        const box vehicle(row * 96 + 4, col * 64 + 2, row * 96 + 92, col * 64 + 62);
        const box plate(vehicle.bottom() - 20, vehicle.left() + 14, vehicle.bottom() - 10, vehicle.right() - 14);
        scene.detections.push_back(test::vehicle(vehicle));
        plates.push_back(test::plate(plate));
        scene.readings.push_back(reading_t{"1AB" + std::to_string(1000 + i), 0.9f});
    }
    scene.detections.insert(scene.detections.end(), plates.begin(), plates.end());
    return scene;
}

// The records of tick itick: base with every tick replaced.
Tracker::InputTuple retick(const Tracker::InputTuple& base, std::uint64_t itick) {
    Tracker::InputTuple in = base;
    const TickerData tick = test::tick_at(itick);
    auto& [window, depth, ocr, detections, gps, drive, segment, fps] = in;
    window.tick = tick;
    window.current.tick = tick;
    depth.tick = tick;
    ocr.tick = tick;
    detections.tick = tick;
    gps.tick = tick;
    drive.tick = tick;
    segment.tick = tick;
    fps.tick = tick;
    return in;
}

void BM_TrackerTick(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    test::TempDir dir;
    const TpuRegistry registry(YAML::Load("{inference_timeout_ms: 2000, max_units_used: 3}"), true, 0);
    Tracker tracker(test::tracker_section(), test::position_section(dir), dir.path(), RoofPosition::FRONT_LEFT,
                    registry);
    const Tracker::InputTuple base = test::input_at(1, RoofPosition::FRONT_LEFT, scene_of(n));
    std::uint64_t itick = 1;
    std::size_t emitted = 0;
    const auto emit = [&](const TrackerData&) { ++emitted; };
    // Reach the steady state: every evidence and position set full.
    for (; itick < 40; ++itick) tracker.process(retick(base, itick), emit);

    for (auto _ : state) {
        state.PauseTiming();
        const Tracker::InputTuple in = retick(base, itick++);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tracker.process(in, emit));
    }
    if (tracker.active_tracks().size() != static_cast<std::size_t>(n) || emitted != 0)
        state.SkipWithError("the scene did not keep its tracks");
    state.counters["active_tracks"] = static_cast<double>(tracker.active_tracks().size());
}

BENCHMARK(BM_TrackerTick)->Arg(0)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
