/*
 * Answers inferences from a JSON script instead of running a model. The script is read and checked
 * once, then shared unchanged by the backend and its interpreters. Loading matches the accelerator
 * path and the end of the model path against the script and yields an interpreter with a fixed
 * role. For each inference that interpreter looks for marks in the input image, uses them to pick
 * the scripted detections or plate text, and shapes the result like the output tensors of a real
 * model; unreadable marks give an empty answer, not an error.
 */
#include "nuvex/scripted_backend.h"

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "nuvex/scripted_marks.h"

namespace nuvex {
namespace {

const std::string DETECTOR_INPUT = "normalized_input_image_tensor";
const std::string DETECTOR_BOXES = "TFLite_Detection_PostProcess";
const std::string DETECTOR_CLASSES = "TFLite_Detection_PostProcess:1";
const std::string DETECTOR_SCORES = "TFLite_Detection_PostProcess:2";
const std::string DETECTOR_COUNT = "TFLite_Detection_PostProcess:3";
const std::string SERVING_INPUT = "serving_default_input_1:0";
const std::string SERVING_OUTPUT_0 = "StatefulPartitionedCall:0";
const std::string SERVING_OUTPUT_1 = "StatefulPartitionedCall:1";
// Characters of a plate reading, then the blank.
constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Leaves out the terminating NUL, giving 36. The same number serves as the index of the blank,
// which follows the last character.
constexpr std::size_t ALPHABET_SIZE = sizeof(ALPHABET) - 1;
constexpr float STEP_PROBABILITY = 0.95f;
constexpr float OTHER_PROBABILITY = 0.001f;

// Decides which output names an interpreter reports and which answer invoke() builds; role_of maps
// the script's names to it.
enum class role { detector, plate_corners, plate_reader, image_quality, parking_sign };

// read_ticks fills this by position from [class, score, t, l, b, r], so the order of the members
// must stay as it is.
struct detection {
    float type = 0.f;
    float score = 0.f;
    float top = 0.f, left = 0.f, bottom = 0.f, right = 0.f;
};

// Filled by read_script and const from then on, so interpreters can read it without locking and
// keep pointers into its lists during an answer.
struct script {
    std::vector<std::string> tpu_paths;
    // Pairs of model path ending and role. load() takes the first match, so the order matters when
    // two endings fit the same path; nlohmann::json iterates object keys in sorted order, not in
    // file order.
    std::vector<std::pair<std::string, role>> models;
    // Accelerator path to the side whose detections a detector loaded there reports.
    std::map<std::string, std::string> detectors;
    int detection_slots = 0;
    int number_of_strips = 0;
    // Indexed by the code that read_plate_code finds in the plate image.
    std::vector<std::string> plates;
    // Side, then tick, then the detections to report.
    std::map<std::string, std::map<std::uint32_t, std::vector<detection>>> detections;
    // Parking-sign answers by camera code (scripted_marks.h) and tick.
    std::map<unsigned, std::map<std::uint32_t, std::vector<detection>>> signs;
};

// Output slots of a parking-sign answer.
constexpr std::size_t SIGN_SLOTS = 10;

// Camera code of the camera mark by roof position name.
unsigned camera_code(const std::string& side) {
    if (side == "FL") return 1;
    if (side == "FC") return 2;
    if (side == "FR") return 3;
    throw std::runtime_error("\"signs\" names the unknown camera `" + side + "`");
}

// Detections [class, score, t, l, b, r] by tick of one camera.
std::map<std::uint32_t, std::vector<detection>> read_ticks(const nlohmann::json& ticks, std::size_t slots) {
    std::map<std::uint32_t, std::vector<detection>> by_tick;
    for (const auto& [tick, list] : ticks.items()) {
        // JSON object keys are strings, so the tick is parsed from text; a key that does not start
        // with a number makes stoul throw, which read_script reports as an invalid script.
        auto& out = by_tick[static_cast<std::uint32_t>(std::stoul(tick))];
        for (const auto& d : list) {
            const auto v = d.get<std::vector<float>>();
            if (v.size() != 6) throw std::runtime_error("a detection is not [class, score, t, l, b, r]");
            out.push_back({v[0], v[1], v[2], v[3], v[4], v[5]});
        }
        // detection_outputs writes without a bounds check and relies on this limit. With 10 slots
        // the box array has 40 floats, and an eleventh detection would start at index 40, past its
        // end.
        if (out.size() > slots) throw std::runtime_error("tick " + tick + " has more detections than its answer's slots");
    }
    return by_tick;
}

role role_of(const std::string& name, const std::filesystem::path& file) {
    if (name == "detector") return role::detector;
    if (name == "plate_corners") return role::plate_corners;
    if (name == "plate_reader") return role::plate_reader;
    if (name == "image_quality") return role::image_quality;
    if (name == "parking_sign") return role::parking_sign;
    throw std::runtime_error("[nuvex] Inference script `" + file.string() + "` names the unknown model role `" + name +
                             "`.");
}

// Either returns a complete script or throws a runtime_error that names the file, whatever went
// wrong underneath.
script read_script(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("[nuvex] Cannot read inference script `" + file.string() + "`.");
    try {
        const nlohmann::json j = nlohmann::json::parse(in);
        script s;
        s.tpu_paths = j.at("tpu_paths").get<std::vector<std::string>>();
        for (const auto& [path, name] : j.at("models").items())
            s.models.emplace_back(path, role_of(name.get<std::string>(), file));
        s.detectors = j.at("detectors").get<std::map<std::string, std::string>>();
        s.detection_slots = j.at("detection_slots").get<int>();
        s.number_of_strips = j.at("number_of_strips").get<int>();
        s.plates = j.at("plates").get<std::vector<std::string>>();
        // Comes before the detections are read, because the slot count is cast to an unsigned size
        // there and a negative value would turn into a huge limit.
        if (s.detection_slots < 1 || s.number_of_strips < 1)
            throw std::runtime_error("\"detection_slots\" and \"number_of_strips\" must be at least 1");
        for (const auto& [side, ticks] : j.at("detections").items())
            s.detections[side] = read_ticks(ticks, static_cast<std::size_t>(s.detection_slots));
        // The signs are optional; without them parking-sign models still load and answer with zero
        // detections.
        if (j.contains("signs")) {
            for (const auto& [side, ticks] : j.at("signs").items())
                s.signs[camera_code(side)] = read_ticks(ticks, SIGN_SLOTS);
        }
        return s;
    } catch (const std::runtime_error& e) {
        // Messages with the prefix, such as role_of's, already name the script and pass unchanged;
        // the others get the prefix and file name added.
        if (std::string_view(e.what()).starts_with("[nuvex]")) throw;
        throw std::runtime_error("[nuvex] Invalid inference script `" + file.string() + "`: " + e.what() + ".");
    } catch (const std::exception& e) {
        throw std::runtime_error("[nuvex] Invalid inference script `" + file.string() + "`: " + e.what() + ".");
    }
}

// The 8-bit input tensor name as an image (rows, columns and channels from
// its shape {1, rows, columns[, channels]}); an empty image when it is not one.
cv::Mat input_image(const tensor_dict_t& inputs, const std::string& name) {
    const auto found = inputs.find(name);
    if (found == inputs.end() || found->second.type() != element_type::uint8) return {};
    const auto& shape = found->second.shape();
    if (shape.size() < 3 || shape.size() > 4 || shape[0] != 1) return {};
    const int rows = static_cast<int>(shape[1]);
    const int cols = static_cast<int>(shape[2]);
    // A three-dimensional shape has no channel entry and counts as grey: {1, 50, 200} gives 50
    // rows, 200 columns and 1 channel.
    const int channels = shape.size() == 4 ? static_cast<int>(shape[3]) : 1;
    if (channels != 1 && channels != 3) return {};
    auto data = found->second.extract<std::uint8_t>();
    // A Mat built over existing memory does not own its pixels. The clone does, so the image stays
    // valid after data goes out of scope.
    return cv::Mat(rows, cols, CV_8UC(channels), data.data()).clone();
}

class scripted_interpreter final : public interpreter {
public:
    scripted_interpreter(std::shared_ptr<const script> s, role r, std::string side)
        : script_(std::move(s)), role_(r), side_(std::move(side)) {}

