#pragma once
// A child program run by a test: started with its arguments and extra
// environment in a given working folder, its standard output and error
// written to files, signalled and waited for with a time limit.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace car::test {

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& work_dir,
                 const std::vector<std::pair<std::string, std::string>>& env = {});
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void signal(int signo) const;
    // The exit status, 128 + the signal number when a signal ended it, or
    // nothing when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

// Runs a program to its end (at most `timeout`) and returns its exit status,
// standard output and standard error.
struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& work_dir,
                          std::chrono::milliseconds timeout = std::chrono::seconds{60});

}  // namespace car::test
