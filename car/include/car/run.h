#pragma once
// Entry template of both programs: runs an application class between the
// termination-signal handler and its orderly destruction.
//
// The handler is created first, so SIGINT and SIGTERM are blocked before any
// other thread exists; a signal then calls the application's
// request_terminate() on the handler's thread. Before the application is
// destroyed the handler's callback is replaced by one that does nothing, so a
// late signal never reaches a destroyed application. Nothing is caught here:
// an exception that leaves run() ends the process through the terminate
// handler.

#include "terminate_signal_handler.h"

namespace car {

template <typename App>
int run(int argc, char** argv) {
    TerminateSignalHandler terminate_signal_handler;
    App app;
    terminate_signal_handler.handler([&app] { app.request_terminate(); });
    const int result = app.run(argc, argv);
    terminate_signal_handler.handler([] {});
    return result;
}

}  // namespace car
