#pragma once
// Time, file and text utilities: the system's text forms of time points.

#include <chrono>
#include <string>

namespace car {

// UTC text "%FT%T%Ez" of tp rounded to Duration (halves to even), for example
// 2024-03-05T14:07:09.123456789+00:00. Instantiated for nanoseconds and milliseconds.
template <typename Duration = std::chrono::nanoseconds>
std::string to_iso(std::chrono::system_clock::time_point tp);

extern template std::string to_iso<std::chrono::nanoseconds>(std::chrono::system_clock::time_point);
extern template std::string to_iso<std::chrono::milliseconds>(std::chrono::system_clock::time_point);

}  // namespace car
