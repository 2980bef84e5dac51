#pragma once
// Build stamps of the program: the source revision it was built from and the
// time of the build. Both are fixed by the build; nothing computes them at run
// time. "version" prints them and the metrics exporter publishes them.

#include <string>

namespace car {

// Identifier of the source revision, 40 lower-case hexadecimal digits.
std::string car_git_commit_sha();

// Build time in UTC, for example "2024-03-05T14:07:09Z" (20 characters).
std::string car_build_date();

}  // namespace car
