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
