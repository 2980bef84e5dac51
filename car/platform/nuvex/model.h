#pragma once
// Models of the accelerator inference layer.
//
// lite_backend::model is a loaded model: its output names and one inference
// from named input tensors to the requested named output tensors.
// edgetpu_backend::model loads a model file onto one Edge TPU accelerator and
// lists the machine's accelerators. Both go through the installed backend
// (nuvex/backend.h); on a machine without accelerators the list is empty and
// loading fails.
//
// A model is not copied; infer() must not run on two threads at once for the
// same model (its owner holds the accelerator's lock around it).

#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "nuvex/backend.h"
#include "nuvex/tensor.h"

namespace nuvex::lite_backend {

class model {
public:
    virtual ~model();
    model(const model&) = delete;
    model& operator=(const model&) = delete;

    // Names of the model's output tensors.
    const std::set<std::string>& outputs() const { return outputs_; }

    // One inference: a map holding exactly the requested outputs by name.
    // Throws std::invalid_argument when a requested name is not an output of
    // the model, std::runtime_error when the run does not yield one of them,
    // and passes on any failure of the run itself.
    tensor_dict_t infer(const tensor_dict_t& inputs, const std::vector<std::string>& output_names);

protected:
    model(std::string model_path, std::shared_ptr<backend> owner, std::unique_ptr<interpreter> interp);

private:
    std::string model_path_;
    std::shared_ptr<backend> backend_;  // keeps the interpreter's backend alive
    std::unique_ptr<interpreter> interpreter_;
    std::set<std::string> outputs_;
};

}  // namespace nuvex::lite_backend

namespace nuvex::edgetpu_backend {

// Options of a model load; none are used.
using options = std::unordered_map<std::string, std::string>;

class model : public lite_backend::model {
public:
    // Loads model_path onto the accelerator device_path of the given device
    // type (0 PCIe, 1 USB) with num_threads interpreter threads (at least 1).
    // Throws std::invalid_argument for a bad type or thread count,
    // std::runtime_error when the file cannot be read or the backend fails.
    model(const std::string& model_path, int num_threads, int device_type, const std::string& device_path,
          const options& opts = {});

    // Accelerator paths of the machine, in the backend's order.
    static std::vector<std::string> get_tpu_paths();

private:
    model(const load_request& request, const std::shared_ptr<backend>& owner);
};

}  // namespace nuvex::edgetpu_backend
