/*
 * Parses a command line that takes options only and turns the library's errors into a
 * std::runtime_error that names the owner. parse_options_only() stores the values and then runs
 * the caller's check on them. When it meets a stray argument, it has first_positional_argument()
 * parse the line again to find the one to name.
 */
#include "command_line.h"

#include <stdexcept>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <fmt/format.h>

namespace car {

namespace po = boost::program_options;

// Without a positional description the parser lets stray arguments through with a position_key of
// 0 or more, while options carry -1. The result is empty if there is none.
std::string first_positional_argument(int argc, const char* const* argv, const po::options_description& desc) {
    const auto parsed = po::command_line_parser(argc, argv).options(desc).run();
    for (const auto& option : parsed.options) {
        if (option.position_key >= 0 && !option.original_tokens.empty()) return option.original_tokens.front();
    }
    return {};
}

po::variables_map parse_options_only(int argc, const char* const* argv, const po::options_description& desc,
                                     std::string_view owner, std::string_view program,
                                     const std::function<void(po::variables_map&)>& check) {
    // An empty positional description makes a stray argument an error; the
    // library's plain parser would drop it silently.
    const po::positional_options_description no_positional;
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(desc).positional(no_positional).run(), vm);
        // Runs inside the try so that a po::error from the check, such as a missing required
        // option found by po::notify, gets the same kind of message.
        check(vm);
    } catch (const po::too_many_positional_options_error&) {
        // This handler has to stand before the one for po::error, its base class, which would
        // otherwise take the exception.
        throw std::runtime_error(fmt::format(
            "[{}] Unexpected argument `{}` on the command line: {} takes options only (see --help).", owner,
            first_positional_argument(argc, argv, desc), program));
    } catch (const po::error& e) {
        throw std::runtime_error(fmt::format("[{}] Invalid command line: {} (see --help).", owner, e.what()));
    }
    return vm;
}

}  // namespace car
