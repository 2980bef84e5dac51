// The threads kept for run_with_timeout (misc.h).
//
// Each kept thread has a slot: the job handed to it and the promise that its
// caller's future waits on. An idle thread waits on its slot's condition
// variable; the idle ones are listed in a stack, the most recently used on
// top, so that sequential calls keep running on one thread. Everything is
// guarded by one mutex, held only to hand a job over and to list a thread as
// idle, never while a job runs. The set is never destroyed: its threads may
// still run (a call given up as too late) or wait while the process ends.

#include "misc.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace car::detail {

namespace {

constexpr std::size_t MAX_IDLE_THREADS = 16;

struct Slot {
    std::condition_variable handed_over;
    std::function<void()> job;
    std::promise<void> released;
};

struct CallThreads {
    std::mutex mutex;
    std::vector<Slot*> idle;
};

CallThreads& call_threads() {
    static auto* threads = new CallThreads;
    return *threads;
}

void serve(std::unique_ptr<Slot> slot) {
    CallThreads& threads = call_threads();
    std::unique_lock lock(threads.mutex);
    for (;;) {
        slot->handed_over.wait(lock, [&] { return static_cast<bool>(slot->job); });
        std::function<void()> job = std::move(slot->job);
        slot->job = nullptr;
        std::promise<void> released = std::move(slot->released);
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job does not throw (run_with_timeout's task keeps the exception for its caller).
        }
        job = nullptr;
        lock.lock();
        const bool keep = threads.idle.size() < MAX_IDLE_THREADS;
        if (keep) threads.idle.push_back(slot.get());
        lock.unlock();
        released.set_value();
        if (!keep) return;
        lock.lock();
    }
}

}  // namespace

std::future<void> start_timed_call(std::function<void()> job) {
    CallThreads& threads = call_threads();
    {
        const std::lock_guard lock(threads.mutex);
        if (!threads.idle.empty()) {
            Slot* slot = threads.idle.back();
            threads.idle.pop_back();
            slot->released = std::promise<void>();
            std::future<void> released = slot->released.get_future();
            slot->job = std::move(job);
            slot->handed_over.notify_one();
            return released;
        }
    }
    auto slot = std::make_unique<Slot>();
    std::future<void> released = slot->released.get_future();
    slot->job = std::move(job);
    std::thread(serve, std::move(slot)).detach();
    return released;
}

}  // namespace car::detail
