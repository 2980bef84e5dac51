/*
 * Chooses the devices to use and hands out inference functions bound to them. The constructor
 * skips the first `tpu_offset` paths, takes at most `max_units_used` of the rest and refuses a
 * selection that is too small. get_infer_fn() loads a model onto the device chosen by the
 * inference type and wraps it with a time limit. Functions on the same device share its mutex, so
 * their inferences run one at a time. In mock mode no device is looked for and no function is
 * given.
 */
#include "car/tpu_registry.h"
#include "car/config_value.h"
#include "car/input_error.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "misc.h"
#include "nuvex/model.h"

namespace car {
namespace {

// Demanded unless "allow_one_tpu" is set; a single device is then enough.
constexpr int kRequiredTpus = 3;

// The refusal of a selection of `found` devices; an InputError (the offset's
// fault) when the devices that the offset skipped would have done.
[[noreturn]] void not_enough_devices(std::size_t found, bool offset_at_fault) {
    const auto message = fmt::format("Not enough tpu devices. Required {}, found {} tpus on system", kRequiredTpus, found);
    if (offset_at_fault) throw InputError(message);
    throw std::runtime_error(message);
}

int device_type_of(const std::string& path) {
    // The first match decides: a path with both words counts as type 0.
    if (path.find("apex") != std::string::npos) return 0;
    if (path.find("usb") != std::string::npos) return 1;
    throw std::runtime_error("Unsupported tpu path: " + path);
}

// One guarded inference. Every copy shares the model, its output names and
// the device lock; an abandoned late run keeps its own shares of all of them.
class GuardedInference {
public:
    GuardedInference(std::shared_ptr<nuvex::edgetpu_backend::model> model,
                     std::shared_ptr<const std::vector<std::string>> output_names,
                     std::chrono::milliseconds timeout, std::shared_ptr<std::mutex> device_mutex)
        : model_(std::move(model)),
          output_names_(std::move(output_names)),
          timeout_(timeout),
          device_mutex_(std::move(device_mutex)) {}

    nuvex::tensor_dict_t operator()(nuvex::tensor_dict_t inputs) const {
        return run_with_timeout(
            "Tpu inference timeout", timeout_,
            [model = model_, names = output_names_, mutex = device_mutex_](nuvex::tensor_dict_t in) {
                // Taken inside the timed run, so waiting for the device counts towards the
                // timeout. A run that is abandoned as late holds the device until it returns.
                std::lock_guard lock(*mutex);
                return model->infer(in, *names);
            },
            std::move(inputs));
    }

private:
    std::shared_ptr<nuvex::edgetpu_backend::model> model_;
    std::shared_ptr<const std::vector<std::string>> output_names_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<std::mutex> device_mutex_;
};

}  // namespace

TpuRegistry::TpuRegistry(const YAML::Node& config, bool mock, int tpu_offset)
    : logger_("TpuRegistry"),
      mock_(mock),
      inference_timeout_(ms_setting("TpuRegistry", config, "inference_timeout_ms", 1)) {
    if (mock_) return;

    const auto paths = nuvex::edgetpu_backend::model::get_tpu_paths();
    const auto max_units_used = config["max_units_used"].as<int>();
    logger_.info("Found {} tpus on the system", paths.size());

    // Both numbers are refused when negative before they are cast: as std::size_t, -1 would be a
    // huge value and would pass as "skip all" or "no limit".
    if (tpu_offset < 0)
        throw std::invalid_argument(fmt::format("[TpuRegistry] \"tpu-offset\" must not be negative, got {}.", tpu_offset));
    if (max_units_used < 0)
        throw std::invalid_argument(
            fmt::format("[TpuRegistry] \"max_units_used\" must not be negative, got {}.", max_units_used));

    // Both ends are clamped to the list: of 5 paths, offset 2 and limit 4 give the last 3, and
    // offset 9 gives none.
    const auto first = std::min(paths.size(), static_cast<std::size_t>(tpu_offset));
    const auto count = std::min(paths.size() - first, static_cast<std::size_t>(max_units_used));
    std::vector<std::string> selected(paths.begin() + static_cast<std::ptrdiff_t>(first),
                                      paths.begin() + static_cast<std::ptrdiff_t>(first + count));
    // Sorted after the choice: the order reported by the system decides which devices are used,
    // the path order decides their index.
    std::sort(selected.begin(), selected.end());

    // Whether the devices skipped by the offset would have made a selection
    // that does; "allow_one_tpu" is only looked at, never required, here.
    const auto offset_at_fault = [&] {
        // With 4 paths, limit 4 and offset 2, only 2 are selected although 4 would have been
        // available, so the offset is at fault. With 2 paths in all, it is at fault only if one
        // device is allowed.
        const auto without_offset = std::min(paths.size(), static_cast<std::size_t>(max_units_used));
        bool one_allowed = false;
        const YAML::Node allow = config["allow_one_tpu"];
        if (!allow.IsScalar() || !YAML::convert<bool>::decode(allow, one_allowed)) one_allowed = false;
        return first > 0 &&
               (without_offset >= static_cast<std::size_t>(kRequiredTpus) || (without_offset > 0 && one_allowed));
    };
    // An empty selection is refused whatever "allow_one_tpu" says, so outside mock mode there is
    // at least one device.
    if (selected.empty()) not_enough_devices(0, offset_at_fault());
    if (selected.size() < static_cast<std::size_t>(kRequiredTpus) && !config["allow_one_tpu"].as<bool>())
        not_enough_devices(selected.size(), offset_at_fault());

    devices_.reserve(selected.size());
    for (auto& path : selected) {
        // Read before the path is moved into the device entry.
        const int type = device_type_of(path);
        devices_.push_back(TpuDevice{std::move(path), type, std::make_shared<std::mutex>()});
    }
}

TpuRegistry::~TpuRegistry() = default;

infer_fn_t TpuRegistry::get_infer_fn(const std::string& model_path, InferenceType type) const {
    if (mock_) return std::nullopt;

    // Types beyond the last device share that device: with three devices type 1 uses index 1, with
    // a single one it uses index 0. The arithmetic is signed to match the cast type.
    const auto last = static_cast<std::int64_t>(devices_.size()) - 1;
    const auto index = static_cast<std::size_t>(std::min(static_cast<std::int64_t>(type), last));
    const TpuDevice& device = devices_.at(index);
    logger_.debug("Loading model {} onto tpu {} ({})", model_path, index, device.path);

    auto model = std::make_shared<nuvex::edgetpu_backend::model>(model_path, 1, device.type, device.path);
    const auto& outputs = model->outputs();
    // Copied once into a shared list, which the returned function and its copies then use without
    // copying the names for each inference.
    auto output_names = std::make_shared<const std::vector<std::string>>(outputs.begin(), outputs.end());
    return GuardedInference(std::move(model), std::move(output_names), inference_timeout_, device.mutex);
}

}  // namespace car
