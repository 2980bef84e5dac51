// ThreadSanitizer, with exactly the options that the tsan test preset gives
// every test and the programs they start (TSAN_OPTIONS, suppression file
// included), reports a data race in our own code on each kind of thread the
// car runs it on, and nothing in the same program without the race. An
// option or suppression that hid the car's code on one of these threads
// (an entry naming a library whose frames are on the report's stacks, below
// our callback or where the thread was created, for one) fails here.

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

namespace car::test {
namespace {

// ThreadSanitizer's exit status after a report.
constexpr int REPORTED_EXIT_CODE = 66;

struct PlantedKind {
    const char* kind;      // planted_race's argument
    const char* function;  // the function of that side of the race
};

void PrintTo(const PlantedKind& kind, std::ostream* out) { *out << kind.kind; }

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class PlantedRace : public testing::TestWithParam<PlantedKind> {
protected:
    void SetUp() override {
        // The options come from where the preset sets them, and from there
        // only: the program has no default options of its own.
        ASSERT_NE(std::getenv("TSAN_OPTIONS"), nullptr)
            << "TSAN_OPTIONS is not set: run the tests through the tsan test preset (ctest --preset tsan)";
    }
    ChildResult run(const char* mode) const {
        return run_child({CAR_PLANTED_RACE_PATH, GetParam().kind, mode}, std::chrono::minutes(3));
    }
};

TEST_P(PlantedRace, IsReportedAsTheOneDataRace) {
    const auto result = run("raced");
    const auto& report = result.err;
    ASSERT_TRUE(WIFEXITED(result.status)) << report;
    EXPECT_EQ(WEXITSTATUS(result.status), REPORTED_EXIT_CODE) << "TSAN_OPTIONS=" << std::getenv("TSAN_OPTIONS") << "\n"
                                                               << report;
    EXPECT_EQ(count_of(report, "WARNING: ThreadSanitizer:"), 1U) << report;
    EXPECT_EQ(count_of(report, "WARNING: ThreadSanitizer: data race"), 1U) << report;
    EXPECT_NE(report.find(GetParam().function), std::string::npos) << report;
    EXPECT_NE(report.find("planted_write_on_main_thread"), std::string::npos) << report;
    EXPECT_NE(report.find("planted_values"), std::string::npos) << report;
}

TEST_P(PlantedRace, OrderedWritesAreNotReported) {
    const auto result = run("ordered");
    ASSERT_TRUE(WIFEXITED(result.status)) << result.err;
    EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.err;
    EXPECT_EQ(result.err.find("ThreadSanitizer"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Threads, PlantedRace,
                         testing::Values(PlantedKind{"streaming", "planted_write_on_streaming_thread"},
                                         PlantedKind{"worker", "planted_write_on_worker"},
                                         PlantedKind{"thread", "planted_write_on_plain_thread"}),
                         [](const testing::TestParamInfo<PlantedKind>& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace car::test
