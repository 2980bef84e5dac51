// The car program's allocator settings: large blocks from the heap, kept
// there after a free until the RAM manager trims.

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <yaml-cpp/yaml.h>

#include "car/ram_manager.h"

namespace car::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool ALLOCATOR_REPLACED = true;
#else
constexpr bool ALLOCATOR_REPLACED = false;
#endif

// Blocks up to the fixed threshold, well above one area-camera frame
// (1920 x 1200 BGR, 6.6 MiB), which the C library's own threshold maps.
constexpr std::size_t BLOCK_BYTES = 24 * 1024 * 1024;

TEST(Allocator, LargeBlocksStayInTheHeapUntilTheRamManagerTrims) {
    if (ALLOCATOR_REPLACED) GTEST_SKIP() << "the sanitizer's allocator ignores the C library's settings";
    ASSERT_TRUE(configure_allocator());

    const struct mallinfo2 before = mallinfo2();
    void* block = std::malloc(BLOCK_BYTES);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, BLOCK_BYTES);
    // Not a mapping of its own, which a free would unmap.
    const struct mallinfo2 held = mallinfo2();
    EXPECT_EQ(held.hblks, before.hblks);
    std::free(block);
    // The free memory stays with the allocator for the next block.
    const struct mallinfo2 freed = mallinfo2();
    EXPECT_GE(freed.fordblks, held.fordblks + BLOCK_BYTES);

    // A trimming tick hands it back.
    YAML::Node config;
    config["tick_frequency"] = 1;
    config["pad_b"] = 0;
    RAMManager ram_manager(config);
    EXPECT_EQ(ram_manager(TickerData{}), 1);
    EXPECT_LT(mallinfo2().fordblks, freed.fordblks);
}

}  // namespace
}  // namespace car::test
