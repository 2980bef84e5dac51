// The segment decision's query pair per GNSS/INS reading (nearest street
// segment along the heading and nearest technical segment) on the fixture
// road network. Needs the test cluster: CAR_TEST_DATABASE as set by
//   export CAR_TEST_DATABASE=$(bash tests/support/pg_cluster.sh start DIR)

#include <cstdlib>
#include <future>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include "database.h"

namespace {

struct Reading {
    car::GpsPosition position;
    double heading_rad;
};

// Points along the fixture's streets with their driving headings.
const std::vector<Reading> kReadings = {
    {{14.4205, 50.08001}, std::numbers::pi / 2},  {{14.4215, 50.08001}, std::numbers::pi / 2},
    {{14.4230, 50.07999}, 3 * std::numbers::pi / 2}, {{14.42201, 50.0810}, 0.0},
    {{14.42199, 50.0815}, std::numbers::pi},       {{14.42501, 50.0820}, 0.0},
};

car::Database& database() {
    static car::Database db = [] {
        const char* url = std::getenv("CAR_TEST_DATABASE");
        if (url == nullptr) throw std::runtime_error("CAR_TEST_DATABASE is not set");
        YAML::Node config;
        config["connection_string"] = url;
        config["schema"] = "Road Net";
        return car::Database(config, "BenchmarkDatabase");
    }();
    return db;
}

void query_pair(car::Database& db, const Reading& reading) {
    benchmark::DoNotOptimize(db.closest_street_segment(reading.position, 20.0, reading.heading_rad, 30.0));
    benchmark::DoNotOptimize(db.closest_technical_segment(reading.position, 20.0));
}

void BM_QueryPairSequential(benchmark::State& state) {
    auto& db = database();
    db.create_functions();
    std::size_t i = 0;
    for (auto _ : state) query_pair(db, kReadings[i++ % kReadings.size()]);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueryPairSequential)->Unit(benchmark::kMicrosecond);

// As the segment preprocessor runs them: the two queries of a reading at once.
void BM_QueryPairParallel(benchmark::State& state) {
    auto& db = database();
    db.create_functions();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& reading = kReadings[i++ % kReadings.size()];
        auto street = std::async(std::launch::async, [&] {
            return db.closest_street_segment(reading.position, 20.0, reading.heading_rad, 30.0);
        });
        auto technical = db.closest_technical_segment(reading.position, 20.0);
        benchmark::DoNotOptimize(street.get());
        benchmark::DoNotOptimize(technical);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueryPairParallel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
