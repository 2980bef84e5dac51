#pragma once
// A scripted accelerator backend for tests of the modules that run models.
//
// While a ScriptedNuvex object lives it is the inference layer's backend: it
// lists the given accelerator paths and loads any readable model file onto
// them. Each run returns the chosen output tensors (those set for the model's
// path, else those set for every model) or what the model's responder makes
// of the inputs, after an optional delay, and is recorded with its inputs and
// its start and end times. Destruction waits for
// runs still in flight (abandoned late ones included) and brings back the
// backend it replaced.
//
// All members may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <array>
#include <vector>

#include "nuvex/backend.h"
#include "nuvex/tensor.h"
#include "support/bounded_wait.h"

namespace car::test {

class ScriptedNuvex {
public:
    using Load = nuvex::load_request;
    struct Run {
        std::string model_path;
        std::string device_path;
        nuvex::tensor_dict_t inputs;
        std::vector<std::string> requested;
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point end;
    };

    explicit ScriptedNuvex(std::vector<std::string> tpu_paths = {});
    ~ScriptedNuvex();
    ScriptedNuvex(const ScriptedNuvex&) = delete;
    ScriptedNuvex& operator=(const ScriptedNuvex&) = delete;

    // Outputs of every model loaded from now on (and their output names).
    void set_outputs(nuvex::tensor_dict_t outputs);
    // Outputs of the models loaded from model_path from now on.
    void set_outputs(const std::string& model_path, nuvex::tensor_dict_t outputs);
    // Models loaded from model_path from now on have these output names and
    // answer each run with respond(inputs), called on the run's thread after
    // the delay (it may block or throw; a throw fails the run).
    using Responder = std::function<nuvex::tensor_dict_t(const nuvex::tensor_dict_t& inputs)>;
    void set_responder(const std::string& model_path, std::set<std::string> output_names, Responder respond);
    // Time each run takes from now on.
    void set_delay(std::chrono::milliseconds delay);
    // Loads from now on throw std::runtime_error(message); empty: they succeed.
    void fail_loading(std::string message);
    // Runs from now on throw std::runtime_error(message); empty: they succeed.
    void fail_runs(std::string message);

    int path_queries() const;
    std::vector<Load> loads() const;
    // Finished runs, in the order they ended.
    std::vector<Run> runs() const;
    // Block until no run that has reached the backend is still going, until
    // at least count runs have begun, until at least count runs have
    // finished; after the limit they fail the running test and return false.
    bool wait_idle(std::chrono::milliseconds limit = kTestWaitLimit) const;
    bool wait_for_starts(std::size_t count, std::chrono::milliseconds limit = kTestWaitLimit) const;
    bool wait_for_runs(std::size_t count, std::chrono::milliseconds limit = kTestWaitLimit) const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<nuvex::backend> previous_;
};

// One slot of a detection model's output: top, left, bottom, right
// (fractions of the model's input), class value, score.
struct DetectionSlot {
    std::array<float, 4> box;
    float class_value;
    float score;
};

// The four outputs of a detection model with its post-processing: boxes,
// classes and scores of the slots, and `count` as the model's count output.
nuvex::tensor_dict_t detection_outputs(const std::vector<DetectionSlot>& slots, std::vector<float> count);

// The same with the count of the slots.
nuvex::tensor_dict_t detection_outputs(const std::vector<DetectionSlot>& slots);

}  // namespace car::test
