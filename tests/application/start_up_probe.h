#pragma once
// An application that runs only the start-up of `car` (configuration, every
// module, the graph) on given arguments, for tests that look at what it built
// or refused. The modules stay until the probe is destroyed.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "car/application.h"
#include "car/tpu_registry.h"

namespace car::test {

class StartUpProbe : public Application {
public:
    // `args` as the command line, the program's name first. A command line
    // that asks for no run (help, version) fails the test.
    void start(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        auto run_config = configure(static_cast<int>(args.size()), argv.data());
        ASSERT_TRUE(run_config);
        start_up(*run_config, tpu_registry_);
    }

protected:
    // Released before the modules, as `run` releases it.
    std::optional<TpuRegistry> tpu_registry_;
};

}  // namespace car::test
