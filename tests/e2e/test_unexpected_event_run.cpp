// Unexpected events through the running application: an event registered
// with the application's writer while its graph runs (the application's test
// program, a scripted tick source in place of the sensors) leaves one archive
// named by its write tick and its id, holding the event's panoramas, depth
// images and documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application_test_support.h"
#include "../events/events_test_support.h"
#include "support/child_process.h"

namespace car::test::test_unexpected_event_run {

std::string text_after(const std::string& text, const std::string& prefix) {
    const auto at = text.find(prefix);
    if (at == std::string::npos) return {};
    const auto end = text.find('\n', at);
    return text.substr(at + prefix.size(), end - at - prefix.size());
}

TEST(UnexpectedEventRun, RegisteredEventLeavesAnArchiveWithItsId) {
    ExampleConfiguration example;
    example.write();
    // 20 ms ticks; the event at tick 5 waits for the 2 s after it in its
    // time windows, well within the 250 ticks of the run.
    const auto result = run_child({"/usr/bin/env", "CAR_TEST_TICK_PERIOD_MS=20", "CAR_TEST_CONFIRMED_LIMIT=250",
                                   "CAR_TEST_UNEXPECTED_EVENT=5", CAR_TEST_APPLICATION_PATH, "--config",
                                   example.config_path(), "--system-config", example.system_config_path()});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string id = text_after(result.out, "unexpected event: ");
    ASSERT_EQ(id.size(), 36u) << result.out;

    const std::filesystem::path events_dir = example.system_config["paths"]["unexpected_events"].as<std::string>();
    std::vector<std::filesystem::path> archives;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(events_dir)) {
        if (entry.path().extension() == ".7z") archives.push_back(entry.path());
    }
    ASSERT_EQ(archives.size(), 1u) << result.out << result.err;
    const std::string name = archives[0].stem().string();
    EXPECT_EQ(name.size(), 29u + 1u + 36u) << name;
    EXPECT_EQ(name.substr(30), id);

    const auto entries = events::archive_entries(archives[0]);
    std::size_t cameras = 0;
    for (const auto& entry : entries) cameras += entry.rfind("camera-", 0) == 0 ? 1 : 0;
    // Five ticks before the event (less than the window's 2 s), the event's
    // tick and four after it (2 s in steps of 500 ms).
    EXPECT_GE(cameras, 5u);
    for (const std::string file : {"cam3d-left.jpg", "cam3d-right.jpg", "meta.json", "navigation.json"}) {
        EXPECT_NE(std::find(entries.begin(), entries.end(), file), entries.end()) << file;
    }
    const auto meta = nlohmann::json::parse(events::archive_entry(archives[0], "meta.json"));
    EXPECT_EQ(meta["x_request_id"], id);
    EXPECT_EQ(meta["event_type"], "accident");
    // The test program's receiver has no position.
    EXPECT_FALSE(meta.contains("_google-maps-url"));
    EXPECT_EQ(nlohmann::json::parse(events::archive_entry(archives[0], "navigation.json"))["source"], "test");
    // The assembly folder is gone.
    const std::filesystem::path tmp = example.config["unexpected_event_writer"]["tmp_path"].as<std::string>();
    EXPECT_FALSE(std::filesystem::exists(tmp / name));
}

}  // namespace car::test::test_unexpected_event_run