    // Must agree with what invoke() produces for the role: model::infer rejects names missing from
    // this set and throws when a listed one is not produced.
    std::set<std::string> output_names() const override {
        switch (role_) {
            case role::detector:
                return {DETECTOR_BOXES, DETECTOR_CLASSES, DETECTOR_SCORES, DETECTOR_COUNT};
            case role::plate_corners:
                return {SERVING_OUTPUT_0, SERVING_OUTPUT_1};
            case role::plate_reader:
            case role::image_quality:
                return {SERVING_OUTPUT_0};
            case role::parking_sign:
                return {DETECTOR_BOXES, DETECTOR_CLASSES, DETECTOR_SCORES, DETECTOR_COUNT};
        }
        return {};
    }

    // Ignores the requested names and returns all outputs of the role; model::infer picks out the
    // ones it was asked for.
    tensor_dict_t invoke(const tensor_dict_t& inputs, const std::vector<std::string>& /*outputs*/) override {
        switch (role_) {
            case role::detector:
                return detect(inputs);
            case role::plate_corners:
                return corners(inputs);
            case role::plate_reader:
                return read(inputs);
            case role::image_quality:
                break;
            case role::parking_sign:
                return signs(inputs);
        }
        tensor_dict_t out;
        // Image quality gets the same three low values for every input; the image is not looked
        // at.
        out.emplace(SERVING_OUTPUT_0, tensor(std::vector<float>{0.05f, 0.05f, 0.05f}, {1, 3}));
        return out;
    }

private:
    // The four outputs of a detection model with its post-processing: the
    // given detections (none for nullptr) in the first of `slots` slots.
    static tensor_dict_t detection_outputs(const std::vector<detection>* found, std::size_t slots) {
        // Four floats per slot in the order top, left, bottom, right, so slot 2 starts at index 8.
        // Unused slots stay zero, and the count output tells how many are filled.
        std::vector<float> boxes(4 * slots, 0.f);
        std::vector<float> classes(slots, 0.f);
        std::vector<float> scores(slots, 0.f);
        std::size_t count = 0;
        if (found != nullptr) {
            for (const auto& d : *found) {
                boxes[4 * count] = d.top;
                boxes[4 * count + 1] = d.left;
                boxes[4 * count + 2] = d.bottom;
                boxes[4 * count + 3] = d.right;
                classes[count] = d.type;
                scores[count] = d.score;
                ++count;
            }
        }
        const auto n = static_cast<std::int64_t>(slots);
        tensor_dict_t out;
        out.emplace(DETECTOR_BOXES, tensor(boxes, {1, n, 4}));
        out.emplace(DETECTOR_CLASSES, tensor(classes, {1, n}));
        out.emplace(DETECTOR_SCORES, tensor(scores, {1, n}));
        out.emplace(DETECTOR_COUNT, tensor(std::vector<float>{static_cast<float>(count)}, {1}));
        return out;
    }

