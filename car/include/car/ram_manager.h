#pragma once
// RAM manager: hands the allocator's free memory back to the system.
//
// The node body runs for every confirmed tick, on graph workers and possibly
// several at once (concurrency() is 0, unlimited); on every tick whose number
// is a multiple of "tick_frequency" it calls malloc_trim, leaving "pad_b"
// bytes at the top of the heap. It changes no state after construction.

#include <cstdint>

#include "car/ticker_base.h"
#include "logger.h"

namespace YAML {
class Node;
}

namespace car {

// The C library allocator's settings of the car program, set once by main
// before any other thread exists: a fixed mmap threshold, so that frame-sized
// blocks come from the heap and are used again instead of being mapped and
// unmapped (first touch faults every page in again), and a trim threshold
// high enough that a free never hands the top of the heap back at once;
// RAMManager's malloc_trim does that, every "tick_frequency" ticks; and one
// arena, the main heap, so that a block freed on one thread (a video writer's
// frame copy, freed by its pipeline) serves the next one allocated on
// another, and no per-thread heap is unmapped when it empties (the C library
// does that to a secondary arena's heap whatever the trim threshold). Returns
// false when the allocator refused a setting (an allocator that is not the C
// library's, as under a sanitizer, ignores them).
bool configure_allocator();

// The values configure_allocator sets, in bytes.
constexpr int ALLOCATOR_MMAP_THRESHOLD = 32 * 1024 * 1024;
constexpr int ALLOCATOR_TRIM_THRESHOLD = 256 * 1024 * 1024;
constexpr int ALLOCATOR_ARENAS = 1;

class RAMManager {
public:
    // Section "ram_manager": "tick_frequency" (at least 1) and "pad_b" (at
    // least 0), both required. A value out of range is refused with
    // "[RAMManager] ..." naming the key.
    explicit RAMManager(const YAML::Node& config);

    // Returns malloc_trim's result on a trimming tick (1 when memory went back
    // to the system), 0 on every other tick.
    int operator()(const TickerData& tick);

    std::size_t concurrency() const { return 0; }

protected:
    Logger logger_;
    std::int64_t tick_frequency_;
    std::int64_t pad_b_;
};

}  // namespace car
