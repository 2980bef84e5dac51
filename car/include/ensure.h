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

#define CAR_ENSURE_1(cond)                                                   \
    do {                                                                     \
        if (!(cond)) ::car::detail::ensure_failed(__FILE__, __LINE__, #cond); \
    } while (false)
#define CAR_ENSURE_2(cond, explanation)                                                   \
    do {                                                                                  \
        if (!(cond)) ::car::detail::ensure_failed(__FILE__, __LINE__, #cond, explanation); \
    } while (false)
#define CAR_ENSURE_PICK(_1, _2, name, ...) name
#define ENSURE(...) CAR_ENSURE_PICK(__VA_ARGS__, CAR_ENSURE_2, CAR_ENSURE_1, unused)(__VA_ARGS__)
