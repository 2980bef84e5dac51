#pragma once
// Special values of receiver readings (no RTK corrections yet, no signal
// estimate) and their comparison, for the tests of the receiver records.

#include <cmath>
#include <limits>

namespace car::test {

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Numbers equal, NaN equal to NaN.
inline bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace car::test
