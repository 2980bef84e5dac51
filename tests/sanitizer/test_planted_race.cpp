// ThreadSanitizer, with exactly the options that a tsan test preset gives
// every test and the programs they start (TSAN_OPTIONS, suppression file
// included), reports each fault that its pass must see, planted in our own
// code on a kind of thread the car runs it on, and nothing in the same
// program without the fault. The two passes see different things, so each
// has its own table, chosen by CAR_TSAN_PASS, which the preset sets:
//
// - "tsan" (ignore_noninstrumented_modules): plain writes of our own code on
//   a GStreamer streaming thread, a oneTBB worker and a std::thread. An entry
//   that names a library whose frames are on the report's stacks (below our
//   callback or where the thread was created) fails here.
// - "tsan-calls" (the libraries' suppressions instead): what the runtime
//   raises inside its intercepted calls, on a oneTBB worker and a
//   std::thread: a write racing a delete, and two std::mutex locked in both
//   orders. The option ignore_noninstrumented_modules, or an entry that
//   matches our own frames, fails here.
//
// A missing or unknown pass fails: the check is never left out.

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

struct Planted {
    const char* fault;                // planted_race's first argument
    const char* kind;                 // its second: the thread of the other side
    const char* report;               // the kind of report, after "WARNING: ThreadSanitizer: "
    std::vector<const char*> shown;   // what the report must show (functions of both sides, the variable)
};

void PrintTo(const Planted& planted, std::ostream* out) {
    if (planted.fault[0] == '\0') {
        *out << "nothing (an unknown pass)";
    } else {
        *out << planted.fault << " on " << planted.kind;
    }
}

const std::vector<Planted>& planted_for_this_pass() {
    static const std::vector<Planted> tsan{
        {"write", "streaming", "data race",
         {"planted_on_streaming_thread", "planted_on_main_thread", "planted_values"}},
        {"write", "worker", "data race", {"planted_on_worker", "planted_on_main_thread", "planted_values"}},
        {"write", "thread", "data race", {"planted_on_plain_thread", "planted_on_main_thread", "planted_values"}},
    };
    static const std::vector<Planted> calls{
        {"delete", "worker", "data race",
         {"planted_on_worker", "write_planted_object", "planted_on_main_thread", "delete_planted_object",
          "operator delete"}},
        {"delete", "thread", "data race",
         {"planted_on_plain_thread", "write_planted_object", "planted_on_main_thread", "delete_planted_object",
          "operator delete"}},
        {"lock-order", "worker", "lock-order-inversion (potential deadlock)",
         {"planted_on_worker", "lock_planted_mutexes_in_order", "planted_on_main_thread",
          "lock_planted_mutexes_in_reverse"}},
        {"lock-order", "thread", "lock-order-inversion (potential deadlock)",
         {"planted_on_plain_thread", "lock_planted_mutexes_in_order", "planted_on_main_thread",
          "lock_planted_mutexes_in_reverse"}},
    };
    // Nothing to plant: the one case below fails, naming the variable.
    static const std::vector<Planted> unknown{{"", "", "", {}}};
    const char* pass = std::getenv("CAR_TSAN_PASS");
    const std::string name = pass != nullptr ? pass : "";
    return name == "tsan" ? tsan : name == "tsan-calls" ? calls : unknown;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "(not set)";
}

class PlantedRace : public testing::TestWithParam<Planted> {
protected:
    void SetUp() override {
        // The options come from where the preset sets them, and from there
        // only: the program has no default options of its own.
        ASSERT_STRNE(GetParam().fault, "")
            << "CAR_TSAN_PASS is " << environment("CAR_TSAN_PASS")
            << ", not one of the passes: run the tests through a tsan test preset "
               "(ctest --preset tsan, ctest --preset tsan-calls)";
        ASSERT_NE(std::getenv("TSAN_OPTIONS"), nullptr)
            << "TSAN_OPTIONS is not set: run the tests through a tsan test preset";
    }
    ChildResult run(const char* mode) const {
        return run_child({CAR_PLANTED_RACE_PATH, GetParam().fault, GetParam().kind, mode}, std::chrono::minutes(3));
    }
};

TEST_P(PlantedRace, IsReportedAsTheOneReport) {
    const auto result = run("raced");
    const auto& report = result.err;
    ASSERT_TRUE(WIFEXITED(result.status)) << report;
    EXPECT_EQ(WEXITSTATUS(result.status), REPORTED_EXIT_CODE)
        << "CAR_TSAN_PASS=" << environment("CAR_TSAN_PASS") << " TSAN_OPTIONS=" << environment("TSAN_OPTIONS")
        << "\n"
        << report;
    EXPECT_EQ(count_of(report, "WARNING: ThreadSanitizer:"), 1U) << report;
    EXPECT_EQ(count_of(report, std::string("WARNING: ThreadSanitizer: ") + GetParam().report), 1U) << report;
    for (const char* shown : GetParam().shown) {
        EXPECT_NE(report.find(shown), std::string::npos) << shown << "\n" << report;
    }
}

TEST_P(PlantedRace, IsNotReportedWhenOrdered) {
    const auto result = run("ordered");
    ASSERT_TRUE(WIFEXITED(result.status)) << result.err;
    EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.err;
    EXPECT_EQ(result.err.find("ThreadSanitizer"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(ThisPass, PlantedRace, testing::ValuesIn(planted_for_this_pass()),
                         [](const testing::TestParamInfo<Planted>& info) {
                             std::string name = info.param.fault[0] == '\0'
                                                    ? std::string("unknown_pass")
                                                    : std::string(info.param.fault) + "_on_" + info.param.kind;
                             for (auto& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace car::test
