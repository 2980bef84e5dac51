#include "car/ram_manager.h"
#include "car/config_value.h"

#include <malloc.h>

#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace car {

bool configure_allocator() {
    // Frames (6.6 MiB at 1920 x 1200) and the video writer's copies of them
    // stay below the mmap threshold; the C library's own threshold starts at
    // 128 KiB and moves with what is freed, so frames were mapped, unmapped
    // and faulted in again. Measured side by side, 600-tick replay with
    // --record and scripted inference on two cores, two pairs of runs, these
    // thresholds with a trim every 1000 ticks against the C library's own
    // with a trim every 100: 0.81 of the CPU per tick (244 against 301 ms),
    // 0.60 of the page faults (1,570 against 2,598 a tick), 0.93 of the peak
    // memory (3.2 against 3.4 GiB). Two arenas at most against one per
    // thread up to eight per core (the C library's own), both with these
    // thresholds, measured the same way: 0.86 of the CPU per tick (119
    // against 139 ms), 0.86 of the page faults, 0.99 of the peak memory.
    // One arena against two, the same replay on two cores (two pairs) and
    // on six (three pairs): the same CPU per tick (0.99 and 1.01), 0.88 and
    // 0.94 of the peak memory (3.1 against 3.5 GiB on two cores), 0.75 and
    // 0.84 of the page faults. With two, most of the writers' frame copies
    // came from the second arena's 64 MiB heaps, which the C library unmaps
    // as each one empties and maps again for the next frames.
    const bool mmap_set = mallopt(M_MMAP_THRESHOLD, ALLOCATOR_MMAP_THRESHOLD) == 1;
    const bool trim_set = mallopt(M_TRIM_THRESHOLD, ALLOCATOR_TRIM_THRESHOLD) == 1;
    const bool arenas_set = mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS) == 1;
    return mmap_set && trim_set && arenas_set;
}

RAMManager::RAMManager(const YAML::Node& config)
    : logger_("RAMManager"),
      tick_frequency_(config["tick_frequency"].as<std::int64_t>()),
      pad_b_(config["pad_b"].as<std::int64_t>()) {
    // A frequency of zero would reach the modulo of every tick.
    if (tick_frequency_ < 1) {
        throw ConfigValueError(
            fmt::format("[RAMManager] The key `tick_frequency` must be at least 1 (got {}).", tick_frequency_));
    }
    if (pad_b_ < 0) {
        throw ConfigValueError(fmt::format("[RAMManager] The key `pad_b` must not be negative (got {}).", pad_b_));
    }
}

int RAMManager::operator()(const TickerData& tick) {
    if (tick.itick % static_cast<std::uint64_t>(tick_frequency_) == 0) {
        return malloc_trim(static_cast<std::size_t>(pad_b_));
    }
    return 0;
}

}  // namespace car
