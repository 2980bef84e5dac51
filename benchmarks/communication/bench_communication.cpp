// The skipped-segment submitter (the submission engine as every submitter
// runs it) against the backend peer on loopback.
//
// Mixed: 2,000 records pushed, one about every millisecond, with a deadline of
// 10 s, while the peer
// cycles every 250 ms through down (port closed), 500 answers, answers slower
// than the socket limit, answers without the backend's "server" value, and
// OK. Every record must end exactly once, delivered ("Record sent
// successfully") or dropped at its deadline ("Element passed its deadline."),
// none without a line, and the engine must still deliver afterwards (no
// thread ended). AllOk: 2,000 records pushed at once to a peer that accepts
// everything (deadline 60 s). Both with 8 sessions, 2 network threads, retry
// delays of 50 ms doubling up to 400 ms and a socket limit of 300 ms.
//
// Reports the time per enqueue (median, 99th percentile), the delivered
// records per second (first enqueue to last delivery), copies that reached
// the peer twice (an answer lost when the peer went down), and the peak
// resident memory of the process (peer included).
//
// Run: build/release/benchmarks/communication/bench_communication

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "car/communication_segment_skip.h"
#include "support/backend_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int RECORDS = 2000;

// Counts, per request id, the log lines that end a record.
class OutcomeSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Counts {
        std::map<std::string, int> delivered;
        std::map<std::string, int> expired;
        int thread_failures = 0;
        Clock::time_point last_delivery{};
    };

    Counts snapshot() {
        const std::lock_guard lock(mutex_);
        return counts_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view line(msg.payload.data(), msg.payload.size());
        const bool delivered = line.find("\"Record sent successfully\"") != std::string_view::npos;
        const bool expired = line.find("\"Element passed its deadline.\"") != std::string_view::npos;
        if (line.find("caught an unexpected failure") != std::string_view::npos) ++counts_.thread_failures;
        if (!delivered && !expired) return;
        const auto id = nlohmann::json::parse(line).value("request_id", "");
        if (delivered) {
            ++counts_.delivered[id];
            counts_.last_delivery = Clock::now();
        } else {
            ++counts_.expired[id];
        }
    }
    void flush_() override {}

private:
    Counts counts_;
};

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values.at(static_cast<std::size_t>(p * static_cast<double>(values.size() - 1)));
}

enum class Phase { down, server_error, slow, wrong_server, ok };

