#pragma once
// Invariant checks.
//
// ENSURE(condition) and ENSURE(condition, "explanation") test assumptions that
// only a programming or configuration error can break. A failed check throws
// ensure_error with "Condition failed at <file>:<line>: `<condition>`" and, in
// the second form, " (<explanation>)" appended. Nothing is logged at the check.

#include <stdexcept>
#include <string>

class ensure_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace car::detail {
[[noreturn]] void ensure_failed(const char* file, int line, const char* condition);
[[noreturn]] void ensure_failed(const char* file, int line, const char* condition, const char* explanation);
}  // namespace car::detail

// The condition is turned into text here, before any macro in it (CV_8UC3,
// INT_MAX, ...) is expanded, so the message shows it as written.
#define ENSURE(cond, ...) CAR_ENSURE_CHECK(cond, #cond __VA_OPT__(, ) __VA_ARGS__)
#define CAR_ENSURE_CHECK(cond, ...)                                            \
    do {                                                                       \
        if (!(cond)) ::car::detail::ensure_failed(__FILE__, __LINE__, __VA_ARGS__); \
    } while (false)
