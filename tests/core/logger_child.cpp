// Child program of the logger tests: sets up logging into the given folder,
// hooks the terminate handler and ends the process the way the mode names.
//
//   core_logger_child <mode> <log folder>
//
// Except in the mode "default_handler", the terminate handler in place before
// the hook writes "previous handler" to standard error and exits with status 3
// without flushing anything, so what the logger wrote was flushed by itself.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "camera/genicam_exception.h"
#include "ensure.h"
#include "logger.h"

namespace {

void previous_handler() {
    const char text[] = "previous handler\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, sizeof text - 1);
    std::_Exit(3);
}

[[noreturn]] void fail_with_runtime_error() { throw std::runtime_error("Disk on fire"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string mode = argv[1];
    car::setup_logger(YAML::Load("{file_size: 1048576, number_of_files: 2}"), std::filesystem::path(argv[2]));
    if (mode != "default_handler") std::set_terminate(&previous_handler);

    car::Logger logger("Child");
    if (mode == "released" || mode == "rehook") {
        car::Logger earlier("Earlier");
        earlier.hook_terminate_handler();
    }
    if (mode != "released") logger.hook_terminate_handler();
    if (mode == "second_hook") {
        car::Logger other("Other");
        try {
            other.hook_terminate_handler();
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "refused: %s\n", e.what());
        }
    }
    // Not flushed by itself; the critical line flushes it.
    logger.debug("Before the end");

    if (mode == "unknown") throw 42;
    if (mode == "genicam") throw GenICam::GenericException("Camera gone");
    if (mode == "no_exception") std::terminate();
    if (mode == "while_handled") {
        try {
            fail_with_runtime_error();
        } catch (...) {
            std::terminate();
        }
    }
    if (mode == "thread_ensure") {
        std::thread([] { ENSURE(std::strlen("abc") == 2, "Thread check"); }).join();
    }
    fail_with_runtime_error();
}
