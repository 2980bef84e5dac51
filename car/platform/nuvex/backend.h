#pragma once
// Backends of the accelerator inference layer.
//
// The model classes (nuvex/model.h) reach the accelerators only through the
// process-wide backend installed here. The built-in backend stands for a
// machine without any Edge TPU: it lists no accelerator and refuses to load a
// model onto one. Tests install a scripted backend of their own through
// set_backend(); the model classes and the system's code do not change.
//
// set_backend() and current_backend() may be called from any thread; a model
// keeps the backend that loaded it for its whole life.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nuvex/tensor.h"

namespace nuvex {

// One model loaded onto one accelerator. invoke() is called by one thread at
// a time per interpreter (the model's owner serialises the calls).
class interpreter {
public:
    virtual ~interpreter() = default;
    // Names of the model's output tensors.
    virtual std::set<std::string> output_names() const = 0;
    // Runs the model on the inputs; the result holds at least the requested outputs.
    virtual tensor_dict_t invoke(const tensor_dict_t& inputs, const std::vector<std::string>& outputs) = 0;
};

// What a backend is asked to load: the model file, the interpreter's thread
// count, the device type (0 PCIe, 1 USB) and the accelerator path.
struct load_request {
    std::string model_path;
    int num_threads = 1;
    int device_type = 0;
    std::string device_path;
};

class backend {
public:
    virtual ~backend() = default;
    // Accelerator paths of the machine, in the backend's own order.
    virtual std::vector<std::string> tpu_paths() = 0;
    // Loads the model onto the accelerator; throws when it cannot.
    virtual std::unique_ptr<interpreter> load(const load_request& request) = 0;
};

// Installs b as the process-wide backend and returns the one it replaces;
// nullptr brings back the built-in backend of a machine without accelerators.
std::shared_ptr<backend> set_backend(std::shared_ptr<backend> b);

// The backend in use now (never null).
std::shared_ptr<backend> current_backend();

}  // namespace nuvex