void run(benchmark::State& state, bool mixed) {
    auto sink = std::make_shared<OutcomeSink>();
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("bench", sink);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);

    car::test::BackendPeer peer({.threads = 2});
    std::atomic<Phase> phase{Phase::ok};
    std::mutex answered_mutex;
    std::map<std::string, int> answered_ok;  // 200 answers the peer wrote, per request id
    peer.set_responder([&](const car::test::ReceivedRequest& request, std::size_t) {
        switch (phase.load()) {
            case Phase::server_error:
                return car::test::PeerAnswer{.status = 500};
            case Phase::slow:
                return car::test::PeerAnswer{.delay = 400ms};
            case Phase::wrong_server:
                return car::test::PeerAnswer{.server = car::test::ServerField::wrong_value};
            case Phase::down:
            case Phase::ok:
                break;
        }
        const std::lock_guard lock(answered_mutex);
        ++answered_ok[request.header("x-request-id").value_or("")];
        return car::test::PeerAnswer{};
    });

    auto config = car::test::communication_config(peer);
    config["timeouts"]["initial_on_bad_response_ms"] = 50;
    config["timeouts"]["max_ms"] = 400;
    // Long enough for most records to meet an OK phase; the AllOk run drops none.
    config["timeouts"]["deadline_s"] = mixed ? 10 : 60;
    config["timeouts"]["tcp_socket_ms"] = 300;
    config["num_workers"] = 2;
    config["num_sessions"] = 8;

    for (auto _ : state) {
        car::CommunicationSegmentSkip submitter(config);
        std::atomic<bool> cycling{mixed};
        std::thread cycler([&] {
            const Phase order[] = {Phase::down, Phase::server_error, Phase::slow, Phase::wrong_server, Phase::ok};
            while (cycling.load()) {
                for (const auto next : order) {
                    if (!cycling.load()) break;
                    if (next == Phase::down) peer.down();
                    phase = next;
                    std::this_thread::sleep_for(250ms);
                    if (next == Phase::down) peer.up();
                }
            }
            phase = Phase::ok;
        });

        boost::uuids::random_generator ids;
        std::vector<std::string> pushed;
        std::vector<double> enqueue_us;
        pushed.reserve(RECORDS);
        enqueue_us.reserve(RECORDS);
        const auto started = Clock::now();
        for (int i = 0; i < RECORDS; ++i) {
            const car::SegmentSkipData record{.scheduled_drive_id = 4711,
                                              .route_position_index = i,
                                              .driver_id = 42,
                                              .skipped_at = std::chrono::system_clock::now(),
                                              .skipped_manually = i % 2 == 0,
                                              .uuid = ids()};
            pushed.push_back(boost::uuids::to_string(record.uuid));
            const auto before = Clock::now();
            submitter.enqueue(record);
            enqueue_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
            if (mixed) std::this_thread::sleep_until(started + (i + 1) * 1ms);
        }

        // Every record ends by its deadline plus one attempt.
        const auto give_up = Clock::now() + 90s;
        OutcomeSink::Counts counts;
        for (;;) {
            counts = sink->snapshot();
            if (counts.delivered.size() + counts.expired.size() >= pushed.size() || Clock::now() > give_up) break;
            std::this_thread::sleep_for(20ms);
        }
        cycling = false;
        cycler.join();

        // The engine still delivers: no thread of it ended.
        const car::SegmentSkipData probe{.scheduled_drive_id = 1, .uuid = ids()};
        submitter.enqueue(probe);
        const auto probe_id = boost::uuids::to_string(probe.uuid);
        const auto probe_limit = Clock::now() + 10s;
        while (sink->snapshot().delivered.count(probe_id) == 0 && Clock::now() < probe_limit) {
            std::this_thread::sleep_for(10ms);
        }
        const bool still_working = sink->snapshot().delivered.count(probe_id) == 1;

        int delivered = 0;
        int expired = 0;
        int twice = 0;
        int lost = 0;
        int both = 0;
        for (const auto& id : pushed) {
            const int d = counts.delivered.count(id) ? counts.delivered.at(id) : 0;
            const int e = counts.expired.count(id) ? counts.expired.at(id) : 0;
            delivered += d == 1 ? 1 : 0;
            expired += e == 1 ? 1 : 0;
            if (d + e == 0) ++lost;
            if (d + e > 1) ++both;
            const std::lock_guard lock(answered_mutex);
            if (answered_ok.count(id) && answered_ok.at(id) > 1) ++twice;
        }
        const double seconds = std::chrono::duration<double>(counts.last_delivery - started).count();
        state.counters["records"] = static_cast<double>(pushed.size());
        state.counters["delivered"] = delivered;
        state.counters["expired_with_line"] = expired;
        state.counters["lost_without_line"] = lost;
        state.counters["ended_twice"] = both;
        state.counters["twice_at_peer"] = twice;
        state.counters["thread_failures"] = counts.thread_failures;
        state.counters["still_delivers"] = still_working ? 1 : 0;
        state.counters["enqueue_median_us"] = percentile(enqueue_us, 0.5);
        state.counters["enqueue_p99_us"] = percentile(enqueue_us, 0.99);
        state.counters["delivered_per_s"] = seconds > 0 ? delivered / seconds : 0;
        state.counters["peak_rss_MiB"] = peak_rss_mib();
        if (lost != 0 || both != 0 || !still_working || counts.thread_failures != 0) {
            state.SkipWithError("a record was lost, ended twice, or the engine stopped delivering");
        }
    }
    spdlog::set_default_logger(previous);
}

void BM_MixedFaults(benchmark::State& state) { run(state, true); }
void BM_AllOk(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_MixedFaults)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AllOk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
