#pragma once
// Turns SIGINT and SIGTERM into one call of a replaceable callback.
//
// The constructor blocks both signals in the calling thread (so in every thread
// created afterwards) and starts a thread that waits for them synchronously in
// one-second slices. The first signal runs the installed callback once, on that
// thread, under a mutex; handler() replaces the callback under the same mutex,
// so after it returns no call of the old callback is still running.
// Construct it before any other thread of the program exists.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace car {

class TerminateSignalHandler {
public:
    TerminateSignalHandler();
    ~TerminateSignalHandler();

    TerminateSignalHandler(const TerminateSignalHandler&) = delete;
    TerminateSignalHandler& operator=(const TerminateSignalHandler&) = delete;

    void handler(std::function<void()> callback);

private:
    void wait_loop_();

    std::function<void()> handler_;
    std::mutex handler_mutex_;
    std::atomic<bool> terminate_{false};
    std::thread worker_;
};

}  // namespace car
