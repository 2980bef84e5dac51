#pragma once
// Refusals of configuration values that have the right type but cannot be
// used (a period of zero, an unknown mode text, an empty interval).
//
// A module throws ConfigValueError (or, in the older readers,
// std::invalid_argument) naming the key and the value; the application reads
// every section inside with_config_context() (car/configuration.h), which
// adds the file and the section, so the error names file, section and key. Header-only and light: modules include it
// without the application's headers.

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace car {

// A configuration value that its reader refuses. The text starts with the
// reader's class in brackets and names the key and the value.
class ConfigValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The enumeration value whose text (the right side of `texts`, a bimap of
// value and text) is the text `value`, read from the key `key`. An unknown
// text fails with ConfigValueError "[<owner>] The key `<key>` has the unknown
// value `<value>` (expected `a`, `b`).".
template <typename Bimap>
auto enum_setting(const std::string& owner, const std::string& key, const std::string& value, const Bimap& texts) ->
    typename Bimap::left_key_type {
    const auto found = texts.right.find(value);
    if (found != texts.right.end()) return found->second;
    std::string expected;
    for (const auto& entry : texts.left) {
        if (!expected.empty()) expected += ", ";
        expected += "`" + entry.second + "`";
    }
    throw ConfigValueError(
        fmt::format("[{}] The key `{}` has the unknown value `{}` (expected {}).", owner, key, value, expected));
}

// Refuses a table read from the key `key`, one entry per value of an
// enumeration (`texts`, its bimap of value and text), that lacks an entry:
// ConfigValueError "[<owner>] The key `<key>` lacks `b` (every one of `a`,
// `b` needs its entry).". A table missing altogether lacks every entry.
template <typename Table, typename Bimap>
void check_every_value(const std::string& owner, const std::string& key, const Table& table, const Bimap& texts) {
    std::string missing;
    std::string every;
    for (const auto& entry : texts.left) {
        const std::string text = "`" + entry.second + "`";
        every += (every.empty() ? "" : ", ") + text;
        if (!table.contains(entry.first)) missing += (missing.empty() ? "" : ", ") + text;
    }
    if (missing.empty()) return;
    throw ConfigValueError(
        fmt::format("[{}] The key `{}` lacks {} (every one of {} needs its entry).", owner, key, missing, every));
}

// The same for a key of a section: its value read as text first.
template <typename Bimap>
auto enum_setting(const std::string& owner, const YAML::Node& section, const std::string& key, const Bimap& texts) ->
    typename Bimap::left_key_type {
    return enum_setting(owner, key, section[key].template as<std::string>(), texts);
}

// The whole number at the key `key` of a section, refused with
// std::invalid_argument "[<owner>] "<key>" must be at least <minimum>, got
// <value>." when it is smaller than `minimum`.
inline int int_setting_at_least(const char* owner, const YAML::Node& section, const char* key, int minimum) {
    const auto value = section[key].as<int>();
    if (value < minimum)
        throw std::invalid_argument(
            fmt::format("[{}] \"{}\" must be at least {}, got {}.", owner, key, minimum, value));
    return value;
}

// Longest duration a setting may give, in milliseconds (about 31 years):
// every duration the modules form from a setting stays far inside the
// nanosecond clocks' range, added to a time point or doubled.
inline constexpr std::int64_t MAX_SETTING_MS = 1'000'000'000'000;
inline constexpr std::int64_t MAX_SETTING_S = MAX_SETTING_MS / 1000;
inline constexpr std::int64_t MAX_SETTING_MIN = MAX_SETTING_S / 60;

// Largest size in pixels a setting may give (an image side, a font or line
// height, a margin, a padding): far beyond any camera or screen, and sums and
// small multiples of a few of them stay inside an int.
inline constexpr int MAX_SETTING_PX = 100'000;

// Longest distance in metres a setting may give (100 km: a search radius, a
// spacing or a length of anything on a city's streets stays far below it).
inline constexpr double MAX_SETTING_M = 100'000.0;

// Highest speed in metres per second a setting may give (360 km/h).
inline constexpr double MAX_SETTING_M_S = 100.0;

// Largest multiplier of a score a setting may give (a score is clamped after
// it is scaled).
inline constexpr double MAX_SETTING_FACTOR = 1'000'000.0;

// Refuses `value` of the key `key` with ConfigValueError "[<owner>] The key
// `<key>` must lie in <low>..<high>, got <value>." unless low <= value <=
// high (a number that is not a number is refused as well).
template <typename T>
T check_setting_in_range(const std::string& owner, const std::string& key, T value, T low, T high) {
    if (!(value >= low && value <= high))
        throw ConfigValueError(
            fmt::format("[{}] The key `{}` must lie in {}..{}, got {}.", owner, key, low, high, value));
    return value;
}

// The same for a range that follows from another value (the frames a module
// is given, another key): "[<owner>] The key `<key>` must lie in
// <low>..<high> (<why>), got <value>.", where `why` says where the range
// comes from.
template <typename T>
T check_setting_in_range(const std::string& owner, const std::string& key, T value, T low, T high,
                         const std::string& why) {
    if (!(value >= low && value <= high))
        throw ConfigValueError(
            fmt::format("[{}] The key `{}` must lie in {}..{} ({}), got {}.", owner, key, low, high, why, value));
    return value;
}

// Refuses `value` of the key `key` unless it is `expected`, a value that
// follows from another (the size of the frames a module is given):
// ConfigValueError "[<owner>] The key `<key>` must be <expected> (<why>), got
// <value>.".
template <typename T>
T check_setting_is(const std::string& owner, const std::string& key, T value, T expected, const std::string& why) {
    if (!(value == expected))
        throw ConfigValueError(
            fmt::format("[{}] The key `{}` must be {} ({}), got {}.", owner, key, expected, why, value));
    return value;
}

// The number at the key `key` of a section, refused as check_setting_in_range
// says.
template <typename T>
T setting_in_range(const std::string& owner, const YAML::Node& section, const std::string& key, T low, T high) {
    return check_setting_in_range(owner, key, section[key].template as<T>(), low, high);
}

// The whole number at the key `key` of a section, at least `low` and at most
// the largest int.
inline int int_setting_in_range(const std::string& owner, const YAML::Node& section, const std::string& key, int low,
                                int high = std::numeric_limits<int>::max()) {
    return setting_in_range<int>(owner, section, key, low, high);
}

// A size in pixels at the key `key`, at least `low` and at most
// MAX_SETTING_PX.
inline int px_setting(const std::string& owner, const YAML::Node& section, const std::string& key, int low) {
    return setting_in_range<int>(owner, section, key, low, MAX_SETTING_PX);
}

// An image side in pixels at the key `key` that may be -1 for "the size of
// the first image", refused with ConfigValueError "[<owner>] The key `<key>`
// must be -1 or lie in 1..<MAX_SETTING_PX>, got <value>." otherwise.
inline int px_or_own_setting(const std::string& owner, const YAML::Node& section, const std::string& key) {
    const auto value = section[key].as<int>();
    if (value != -1 && !(value >= 1 && value <= MAX_SETTING_PX))
        throw ConfigValueError(fmt::format("[{}] The key `{}` must be -1 or lie in 1..{}, got {}.", owner, key,
                                           MAX_SETTING_PX, value));
    return value;
}

// A distance in metres at the key `key`, at least `low` and at most
// MAX_SETTING_M.
inline double m_setting(const std::string& owner, const YAML::Node& section, const std::string& key,
                        double low = 0.0) {
    return setting_in_range<double>(owner, section, key, low, MAX_SETTING_M);
}

// A share, a score or a confidence at the key `key`: 0..1.
inline double unit_setting(const std::string& owner, const YAML::Node& section, const std::string& key) {
    return setting_in_range<double>(owner, section, key, 0.0, 1.0);
}

// A duration in milliseconds (seconds, minutes) at the key `key`, at least
// `low` and at most MAX_SETTING_MS (MAX_SETTING_S, MAX_SETTING_MIN).
inline std::chrono::milliseconds ms_setting(const std::string& owner, const YAML::Node& section,
                                            const std::string& key, std::int64_t low) {
    return std::chrono::milliseconds(setting_in_range<std::int64_t>(owner, section, key, low, MAX_SETTING_MS));
}
inline std::chrono::seconds s_setting(const std::string& owner, const YAML::Node& section, const std::string& key,
                                      std::int64_t low) {
    return std::chrono::seconds(setting_in_range<std::int64_t>(owner, section, key, low, MAX_SETTING_S));
}
inline std::chrono::minutes min_setting(const std::string& owner, const YAML::Node& section, const std::string& key,
                                        std::int64_t low) {
    return std::chrono::minutes(setting_in_range<std::int64_t>(owner, section, key, low, MAX_SETTING_MIN));
}

// Runs `use`, which opens or loads what the key `key` names (a font, an
// image, a table, a model file, a listening address), and turns any error it
// raises into ConfigValueError "[<owner>] The key `<key>`: <reason>", so that
// a file that is missing or cannot be used is named with the setting that
// names it. The key itself is read before, outside `use`: a missing key stays
// the YAML library's error.
template <typename Use>
decltype(auto) with_setting(const std::string& owner, const std::string& key, Use&& use) {
    try {
        return std::forward<Use>(use)();
    } catch (const std::exception& e) {
        throw ConfigValueError(fmt::format("[{}] The key `{}`: {}", owner, key, e.what()));
    }
}

}  // namespace car
