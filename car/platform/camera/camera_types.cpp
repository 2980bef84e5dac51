// Camera layer: the text tables of the parameter enumerations.

#include "camera/camera_types.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "camera/genicam_exception.h"

namespace Pylon {

namespace detail {
namespace {

// "TriggerMode_Off, TriggerMode_On" with prefix "TriggerMode" gives {"Off", "On"}.
std::vector<std::string> enumerators(const char* prefix, const char* list) {
    std::vector<std::string> result;
    const std::string strip = std::string(prefix) + "_";
    std::string_view rest(list);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // After the last comma find() gives npos, and substr() then takes the whole remainder.
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        // An item without the prefix is kept whole.
        if (item.substr(0, strip.size()) == strip) item.remove_prefix(strip.size());
        result.emplace_back(item);
    }
    return result;
}

}  // namespace

// The position in the list serves as the enumerator's value, so the enumerators must count up from
// 0 without explicit values. TriggerMode_On has value 1, and entry 1 of {"Off", "On"} gives "On".
std::string enumerator_text(const char* prefix, const char* list, int value) {
    const auto names = enumerators(prefix, list);
    if (value < 0 || static_cast<std::size_t>(value) >= names.size()) {
        throw GenICam::GenericException(fmt::format("Value {} is no enumerator of `{}`", value, prefix));
    }
    return names[static_cast<std::size_t>(value)];
}

// The inverse of enumerator_text(): the text must match exactly, including case, and its position
// is the value. A camera text missing from the C++ enumeration throws, so both lists of names have
// to agree.
int enumerator_index(const char* prefix, const char* list, const std::string& text) {
    const auto names = enumerators(prefix, list);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<int>(i);
    }
    throw GenICam::GenericException(fmt::format("`{}` is no enumerator of `{}`", text, prefix));
}

}  // namespace detail
}  // namespace Pylon
