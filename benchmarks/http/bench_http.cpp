// Load on the blocking HTTPS client against the loopback test server: every
// request is a fresh connection with a full TLS 1.2 handshake. Reports the
// rate, the failed requests and the file descriptors left open afterwards.
//
// Run: build/release/benchmarks/http/bench_http

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/uuid/random_generator.hpp>
#include <nlohmann/json.hpp>

#include "car/http_session.h"
#include "support/https_test_server.h"

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

car::HttpSessionParams params_for(const car::test::HttpsTestServer& server) {
    car::HttpSessionParams params;
    params.name = "bench";
    params.ssl_ctx = car::test::test_client_context(true);
    params.host = "localhost";
    params.port = server.port();
    params.username_password = std::pair<std::string, std::string>("car-7", "secret");
    params.timeout_tcp = std::chrono::seconds(10);
    return params;
}

// `total` POSTs through one ReusableSyncHttpSession from `threads` threads at once.
void run_load(benchmark::State& state, int total, int threads) {
    car::test::HttpsTestServer server(car::test::test_certificates().localhost, 4);
    server.set_handler([](const auto&) {
        return car::test::ScriptedAnswer{.headers = {{"Server", "quarvel_backend"}}, .body = "{\"id\":1}"};
    });
    car::ReusableSyncHttpSession client(params_for(server));
    const nlohmann::json payload = {{"plate", "B-AB 123"}, {"confidence", 0.97}, {"itick", 4711}};
    client.post("/records", boost::uuids::random_generator()(), payload);  // warm-up
    server.wait_idle();
    const std::size_t descriptors_before = open_descriptors();

    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::atomic<int> not_from_backend{0};
    for (auto _ : state) {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                boost::uuids::random_generator ids;
                while (next.fetch_add(1) < total) {
                    try {
                        const auto response = client.post("/records", ids(), payload);
                        if (response.result_int() != 200) ++failed;
                        if (!car::response_from_quarvel_backend(response)) ++not_from_backend;
                    } catch (const std::exception&) {
                        ++failed;
                    }
                }
            });
        }
        for (auto& worker : workers) worker.join();
    }

    server.wait_idle();
    const std::size_t descriptors_after = open_descriptors();
    state.counters["requests"] = total;
    state.counters["requests_per_s"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
    state.counters["failed"] = failed.load();
    state.counters["not_from_backend"] = not_from_backend.load();
    state.counters["fd_before"] = static_cast<double>(descriptors_before);
    state.counters["fd_leaked"] = static_cast<double>(descriptors_after) - static_cast<double>(descriptors_before);
    if (failed.load() != 0 || descriptors_after != descriptors_before) state.SkipWithError("requests failed or descriptors leaked");
}

void BM_SequentialRequests(benchmark::State& state) { run_load(state, 10000, 1); }
void BM_ConcurrentRequests16(benchmark::State& state) { run_load(state, 1000, 16); }

BENCHMARK(BM_SequentialRequests)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConcurrentRequests16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
