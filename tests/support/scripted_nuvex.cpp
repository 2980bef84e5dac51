/*
 * Replaces the inference backend with one whose answers, delays and failures a test sets. The
 * constructor installs a ScriptedBackend; its load hands out a ScriptedInterpreter, whose invoke
 * plays the script and records the run. These objects share one State, guarded by its mutex:
 * setters write the script there, while runs write counters and records that the getters and
 * waiters read. What a model answers is fixed when it is loaded, but the delay and the run failure
 * are read anew at the start of a run.
 */
#include "support/scripted_nuvex.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/bounded_wait.h"


namespace car::test {

// Held by shared_ptr from the ScriptedNuvex, the backend and the interpreters, so an interpreter
// that outlives the test object still finds a valid mutex and counters.
struct ScriptedNuvex::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a run began or ended
    std::vector<std::string> tpu_paths;
    nuvex::tensor_dict_t outputs;
    std::map<std::string, nuvex::tensor_dict_t> outputs_by_model;
    struct Responding {
        std::set<std::string> names;
        ScriptedNuvex::Responder respond;
    };
    std::map<std::string, Responding> responders;
    std::chrono::milliseconds delay{0};
    std::string load_failure;
    std::string run_failure;
    int path_queries = 0;
    int in_flight = 0;
    // Grows only, unlike in_flight. Whenever the mutex is free, started equals in_flight plus the
    // size of runs.
    std::size_t started = 0;
    std::vector<Load> loads;
    std::vector<Run> runs;
};

namespace {

class ScriptedInterpreter final : public nuvex::interpreter {
public:
    // Fixed answers: the output names are the keys of the given tensors, so the two cannot
    // disagree.
    ScriptedInterpreter(std::shared_ptr<ScriptedNuvex::State> state, nuvex::load_request request,
                        nuvex::tensor_dict_t outputs)
        : state_(std::move(state)), request_(std::move(request)), outputs_(std::move(outputs)) {
        for (const auto& [name, tensor] : outputs_) names_.insert(name);
    }
    // Computed answers: the names must be given, because nothing is known of the outputs before
    // respond runs. outputs_ stays empty.
    ScriptedInterpreter(std::shared_ptr<ScriptedNuvex::State> state, nuvex::load_request request,
                        std::set<std::string> names, ScriptedNuvex::Responder respond)
        : state_(std::move(state)), request_(std::move(request)), names_(std::move(names)),
          respond_(std::move(respond)) {}

    std::set<std::string> output_names() const override { return names_; }

    // Plays one run in three steps: count it as begun and copy the settings, then wait and work
    // out the answer without the lock, then record it and count it as ended. Failures are thrown
    // only after the last step, so a failed run is recorded too.
    nuvex::tensor_dict_t invoke(const nuvex::tensor_dict_t& inputs,
                                const std::vector<std::string>& requested) override {
        ScriptedNuvex::Run run{request_.model_path, request_.device_path, inputs, requested,
                               std::chrono::steady_clock::now(), {}};
        std::chrono::milliseconds delay;
        std::string failure;
        {
            // The settings are copied so that the sleep and the responder run unlocked. Runs can
            // then overlap, a responder may call the ScriptedNuvex members, and a setter called
            // meanwhile affects later runs, not this one.
            std::lock_guard lock(state_->mutex);
            ++state_->in_flight;
            ++state_->started;
            delay = state_->delay;
            failure = state_->run_failure;
        }
        state_->changed.notify_all();
        std::this_thread::sleep_for(delay);
        nuvex::tensor_dict_t outputs;
        std::exception_ptr error;
        // A scripted failure still takes the delay, but the responder is not called.
        if (failure.empty()) {
            try {
                outputs = respond_ ? respond_(inputs) : outputs_;
            } catch (...) {
                // Kept for later instead of leaving at once: otherwise in_flight would never fall
                // again and wait_idle would run into its limit.
                error = std::current_exception();
            }
        }
        run.end = std::chrono::steady_clock::now();
        {
            // The record and the counter change under one lock, so a waiter that sees no run in
            // flight also finds this one in runs().
            std::lock_guard lock(state_->mutex);
            state_->runs.push_back(std::move(run));
            --state_->in_flight;
        }
        state_->changed.notify_all();
        if (!failure.empty()) throw std::runtime_error(failure);
        if (error) std::rethrow_exception(error);
        return outputs;
    }

private:
    std::shared_ptr<ScriptedNuvex::State> state_;
    nuvex::load_request request_;
    nuvex::tensor_dict_t outputs_;
    std::set<std::string> names_;
    ScriptedNuvex::Responder respond_;
};

class ScriptedBackend final : public nuvex::backend {
public:
    explicit ScriptedBackend(std::shared_ptr<ScriptedNuvex::State> state) : state_(std::move(state)) {}

    // Counts the query even when the list is empty.
    std::vector<std::string> tpu_paths() override {
        std::lock_guard lock(state_->mutex);
        ++state_->path_queries;
        return state_->tpu_paths;
    }

