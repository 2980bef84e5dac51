/*
 * Builds tensors from byte or float vectors and copies their elements out again. Elements of
 * either type are kept as raw bytes beside a type tag; the constructors check the count against
 * the shape, and extraction checks the tag before it reinterprets the bytes.
 */
#include "nuvex/tensor.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace nuvex {
namespace {

// An empty shape counts as one element, and a zero dimension gives none.
std::size_t element_count(const std::vector<std::int64_t>& shape) {
    std::size_t count = 1;
    for (const auto dim : shape) {
        // Checked before the cast, which would turn -1 into a huge unsigned value.
        if (dim < 0) throw std::invalid_argument("[nuvex] Negative tensor dimension.");
        count *= static_cast<std::size_t>(dim);
    }
    return count;
}

const char* type_name(element_type type) { return type == element_type::uint8 ? "uint8" : "float32"; }

template <typename T>
constexpr element_type type_of();
template <>
constexpr element_type type_of<std::uint8_t>() {
    return element_type::uint8;
}
template <>
constexpr element_type type_of<float>() {
    return element_type::float32;
}

}  // namespace

tensor::tensor(std::vector<std::uint8_t> data, std::vector<std::int64_t> shape)
    : type_(element_type::uint8), shape_(std::move(shape)), bytes_(std::move(data)) {
    // Uses the members, as the parameters have already been moved from.
    if (element_count(shape_) != bytes_.size())
        throw std::invalid_argument("[nuvex] Tensor data does not match its shape.");
}

tensor::tensor(const std::vector<float>& data, std::vector<std::int64_t> shape)
    : type_(element_type::float32), shape_(std::move(shape)), bytes_(data.size() * sizeof(float)) {
    if (element_count(shape_) != data.size())
        throw std::invalid_argument("[nuvex] Tensor data does not match its shape.");
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!data.empty()) std::memcpy(bytes_.data(), data.data(), bytes_.size());
}

template <typename T>
std::vector<T> tensor::extract() const {
    if (type_ != type_of<T>())
        throw std::runtime_error(std::string("[nuvex] Cannot extract ") + type_name(type_of<T>()) +
                                 " elements from a tensor of " + type_name(type_) + " elements.");
    std::vector<T> out(bytes_.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes_.data(), bytes_.size());
    return out;
}

// The template body is visible only here, so these two instantiations are what callers link to.
template std::vector<std::uint8_t> tensor::extract<std::uint8_t>() const;
template std::vector<float> tensor::extract<float>() const;

}  // namespace nuvex
