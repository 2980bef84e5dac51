#pragma once
// Helpers of the event tests: archives listed and read with the real 7z, and
// an unexpected-event input tuple built from solid-colour frames.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "car/cam3d_base.h"
#include "car/camera_time_window.h"
#include "car/gps_base.h"
#include "car/ticker_base.h"
#include "car/unexpected_event_writer.h"
#include "data_types.h"

namespace car::test::events {

// The entry names of a 7z archive (`7z l -slt`), sorted.
std::vector<std::string> archive_entries(const std::filesystem::path& archive);
// The content of one entry (`7z e -so`).
std::string archive_entry(const std::filesystem::path& archive, const std::string& entry);

// The writer's input of tick itick (steady time 100 ms per tick): frames of
// 40 × 30 pixels, the windows holding before_counts[i] earlier and
// after_counts[i] later frames (left, centre, right), depth frames of
// 20 × 10, the reading with position when given.
UnexpectedEventWriter::InputTuple event_input(std::uint64_t itick, std::optional<GpsPosition> position,
                                              std::vector<int> before_counts = {1, 1, 1},
                                              std::vector<int> after_counts = {1, 1, 1}, double heading = 0.0);

}  // namespace car::test::events
