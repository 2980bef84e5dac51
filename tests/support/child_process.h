#pragma once
// A child program run by a test, with its standard input, output and error on
// pipes. The child starts with no blocked signals and default dispositions,
// whatever the test process has blocked. A thread of the object reads both
// output pipes from the start, so a child that writes much (a car logging
// every failed connection) never blocks on a full pipe while the test does
// something else. Used from the test's own thread only.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace car::test {

struct ChildResult {
    int status = 0;   // wait status (WIFEXITED, WIFSIGNALED, ...)
    std::string out;  // everything the child wrote to standard output
    std::string err;  // everything the child wrote to standard error
};

class ChildProcess {
public:
    // Starts argv[0] (a path) with the given arguments; throws on failure.
    explicit ChildProcess(const std::vector<std::string>& argv);
    // Kills a child that is still running and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output without its line feed; nullopt at the end
    // of the output or when no whole line came within the timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);

    // Ends the child's standard input.
    void close_stdin();

    // Reads standard output (what read_line has not taken) and standard error to
    // their end and reaps the child. A child still running after the timeout is
    // killed first; before that, the thread stacks of the child and of every
    // process under it are written to the test's standard error (gdb in batch
    // mode, bounded), so that a hang names where it waits.
    ChildResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    ChildResult finish_(std::chrono::milliseconds timeout, bool dump_stacks_at_limit);
    // Writes the thread stacks of pid and of its descendants to standard error.
    static void dump_thread_stacks_(pid_t pid, const std::string& program, std::chrono::milliseconds limit);
    // The reader thread: appends what comes on out_ and err_ to the buffers
    // until both end or stop_ is written to.
    void read_outputs_();
    // Ends the reader thread (what came so far stays in the buffers).
    void stop_reader_();

    pid_t pid_ = -1;
    std::string program_;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    int stop_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_buffer_;  // guarded by mutex_, as are the two below
    std::string err_buffer_;
    bool out_open_ = true;
    bool err_open_ = true;
    std::thread reader_;
};

// Runs a child program to its end with an empty standard input.
// A whole car run on a loaded machine (a sanitizer build, sharing two cores
// with other tests) can take minutes: the default deadline only catches a hang.
ChildResult run_child(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(300));

// The lines of a text that are JSON objects (start with '{'), leaving out what
// else a child may print (for example a sanitizer's report).
std::vector<std::string> json_lines(const std::string& text);

}  // namespace car::test
