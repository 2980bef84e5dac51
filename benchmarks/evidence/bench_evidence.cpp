// One vehicle evidence package from a finished track to its digest: the three
// overview frames of the example's camera size (1920 × 1200) cut, captioned
// and encoded, the enlarged and captioned detail image, the plate cut-out,
// the manifest, the store-only 7z archive (the real archiver) and its
// SHA-256 — everything the builder's node body and package worker do except
// the road-network lookups. Alone, and with 8 packages built at once (one
// per thread), as when several vehicles are released by one tick: the time
// is the wall time of one package, items_per_second the packages finished per
// second by all threads together.
//
// Run: build/release/benchmarks/evidence/bench_evidence

#include <atomic>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <boost/uuid/uuid_io.hpp>
#include <yaml-cpp/yaml.h>

#include "car/evidence_vehicle.h"
#include "evidence/evidence_test_support.h"
#include "misc.h"
#include "support/test_env.h"

namespace {

using namespace car;
namespace fs = std::filesystem;

struct Bench {
    test::TempDir tmp;
    std::unique_ptr<EvidenceVehicle> builder;
    TechnicalSegment segment;

    Bench() {
        YAML::Node config = test::evidence::evidence_config(tmp.path());
        config["font_size"] = 32;
        config["detail_font_size"] = 16;
        config["line_height"] = 40;
        config["detail_line_height"] = 20;
        config["vehicle_min_width"] = 400;
        config["sample_interval"] = 100;
        builder = std::make_unique<EvidenceVehicle>(config, test::evidence::unreachable_database(), tmp / "evidence",
                                                    tmp / "samples", "/");
        segment.technical_segment_id = "ts_a1_n";
        segment.street_name = "Vodičkova";
        segment.parking_type = 1;
        segment.tariff_zone = "P1";
    }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

// A track of three noisy 1920 × 1200 frames (noise keeps the JPEG sizes real).
TrackerData noisy_track() {
    TrackerData track = test::evidence::vehicle(3, 1200, 1920);
    cv::RNG rng(7);
    for (auto& image : track.evidence_images) {
        cv::Mat frame(1200, 1920, CV_8UC3);
        rng.fill(frame, cv::RNG::UNIFORM, 0, 255);
        image.camera_data = test::evidence::frame(frame, image.camera_data.tick.sys_time - test::evidence::track_time());
    }
    cv::Mat vehicle(240, 320, CV_8UC3);
    rng.fill(vehicle, cv::RNG::UNIFORM, 0, 255);
    track.vehicle_image = vehicle;
    return track;
}

void BM_EvidencePackage(benchmark::State& state) {
    Bench& b = bench();
    const TrackerData base = noisy_track();
    std::size_t bytes = 0;
    for (auto _ : state) {
        TrackerData track = base;
        track.id = test::evidence::fresh_id();
        const EvidenceDirData dir = b.builder->create_evidence_dir(track, b.segment, std::nullopt);
        const fs::path archive = b.tmp / "evidence" / (boost::uuids::to_string(track.id) + ".7z");
        dir_to_zip(dir.evidence_files_dir, archive);
        const std::string content = read_binary_file(archive);
        benchmark::DoNotOptimize(sha256sum(content));
        bytes += content.size();
        state.PauseTiming();
        fs::remove(archive);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["archive_kB"] = benchmark::Counter(
        static_cast<double>(bytes) / 1000.0 / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_EvidencePackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(8)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
