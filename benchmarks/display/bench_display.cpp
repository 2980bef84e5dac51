// The driver-display server of a running car: requests per second of the
// navigation document (GET /navigation) and of the enhanced photo strip
// (GET /photos), each request on a new connection as the display makes them,
// while `car --replay <recording> --mock-tpu` replays a generated recording
// of 600 ticks at its recorded pace (10 ticks a second). Needs the test
// database (CAR_TEST_DATABASE, started with tests/support/pg_cluster.sh).
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "e2e_support.h"
#include "support/child_process.h"
#include "support/database_turn.h"
#include "support/loopback.h"
#include "support/test_env.h"

namespace car::bench_display {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

constexpr std::uint32_t kTicks = 600;

struct RunningCar {
    car::test::TempDir source;
    car::test::ReplayConfiguration config;
    std::unique_ptr<car::test::DatabaseFunctionsTurn> turn;
    std::unique_ptr<car::test::ChildProcess> child;
    int port = 0;
};
RunningCar* running = nullptr;

// Status and body size of one GET on a new connection.
std::pair<unsigned, std::size_t> get(int port, const char* target) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), res.body().size()};
}

void run_requests(benchmark::State& state, const char* target) {
    if (!running) {
        state.SkipWithError("the car did not start serving (is CAR_TEST_DATABASE set?)");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto [status, size] = get(running->port, target);
        if (status != 200) {
            state.SkipWithError(("answer " + std::to_string(status)).c_str());
            return;
        }
        bytes += size;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_NavigationDocument(benchmark::State& state) { run_requests(state, "/navigation"); }
void BM_PhotoStrip(benchmark::State& state) { run_requests(state, "/photos"); }

BENCHMARK(BM_NavigationDocument)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PhotoStrip)->MinTime(5.0)->UseRealTime()->Unit(benchmark::kMillisecond);

// Starts the car and waits until its display server has a navigation document.
std::unique_ptr<RunningCar> start_car() {
    if (std::getenv("CAR_TEST_DATABASE") == nullptr) return nullptr;
    auto car = std::make_unique<RunningCar>();
    car::test::generate_recording(car->source.path(), kTicks);
    car->port = car::test::free_loopback_port();
    car->config.config["navigation_api"]["port"] = car->port;
    car->config.config["replay"]["ticker"]["real_time"] = true;
    car->config.write();
    car->turn = std::make_unique<car::test::DatabaseFunctionsTurn>();
    // Its log goes to /dev/null: nobody reads the pipes while the benchmark runs.
    const std::string command = std::string("exec '") + CAR_PROGRAM_PATH + "' --replay '" +
                                car->source.path().string() + "' --mock-tpu --config '" + car->config.config_path() +
                                "' --system-config '" + car->config.system_config_path() + "' >/dev/null 2>&1";
    car->child = std::make_unique<car::test::ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            if (get(car->port, "/navigation").first == 200) return car;
        } catch (const std::exception&) {
            // Not listening yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nullptr;
}

}  // namespace car::bench_display

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto car = car::bench_display::start_car();
    car::bench_display::running = car.get();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