    // The signs of the tick and camera marked in the input; none when the
    // marks are unreadable or the script lists none for them.
    tensor_dict_t signs(const tensor_dict_t& inputs) const {
        const std::vector<detection>* found = nullptr;
        const cv::Mat image = input_image(inputs, DETECTOR_INPUT);
        const auto mark = image.empty() ? std::nullopt : scripted::read_tick_mark(image);
        // A mark can be read without a camera code; that gives no signs, since the lists are kept
        // per camera.
        if (mark && mark->camera) {
            const auto camera = script_->signs.find(*mark->camera);
            if (camera != script_->signs.end()) {
                const auto tick = camera->second.find(mark->tick);
                if (tick != camera->second.end()) found = &tick->second;
            }
        }
        return detection_outputs(found, SIGN_SLOTS);
    }

    // The vehicles and plates the script lists for the side and the tick
    // banded into the input; none when the band is unreadable.
    tensor_dict_t detect(const tensor_dict_t& inputs) const {
        const std::vector<detection>* found = nullptr;
        const cv::Mat image = input_image(inputs, DETECTOR_INPUT);
        const auto tick = image.empty() ? std::nullopt : scripted::read_tick_band(image);
        // The side was fixed at load from the accelerator path, so the image supplies only the
        // tick. For signs, the image supplies the camera as well.
        const auto side = script_->detections.find(side_);
        if (tick && side != script_->detections.end()) {
            const auto at = side->second.find(*tick);
            if (at != side->second.end()) found = &at->second;
        }
        return detection_outputs(found, static_cast<std::size_t>(script_->detection_slots));
    }

