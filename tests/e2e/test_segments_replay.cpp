// `car --replay` of a generated recording that drives east along the fixture
// road network's "Vodickova": the segment chain decides the street segment and
// the parking sections on both sides, logs entering them, and the run still
// ends in order.
#include <string>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "support/test_env.h"

namespace car::test {
namespace {

TEST(SegmentsEndToEnd, ReplayLogsTheSegmentsItDrives) {
    TempDir source;
    generate_recording(source.path(), 24);
    const ReplayConfiguration config;
    const auto result = replay_and_record(config, source.path());
    ASSERT_EQ(exit_code(result.status), 0) << result.out << result.err;
    const auto& out = result.out;
    for (const char* message : {
             "Entered street segment Vodickova (`ss_a1`) forward=true at tick `0`.",
             // The parking sections begin a little east of the street's start.
             "Entered technical segment Vodickova (`ts_a1_n`) on the left at tick `",
             "Entered technical segment Vodickova (`ts_a1_s`) on the right at tick `",
             "\"message\":\"Terminating.\"",
         }) {
        EXPECT_NE(out.find(message), std::string::npos) << message << "\n" << out;
    }
    EXPECT_EQ(out.find("Road-network queries failed"), std::string::npos) << out;
    EXPECT_EQ((out + result.err).find("Unexpected event"), std::string::npos) << out << result.err;
}

}  // namespace
}  // namespace car::test
