// Time per tick of the segment chain: the preprocessor's queries on the
// fixture road network (one street query along the heading, then the two side
// queries at once) and the segment decision over a stream of candidates.
// The preprocessor benchmarks need the test cluster: CAR_TEST_DATABASE as set by
//   export CAR_TEST_DATABASE=$(bash tests/support/pg_cluster.sh start DIR)

#include <cstdlib>
#include <future>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "car/segment_module.h"
#include "car/segment_preprocessor.h"
#include "data_types.h"
#include "database.h"

namespace {

using car::GpsData;
using car::GpsPosition;
using car::TickerData;

YAML::Node database_config() {
    const char* url = std::getenv("CAR_TEST_DATABASE");
    if (url == nullptr) throw std::runtime_error("CAR_TEST_DATABASE is not set");
    YAML::Node config;
    config["connection_string"] = url;
    config["schema"] = "Road Net";
    return config;
}

YAML::Node segment_config() {
    YAML::Node config;
    config["street_segment_max_dist"] = 15.0;
    config["street_segment_max_angle_degrees"] = 45.0;
    config["technical_segment_max_dist"] = 15.0;
    config["technical_segment_line_offset"] = 3.0;
    config["decision_min_duration_ms"] = 1000;
    config["decision_min_meters"] = 5.0;
    config["decision_timeout_ms"] = 5000;
    config["min_distance_from_segment_m"] = 3.0;
    config["max_distance_from_segment_m"] = 15.0;
    config["no_segment_confidence"] = 0.1;
    return config;
}

TickerData tick_at(std::uint64_t itick) {
    TickerData tick;
    tick.itick = itick;
    tick.steady_time = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>(
        std::chrono::milliseconds(100 * static_cast<std::int64_t>(itick)));
    return tick;
}

GpsData reading(std::uint64_t itick, GpsPosition position, double heading_rad) {
    GpsData gps;
    gps.tick = tick_at(itick);
    gps.position = position;
    gps.heading = heading_rad;
    return gps;
}

struct Reading {
    GpsPosition position;
    double heading_rad;
};

// Along the fixture's streets with their driving headings: each has a street
// segment and side queries, but the last, which matches no street.
const std::vector<Reading> kReadings = {
    {{14.4205, 50.08001}, std::numbers::pi / 2},  {{14.4215, 50.08001}, std::numbers::pi / 2},
    {{14.4230, 50.07999}, -std::numbers::pi / 2}, {{14.42201, 50.0810}, 0.0},
    {{14.42199, 50.0815}, std::numbers::pi},      {{14.42501, 50.0820}, 0.0},
    {{14.4300, 50.0900}, 0.0},
};

car::SegmentPreprocessor& preprocessor() {
    static const bool functions_created = [] {
        car::Database db(database_config(), "BenchmarkDatabase");
        db.create_functions();
        return true;
    }();
    static car::SegmentPreprocessor instance(segment_config(), database_config());
    // Warm up: the pool's connections open and prepare their statements once.
    static const bool warm = [] {
        for (std::uint64_t i = 0; i < 2 * kReadings.size(); ++i) {
            const auto& r = kReadings[i % kReadings.size()];
            instance({tick_at(i), reading(i, r.position, r.heading_rad)});
        }
        return true;
    }();
    (void)functions_created;
    (void)warm;
    return instance;
}

// One tick after the other, as with a single graph worker.
void BM_PreprocessorTick(benchmark::State& state) {
    auto& p = preprocessor();
    std::uint64_t i = 0;
    for (auto _ : state) {
        const auto& r = kReadings[i % kReadings.size()];
        const auto tick = tick_at(i);
        benchmark::DoNotOptimize(p({tick, reading(i, r.position, r.heading_rad)}));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PreprocessorTick)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Several ticks looked up at once, as the unlimited node does when the
// database is slower than the tick rate: items per second is the throughput.
void BM_PreprocessorTicksAtOnce(benchmark::State& state) {
    auto& p = preprocessor();
    const auto in_flight = static_cast<std::size_t>(state.range(0));
    std::uint64_t i = 0;
    for (auto _ : state) {
        std::vector<std::future<car::SegmentPreprocessorData>> runs;
        for (std::size_t k = 0; k < in_flight; ++k, ++i) {
            const auto& r = kReadings[i % kReadings.size()];
            runs.push_back(std::async(std::launch::async, [&p, i, r] {
                return p({tick_at(i), reading(i, r.position, r.heading_rad)});
            }));
        }
        for (auto& run : runs) benchmark::DoNotOptimize(run.get());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_PreprocessorTicksAtOnce)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same three queries on a pool of their own, without the preprocessor:
// the side queries one after the other (range 0), each on a thread of its own
// (range 2, as the preprocessor runs them), or one on a new thread and one on
// the calling thread (range 1).
void BM_QueryTriple(benchmark::State& state) {
    preprocessor();  // the road-network function exists
    static car::Database db(database_config(), "BenchmarkDatabase");
    const auto threads = state.range(0);
    std::uint64_t i = 0;
    for (auto _ : state) {
        const auto& r = kReadings[i++ % (kReadings.size() - 1)];
        const auto street = db.closest_street_segment(r.position, 15.0, r.heading_rad, 45.0);
        if (!street) continue;
        const auto side = [&](bool left) {
            return db.closest_technical_segment_on_side(r.position, r.heading_rad, left, street->street_segment_id,
                                                        15.0, 3.0);
        };
        if (threads == 0) {
            benchmark::DoNotOptimize(side(true));
            benchmark::DoNotOptimize(side(false));
        } else if (threads == 1) {
            auto left = std::async(std::launch::async, side, true);
            benchmark::DoNotOptimize(side(false));
            benchmark::DoNotOptimize(left.get());
        } else {
            auto left = std::async(std::launch::async, side, true);
            auto right = std::async(std::launch::async, side, false);
            benchmark::DoNotOptimize(left.get());
            benchmark::DoNotOptimize(right.get());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_QueryTriple)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The decision per tick over a drive: a street and both sides held for 50
// ticks each, with a one-tick flicker every 17 ticks, 1 m apart.
void BM_DecisionTick(benchmark::State& state) {
    // The transitions are logged (and formatted) as in the car, but not shown.
    spdlog::set_level(spdlog::level::warn);
    car::SegmentModule module(segment_config());
    std::vector<car::DirectedStreetSegment> streets(3);
    std::vector<car::TechnicalSegment> technicals(3);
    for (std::size_t k = 0; k < streets.size(); ++k) {
        streets[k].street_segment_id = "s" + std::to_string(k);
        streets[k].geom = {{14.40, 50.08}, {14.44, 50.08}};
        streets[k].length_m = 2800.0;
        technicals[k].technical_segment_id = "t" + std::to_string(k);
    }
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::size_t k = (i % 17 == 16 ? i + 50 : i) / 50 % streets.size();
        const GpsPosition position = car::direct({14.40, 50.08}, 90.0, static_cast<double>(i % 2000));
        car::SegmentPreprocessorData in{reading(i, position, std::numbers::pi / 2), streets[k], technicals[k],
                                        technicals[(k + 1) % technicals.size()], tick_at(i)};
        benchmark::DoNotOptimize(module.process(in));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecisionTick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
