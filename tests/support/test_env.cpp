/*
 * Gives tests scratch folders, the database connection string, file contents and exception texts.
 * The helpers share no state. A folder that cannot be created or a file that cannot be opened
 * throws std::runtime_error, while a missing database setting is recorded as a failure of the
 * running test.
 */
#include "support/test_env.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace car::test {

TempDir::TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns false when the name is already taken, so a collision leads to
    // another try with new random numbers.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("car-test-" + std::to_string(rd()) + std::to_string(rd()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner rights come back first, as remove_all cannot empty a folder that a test made
    // read-only. The error_code overloads keep filesystem errors from leaving the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string database_url() {
    const char* url = std::getenv("CAR_TEST_DATABASE");
    if (url == nullptr || *url == '\0') {
        ADD_FAILURE() << "CAR_TEST_DATABASE is not set: run the tests through scripts/test.sh, which starts "
                         "the test PostgreSQL cluster";
        // ADD_FAILURE does not stop the test, so the caller continues with an empty string.
        return {};
    }
    return url;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace car::test
