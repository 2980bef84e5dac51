/*
 * Runs the 7z command-line tool to look into archives and builds a synthetic input tuple for the
 * unexpected-event writer. Both archive helpers look 7z up through PATH on each call, so a test
 * that changes PATH changes the tool they run. A nonzero exit status marks the running test as
 * failed but does not stop it. In the input tuple the current frames, the depth data and the GPS
 * reading share one tick, while earlier and later frames get ticks of their own.
 */
#include "events_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "car/cam3d_base.h"
#include "car/camera_time_window.h"
#include "support/child_process.h"
#include "../documentation/documentation_test_support.h"

namespace car::test::events {

namespace {
// The real 7z, found through PATH.
std::string seven_zip() {
    // An unset PATH reads as empty, since a stream must not be built from a null pointer.
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
    std::string dir;
    while (std::getline(path, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / "7z";
        if (std::filesystem::exists(candidate)) return candidate.string();
    }
    ADD_FAILURE() << "7z not found through PATH";
    return "7z";
}
}  // namespace

std::vector<std::string> archive_entries(const std::filesystem::path& archive) {
    const ChildResult listed = run_child({seven_zip(), "l", "-slt", archive.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> entries;
    std::istringstream lines(listed.out);
    std::string line;
    bool in_entries = false;
    while (std::getline(lines, line)) {
        // With -slt, 7z first describes the archive itself, with a Path line of its own. Lines
        // count only after the dashed separator, or the archive's path would be listed as an
        // entry.
        if (line.rfind("----------", 0) == 0) in_entries = true;
        if (in_entries && line.rfind("Path = ", 0) == 0) entries.push_back(line.substr(7));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string archive_entry(const std::filesystem::path& archive, const std::string& entry) {
    const ChildResult extracted = run_child({seven_zip(), "e", "-so", archive.string(), entry});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    return extracted.out;
}

UnexpectedEventWriter::InputTuple event_input(std::uint64_t itick, std::optional<GpsPosition> position,
                                              std::vector<int> before_counts, std::vector<int> after_counts,
                                              double heading) {
    const auto steady_ms = static_cast<std::int64_t>(itick) * 100;
    const TickerData tick = make_tick(itick, steady_ms);
    const auto window = [&](int side) {
        CameraTimeWindowData data;
        data.tick = tick;
        const cv::Size size(40, 30);
        const cv::Scalar colour(50.0 * side, 100, 200);
        data.current = make_frame(tick, size, colour, colour);
        // Counts down so that the oldest frame comes first: tick 7 with a count of 3 gives 670,
        // 680 and 690 ms.
        for (int i = before_counts[side]; i > 0; --i) {
            data.before.push_back(make_frame(make_tick(itick, steady_ms - 10 * i), size, colour, colour));
        }
        for (int i = 1; i <= after_counts[side]; ++i) {
            data.after.push_back(make_frame(make_tick(itick, steady_ms + 10 * i), size, colour, colour));
        }
        return data;
    };
    const auto depth = [&](RoofPosition side) {
        Cam3dData data;
        data.position = side;
        data.range = cv::Mat(10, 20, CV_16UC1, cv::Scalar(3000));
        // Copying a cv::Mat shares its pixels, so clone() gives each image its own buffer.
        data.intensity = data.range.clone();
        data.confidence = data.range.clone();
        data.tick = tick;
        return data;
    };
    return {tick,
            make_gps(tick, position, 5.0, heading),
            window(0),
            window(1),
            window(2),
            depth(RoofPosition::FRONT_LEFT),
            depth(RoofPosition::FRONT_RIGHT)};
}

}  // namespace car::test::events
