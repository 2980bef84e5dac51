/*
 * Throws ensure_error for a failed check, with a message that gives file, line and condition, and
 * the explanation in brackets if passed.
 */
#include "ensure.h"

#include <fmt/format.h>

namespace car::detail {

void ensure_failed(const char* file, int line, const char* condition) {
    throw ensure_error(fmt::format("Condition failed at {}:{}: `{}`", file, line, condition));
}

void ensure_failed(const char* file, int line, const char* condition, const char* explanation) {
    throw ensure_error(fmt::format("Condition failed at {}:{}: `{}` ({})", file, line, condition, explanation));
}

}  // namespace car::detail
