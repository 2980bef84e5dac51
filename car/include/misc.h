#pragma once
// Time, file and text utilities: the system's text forms of time points.

#include <chrono>
#include <string>

namespace car {

// UTC text "%FT%T%Ez" of tp rounded to Duration (halves to even), for example
// 2024-03-05T14:07:09.123456789+00:00. Instantiated for nanoseconds and milliseconds.
template <typename Duration = std::chrono::nanoseconds>
std::string to_iso(std::chrono::system_clock::time_point tp);

extern template std::string to_iso<std::chrono::nanoseconds>(std::chrono::system_clock::time_point);
extern template std::string to_iso<std::chrono::milliseconds>(std::chrono::system_clock::time_point);

// -- archiving and calls with a time limit: below --
}  // namespace car

#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace car {

// Packs the finished package directory dir_path into the store-only 7z
// archive zip_path and removes the directory. The archiver (7z, found through
// PATH, started without a shell, its output discarded) writes zip_path + "~"
// with every entry of the directory at the archive's top level; that file is
// synchronised, renamed to zip_path and its folder synchronised before the
// directory is removed. Throws std::runtime_error when the directory is
// missing, when zip_path or its temporary name already exist, when the
// archiver fails ("Could not create evidence archive at path `<tmp>`.") or
// runs past archiver_timeout ("7z command timeout."); in the last two cases
// the archiver is killed, the temporary file removed and the directory kept.
// Called from the package writers' own threads; keeps no state.
void dir_to_zip(const std::filesystem::path& dir_path, const std::filesystem::path& zip_path,
                std::chrono::nanoseconds archiver_timeout = std::chrono::seconds(10));

// Runs fun(args...) on a new thread of its own and waits at most timeout for
// it. In time: joins the thread and returns the result, or rethrows the
// exception fun threw. Too late: detaches the thread, which runs the call to
// its end and drops the result, and throws std::runtime_error(msg). The thread
// owns fun and the arguments (moved or copied in); whatever else fun refers to
// must outlive the call itself, not just this function.
template <typename Fun, typename... Args>
std::invoke_result_t<std::decay_t<Fun>, std::decay_t<Args>...> run_with_timeout(const std::string& msg,
                                                                                 std::chrono::nanoseconds timeout,
                                                                                 Fun&& fun, Args&&... args) {
    using result_t = std::invoke_result_t<std::decay_t<Fun>, std::decay_t<Args>...>;
    std::packaged_task<result_t()> task(
        [f = std::forward<Fun>(fun), ... a = std::forward<Args>(args)]() mutable -> result_t {
            return std::invoke(std::move(f), std::move(a)...);
        });
    std::future<result_t> result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(timeout) == std::future_status::timeout) {
        worker.detach();
        throw std::runtime_error(msg);
    }
    worker.join();
    return result.get();
}

}  // namespace car
