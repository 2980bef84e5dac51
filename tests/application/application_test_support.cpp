#include "application_test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "support/loopback.h"

namespace car::test {

ExampleConfiguration::ExampleConfiguration(bool known_metrics_port)
    : config(YAML::LoadFile(std::string(CAR_TEST_SOURCE_DIR) + "/config/config.yaml")),
      system_config(YAML::LoadFile(std::string(CAR_TEST_SOURCE_DIR) + "/config/system-config.yaml")),
      metrics_port(known_metrics_port ? free_loopback_port() : 0) {
    config["database"]["connection_string"] = database_url();
    config["prometheus"]["exposer_host_port"] = "127.0.0.1:" + std::to_string(metrics_port);
    // The backend on a loopback port where nothing listens: unreachable.
    config["communication"]["port"] = free_loopback_port();
    // So is the roof control unit.
    config["control_unit"]["port"] = free_loopback_port();
    // The driver-display server on a port of the system's choice, so that
    // runs side by side never compete for one.
    config["navigation_api"]["port"] = 0;
    // The example calibration and offset files, wherever the test runs.
    const std::string examples = std::string(CAR_TEST_SOURCE_DIR) + "/config/";
    system_config["position"]["calibration_file"] = examples + "calibration-@SIDE@.json";
    system_config["position"]["offset_file"] = examples + "offsets-@SIDE@.yaml";
    // Directories inside the scratch folder.
    for (const auto& entry : system_config["paths"]) {
        const auto key = entry.first.as<std::string>();
        system_config["paths"][key] = (dir_.path() / entry.second.as<std::string>()).string();
    }
    // Unexpected-event packages are assembled there too.
    config["unexpected_event_writer"]["tmp_path"] = (dir_.path() / "tmp" / "unexpected-events").string();
    // The example resources (the sunrise and sunset table, the car icon of the
    // documentation panoramas), read in place.
    system_config["paths"]["resources"] = examples + "resources";
}

void ExampleConfiguration::write() const {
    std::ofstream(config_path()) << config << "\n";
    std::ofstream(system_config_path()) << system_config << "\n";
}

bool has_form(const std::string& text, const std::string& shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        switch (shape[i]) {
            case '#':
                if (!digit) return false;
                break;
            case '%':
                if (!digit && !(c >= 'a' && c <= 'f')) return false;
                break;
            case '~':
                if (c != '+' && c != '-') return false;
                break;
            default:
                if (c != shape[i]) return false;
        }
    }
    return true;
}

int exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

std::string scrape_metrics(int port) {
    const auto response = http_get(port, "/metrics");
    EXPECT_EQ(response.status, 200) << response.headers;
    return response.body;
}

PromtoolResult promtool_check_metrics(const std::string& exposition, const std::filesystem::path& scratch) {
    const auto input = scratch / "scrape.txt";
    const auto output = scratch / "promtool.txt";
    std::ofstream(input) << exposition;
    const auto command = "promtool check metrics < '" + input.string() + "' > '" + output.string() + "' 2>&1";
    const int rc = std::system(command.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(output)};
}

std::string promtool_format_errors(const PromtoolResult& result) {
    // Lint findings name a metric followed by the finding; anything else
    // (a parse error) is a format error.
    std::istringstream lines(result.output);
    std::string errors;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line.rfind("quarvel_", 0) == 0) continue;
        errors += line + "\n";
    }
    return errors;
}

}  // namespace car::test
