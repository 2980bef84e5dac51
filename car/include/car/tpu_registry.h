#pragma once
// Registry of the car's Edge TPU accelerators and maker of the inference
// functions of its models.
//
// The registry owns the list of accelerators in use (sorted by path), each
// with its lock. get_infer_fn() loads a model onto the accelerator that serves
// the model's role and returns a function that runs one inference under that
// accelerator's lock within the configured time limit, on a thread of its own
// per call. The function shares ownership of its model and of the lock, so it
// stays valid after the registry is gone. In mock mode no accelerator is used
// and every caller receives an empty function.
//
// Constructed and asked for functions on the application's thread during
// start-up; the device list does not change afterwards. The inference
// functions may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logger.h"
#include "nuvex/tensor.h"

namespace YAML {
class Node;
}

namespace car {

// Role of a neural-network model; its value also chooses the accelerator.
enum class InferenceType : std::int32_t {
    DETECTOR_LEFT = 0,
    DETECTOR_RIGHT = 1,
    PARKING_SIGN = 2,
    OCR = 3,
    PLATE_CORNERS = 4,
    IMAGE_QUALITY = 5,
    NUM_CLASSES = 6,  // count only
};

// One inference from named input tensors to every named output tensor of the
// model. Throws std::runtime_error "Tpu inference timeout" when the time limit
// passes and passes on any failure of the model run. Empty in mock mode.
using infer_fn_t = std::optional<std::function<nuvex::tensor_dict_t(nuvex::tensor_dict_t)>>;

class TpuRegistry {
public:
    struct TpuDevice {
        std::string path;                   // as the inference library reports it
        int type = 0;                       // 0 PCIe ("apex"), 1 USB ("usb")
        std::shared_ptr<std::mutex> mutex;  // shared with every inference function of the device
    };

    // config: the "tpu_registry" section ("inference_timeout_ms" always;
    // "max_units_used" and, with one or two accelerators left,
    // "allow_one_tpu" unless mocking). tpu_offset: the number of the
    // library's accelerators to skip. Throws std::runtime_error "Not enough
    // tpu devices. Required 3, found {} tpus on system" or "Unsupported tpu
    // path: <path>", std::invalid_argument for a negative offset or unit
    // count, and YAML::Exception for a missing or mistyped key.
    TpuRegistry(const YAML::Node& config, bool mock, int tpu_offset);
    ~TpuRegistry();
    TpuRegistry(const TpuRegistry&) = delete;
    TpuRegistry& operator=(const TpuRegistry&) = delete;

    // Loads the model file at model_path (a new model object per call) onto
    // the accelerator min(type, number of devices - 1) and returns its
    // inference function; an empty optional in mock mode. A model that cannot
    // be loaded raises the inference library's error.
    infer_fn_t get_infer_fn(const std::string& model_path, InferenceType type) const;

    bool mock() const { return mock_; }
    std::chrono::milliseconds inference_timeout() const { return inference_timeout_; }
    const std::vector<TpuDevice>& devices() const { return devices_; }

private:
    Logger logger_;
    bool mock_;
    std::chrono::milliseconds inference_timeout_;
    std::vector<TpuDevice> devices_;
};

}  // namespace car
