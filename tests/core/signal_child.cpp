// Child program of the signal tests: installs a callback that counts its runs
// and prints "callback", prints "ready", waits until its standard input ends,
// destroys the handler and prints "count=<runs>".

#include <atomic>
#include <cstdio>

#include <unistd.h>

#include "terminate_signal_handler.h"

int main() {
    std::atomic<int> runs{0};
    {
        car::TerminateSignalHandler handler;
        handler.handler([&runs] {
            ++runs;
            std::fputs("callback\n", stdout);
            std::fflush(stdout);
        });
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
    }
    std::printf("count=%d\n", runs.load());
    return 0;
}
