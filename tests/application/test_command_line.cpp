// The command line of the real `car` program.

#include <gtest/gtest.h>

#include "application_test_support.h"
#include "support/child_process.h"

namespace car::test {
namespace {

// Starts the built program as a child process and checks its exit status, standard output and
// standard error, from argument parsing to process end. Each test goes through run_car. Help and
// version must print to standard output alone, rejected arguments and missing files must give
// status 1 with a message on standard error, and an error after the logging set-up must show up as
// a log line on standard output. The help text is compared as a whole, so line wrapping and
// trailing spaces count.
const char* const HELP_TEXT =
    "Allowed options:\n"
    "  --help                                Produce help message.\n"
    "  --version                             Show program version.\n"
    "  --record                              Enable recording.\n"
    "  --log-gps                             Enable gps logging.\n"
    "  --log-gps-raw                         Enable raw gps logging.\n"
    "  --replay arg                          Replay folder.\n"
    "  --debug-video                         Generate debug video\n"
    "  --documentation-debug                 Generate documentation debug video\n"
    "  --config arg (=config.yaml)           Config file.\n"
    "  --system-config arg (=system-config.yaml)\n"
    "                                        System config file (different for \n"
    "                                        individual vehicles).\n"
    "  --mock-tpu                            Mock nodes that use TPU.\n"
    "  --tpu-offset arg (=0)                 First tpu index that will be used.\n"
    "  --autostart-driver-id arg             Automatically start drive when fetched \n"
    "                                        as a specific driver\n"
    "  --pylon-root arg (=/opt/pylon7)       Pylon software suite directory.\n"
    "\n";

// Runs `car` in the test's folder, which holds no configuration file.
ChildResult run_car(const std::vector<std::string>& args) {
    std::vector<std::string> argv{CAR_PROGRAM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_child(argv);
    // The raw status from run_child is replaced by the result of exit_code, so the tests can
    // compare it with a plain 0 or 1.
    result.status = exit_code(result.status);
    return result;
}

TEST(CarCommandLine, HelpPrintsTheOptionListingAndExitsZero) {
    // Help wins when --version is given as well, and --he is accepted as a shortened --help, since
    // no other listed option starts with those letters.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--help", "--version"}, {"--he"}}) {
        const auto result = run_car(args);
        EXPECT_EQ(result.status, 0) << args.front();
        EXPECT_EQ(result.out, HELP_TEXT) << args.front();
        EXPECT_EQ(result.err, "") << args.front();
    }
}

TEST(CarCommandLine, VersionPrintsCommitAndBuildDateAndExitsZero) {
    const auto result = run_car({"--version"});
    EXPECT_EQ(result.status, 0);
    // Commit and build date differ from build to build, so the output is matched against a form
    // and not a fixed text.
    EXPECT_TRUE(has_form(result.out, std::string(40, '%') + "\n####-##-##T##:##:##Z\n")) << result.out;
    EXPECT_EQ(result.err, "");
}

TEST(CarCommandLine, RejectedCommandLinesFailWithAMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Rows that expect just an option name leave the wording of the error open. A negative offset
    // appears twice because only the joined form, --tpu-offset=-1, is held to the full sentence.
    const std::vector<Case> cases{
        {{"foo"}, "Unexpected argument `foo` on the command line"},
        {{"--record", "foo"}, "Unexpected argument `foo` on the command line"},
        {{"--tpu-offset", "-1"}, "--tpu-offset"},
        {{"--tpu-offset=-1"}, "the option '--tpu-offset' must not be negative (got -1)"},
        {{"--tpu-offset", "two"}, "--tpu-offset"},
        {{"--no-such-option"}, "unrecognised option '--no-such-option'"},
        {{"--config"}, "--config"},
        {{"--record=1"}, "--record"},
    };
    for (const auto& c : cases) {
        const auto result = run_car(c.args);
        // Label for failure output, such as `--record foo`; front() needs at least one argument in
        // each case.
        const auto shown = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
        // An error, not an abort: exit status 1, the message alone on standard error.
        EXPECT_EQ(result.status, 1) << shown;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << ": " << result.err;
        EXPECT_NE(result.err.find("[Application]"), std::string::npos) << shown << ": " << result.err;
        // libstdc++ prints this text when an exception is never caught, so its absence shows that
        // the error was handled.
        EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << shown << ": " << result.err;
        EXPECT_EQ(result.out, "") << shown;
    }
}

TEST(CarCommandLine, MissingConfigurationFilesNameThePerVehicleFileFirst) {
    // Without arguments both paths take their defaults, and neither file exists. Only the
    // per-vehicle file may be reported, which the last check makes sure of.
    const auto result = run_car({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("System config file `system-config.yaml` does not exist. Make sure to read README.md in "
                              "order to set the system-config properly. Also don't forget to register the vehicle in "
                              "the dashboard."),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("Config file `config.yaml`"), std::string::npos) << result.err;
}

TEST(CarCommandLine, AConfigurationErrorAfterTheLoggingSetUpIsLoggedAndEndsWithStatusOne) {
    ExampleConfiguration example;
    example.config["ram_manager"].remove("pad_b");  // read before any service starts
    example.write();
    const auto result = run_car({"--config", example.config_path(), "--system-config", example.system_config_path()});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
    // The message sits inside a JSON string here, so the quotes around pad_b are expected in
    // escaped form.
    EXPECT_NE(result.out.find("\"level\":\"critical\",\"message\":\"Unexpected event: [Application] Configuration file `" +
                              example.config_path() + "`, section `ram_manager`: invalid node; first invalid key: \\\"pad_b\\\"\""),
              std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace car::test