    static tensor_dict_t corners(const tensor_dict_t& inputs) {
        const cv::Mat image = input_image(inputs, SERVING_INPUT);
        // find_plate finds nothing in an empty image or one of another type.
        const auto plate = scripted::find_plate(image);
        std::vector<float> points(8, 0.f);
        float probability = 0.05f;
        if (plate) {
            // Corners as x, y pairs running top left, top right, bottom right, bottom left. When
            // no plate is found the points stay zero and the probability low.
            points = {plate->left, plate->top, plate->right, plate->top, plate->right, plate->bottom,
                      plate->left, plate->bottom};
            probability = 0.95f;
        }
        tensor_dict_t out;
        out.emplace(SERVING_OUTPUT_0, tensor(points, {1, 8}));
        out.emplace(SERVING_OUTPUT_1, tensor(std::vector<float>{probability}, {1, 1}));
        return out;
    }

    tensor_dict_t read(const tensor_dict_t& inputs) const {
        const auto steps = static_cast<std::size_t>(script_->number_of_strips);
        const std::size_t width = ALPHABET_SIZE + 1;
        // One row of 37 values per time step: 36 characters, then the blank.
        std::vector<float> logits(steps * width, OTHER_PROBABILITY);
        std::vector<std::size_t> symbols(steps, ALPHABET_SIZE);  // all blanks
        const cv::Mat image = input_image(inputs, SERVING_INPUT);
        const auto code = image.empty() || image.channels() != 1 ? std::nullopt : scripted::read_plate_code(image);
        // A code beyond the plate list leaves every step blank, so the reading comes out empty.
        if (code && *code < script_->plates.size()) {
            std::size_t step = 0;
            for (const char c : script_->plates[*code]) {
                const char* at = std::char_traits<char>::find(ALPHABET, ALPHABET_SIZE, c);
                // A character is placed only if a step remains for the blank after it. With 8
                // steps, characters go to steps 0, 2, 4 and 6, and a fifth is dropped. A character
                // outside ALPHABET ends the reading there.
                if (at == nullptr || step + 1 >= steps) break;
                symbols[step] = static_cast<std::size_t>(at - ALPHABET);
                step += 2;  // a blank after each character keeps doubled letters apart
            }
        }
        // Raises exactly one symbol per step. For "AA", A has index 10, so steps 0 to 3 hold 10,
        // 36, 10, 36, and the second A lands at 2 * 37 + 10 = 84.
        for (std::size_t s = 0; s < steps; ++s) logits[s * width + symbols[s]] = STEP_PROBABILITY;
        tensor_dict_t out;
        out.emplace(SERVING_OUTPUT_0,
                    tensor(logits, {1, static_cast<std::int64_t>(steps), static_cast<std::int64_t>(width)}));
        return out;
    }

    std::shared_ptr<const script> script_;
    role role_;
    // Set for detectors only; load() leaves it empty for the other roles.
    std::string side_;
};

class scripted_backend final : public backend {
public:
    explicit scripted_backend(std::shared_ptr<const script> s) : script_(std::move(s)) {}

    std::vector<std::string> tpu_paths() override { return script_->tpu_paths; }

    std::unique_ptr<interpreter> load(const load_request& request) override {
        bool known_device = false;
        for (const auto& path : script_->tpu_paths) known_device = known_device || path == request.device_path;
        if (!known_device)
            throw std::runtime_error("[nuvex] No Edge TPU accelerator at `" + request.device_path + "`.");
        // Uses forward slashes as separators, which the comparison with "/" + suffix below needs.
        const std::string model = std::filesystem::path(request.model_path).generic_string();
        for (const auto& [suffix, r] : script_->models) {
            // Matches whole path components only: the ending "a.tflite" fits "models/a.tflite" but
            // not "models/extra.tflite".
            if (model != suffix && !model.ends_with("/" + suffix)) continue;
            std::string side;
            // Only detectors need an entry for their accelerator; other roles load onto any path
            // listed in tpu_paths.
            if (r == role::detector) {
                const auto found = script_->detectors.find(request.device_path);
                if (found == script_->detectors.end())
                    throw std::runtime_error("[nuvex] The inference script names no detector side for accelerator `" +
                                             request.device_path + "`.");
                side = found->second;
            }
            return std::make_unique<scripted_interpreter>(script_, r, side);
        }
        throw std::runtime_error("[nuvex] The inference script has no answers for model `" + model + "`.");
    }

private:
    std::shared_ptr<const script> script_;
};

}  // namespace

// Reads the file once, here, so a bad script fails before a backend exists and later edits to the
// file have no effect on this one.
std::shared_ptr<backend> make_scripted_backend(const std::filesystem::path& script_file) {
    return std::make_shared<scripted_backend>(std::make_shared<const script>(read_script(script_file)));
}

}  // namespace nuvex
