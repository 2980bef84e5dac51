/*
 * Holds the one backend through which the process loads its models, and runs inferences on the
 * models it loaded. A load checks its arguments, takes the current backend once, asks it for an
 * interpreter and keeps both for the model's life, so a later set_backend() affects only models
 * loaded after it. An inference checks the requested names against those cached at load, runs the
 * interpreter and hands back just the requested tensors.
 */
#include "nuvex/model.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "nuvex/scripted_backend.h"

namespace nuvex {
namespace {

// A machine without any Edge TPU.
class no_accelerator_backend final : public backend {
public:
    std::vector<std::string> tpu_paths() override { return {}; }
    std::unique_ptr<interpreter> load(const load_request& request) override {
        throw std::runtime_error("[nuvex] No Edge TPU accelerator at `" + request.device_path + "`.");
    }
};

std::mutex backend_mutex;

// Callers hold backend_mutex, because the returned reference gives direct access to the shared
// slot. The first call fills it; if make_scripted_backend throws there, the static stays
// uninitialised, the exception reaches the caller and the next call tries again.
std::shared_ptr<backend>& installed_backend() {
    // A script named from outside the program chooses the scripted backend.
    static std::shared_ptr<backend> installed = [] () -> std::shared_ptr<backend> {
        const char* script = std::getenv("NUVEX_SCRIPT");
        if (script != nullptr && *script != '\0') return make_scripted_backend(script);
        return std::make_shared<no_accelerator_backend>();
    }();
    return installed;
}

}  // namespace

std::shared_ptr<backend> set_backend(std::shared_ptr<backend> b) {
    if (!b) b = std::make_shared<no_accelerator_backend>();
    std::lock_guard lock(backend_mutex);
    return std::exchange(installed_backend(), std::move(b));
}

std::shared_ptr<backend> current_backend() {
    std::lock_guard lock(backend_mutex);
    return installed_backend();
}

}  // namespace nuvex

namespace nuvex::lite_backend {

model::model(std::string model_path, std::shared_ptr<backend> owner, std::unique_ptr<interpreter> interp)
    : model_path_(std::move(model_path)), backend_(std::move(owner)), interpreter_(std::move(interp)) {
    if (!interpreter_) throw std::runtime_error("[nuvex] No interpreter for model `" + model_path_ + "`.");
    outputs_ = interpreter_->output_names();
}

// Members are destroyed in reverse order of declaration, so the interpreter goes before backend_
// releases the backend that made it.
model::~model() = default;

tensor_dict_t model::infer(const tensor_dict_t& inputs, const std::vector<std::string>& output_names) {
    // Checked before invoke(), so a wrong name fails without running the model.
    for (const auto& name : output_names) {
        if (!outputs_.contains(name))
            throw std::invalid_argument("[nuvex] Model `" + model_path_ + "` has no output tensor `" + name + "`.");
    }
    tensor_dict_t produced = interpreter_->invoke(inputs, output_names);
    tensor_dict_t result;
    for (const auto& name : output_names) {
        auto found = produced.find(name);
        if (found == produced.end())
            throw std::runtime_error("[nuvex] Model `" + model_path_ + "` did not produce output tensor `" + name +
                                     "`.");
        result.insert_or_assign(name, std::move(found->second));
    }
    return result;
}

}  // namespace nuvex::lite_backend

namespace nuvex::edgetpu_backend {
namespace {

load_request checked_request(const std::string& model_path, int num_threads, int device_type,
                             const std::string& device_path) {
    if (num_threads < 1)
        throw std::invalid_argument("[nuvex] Thread count must be at least 1, got " + std::to_string(num_threads) +
                                    ".");
    if (device_type != 0 && device_type != 1)
        throw std::invalid_argument("[nuvex] Unknown device type " + std::to_string(device_type) + ".");
    std::error_code ec;
    // With the error_code overload a missing path gives false instead of a filesystem exception.
    // Opening the file then tests that it can be read, which is_regular_file does not.
    if (!std::filesystem::is_regular_file(model_path, ec) || !std::ifstream(model_path, std::ios::binary))
        throw std::runtime_error("[nuvex] Cannot read model file `" + model_path + "`.");
    return load_request{model_path, num_threads, device_type, device_path};
}

}  // namespace

model::model(const std::string& model_path, int num_threads, int device_type, const std::string& device_path,
             const options& /*opts*/)
    : model(checked_request(model_path, num_threads, device_type, device_path), current_backend()) {}

// Takes the backend as a parameter so that the one that loads the interpreter is also the one
// stored beside it, even when set_backend() runs in between.
model::model(const load_request& request, const std::shared_ptr<backend>& owner)
    : lite_backend::model(request.model_path, owner, owner->load(request)) {}

std::vector<std::string> model::get_tpu_paths() { return current_backend()->tpu_paths(); }

}  // namespace nuvex::edgetpu_backend