    std::unique_ptr<nuvex::interpreter> load(const nuvex::load_request& request) override {
        std::lock_guard lock(state_->mutex);
        // Thrown before the request is recorded, so loads() holds successful loads only.
        if (!state_->load_failure.empty()) throw std::runtime_error(state_->load_failure);
        state_->loads.push_back(request);
        // A responder for the path wins over outputs for the path, which win over the general
        // outputs. The choice is copied into the interpreter, so later setter calls leave models
        // already loaded as they are.
        const auto responding = state_->responders.find(request.model_path);
        if (responding != state_->responders.end())
            return std::make_unique<ScriptedInterpreter>(state_, request, responding->second.names,
                                                         responding->second.respond);
        const auto found = state_->outputs_by_model.find(request.model_path);
        auto outputs = found != state_->outputs_by_model.end() ? found->second : state_->outputs;
        return std::make_unique<ScriptedInterpreter>(state_, request, std::move(outputs));
    }

private:
    std::shared_ptr<ScriptedNuvex::State> state_;
};

}  // namespace

ScriptedNuvex::ScriptedNuvex(std::vector<std::string> tpu_paths) : state_(std::make_shared<State>()) {
    // No lock is needed here: the state is not shared until set_backend makes it reachable.
    state_->tpu_paths = std::move(tpu_paths);
    previous_ = nuvex::set_backend(std::make_shared<ScriptedBackend>(state_));
}

ScriptedNuvex::~ScriptedNuvex() {
    // Comes first because a late run may still be inside a responder that uses objects of the
    // test. The wait is bounded, so a stuck run delays the destructor by the limit at most.
    wait_idle();
    nuvex::set_backend(std::move(previous_));
}

void ScriptedNuvex::set_outputs(nuvex::tensor_dict_t outputs) {
    std::lock_guard lock(state_->mutex);
    state_->outputs = std::move(outputs);
}

void ScriptedNuvex::set_outputs(const std::string& model_path, nuvex::tensor_dict_t outputs) {
    std::lock_guard lock(state_->mutex);
    // A second call for the same path replaces the earlier outputs.
    state_->outputs_by_model.insert_or_assign(model_path, std::move(outputs));
}

void ScriptedNuvex::set_responder(const std::string& model_path, std::set<std::string> output_names,
                                 Responder respond) {
    std::lock_guard lock(state_->mutex);
    state_->responders.insert_or_assign(model_path, State::Responding{std::move(output_names), std::move(respond)});
}

void ScriptedNuvex::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->delay = delay;
}

void ScriptedNuvex::fail_loading(std::string message) {
    std::lock_guard lock(state_->mutex);
    state_->load_failure = std::move(message);
}

void ScriptedNuvex::fail_runs(std::string message) {
    std::lock_guard lock(state_->mutex);
    state_->run_failure = std::move(message);
}

int ScriptedNuvex::path_queries() const {
    std::lock_guard lock(state_->mutex);
    return state_->path_queries;
}

std::vector<ScriptedNuvex::Load> ScriptedNuvex::loads() const {
    std::lock_guard lock(state_->mutex);
    return state_->loads;
}

std::vector<ScriptedNuvex::Run> ScriptedNuvex::runs() const {
    std::lock_guard lock(state_->mutex);
    return state_->runs;
}

// Sees only runs that have already entered invoke. A test that has just triggered a run from
// another thread should call wait_for_starts first, or this may return before the run begins.
bool ScriptedNuvex::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return bounded_wait(
        state_->changed, lock, [this] { return state_->in_flight == 0; },
        [this] { return "no model run in flight (" + std::to_string(state_->in_flight) + " still running)"; }, limit);
}

// The count runs from construction and does not drop when runs end: to wait for a second run, pass
// 2 even if the first is over.
bool ScriptedNuvex::wait_for_starts(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return bounded_wait(
        state_->changed, lock, [this, count] { return state_->started >= count; },
        [this, count] {
            return std::to_string(count) + " model run(s) begun (" + std::to_string(state_->started) + " so far)";
        },
        limit);
}

// Failed runs count as well, since invoke records them before it throws.
bool ScriptedNuvex::wait_for_runs(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return bounded_wait(
        state_->changed, lock, [this, count] { return state_->runs.size() >= count; },
        [this, count] {
            return std::to_string(count) + " model run(s) finished (" + std::to_string(state_->runs.size()) +
                   " so far)";
        },
        limit);
}

// Flattens the slots into one tensor per field, with a leading batch dimension of 1: two slots
// give boxes of shape {1, 2, 4} from eight floats, and classes and scores of shape {1, 2}. count
// is passed on without comparing it to the slots, so a test can make the model claim another
// number or give several values.
nuvex::tensor_dict_t detection_outputs(const std::vector<DetectionSlot>& slots, std::vector<float> count) {
    std::vector<float> boxes, classes, scores;
    for (const auto& slot : slots) {
        boxes.insert(boxes.end(), slot.box.begin(), slot.box.end());
        classes.push_back(slot.class_value);
        scores.push_back(slot.score);
    }
    const auto n = static_cast<std::int64_t>(slots.size());
    nuvex::tensor_dict_t outputs;
    outputs.emplace("TFLite_Detection_PostProcess", nuvex::tensor(boxes, {1, n, 4}));
    outputs.emplace("TFLite_Detection_PostProcess:1", nuvex::tensor(classes, {1, n}));
    outputs.emplace("TFLite_Detection_PostProcess:2", nuvex::tensor(scores, {1, n}));
    outputs.emplace("TFLite_Detection_PostProcess:3",
                    nuvex::tensor(count, {static_cast<std::int64_t>(count.size())}));
    return outputs;
}

nuvex::tensor_dict_t detection_outputs(const std::vector<DetectionSlot>& slots) {
    // The braces build a vector with one element: three slots give {3.0f}, not three values.
    return detection_outputs(slots, {static_cast<float>(slots.size())});
}

}  // namespace car::test

