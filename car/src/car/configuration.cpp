/*
 * Turns the command line and two YAML files into the settings of one run, and words the errors met
 * on the way. The options name the files; the per-vehicle file is loaded first, a few of its
 * values are written over the general configuration, and its paths become the run's folders. The
 * form of a section is checked before keys are read from it, so that the message can name file and
 * section. Lookups that must leave a document unchanged go through const nodes, since the
 * non-const `operator[]` of yaml-cpp may add the key.
 */
#include "car/configuration.h"

#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/program_options.hpp>

#include "command_line.h"
#include "misc.h"

namespace po = boost::program_options;

namespace car {

namespace {

// The switches and the options with a default write straight into `o` through stored pointers, so
// `o` must outlive the returned description. `replay` and `autostart-driver-id` have no target
// here; the parser copies them by hand, so an option that was not given leaves its field
// untouched.
po::options_description options_description(CommandLineOptions& o) {
    po::options_description desc("Allowed options");
    desc.add_options()
        ("help", "Produce help message.")
        ("version", po::bool_switch(&o.version), "Show program version.")
        ("record", po::bool_switch(&o.record), "Enable recording.")
        ("log-gps", po::bool_switch(&o.log_gps), "Enable gps logging.")
        ("log-gps-raw", po::bool_switch(&o.log_gps_raw), "Enable raw gps logging.")
        ("replay", po::value<std::string>(), "Replay folder.")
        ("debug-video", po::bool_switch(&o.debug_video), "Generate debug video")
        ("documentation-debug", po::bool_switch(&o.documentation_debug), "Generate documentation debug video")
        ("config", po::value<std::string>(&o.config)->default_value("config.yaml"), "Config file.")
        ("system-config", po::value<std::string>(&o.system_config)->default_value("system-config.yaml"),
         "System config file (different for individual vehicles).")
        ("mock-tpu", po::bool_switch(&o.mock_tpu), "Mock nodes that use TPU.")
        ("tpu-offset", po::value<int>(&o.tpu_offset)->default_value(0), "First tpu index that will be used.")
        ("autostart-driver-id", po::value<int>(), "Automatically start drive when fetched as a specific driver")
        ("pylon-root", po::value<std::string>(&o.pylon_root)->default_value("/opt/pylon7"),
         "Pylon software suite directory.");
    return desc;
}

}  // namespace

CommandLineOptions parse_command_line(int argc, const char* const* argv) {
    CommandLineOptions options;
    const auto desc = options_description(options);
    // The bound fields of `options` are filled when `po::notify` runs in this callback, so
    // whatever reads them, such as the range check on `tpu_offset`, has to come after this call.
    const auto vm = parse_options_only(argc, argv, desc, "Application", "car", [](po::variables_map& stored) {
        po::notify(stored);
    });
    options.help = vm.count("help") > 0;
    if (vm.count("replay")) options.replay = vm["replay"].as<std::string>();
    if (vm.count("autostart-driver-id")) options.autostart_driver_id = vm["autostart-driver-id"].as<int>();
    // Zero is the default and passes; -1 is refused with the option's name in the message.
    if (options.tpu_offset < 0) {
        throw std::runtime_error(fmt::format(
            "[Application] Invalid command line: the option '--tpu-offset' must not be negative (got {}).",
            options.tpu_offset));
    }
    return options;
}

std::string help_text() {
    // Nothing is parsed here: the object only gives the option table valid fields to point at
    // while it is printed.
    CommandLineOptions options;
    std::ostringstream out;
    out << options_description(options);
    return out.str();
}

namespace {

// A position in the text identifies a node, because the document that is loaded again for the
// error message shares no nodes with the one that failed to convert.
bool same_mark(const YAML::Mark& a, const YAML::Mark& b) {
    return a.pos == b.pos && a.line == b.line && a.column == b.column;
}

struct LocatedValue {
    std::string path;
    YAML::Node value;
};

// The value (or map key) at `mark` below `node`, with its key path
// ("modes/day/gamma", "brightness_interval[1]").
std::optional<LocatedValue> value_at(const YAML::Node& node, const YAML::Mark& mark, const std::string& path) {
    // Searches depth first, testing a key before its value and a value before what lies inside it,
    // so the outermost node at a mark wins. For `a: {b: [1, x]}` and the mark of `x`, the path
    // grows from `a` to `a/b` to `a/b[1]`, and the returned node holds `x`.
    if (node.IsMap()) {
        for (const auto& entry : node) {
            // A key that is itself a map or a sequence has no plain text and stands as `?` in the
            // path.
            const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string("?");
            const std::string child = path.empty() ? key : path + "/" + key;
            if (same_mark(entry.first.Mark(), mark)) return LocatedValue{child, entry.first};
            if (same_mark(entry.second.Mark(), mark)) return LocatedValue{child, entry.second};
            if (auto found = value_at(entry.second, mark, child)) return found;
        }
    } else if (node.IsSequence()) {
        for (std::size_t i = 0; i < node.size(); ++i) {
            const std::string child = path + "[" + std::to_string(i) + "]";
            if (same_mark(node[i].Mark(), mark)) return LocatedValue{child, node[i]};
            if (auto found = value_at(node[i], mark, child)) return found;
        }
    }
    // Scalars and nulls have nothing below them and end here at once, which stops the recursion.
    return std::nullopt;
}

// Only a scalar is quoted with its content; for a container its kind is enough and keeps the
// message short. Anything else, an undefined node included, reads as `null`.
std::string value_text(const YAML::Node& value) {
    if (value.IsScalar()) return "`" + value.Scalar() + "`";
    if (value.IsMap()) return "a map";
    if (value.IsSequence()) return "a sequence";
    return "null";
}

// Where in the section of the file a value that failed to convert stands.
std::optional<LocatedValue> locate_in_file(const std::string& file, const std::string& section, const YAML::Mark& mark) {
    // A null mark holds no position, so there is nothing to search for.
    if (mark.is_null()) return std::nullopt;
    try {
        // The exception carries a position but no key, so the file is read a second time to find
        // the key that stands there.
        const YAML::Node document = YAML::LoadFile(file);
        // The const reference selects the lookup that does not insert, so a missing section shows
        // as an undefined node.
        const YAML::Node& doc = document;
        const YAML::Node node = doc[section];
        if (!node.IsDefined()) return std::nullopt;
        return value_at(node, mark, "");
    } catch (const YAML::Exception&) {
        // Another error is already being reported at this point; a failed reload must not take its
        // place, so the caller falls back to the plain message.
        return std::nullopt;
    }
}

std::string context(const std::string& file, const std::string& section) {
    return fmt::format("[Application] Configuration file `{}`, section `{}`", file, section);
}

}  // namespace

namespace detail {

std::string config_error_message(const std::string& file, const std::string& section, const YAML::Exception& e) {
    if (dynamic_cast<const YAML::BadConversion*>(&e) != nullptr) {
        if (const auto found = locate_in_file(file, section, e.mark)) {
            return fmt::format("{}: the key `{}` has a value of the wrong type: {} (line {}, column {}).",
                               context(file, section), found->path, value_text(found->value), e.mark.line + 1,
                               e.mark.column + 1);
        }
    }
    return fmt::format("{}: {}", context(file, section), e.what());
}

std::string config_error_message(const std::string& file, const std::string& section, const std::exception& e) {
    return fmt::format("{}: {}", context(file, section), e.what());
}

}  // namespace detail

std::string option_error_message(const std::string& option, const std::string& error) {
    return fmt::format("[Application] Command-line option `{}`: {}", option, error);
}

std::string recording_error_message(const std::filesystem::path& recording, const std::filesystem::path& file,
                                    const std::string& error) {
    // Both paths are compared as text, without reading the disk, so the file need not exist. With
    // the recording `/r/a`, the file `/r/a/x/b.json` is shown as `x/b.json`, while `/r/c` gives
    // `../c` and is shown in full. An empty result, as for one absolute and one relative path,
    // also leads to the full path.
    const auto inside = file.lexically_normal().lexically_relative(recording.lexically_normal());
    const bool in_folder = !inside.empty() && *inside.begin() != "..";
    return fmt::format("[Application] Recording `{}`, file `{}`: {}", recording.string(),
                       in_folder ? inside.string() : file.string(), error);
}

void check_replay_folder(const std::filesystem::path& folder) {
    std::error_code error;
    // The overload with an error code reports a missing path through the status instead of
    // throwing, so the message below can name the option. Links are followed: a link to a folder
    // passes.
    const auto status = std::filesystem::status(folder, error);
    if (std::filesystem::is_directory(status)) return;
    throw OptionError(option_error_message(
        "--replay", fmt::format("The replay folder `{}` {}.", folder.string(),
                                std::filesystem::exists(status) ? "is not a folder" : "does not exist")));
}

namespace {

void check_document_is_map(const std::string& file, const YAML::Node& document) {
    // An empty file loads as null and counts as a map without sections.
    if (document.IsNull() || document.IsMap()) return;
    throw std::runtime_error(
        fmt::format("[Application] Configuration file `{}` cannot be read: it must be a map of sections, got {}.", file,
                    value_text(document)));
}

void check_is_map(const std::string& file, const std::string& section, const YAML::Node& node) {
    // Absent and empty sections pass, because this check is about form only; a key that is needed
    // but missing shows up where it is read.
    if (!node.IsDefined() || node.IsMap() || node.IsNull()) return;
    throw ConfigurationError(
        fmt::format("{}: the section must be a map of keys, got {}.", context(file, section), value_text(node)));
}

}  // namespace

void check_sections_are_maps(const std::string& file, const YAML::Node& document) {
    check_document_is_map(file, document);
    if (document.IsNull()) return;
    // Goes through whatever sections the file holds, known or not, and stops at the first one of
    // the wrong form.
    for (const auto& entry : document) {
        const std::string section = entry.first.IsScalar() ? entry.first.Scalar() : std::string("?");
        check_is_map(file, section, entry.second);
    }
}

void check_section_is_map(const std::string& file, const YAML::Node& document, const std::string& section) {
    check_document_is_map(file, document);
    if (document.IsNull()) return;
    // `YAML::Node` copies share their data, so a lookup that inserts would change the caller's
    // document; the const reference prevents that.
    const YAML::Node& sections = document;
    check_is_map(file, section, sections[section]);
}

YAML::Node load_configuration_file(const std::string& file) {
    // A file that cannot be opened and a syntax error both arrive as `YAML::Exception` and leave
    // as `std::runtime_error` with the file name added.
    try {
        return YAML::LoadFile(file);
    } catch (const YAML::Exception& e) {
        throw std::runtime_error(fmt::format("[Application] Configuration file `{}` cannot be read: {}", file, e.what()));
    }
}

YAML::Node load_system_configuration(const std::string& file) {
    // Tested apart from loading so that the error can name the command-line option that chose the
    // file.
    if (!std::filesystem::exists(file)) {
        throw OptionError(option_error_message(
            "--system-config",
            fmt::format("System config file `{}` does not exist. Make sure to read README.md in order to set the "
                        "system-config properly. Also don't forget to register the vehicle in the dashboard.",
                        file)));
    }
    return load_configuration_file(file);
}

YAML::Node load_general_configuration(const std::string& file) {
    if (!std::filesystem::exists(file)) {
        throw OptionError(option_error_message("--config", fmt::format("Config file `{}` does not exist.", file)));
    }
    return load_configuration_file(file);
}

namespace {

// Whether `section` of the general configuration can take a key: a map, or
// absent or empty (it becomes a map). A section of another form is refused
// once logging is set up.
bool can_take_keys(const YAML::Node& config, const std::string& section) {
    const YAML::Node& sections = config;
    const YAML::Node node = sections[section];
    return !node.IsDefined() || node.IsNull() || node.IsMap();
}

// Replaces the general key by a copy of the per-vehicle node; a key missing
// from the per-vehicle file removes the general key as well.
void copy_value(YAML::Node& config, const YAML::Node& system_config, const std::string& section,
                const std::string& key) {
    // Assigning a key to a scalar section would throw here, before the later check can report that
    // section by name, so it is left as it is.
    if (!can_take_keys(config, section)) return;
    const YAML::Node system_section = system_config[section];
    // `IsMap` comes before the subscript, which would throw on a scalar. A per-vehicle section of
    // the wrong form therefore counts as one without the key.
    const YAML::Node value = system_section.IsDefined() && system_section.IsMap() ? system_section[key] : YAML::Node(YAML::NodeType::Undefined);
    if (value.IsDefined()) {
        // Plain assignment would let both documents share one node, and a later edit of either
        // would show in the other.
        config[section][key] = YAML::Clone(value);
    } else if (config[section].IsDefined() && config[section].IsMap()) {
        config[section].remove(key);
    }
}

}  // namespace

RunConfiguration load_configuration(const CommandLineOptions& options) {
    RunConfiguration run;
    run.options = options;

    // The sections that logging needs are refused here, before it is set
    // up; the others once it is (Application::configure).
    const auto& system_file = options.system_config;
    run.system_config = load_system_configuration(system_file);
    for (const char* section : {"communication", "paths"}) check_section_is_map(system_file, run.system_config, section);

    const auto& config_file = options.config;
    run.config = load_general_configuration(config_file);
    check_section_is_map(config_file, run.config, "logger");

    const YAML::Node& system_config = run.system_config;
    // The id is read before anything is merged, as both the merged sections and the folder names
    // below are built from it.
    run.vehicle_id = with_config_context(system_file, "communication", [&] {
        return system_config["communication"]["username"].as<std::string>();
    });

    copy_value(run.config, system_config, "gps", "dev");
    copy_value(run.config, system_config, "gps", "rtcm_url");
    copy_value(run.config, system_config, "gps", "antenna_offset");
    copy_value(run.config, system_config, "camera", "rotate");
    if (can_take_keys(run.config, "communication")) run.config["communication"]["username"] = run.vehicle_id;
    copy_value(run.config, system_config, "communication", "password");
    for (const char* section :
         {"tessaro_preprocessor", "evidence", "documentation_preprocessor", "documentation", "documentation_json_recorder"}) {
        // A section that is absent or empty is created by this assignment, so it holds the id even
        // when the general file does not mention it.
        if (can_take_keys(run.config, section)) run.config[section]["patrol_car_id"] = run.vehicle_id;
    }

    run.replay_dir = options.replay;

    with_config_context(system_file, "paths", [&] {
        const YAML::Node paths = system_config["paths"];
        auto& dirs = run.dirs;
        dirs.resources = paths["resources"].as<std::string>();
        // Taken once and before the first use of `expanded`, so that the expanded folders of one
        // run share the same time.
        run.start_time = std::chrono::system_clock::now();

        const auto read = [&](const char* key) { return paths[key].as<std::string>(); };
        const auto expanded = [&](const std::string& value) {
            return filename_pattern(value, run.vehicle_id, run.start_time);
        };
        // `/data/x` becomes `/data/x/@ID@/@TIME@/`, which gives each vehicle and run a folder of
        // its own once the placeholders are filled.
        const auto with_run_suffix = [](const std::string& value) { return value + "/@ID@/@TIME@/"; };

        // Paths for optional output are read only when their switch is on, so their keys may be
        // missing from the file while it is off.
        if (options.record) dirs.recordings = expanded(with_run_suffix(read("recordings")));
        // These two are stored with the placeholders still in the text; they are not expanded
        // here.
        dirs.tessaro = with_run_suffix(read("tessaro"));
        dirs.documentation = with_run_suffix(read("documentation"));
        dirs.vehicle_evidence = expanded(with_run_suffix(read("vehicle_evidence")));
        dirs.vehicle_evidence_samples = expanded(with_run_suffix(read("vehicle_evidence_samples")));
        dirs.signpost_evidence = expanded(with_run_suffix(read("signpost_evidence")));
        dirs.signpost_evidence_samples = expanded(with_run_suffix(read("signpost_evidence_samples")));
        dirs.unexpected_events = expanded(with_run_suffix(read("unexpected_events")));
        dirs.data_collector = expanded(with_run_suffix(read("data_collector")));
        // No run suffix is added for the log and state folders: they vary between runs only if the
        // file itself writes placeholders into them.
        dirs.log = expanded(read("log"));
        dirs.state = expanded(read("state"));
        if (options.debug_video) dirs.debug_video_dir = read("debug_video_dir");
        if (options.documentation_debug) {
            dirs.documentation_debug_dir = expanded(with_run_suffix(read("documentation_debug_dir")));
        }
        if (options.log_gps) dirs.gps_log = expanded(with_run_suffix(read("gps_log")));
        if (options.log_gps_raw) dirs.gps_raw_data = expanded(with_run_suffix(read("gps_raw_data")));
    });
    return run;
}

}  // namespace car
