#include "misc.h"

#include <date/date.h>

namespace car {

template <typename Duration>
std::string to_iso(std::chrono::system_clock::time_point tp) {
    const auto rounded = date::round<Duration>(tp);
    return date::format("%FT%T%Ez", rounded);
}

template std::string to_iso<std::chrono::nanoseconds>(std::chrono::system_clock::time_point);
template std::string to_iso<std::chrono::milliseconds>(std::chrono::system_clock::time_point);

}  // namespace car
