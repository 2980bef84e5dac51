#include "usable_time.h"

#include <cmath>
#include <cstdint>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>

namespace car {

std::optional<std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>> usable_steady_time(
    double seconds) {
    // The range is checked on the double first: converting a number beyond
    // the 64-bit range to an integer is undefined.
    const double ns = seconds * 1e9;
    if (!(ns >= 1.0 && ns <= static_cast<double>(LATEST_USABLE_TIME.count()))) return std::nullopt;
    const std::chrono::nanoseconds since_epoch(static_cast<std::int64_t>(ns));
    if (!usable_time(since_epoch)) return std::nullopt;
    return std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>(since_epoch);
}

std::optional<std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>> usable_sys_time(
    std::string_view text, bool whole_text) {
    // The fields are read apart and combined in whole seconds, which hold any
    // year the form can write: the library's own conversion of a year
    // outside 1677..2262 to nanoseconds would overflow.
    std::istringstream in{std::string(text)};
    date::fields<std::chrono::nanoseconds> fields{};
    fields.has_tod = true;
    std::chrono::minutes offset{};
    date::from_stream(in, "%FT%T%Ez", fields, static_cast<std::string*>(nullptr), &offset);
    if (in.fail() || !fields.ymd.ok() || !fields.tod.in_conventional_range()) return std::nullopt;
    if (whole_text && in.peek() != std::istringstream::traits_type::eof()) return std::nullopt;
    const std::int64_t days = date::sys_days(fields.ymd).time_since_epoch().count();
    const std::chrono::nanoseconds time_of_day = fields.tod.to_duration();
    const std::int64_t seconds = days * 86'400 - offset.count() * 60 +
                                 std::chrono::duration_cast<std::chrono::seconds>(time_of_day).count();
    if (seconds < 0 || seconds > std::chrono::duration_cast<std::chrono::seconds>(LATEST_USABLE_TIME).count())
        return std::nullopt;
    const auto since_epoch = std::chrono::seconds(seconds) + time_of_day % std::chrono::seconds(1);
    if (!usable_time(since_epoch)) return std::nullopt;
    return std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>(since_epoch);
}

std::string seconds_text(std::chrono::nanoseconds since_epoch) {
    const auto count = since_epoch.count();
    // The magnitude as unsigned, so that the most negative count has one too.
    const auto magnitude = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    return fmt::format("{}{}.{:09}", count < 0 ? "-" : "", magnitude / 1'000'000'000U, magnitude % 1'000'000'000U);
}

}  // namespace car
