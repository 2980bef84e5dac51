#pragma once
// Command lines of options only, as both programs take them.

#include <functional>
#include <string>
#include <string_view>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace car {

// The first argument of a command line that the option parser takes for a
// positional one (empty if none): what an error about a stray argument shows.
std::string first_positional_argument(int argc, const char* const* argv,
                                      const boost::program_options::options_description& desc);

// The options of a command line that takes no positional argument, stored and
// then given to `check` (po::notify, or the program's own choice of it). A
// positional argument raises std::runtime_error "[<owner>] Unexpected argument
// `<argument>` on the command line: <program> takes options only (see
// --help).", anything else the option library rejects (here or in `check`)
// "[<owner>] Invalid command line: <the library's text> (see --help).".
boost::program_options::variables_map parse_options_only(
    int argc, const char* const* argv, const boost::program_options::options_description& desc,
    std::string_view owner, std::string_view program,
    const std::function<void(boost::program_options::variables_map&)>& check);

}  // namespace car
