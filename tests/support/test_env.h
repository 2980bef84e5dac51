#pragma once
// Shared helpers of the test tree: scratch folders, the test services'
// environment and running child programs.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace car::test {

// A fresh, empty folder under the system's temporary folder, removed when the
// object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Connection string of the test PostgreSQL cluster (CAR_TEST_DATABASE); fails
// the calling test when the test command did not start it.
std::string database_url();

// Whole content of a text file.
std::string read_file(const std::filesystem::path& path);

// The what() text of the std::exception that call throws, or "no error".
std::string error_of(const std::function<void()>& call);

// Lines of a text file, without their line feeds.
std::vector<std::string> read_lines(const std::filesystem::path& path);

}  // namespace car::test
