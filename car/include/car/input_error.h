#pragma once
// An error about something a module was handed besides its section: a file
// or folder it was given (missing, unreadable, holding what the module cannot
// use) or a value such as a device offset or a driver id. The text is the
// module's own message; path() is the file or folder at fault (empty for a
// value).
//
// The module does not know where the file or value came from; its caller
// does: the application turns an InputError into an error that names the
// command-line option or the recording it came from (with_option_context and
// with_recording_context, car/configuration.h). Anywhere else it is an error
// like any other. Header-only and light: modules include it without the
// application's headers.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace car {

class InputError : public std::runtime_error {
public:
    explicit InputError(const std::string& what, std::string path = {})
        : std::runtime_error(what), path_(std::move(path)) {}

    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

// Runs `use`, which uses the file or folder `path` that the module was
// handed, and raises its std::runtime_error again as an InputError naming
// `path`, with the same text.
template <typename Use>
decltype(auto) as_input_error(const std::filesystem::path& path, Use&& use) {
    try {
        return std::forward<Use>(use)();
    } catch (const InputError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw InputError(e.what(), path.string());
    }
}

}  // namespace car
