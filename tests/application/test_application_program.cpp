// The application frame with a scripted tick source in place of the sensors.
//
// It runs the real start-up steps, graph and main loop of car::Application and
// ends like `car`. The script comes from the environment:
//   CAR_TEST_TICK_PERIOD_MS    pause between ticks (default 50)
//   CAR_TEST_SKIP_EVERY        every n-th raw tick is skipped (default 0: none)
//   CAR_TEST_CONFIRMED_LIMIT   stop by itself after so many confirmed ticks
// At the end it prints "scripted ticks: <confirmed> confirmed, <skipped>
// skipped" and "malloc_trim calls: <n>" on standard output.

#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "car/application.h"
#include "car/run.h"
#include "car/switches.h"
#include "support/scripted_ticker.h"

namespace {

std::atomic<int> malloc_trim_calls{0};
std::atomic<std::uint64_t> confirmed_ticks{0};
std::atomic<std::uint64_t> skipped_ticks{0};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::stoull(value) : fallback;
}

class TestApplication : public car::Application {
public:
    int run(int argc, char** argv) override {
        auto run_config = configure(argc, argv);
        if (!run_config) return 0;
        construct_services(*run_config);

        car::test::ScriptedTicker::Script script;
        script.period = std::chrono::milliseconds{env_number("CAR_TEST_TICK_PERIOD_MS", 50)};
        script.skip_every = env_number("CAR_TEST_SKIP_EVERY", 0);
        if (std::getenv("CAR_TEST_CONFIRMED_LIMIT")) script.confirmed_limit = env_number("CAR_TEST_CONFIRMED_LIMIT", 0);
        ticker = std::make_unique<car::test::ScriptedTicker>(script);
        switches = std::make_unique<car::Switches>(run_config->config["switches"]);
        connect_ticker_metrics();
        connect_switches_metrics();

        construct_camera_restarter(*run_config);
        construct_fps_monitor(*run_config);
        build_graph();
        run_graph();
        return 0;
    }

    ~TestApplication() override {
        if (const auto* scripted = dynamic_cast<const car::test::ScriptedTicker*>(ticker.get())) {
            confirmed_ticks = scripted->confirmed_ticks();
            skipped_ticks = scripted->skipped_ticks();
        }
    }
};

}  // namespace

// Counts the RAM manager's trims and passes them on to the C library.
extern "C" int malloc_trim(size_t pad) noexcept {
    ++malloc_trim_calls;
    using trim_fn = int (*)(size_t);
    static const auto real = reinterpret_cast<trim_fn>(dlsym(RTLD_NEXT, "malloc_trim"));
    return real ? real(pad) : 0;
}

int main(int argc, char** argv) {
    const int result = car::run<TestApplication>(argc, argv);
    std::printf("scripted ticks: %llu confirmed, %llu skipped\n", static_cast<unsigned long long>(confirmed_ticks.load()),
                static_cast<unsigned long long>(skipped_ticks.load()));
    std::printf("malloc_trim calls: %d\n", malloc_trim_calls.load());
    return result;
}
