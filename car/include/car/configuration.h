#pragma once
// Command line and configuration of `car`.
//
// parse_command_line() reads the options (long options only, no positional
// arguments) and help_text() is the listing that "help" prints.
// load_configuration() loads the per-vehicle file and the general file,
// copies the per-vehicle values over the general ones (as copies, never
// aliases), writes the vehicle identifier into the sections that carry it and
// forms the directories of the run from the per-vehicle "paths" section.
// with_config_context() puts the file and section into any error raised while
// a section is read or a module is constructed from it, so that a missing or
// mistyped key names file, section and key. What no setting causes is named
// by where it comes from instead: with_option_context() names the
// command-line option whose value a module could not use,
// with_recording_context() the file of the recording being replayed.
//
// All of it runs on the main thread during start-up.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "car/config_value.h"
#include "car/input_error.h"

namespace car {

struct CommandLineOptions {
    bool help = false;
    bool version = false;
    bool record = false;
    bool log_gps = false;
    bool log_gps_raw = false;
    std::optional<std::string> replay;
    bool debug_video = false;
    bool documentation_debug = false;
    std::string config = "config.yaml";
    std::string system_config = "system-config.yaml";
    bool mock_tpu = false;
    int tpu_offset = 0;
    std::optional<int> autostart_driver_id;
    std::string pylon_root = "/opt/pylon7";
};

// Parses the command line of `car`. A command line the option library rejects
// (an undeclared option, a missing or malformed value), a positional argument
// or a negative "tpu-offset" fails with a std::runtime_error that says what
// is wrong, before anything else happens.
CommandLineOptions parse_command_line(int argc, const char* const* argv);

// The option listing that "help" prints: caption "Allowed options", one entry
// per option in declaration order, 80 columns, in the library's layout.
std::string help_text();

// The directories of one run, formed from the per-vehicle "paths" section.
// Those of an option that is off stay empty.
struct RunDirectories {
    std::string resources;
    std::optional<std::string> recordings;
    std::string tessaro;        // a pattern: "@ID@" and "@TIME@" left in
    std::string documentation;  // a pattern as well
    std::string vehicle_evidence;
    std::string vehicle_evidence_samples;
    std::string signpost_evidence;
    std::string signpost_evidence_samples;
    std::string unexpected_events;
    std::string data_collector;
    std::string log;
    std::string state;
    std::optional<std::string> debug_video_dir;
    std::optional<std::string> documentation_debug_dir;
    std::optional<std::string> gps_log;
    std::optional<std::string> gps_raw_data;
};

struct RunConfiguration {
    CommandLineOptions options;
    YAML::Node config;         // general configuration, per-vehicle values merged in
    YAML::Node system_config;  // per-vehicle configuration
    std::string vehicle_id;    // per-vehicle "communication"/"username"
    std::optional<std::string> replay_dir;
    std::chrono::system_clock::time_point start_time;
    RunDirectories dirs;
};

// Loads and merges both files named by the options. Fails with
// load_system_configuration()'s or load_general_configuration()'s error (the
// per-vehicle file is tested first), with with_config_context()'s error when
// a required key is missing or has the wrong type, and refuses a section
// that logging needs and that is not a map ("communication" and "paths" of
// the per-vehicle file, "logger" of the general one). The other sections are
// checked by check_sections_are_maps() once logging is set up; until then
// nothing is written into a section that is not a map.
RunConfiguration load_configuration(const CommandLineOptions& options);

// A configuration file as a YAML document; a file that does not parse fails
// with "[Application] Configuration file `<file>` cannot be read: <reason>".
YAML::Node load_configuration_file(const std::string& file);

// The per-vehicle file that "system-config" names, loaded; when no file
// exists under that name, an OptionError "[Application] Command-line option
// `--system-config`: System config file `<file>` does not exist. Make sure to
// read README.md in order to set the system-config properly. Also don't
// forget to register the vehicle in the dashboard.".
YAML::Node load_system_configuration(const std::string& file);

// The general file that "config" names, loaded; when no file exists under
// that name, an OptionError "[Application] Command-line option `--config`:
// Config file `<file>` does not exist.".
YAML::Node load_general_configuration(const std::string& file);

// An error that already names the configuration file and section (and the
// key, where one is at fault): "[Application] Configuration file `<file>`,
// section `<section>`: <error>". with_config_context() passes it on as it is.
class ConfigurationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error of a command-line option's value, which no setting causes: a
// file or folder it names that cannot be used, a value the run cannot work
// with. Its text is option_error_message()'s; with_config_context() passes
// it on as it is.
class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "[Application] Command-line option `<option>`: <error>".
std::string option_error_message(const std::string& option, const std::string& error);

// An error of a file of the recording being replayed (missing, unreadable,
// malformed, of another version, unfinished), which no setting causes. Its
// text is recording_error_message()'s; with_config_context() passes it on as
// it is.
class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "[Application] Recording `<recording>`, file `<file>`: <error>", the file
// named inside the recording's folder where it lies there.
std::string recording_error_message(const std::filesystem::path& recording, const std::filesystem::path& file,
                                    const std::string& error);

namespace detail {
// The message of a configuration error raised while section `section` of
// `file` was read: a missing key as the YAML library names it, a value of
// the wrong type with its key path and value (found again in the file by the
// error's position), any other error (a refused value, a file that a key
// names and that cannot be used, a library's refusal) as it states itself.
std::string config_error_message(const std::string& file, const std::string& section, const YAML::Exception& e);
std::string config_error_message(const std::string& file, const std::string& section, const std::exception& e);
}  // namespace detail

// Runs `read`, which reads section `section` of `file` or constructs a module
// from it, and turns any error it raises into a ConfigurationError
// "[Application] Configuration file `<file>`, section `<section>`: <error>":
// a missing key is named as the YAML library names the first one, a value of
// the wrong type by its key and value, every other error (a module's refusal
// of a value, which names its key, a file it cannot use, a device it cannot
// open) by its own message. An error that already names where to look (a
// ConfigurationError, an OptionError, a RecordingError) passes unchanged.
template <typename Read>
decltype(auto) with_config_context(const std::string& file, const std::string& section, Read&& read) {
    try {
        return std::forward<Read>(read)();
    } catch (const ConfigurationError&) {
        throw;
    } catch (const OptionError&) {
        throw;
    } catch (const RecordingError&) {
        throw;
    } catch (const YAML::Exception& e) {
        throw ConfigurationError(detail::config_error_message(file, section, e));
    } catch (const std::exception& e) {
        throw ConfigurationError(detail::config_error_message(file, section, e));
    }
}

// Refuses a configuration document whose sections are not all maps: a
// document that is a text or a list fails with "[Application] Configuration
// file `<file>` cannot be read: it must be a map of sections, got <what>.", a
// section given as a text or a list with a ConfigurationError
// "[Application] Configuration file `<file>`, section `<section>`: the
// section must be a map of keys, got <what>.". An empty section is left to
// the reader of its first key.
void check_sections_are_maps(const std::string& file, const YAML::Node& document);

// The same for the document and the one section `section` of it.
void check_section_is_map(const std::string& file, const YAML::Node& document, const std::string& section);

// Refuses a replay folder (the value of "replay") that is not a folder with
// an OptionError "[Application] Command-line option `--replay`: The replay
// folder `<folder>` does not exist." (or "… is not a folder.").
void check_replay_folder(const std::filesystem::path& folder);

// Runs `use`, which hands the value of the command-line option `option` (a
// file, a folder, a number) to a module, and turns the InputError of the
// module that could not use it into an OptionError
// "[Application] Command-line option `<option>`: <error>". Every other error
// passes unchanged (a setting's, for with_config_context() to name).
template <typename Use>
decltype(auto) with_option_context(const std::string& option, Use&& use) {
    try {
        return std::forward<Use>(use)();
    } catch (const InputError& e) {
        throw OptionError(option_error_message(option, e.what()));
    }
}

// Runs `use`, which hands files of the recording in folder `recording` to
// the modules that read them, and turns the InputError of a module that
// could not use its file into a RecordingError "[Application] Recording
// `<recording>`, file `<file>`: <error>". Every other error passes
// unchanged (a setting's, for with_config_context() to name).
template <typename Use>
decltype(auto) with_recording_context(const std::filesystem::path& recording, Use&& use) {
    try {
        return std::forward<Use>(use)();
    } catch (const InputError& e) {
        throw RecordingError(recording_error_message(recording, e.path(), e.what()));
    }
}

}  // namespace car
