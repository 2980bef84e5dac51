// The allocator's own figures of a running car, from outside its code:
// benchmarks/e2e/live_memory.sh builds this file as a small shared library
// and preloads it into the car (LD_PRELOAD). When HEAP_PROBE_FILE names a
// file, a thread of its own appends one line every HEAP_PROBE_PERIOD_S
// seconds (default 10): the seconds since start, then mallinfo2's bytes in
// use (uordblks), mapped on their own (hblkhd) and free inside the heap
// (fordblks). It runs only in a program named "car" (the programs the car
// starts, the archiver, inherit the environment).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>

#include <unistd.h>

namespace {

char g_file[4096];
unsigned g_period_s = 10;

double seconds_since(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

void* probe(void*) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const struct mallinfo2 info = mallinfo2();
        if (FILE* out = std::fopen(g_file, "a")) {
            std::fprintf(out, "%.1f %zu %zu %zu\n", seconds_since(start), info.uordblks, info.hblkhd, info.fordblks);
            std::fclose(out);
        }
        sleep(g_period_s);
    }
    return nullptr;
}

__attribute__((constructor)) void start_probe() {
    const char* file = std::getenv("HEAP_PROBE_FILE");
    const char* period = std::getenv("HEAP_PROBE_PERIOD_S");
    if (period != nullptr && std::atoi(period) > 0) g_period_s = static_cast<unsigned>(std::atoi(period));
    if (file != nullptr) std::strncpy(g_file, file, sizeof g_file - 1);
    if (g_file[0] == '\0' || std::strcmp(program_invocation_short_name, "car") != 0) return;
    // The probe's thread takes no signal: the car waits for SIGINT and SIGTERM
    // on a thread of its own, and a probe thread that could take them would
    // end the car by their default action instead.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, probe, nullptr) == 0) pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
