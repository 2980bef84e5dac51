#pragma once
// The times the car computes with, and the one rule for a time that comes
// from outside its own clocks' readings.
//
// The modules add windows, delays and periods to tick times, readings' times
// and wall-clock stamps (each at most MAX_SETTING_MS, and now and then two of
// them at once: a request's duration and the pause after it), and subtract
// such times from each other. A time point counts nanoseconds in 64 bits
// (the limit, 2^63 ns, lies about 292 years after the clock's epoch), so a
// time close to that limit would overflow there. A usable time is therefore:
//   - after the clock's epoch: a steady clock never reads its epoch, and the
//     modules take the epoch for "no time yet";
//   - at most LATEST_USABLE_TIME after the epoch (about 165 years), which
//     leaves TIME_HEADROOM below the limit.
// Two usable times are less than the limit apart, so their difference is
// representable too.
//
// A time from outside (a recording's line, a state file, a peer's answer) is
// checked where it is read, and the live tick source checks its clock's
// readings before they become ticks; past that, no module checks a time's
// range again. Where a stream is ordered (ticks, receiver readings), each
// record's time must also be strictly after the one before it: the reader of
// recorded JSON lines checks that (car/jsonl_replay.h).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "car/config_value.h"

namespace car {

// Room kept below the nanosecond clocks' limit: four of the longest durations
// a setting may give.
inline constexpr std::chrono::nanoseconds TIME_HEADROOM = 4 * std::chrono::milliseconds(MAX_SETTING_MS);
// The latest usable time, counted from the clock's epoch.
inline constexpr std::chrono::nanoseconds LATEST_USABLE_TIME = std::chrono::nanoseconds::max() - TIME_HEADROOM;

// True when a time this long after its clock's epoch is usable.
constexpr bool usable_time(std::chrono::nanoseconds since_epoch) {
    return since_epoch > std::chrono::nanoseconds::zero() && since_epoch <= LATEST_USABLE_TIME;
}

template <typename Clock>
constexpr bool usable_time(std::chrono::time_point<Clock, std::chrono::nanoseconds> t) {
    return usable_time(t.time_since_epoch());
}

// The steady time `seconds` after the clock's epoch, truncated to whole
// nanoseconds, when that is a usable time; nothing otherwise (a number that
// is not finite, not after 0 once truncated, or beyond LATEST_USABLE_TIME).
// Never overflows, whatever the number.
std::optional<std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>> usable_steady_time(
    double seconds);

// The system time that `text` gives in the form "%FT%T%Ez" (a fraction of up
// to nine digits optional; the offset as sign and hours, optionally ":" and
// minutes), when it is a usable time; nothing when the text holds no such
// time or the time is not usable. With whole_text, text after the time is
// refused too; otherwise it is ignored. Never overflows, whatever the year.
std::optional<std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>> usable_sys_time(
    std::string_view text, bool whole_text);

// A time since the epoch as exact decimal seconds, for messages:
// "1000.100000000".
std::string seconds_text(std::chrono::nanoseconds since_epoch);

}  // namespace car
