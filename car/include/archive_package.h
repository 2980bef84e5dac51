#pragma once
// What the package writers (evidence builders) need besides dir_to_zip
// (misc.h) to keep an archive that is already in place, or to take it back.
//
// Once dir_to_zip has the archive synchronised under its final name and its
// folder synchronised, the archive is complete: a package folder that then
// cannot be removed is no reason to lose it. dir_to_zip reports that case as
// ArchiveFolderNotRemoved (a std::runtime_error like its other failures, so
// a caller that does not tell them apart still treats it as a failure); the
// archive stays, the folder is left as it is.
//
// discard_archive removes an archive that cannot be used after all (it could
// not be read back and hashed) together with its sample copy, so that no
// archive stays on disk with no record pointing to it.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace car {

class ArchiveFolderNotRemoved : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Removes `archive` and, when given, the sample copy; returns the first
// failure's text (empty when both are gone or were never there). Never throws.
std::string discard_archive(const std::filesystem::path& archive,
                            const std::optional<std::filesystem::path>& sample_copy);

}  // namespace car
